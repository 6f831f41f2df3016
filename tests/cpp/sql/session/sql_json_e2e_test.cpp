// JSON operators and functions over stored rows through a connection: the
// containment filter and the text lookup the memory engine relies on, and
// documents built by the constructors on their way into a table.
#include <gtest/gtest.h>

#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

// Adds nothing to the base fixture, so both tests create and fill the one table they query.
class SqlJson : public SqlE2e {};

TEST_F(SqlJson, ContainmentAndLookupsOverStoredDocuments) {
  // NULLs of different kinds are stored on purpose: row 3 has a JSON null under "n" and a NULL
  // meta, row 4 a NULL payload and a meta that is an empty object.
  run("CREATE TABLE atoms (id INTEGER PRIMARY KEY, payload JSONB, meta JSON);"
      R"(INSERT INTO atoms VALUES (1, '{"kind":"fact","tags":["a","b"],"n":1}', '{"model":"m1"}'),)"
      R"((2, '{"kind":"note","tags":["b"],"n":2.5}', '{"model":"m2"}'),)"
      R"((3, '{"kind":"fact","tags":[],"n":null}', NULL), (4, NULL, '{}');)");
  // Row 4 drops out of NOT payload @> ... because containment over a NULL payload is NULL, and NOT
  // keeps it NULL. For row 3, -> gives the JSON null while ->> gives NULL, and ? is still TRUE
  // because the key exists.
  expect_rows({
      {R"(SELECT id FROM atoms WHERE payload @> '{"kind":"fact"}'::JSONB ORDER BY id)", "1, 3"},
      {R"(SELECT id FROM atoms WHERE payload @> '{"tags":["b"]}'::JSONB ORDER BY id)", "1, 2"},
      {R"(SELECT id FROM atoms WHERE '{"kind":"note"}'::JSONB <@ payload)", "2"},
      {R"(SELECT id FROM atoms WHERE NOT payload @> '{"kind":"fact"}'::JSONB)", "2"},
      {"SELECT id, meta ->> 'model' FROM atoms ORDER BY id", "1|m1, 2|m2, 3|NULL, 4|NULL"},
      {"SELECT id FROM atoms WHERE meta ->> 'model' = 'm2'", "2"},
      {"SELECT payload -> 'n', payload ->> 'n' FROM atoms ORDER BY id", "1|1, 2.5|2.5, null|NULL, NULL|NULL"},
      {"SELECT payload #>> '{tags,0}' FROM atoms WHERE id = 1", "a"},
      {"SELECT JSONB_ARRAY_LENGTH(payload -> 'tags') FROM atoms ORDER BY id", "2, 1, 0, NULL"},
      {"SELECT payload ? 'n' FROM atoms ORDER BY id", "TRUE, TRUE, TRUE, NULL"},
      {"SELECT meta -> 1 FROM atoms WHERE id = 1", "NULL"},
      {"SELECT id -> 'a' FROM atoms WHERE id = 1", "type mismatch: expected JSON or JSONB, got INTEGER"},
  });
}

TEST_F(SqlJson, BuiltDocumentsAreStoredAndReadBack) {
  // JSONB_SET names a key that "a" lacks, so it adds "c" beside "b".
  run("CREATE TABLE docs (id INTEGER PRIMARY KEY, body JSONB);"
      "INSERT INTO docs VALUES (1, JSONB_BUILD_OBJECT('name', 'x', 'ids', JSONB_BUILD_ARRAY(1, 2)));"
      R"(INSERT INTO docs VALUES (2, JSONB_SET('{"a":{"b":1}}'::JSONB, '{a,c}', '[true]')))");
  // "ids" reads back before "name" although it was given second. || and #- build new values
  // without touching the stored row, so "z" is gone again in the #- result.
  expect_rows({
      {"SELECT body FROM docs ORDER BY id", R"({"ids":[1,2],"name":"x"}, {"a":{"b":1,"c":[true]}})"},
      {"SELECT body || '{\"z\":0}'::JSONB FROM docs WHERE id = 2", R"({"a":{"b":1,"c":[true]},"z":0})"},
      {"SELECT body #- '{a,b}' FROM docs WHERE id = 2", R"({"a":{"c":[true]}})"},
      {"SELECT JSON_EXTRACT(body, '$.ids[1]') FROM docs WHERE id = 1", "2"},
      {"SELECT id FROM docs WHERE body @> JSONB_BUILD_OBJECT('name', 'x')", "1"},
  });
}

}  // namespace
}  // namespace orvanta::sql::session::test
