// json_delete: decode, change the tree, encode back.
#include "sql/eval/json_delete.h"

#include <algorithm>

#include "sql/json/json_sql.h"

namespace orvanta::sql::eval {

namespace {

// Decodes the document into a tree, edits it according to the tree's kind and the type of the
// second operand, and encodes it in the document's own type. json_delete rebuilds an object
// without the key, erases one array element in place, or hands the array to remove_strings, which
// rebuilds it. One cancel poll made from the caller's flag serves all these steps.
Result<void, SqlError> remove_strings(JsonValue::Array& items, std::string_view text,
                                      const CancelPoll& poll) {
  JsonValue::Array kept;
  kept.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The first test comes at item 255, so a shorter array relies on the checks in json_delete and
    // in the string comparison.
    if (i % 256 == 255) ORV_CHECK(poll.check());
    JsonValue& item = items[i];
    const bool drop = item.kind() == JsonValue::Kind::String &&
                      ORV_TRY(json_bytes_equal(item.as_string(), text, poll));
    if (!drop) kept.push_back(std::move(item));
  }
  items = std::move(kept);
  return {};
}

}  // namespace

Result<Value, SqlError> json_delete(const Value& document, const Value& what,
                                    const CancelFlag* interrupt) {
  CancelPoll poll(interrupt);
  ORV_CHECK(poll.check());
  JsonValue tree = ORV_TRY(json_from_sql_value(document, poll));
  ORV_CHECK(poll.check());
  if (tree.kind() == JsonValue::Kind::Object && what.is(TypeTag::Text)) {
    JsonObject kept;
    for (const JsonMember& m : tree.as_object()) {
      if (m.key != what.as_text()) kept.insert_or_assign(m.key, m.value);
    }
    tree = JsonValue::object(std::move(kept));
  } else if (tree.kind() == JsonValue::Kind::Array && what.is(TypeTag::Integer)) {
    JsonValue::Array& items = tree.as_array();
    const auto len = static_cast<std::int64_t>(items.size());
    std::int64_t index = what.as_integer();
    // With three elements, -1 becomes 2 and removes the last one. -4 becomes -1, fails the range
    // test below and leaves the array as it was.
    if (index < 0) index += len;
    if (index >= 0 && index < len) items.erase(items.begin() + index);
  } else if (tree.kind() == JsonValue::Kind::Array && what.is(TypeTag::Text)) {
    ORV_CHECK(remove_strings(tree.as_array(), what.as_text(), poll));
  }
  Value out = ORV_TRY(json_to_value(std::move(tree), document.data_type(), poll));
  ORV_CHECK(poll.check());
  return out;
}

}  // namespace orvanta::sql::eval
