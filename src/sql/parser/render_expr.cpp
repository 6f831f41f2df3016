// SQL rendering of identifiers, literals, types and expressions.
#include <type_traits>

#include "sql/parser/render_sql.h"
#include "sql/parser/render_writer.h"

namespace orvanta::sql::parser {

namespace {

// Decides whether a modifier of a custom type can be written bare or has to be quoted by
// data_type. A word of ASCII letters, digits and underscores that does not start with a digit
// passes, and so do digits and dots after an optional sign: max, 4326 and -3.5 are plain, while "a
// b" and "1a" are not.
bool is_plain_modifier(std::string_view text) {
  // Must come before text[0] is read. The caller then writes an empty modifier as '' so that its
  // place in the list is not lost.
  if (text.empty()) return false;
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (alpha(text[0])) {
    for (char c : text)
      if (!alpha(c) && !digit(c)) return false;
    return true;
  }
  size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  // A sign with nothing after it is not a number.
  if (i >= text.size()) return false;
  for (; i < text.size(); ++i)
    if (!digit(text[i]) && text[i] != '.') return false;
  return true;
}

// Each spelling has its own enumerator, so INT, INTEGER and INT4 come back as they were recorded
// and are not folded into one. Precision and time zone are added by data_type, which also handles
// Custom and Array before it would ask for their keyword.
const char* type_keyword(TypeName n) {
  switch (n) {
    case TypeName::Char: return "CHAR";
    case TypeName::Character: return "CHARACTER";
    case TypeName::CharacterVarying: return "CHARACTER VARYING";
    case TypeName::Varchar: return "VARCHAR";
    case TypeName::Nvarchar: return "NVARCHAR";
    case TypeName::Text: return "TEXT";
    case TypeName::String: return "STRING";
    case TypeName::Blob: return "BLOB";
    case TypeName::Bytea: return "BYTEA";
    case TypeName::Float: return "FLOAT";
    case TypeName::Float4: return "FLOAT4";
    case TypeName::Float8: return "FLOAT8";
    case TypeName::Float64: return "FLOAT64";
    case TypeName::Real: return "REAL";
    case TypeName::Double: return "DOUBLE";
    case TypeName::DoublePrecision: return "DOUBLE PRECISION";
    case TypeName::TinyInt: return "TINYINT";
    case TypeName::SmallInt: return "SMALLINT";
    case TypeName::Int2: return "INT2";
    case TypeName::Int: return "INT";
    case TypeName::Int4: return "INT4";
    case TypeName::Integer: return "INTEGER";
    case TypeName::BigInt: return "BIGINT";
    case TypeName::Int8: return "INT8";
    case TypeName::Bool: return "BOOL";
    case TypeName::Boolean: return "BOOLEAN";
    case TypeName::Date: return "DATE";
    case TypeName::Time: return "TIME";
    case TypeName::Timestamp: return "TIMESTAMP";
    case TypeName::Interval: return "INTERVAL";
    case TypeName::Json: return "JSON";
    case TypeName::Jsonb: return "JSONB";
    case TypeName::Numeric: return "NUMERIC";
    case TypeName::Decimal: return "DECIMAL";
    case TypeName::Uuid: return "UUID";
    case TypeName::TsVector: return "TSVECTOR";
    case TypeName::TsQuery: return "TSQUERY";
    case TypeName::Bit: return "BIT";
    case TypeName::Varbit: return "VARBIT";
    case TypeName::Custom: return "Custom";
    case TypeName::Array: return "Array";
  }
  return "";
}

// Each text starts with a space because expr appends it straight after the operand.
const char* is_kind_sql(IsKind k) {
  switch (k) {
    case IsKind::Null: return " IS NULL";
    case IsKind::NotNull: return " IS NOT NULL";
    case IsKind::True: return " IS TRUE";
    case IsKind::NotTrue: return " IS NOT TRUE";
    case IsKind::False: return " IS FALSE";
    case IsKind::NotFalse: return " IS NOT FALSE";
    case IsKind::Unknown: return " IS UNKNOWN";
    case IsKind::NotUnknown: return " IS NOT UNKNOWN";
  }
  return "";
}

}  // namespace

// --- leaves --------------------------------------------------------------------

void SqlWriter::quoted(std::string_view text, char quote) {
  out.push_back(quote);
  for (char c : text) {
    out.push_back(c);
    // Doubling is how SQL escapes the delimiter inside itself: it's becomes 'it''s'. The same
    // character opens and closes, which is why ident treats brackets separately.
    if (c == quote) out.push_back(c);
  }
  out.push_back(quote);
}

// A quote of 0 means the name is written bare, with no check for reserved words or odd characters,
// so whoever builds an Ident must set the quote when the name needs one.
void SqlWriter::ident(const Ident& id) {
  if (id.quote == 0) {
    out.append(id.value);
  } else if (id.quote == '[') {
    out.push_back('[');
    for (char c : id.value) {
      out.push_back(c);
      // Only the closing bracket would end the name early, so only it is doubled: a]b becomes
      // [a]]b].
      if (c == ']') out.push_back(c);
    }
    out.push_back(']');
  } else {
    quoted(id.value, id.quote);
  }
}

// Each part keeps its own quoting, so a dot inside a quoted part stays distinct from the dots that
// separate parts. A name without parts writes nothing.
void SqlWriter::object_name(const ObjectName& name) {
  for (size_t i = 0; i < name.parts.size(); ++i) {
    if (i) out.push_back('.');
    ident(name.parts[i]);
  }
}

void SqlWriter::idents(const std::vector<Ident>& ids) {
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out.append(", ");
    ident(ids[i]);
  }
}

void SqlWriter::literal(const Literal& lit) {
  switch (lit.kind) {
    case LiteralKind::Number: out.append(lit.text); break;
    case LiteralKind::SingleQuoted: quoted(lit.text, '\''); break;
    case LiteralKind::DollarQuoted:
      // The body goes out verbatim, since nothing is escaped between dollar tags. An empty tag
      // gives $$...$$; the tag must match at both ends, so it is written twice from the same
      // field.
      out.append("$").append(lit.tag).append("$").append(lit.text).append("$").append(lit.tag).append("$");
      break;
    // Escaped and Unicode strings are not passed through quoted(): their text must already hold
    // its escapes in source form, and doubling quotes here would change the value.
    case LiteralKind::Escaped: out.append("E'").append(lit.text).append("'"); break;
    case LiteralKind::Unicode: out.append("U&'").append(lit.text).append("'"); break;
    case LiteralKind::Hex: out.push_back('X'), quoted(lit.text, '\''); break;
    case LiteralKind::Bit: out.push_back('B'), quoted(lit.text, '\''); break;
    case LiteralKind::National: out.push_back('N'), quoted(lit.text, '\''); break;
    // Written from the flag, not from the source text, so true and True both come out as TRUE.
    case LiteralKind::Boolean: out.append(lit.boolean ? "TRUE" : "FALSE"); break;
    case LiteralKind::Null: out.append("NULL"); break;
    case LiteralKind::Placeholder: out.append(lit.text); break;
  }
}

// Writes the type name followed by whatever precision, modifiers or zone it carries. The place of
// the precision depends on the type, which is why the time types and the decimal types have cases
// of their own and the default covers the rest, such as VARCHAR(10).
void SqlWriter::data_type(const DataType& t) {
  const auto precision = [&] {
    if (t.precision) out.append("(").append(std::to_string(*t.precision)).append(")");
  };
  switch (t.name) {
    case TypeName::Custom:
      object_name(t.custom);
      if (!t.modifiers.empty()) {
        out.push_back('(');
        for (size_t i = 0; i < t.modifiers.size(); ++i) {
          if (i) out.append(", ");
          // Modifiers are held as text without a record of their quoting, so the decision is made
          // again from the content.
          if (is_plain_modifier(t.modifiers[i])) out.append(t.modifiers[i]);
          else quoted(t.modifiers[i], '\'');
        }
        out.push_back(')');
      }
      return;
    case TypeName::Array:
      // The element is written first, with its own precision, and the brackets follow: an array of
      // arrays of VARCHAR(10) gives VARCHAR(10)[][]. The element must be set for this kind.
      data_type(*t.element);
      out.append("[]");
      return;
    case TypeName::Time:
    case TypeName::Timestamp:
      // The short spelling takes the precision at its end, TIMESTAMPTZ(3), while the long one
      // takes it before the zone words, TIMESTAMP(3) WITH TIME ZONE. A zone setting that matches
      // none of the tests adds no words, leaving the plain type.
      if (t.tz == TimeZoneInfo::Tz) {
        out.append(t.name == TypeName::Time ? "TIMETZ" : "TIMESTAMPTZ");
        precision();
        return;
      }
      out.append(type_keyword(t.name));
      precision();
      if (t.tz == TimeZoneInfo::With) out.append(" WITH TIME ZONE");
      if (t.tz == TimeZoneInfo::Without) out.append(" WITHOUT TIME ZONE");
      return;
    case TypeName::Numeric:
    case TypeName::Decimal:
      out.append(type_keyword(t.name));
      // Scale is looked at only inside this branch, because a scale cannot be written without a
      // precision: 10 alone gives (10), and 10 with 2 gives (10, 2).
      if (t.precision) {
        out.append("(").append(std::to_string(*t.precision));
        if (t.scale) out.append(", ").append(std::to_string(*t.scale));
        out.append(")");
      }
      return;
    default:
      out.append(type_keyword(t.name));
      precision();
      return;
  }
}

void SqlWriter::datetime_field(const DateTimeField& field) {
  // Known fields are written from the shared keyword table; a custom one keeps the quoting it was
  // recorded with.
  if (field.kind != DateTimeFieldKind::Custom) {
    out.append(datetime_field_keyword(field.kind));
  } else if (field.custom.quote == '\'') {
    quoted(field.custom.value, '\'');
  } else {
    ident(field.custom);
  }
}

// --- expressions ---------------------------------------------------------------

void SqlWriter::exprs(const std::vector<Expr>& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.append(", ");
    expr(list[i]);
  }
}

// Direction and null order have three states. When unset they write nothing, so the text does not
// claim that ASC or NULLS LAST was spelled out when the default was meant.
void SqlWriter::order_by_expr(const OrderByExpr& o) {
  expr(o.expr);
  if (o.asc) out.append(*o.asc ? " ASC" : " DESC");
  if (o.nulls_first) out.append(*o.nulls_first ? " NULLS FIRST" : " NULLS LAST");
  if (o.with_fill) {
    out.append(" WITH FILL");
    // FROM, TO and STEP are independent of each other, but their order is fixed. The comma
    // operator keeps the keyword and its expression under one condition.
    if (o.with_fill->from) out.append(" FROM "), expr(*o.with_fill->from);
    if (o.with_fill->to) out.append(" TO "), expr(*o.with_fill->to);
    if (o.with_fill->step) out.append(" STEP "), expr(*o.with_fill->step);
  }
}

void SqlWriter::order_by_list(const std::vector<OrderByExpr>& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.append(", ");
    order_by_expr(list[i]);
  }
}

// Writes an optional name and then the value. Which of the two name operators was used is
// recorded, so := is not turned into =>.
void SqlWriter::function_arg(const FunctionArg& arg) {
  if (arg.name) {
    ident(*arg.name);
    out.append(arg.assign_operator ? " := " : " => ");
  }
  if (const auto* e = std::get_if<Box<Expr>>(&arg.value)) expr(**e);
  else if (std::holds_alternative<WildcardArg>(arg.value)) out.push_back('*');
  else object_name(std::get<QualifiedWildcardArg>(arg.value).qualifier), out.append(".*");
}

void SqlWriter::frame_bound(const WindowFrameBound& b) {
  if (b.kind == WindowFrameBound::Kind::CurrentRow) {
    out.append("CURRENT ROW");
    return;
  }
  // A missing offset stands for UNBOUNDED; there is no separate kind for it. Preceding without an
  // offset gives UNBOUNDED PRECEDING, and with the offset 3 it gives 3 PRECEDING.
  if (b.offset) expr(*b.offset);
  else out.append("UNBOUNDED");
  out.append(b.kind == WindowFrameBound::Kind::Preceding ? " PRECEDING" : " FOLLOWING");
}

void SqlWriter::window_spec(const WindowSpec& spec) {
  out.push_back('(');
  bool space = false;
  // Called before each part that is present. It writes a space for every part but the first, so a
  // spec with just an ORDER BY gives (ORDER BY x) and an empty one gives ().
  const auto sep = [&] {
    if (space) out.push_back(' ');
    space = true;
  };
  if (spec.window_name) sep(), ident(*spec.window_name);
  if (!spec.partition_by.empty()) sep(), out.append("PARTITION BY "), exprs(spec.partition_by);
  if (!spec.order_by.empty()) sep(), out.append("ORDER BY "), order_by_list(spec.order_by);
  if (spec.frame) {
    sep();
    const WindowFrame& f = *spec.frame;
    out.append(f.units == WindowFrame::Units::Rows ? "ROWS " : f.units == WindowFrame::Units::Range ? "RANGE " : "GROUPS ");
    // With no end bound the short form is used, as in ROWS UNBOUNDED PRECEDING; the implied end is
    // not spelled out.
    if (f.end) {
      out.append("BETWEEN ");
      frame_bound(f.start);
      out.append(" AND ");
      frame_bound(*f.end);
    } else {
      frame_bound(f.start);
    }
    // Inside the frame branch because an exclusion is part of the frame clause and cannot stand
    // without it.
    if (f.exclude) {
      switch (*f.exclude) {
        case WindowFrame::Exclude::CurrentRow: out.append(" EXCLUDE CURRENT ROW"); break;
        case WindowFrame::Exclude::Group: out.append(" EXCLUDE GROUP"); break;
        case WindowFrame::Exclude::Ties: out.append(" EXCLUDE TIES"); break;
        case WindowFrame::Exclude::NoOthers: out.append(" EXCLUDE NO OTHERS"); break;
      }
    }
  }
  out.push_back(')');
}

// A kind that is neither Subquery nor List writes nothing at all, not even parentheses, which
// suits functions called by bare name. An empty List differs from that: it gives ().
void SqlWriter::function_arguments(const FunctionArguments& a) {
  if (a.kind == FunctionArguments::Kind::Subquery) {
    out.push_back('(');
    query(*a.subquery);
    out.push_back(')');
  } else if (a.kind == FunctionArguments::Kind::List) {
    out.push_back('(');
    if (a.duplicates == FunctionArguments::Duplicates::Distinct) out.append("DISTINCT ");
    if (a.duplicates == FunctionArguments::Duplicates::All) out.append("ALL ");
    for (size_t i = 0; i < a.args.size(); ++i) {
      if (i) out.append(", ");
      function_arg(a.args[i]);
    }
    // Clauses go after the last argument but before the closing parenthesis, in the order they
    // were recorded. Each text brings its own leading space.
    for (const FunctionArgClause& c : a.clauses) {
      switch (c.kind) {
        case FunctionArgClause::Kind::OrderBy: out.append(" ORDER BY "), order_by_list(c.order_by); break;
        // The limit expression is shared between clause kinds: here it is the row limit, and under
        // Having it is the expression after MAX or MIN. Both kinds need it set.
        case FunctionArgClause::Kind::Limit: out.append(" LIMIT "), expr(*c.limit); break;
        case FunctionArgClause::Kind::NullTreatment:
          out.append(c.null_treatment == NullTreatment::IgnoreNulls ? " IGNORE NULLS" : " RESPECT NULLS");
          break;
        case FunctionArgClause::Kind::Separator: out.append(" SEPARATOR "), literal(c.separator); break;
        case FunctionArgClause::Kind::JsonNullOnNull: out.append(" NULL ON NULL"); break;
        case FunctionArgClause::Kind::JsonAbsentOnNull: out.append(" ABSENT ON NULL"); break;
        case FunctionArgClause::Kind::OnOverflow:
          if (!c.overflow_truncate) {
            out.append(" ON OVERFLOW ERROR");
            break;
          }
          out.append(" ON OVERFLOW TRUNCATE");
          // The separator field is a plain literal, not an optional, so the kind Null marks that
          // no filler was given. With the filler '..' and the count wanted, the result is ON
          // OVERFLOW TRUNCATE '..' WITH COUNT.
          if (c.separator.kind != LiteralKind::Null) out.push_back(' '), literal(c.separator);
          out.append(c.overflow_with_count ? " WITH COUNT" : " WITHOUT COUNT");
          break;
        case FunctionArgClause::Kind::Having:
          out.append(c.having_max ? " HAVING MAX " : " HAVING MIN "), expr(*c.limit);
          break;
        case FunctionArgClause::Kind::JsonReturning: out.append(" RETURNING "), data_type(*c.returning); break;
      }
    }
    out.push_back(')');
  }
}

// The order of the suffixes is that of the SQL grammar and has to be kept: WITHIN GROUP, FILTER,
// null treatment, OVER. The argument list can carry a null treatment as well, written inside its
// parentheses, so the two positions are distinct in the tree.
void SqlWriter::function(const Function& f) {
  object_name(f.name);
  // Parameters form a first list in front of the arguments, as in f(0.5)(x).
  if (f.parameters) function_arguments(*f.parameters);
  function_arguments(f.args);
  if (!f.within_group.empty()) out.append(" WITHIN GROUP (ORDER BY "), order_by_list(f.within_group), out.push_back(')');
  if (f.filter) out.append(" FILTER (WHERE "), expr(*f.filter), out.push_back(')');
  if (f.null_treatment)
    out.append(*f.null_treatment == NullTreatment::IgnoreNulls ? " IGNORE NULLS" : " RESPECT NULLS");
  // A named window is written bare, OVER w, whereas a spec gets parentheses from window_spec, so a
  // spec that merely refers to w gives OVER (w).
  if (f.over_name) out.append(" OVER "), ident(*f.over_name);
  if (f.over) out.append(" OVER "), window_spec(*f.over);
}

// Writes a node by recursing into its children, with no look at operator precedence. Grouping
// survives solely because the tree keeps source parentheses as Nested nodes: a tree built by hand
// with a sum as the left operand of a product would print a + b * c. The chain of type tests has
// no final else, so a new node type without a branch here compiles and renders as nothing.
void SqlWriter::expr(const Expr& e) {
  std::visit(
      [this](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Identifier>) {
          ident(n.ident);
        } else if constexpr (std::is_same_v<T, CompoundIdentifier>) {
          for (size_t i = 0; i < n.parts.size(); ++i) {
            if (i) out.push_back('.');
            ident(n.parts[i]);
          }
        } else if constexpr (std::is_same_v<T, LiteralExpr>) {
          literal(n.value);
        } else if constexpr (std::is_same_v<T, TypedString>) {
          data_type(n.type);
          out.push_back(' ');
          literal(n.value);
        } else if constexpr (std::is_same_v<T, IntervalExpr>) {
          out.append("INTERVAL ");
          expr(*n.value);
          // Precision and the end field are reached only through the leading field, since without
          // one there is nothing for them to qualify.
          if (n.leading_field) {
            out.push_back(' ');
            datetime_field(*n.leading_field);
            // SECOND as the leading field can take both numbers in one pair of parentheses,
            // SECOND(2, 6). Any other leading field takes just its own precision, and the
            // fractional digits move to the end field.
            if (n.leading_field->kind == DateTimeFieldKind::Second && n.leading_precision) {
              out.append("(").append(std::to_string(*n.leading_precision));
              if (n.fractional_seconds_precision)
                out.append(", ").append(std::to_string(*n.fractional_seconds_precision));
              out.append(")");
            } else if (n.leading_precision) {
              out.append("(").append(std::to_string(*n.leading_precision)).append(")");
            }
            if (n.last_field) {
              out.append(" TO ");
              datetime_field(*n.last_field);
              // The test on the leading field stops the fractional precision from being written a
              // second time. A leading day with precision 3 and an ending second with 6 fractional
              // digits gives DAY(3) TO SECOND(6).
              if (n.fractional_seconds_precision && n.leading_field->kind != DateTimeFieldKind::Second)
                out.append("(").append(std::to_string(*n.fractional_seconds_precision)).append(")");
            }
          }
        } else if constexpr (std::is_same_v<T, BinaryExpr>) {
          expr(*n.left);
          // The spaces are needed, not cosmetic: word operators such as AND would run into their
          // operands, and a - -1 without them would contain --, which starts a comment.
          out.push_back(' ');
          out.append(binary_operator_sql(n.op));
          out.push_back(' ');
          expr(*n.right);
        } else if constexpr (std::is_same_v<T, UnaryExpr>) {
          if (n.op == UnaryOp::PostfixFactorial) {
            expr(*n.operand);
            out.append(" !");
          } else if (n.op == UnaryOp::Not || n.op == UnaryOp::Prior) {
            // Word operators need a space whatever follows, so they do not go through the
            // character test below.
            out.append(n.op == UnaryOp::Not ? "NOT " : "PRIOR ");
            expr(*n.operand);
          } else {
            out.append(unary_operator_sql(n.op));
            // The operand is rendered on its own first, because whether a space is needed depends
            // on its first character.
            std::string operand = to_sql(*n.operand);
            // These characters can form operators, so gluing them to the prefix could make a
            // different token. Minus on -x gives - -x, as --x would be a comment, while minus on a
            // stays -a.
            if (!operand.empty() && std::string_view("!#%&*+-/<=>?@^`|~").find(operand[0]) != std::string_view::npos)
              out.push_back(' ');
            out.append(operand);
          }
        } else if constexpr (std::is_same_v<T, Nested>) {
          out.push_back('(');
          expr(*n.inner);
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, IsTest>) {
          expr(*n.operand);
          out.append(is_kind_sql(n.kind));
        } else if constexpr (std::is_same_v<T, IsDistinctFrom>) {
          expr(*n.left);
          out.append(n.negated ? " IS NOT DISTINCT FROM " : " IS DISTINCT FROM ");
          expr(*n.right);
        } else if constexpr (std::is_same_v<T, IsNormalized>) {
          expr(*n.operand);
          out.append(n.negated ? " IS NOT " : " IS ");
          // The form is optional: x IS NFC NORMALIZED with it, x IS NORMALIZED without.
          if (n.form) out.append(*n.form).push_back(' ');
          out.append("NORMALIZED");
        } else if constexpr (std::is_same_v<T, InList>) {
          expr(*n.operand);
          out.append(n.negated ? " NOT IN (" : " IN (");
          exprs(n.list);
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, InSubquery>) {
          expr(*n.operand);
          out.append(n.negated ? " NOT IN (" : " IN (");
          query(*n.subquery);
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, InUnnest>) {
          expr(*n.operand);
          out.append(n.negated ? " NOT IN UNNEST(" : " IN UNNEST(");
          expr(*n.array);
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, Between>) {
          expr(*n.operand);
          out.append(n.negated ? " NOT BETWEEN " : " BETWEEN ");
          expr(*n.low);
          out.append(" AND ");
          expr(*n.high);
        } else if constexpr (std::is_same_v<T, Like>) {
          expr(*n.operand);
          if (n.negated) out.append(" NOT");
          // A kind that is neither Like nor ILike is written as SIMILAR TO, so a new LikeKind
          // needs a change here.
          out.append(n.kind == LikeKind::Like ? " LIKE " : n.kind == LikeKind::ILike ? " ILIKE " : " SIMILAR TO ");
          expr(*n.pattern);
          if (n.escape) out.append(" ESCAPE "), literal(*n.escape);
        } else if constexpr (std::is_same_v<T, RLike>) {
          expr(*n.operand);
          if (n.negated) out.append(" NOT");
          out.append(n.regexp ? " REGEXP " : " RLIKE ");
          expr(*n.pattern);
        } else if constexpr (std::is_same_v<T, Quantified>) {
          expr(*n.left);
          out.push_back(' ');
          out.append(binary_operator_sql(n.op));
          out.append(n.quantifier == Quantifier::Any ? " ANY(" : n.quantifier == Quantifier::Some ? " SOME(" : " ALL(");
          // The parenthesis is already open, and a Subquery node would add a pair of its own,
          // giving ANY((SELECT 1)). Writing its inner query directly avoids that. The word
          // template is required because the type of n depends on the lambda's parameter.
          if (const Subquery* sq = n.right->template as<Subquery>()) query(*sq->query);
          else expr(*n.right);
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, Cast>) {
          // The spelling is kept, so x::INT does not turn into CAST(x AS INT). FORMAT and its zone
          // have no place in the short form and are written just for the function form.
          if (n.kind == CastKind::DoubleColon) {
            expr(*n.operand);
            out.append("::");
            data_type(n.type);
          } else {
            out.append(n.kind == CastKind::Cast ? "CAST(" : "TRY_CAST(");
            expr(*n.operand);
            out.append(" AS ");
            data_type(n.type);
            if (n.format) out.append(" FORMAT "), literal(*n.format);
            if (n.format_zone) out.append(" AT TIME ZONE "), literal(*n.format_zone);
            out.push_back(')');
          }
        } else if constexpr (std::is_same_v<T, AtTimeZone>) {
          expr(*n.timestamp);
          out.append(" AT TIME ZONE ");
          expr(*n.zone);
        } else if constexpr (std::is_same_v<T, Extract>) {
          out.append("EXTRACT(");
          datetime_field(n.field);
          out.append(" FROM ");
          expr(*n.operand);
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, CeilFloor>) {
          out.append(n.floor ? "FLOOR(" : "CEIL(");
          expr(*n.operand);
          // CEIL(x TO field) and CEIL(x, scale) are separate forms, each driven by its own
          // optional.
          if (n.to_field) out.append(" TO "), datetime_field(*n.to_field);
          if (n.scale) out.append(", "), expr(*n.scale);
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, Position>) {
          out.append("POSITION(");
          expr(*n.needle);
          out.append(" IN ");
          expr(*n.haystack);
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, Substring>) {
          out.append("SUBSTRING(");
          expr(*n.operand);
          // With commas the arguments are positional, so the start has to be set before a count
          // can follow. In the keyword form each is optional, and SUBSTRING(x FOR 3) is possible.
          if (n.comma_form) {
            out.append(", ");
            expr(*n.from);
            if (n.for_count) out.append(", "), expr(*n.for_count);
          } else {
            if (n.from) out.append(" FROM "), expr(*n.from);
            if (n.for_count) out.append(" FOR "), expr(*n.for_count);
          }
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, Trim>) {
          out.append("TRIM(");
          if (n.where) {
            out.append(*n.where == TrimWhere::Both ? "BOTH " : *n.where == TrimWhere::Leading ? "LEADING " : "TRAILING ");
          }
          if (n.what) expr(*n.what), out.push_back(' ');
          // FROM separates the operand from anything in front of it, be it the side, the
          // characters or both: TRIM(BOTH FROM x), TRIM('a' FROM x). With neither, TRIM(x) must
          // not have it.
          if (n.where || n.what) out.append("FROM ");
          expr(*n.operand);
          if (!n.characters.empty()) out.append(", "), exprs(n.characters);
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, Overlay>) {
          out.append("OVERLAY(");
          expr(*n.operand);
          out.append(" PLACING ");
          expr(*n.what);
          out.append(" FROM ");
          expr(*n.from);
          if (n.for_count) out.append(" FOR "), expr(*n.for_count);
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, Collate>) {
          expr(*n.operand);
          out.append(" COLLATE ");
          object_name(n.collation);
        } else if constexpr (std::is_same_v<T, FunctionCall>) {
          function(n.function);
        } else if constexpr (std::is_same_v<T, Case>) {
          out.append("CASE");
          // Present for the simple form, CASE x WHEN 1, and absent for the searched form, where
          // each WHEN holds a full condition.
          if (n.operand) out.push_back(' '), expr(*n.operand);
          for (const WhenClause& w : n.whens) {
            out.append(" WHEN ");
            expr(w.condition);
            out.append(" THEN ");
            expr(w.result);
          }
          if (n.else_result) out.append(" ELSE "), expr(*n.else_result);
          out.append(" END");
        } else if constexpr (std::is_same_v<T, Exists>) {
          out.append(n.negated ? "NOT EXISTS (" : "EXISTS (");
          query(*n.subquery);
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, Subquery>) {
          out.push_back('(');
          query(*n.query);
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, ArrayExpr>) {
          out.append("ARRAY[");
          exprs(n.elements);
          out.push_back(']');
        } else if constexpr (std::is_same_v<T, Tuple>) {
          // A tuple with one element prints as (a), the same text as a Nested node around a.
          out.push_back('(');
          exprs(n.elements);
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, SubscriptExpr>) {
          expr(*n.operand);
          out.push_back('[');
          if (n.index) expr(*n.index);
          // The colon depends on the slice flag, not on the bounds, because either bound may be
          // missing: [1:2], [:2], [1:] and [:] are all slices, while [1] is an index.
          if (n.slice) {
            out.push_back(':');
            if (n.upper) expr(*n.upper);
          }
          out.push_back(']');
        } else if constexpr (std::is_same_v<T, FieldAccess>) {
          expr(*n.operand);
          // "1 .x": glued, "1.x" would read back as the number 1. and more.
          const LiteralExpr* number = n.operand->template as<LiteralExpr>();
          if (number && number->value.kind == LiteralKind::Number) out.push_back(' ');
          out.push_back('.');
          ident(n.field);
        } else if constexpr (std::is_same_v<T, WildcardExpr>) {
          out.push_back('*');
        } else if constexpr (std::is_same_v<T, QualifiedWildcardExpr>) {
          object_name(n.qualifier);
          out.append(".*");
        } else if constexpr (std::is_same_v<T, Grouping>) {
          out.append(n.kind == GroupingKind::GroupingSets ? "GROUPING SETS (" : n.kind == GroupingKind::Cube ? "CUBE (" : "ROLLUP (");
          for (size_t i = 0; i < n.sets.size(); ++i) {
            if (i) out.append(", ");
            // A set of one expression is written without parentheses, while larger ones need them
            // to stay one set. The empty set takes the second path and gives (), the grand total:
            // GROUPING SETS ((a, b), c, ()).
            if (n.sets[i].size() == 1) {
              expr(n.sets[i][0]);
            } else {
              out.push_back('(');
              exprs(n.sets[i]);
              out.push_back(')');
            }
          }
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, MemberOf>) {
          expr(*n.value);
          out.append(" MEMBER OF(");
          expr(*n.array);
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, Convert>) {
          out.append("CONVERT(");
          expr(*n.operand);
          // The charset comes with USING, the type and the styles with commas. Each is written
          // when present, in this fixed order after the operand.
          if (n.charset) out.append(" USING "), object_name(*n.charset);
          if (n.type) out.append(", "), data_type(*n.type);
          for (const Expr& style : n.styles) out.append(", "), expr(style);
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, Named>) {
          expr(*n.expr);
          out.append(" AS ");
          ident(n.name);
        } else if constexpr (std::is_same_v<T, Struct>) {
          out.append("STRUCT(");
          exprs(n.fields);
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, Dictionary>) {
          out.push_back('{');
          for (size_t i = 0; i < n.entries.size(); ++i) {
            if (i) out.append(", ");
            // Dictionary keys are identifiers that keep their quote character; the keys of MapExpr
            // below are full expressions.
            if (n.entries[i].key.quote == '\'') quoted(n.entries[i].key.value, '\'');
            else ident(n.entries[i].key);
            out.append(": ");
            expr(n.entries[i].value);
          }
          out.push_back('}');
        } else if constexpr (std::is_same_v<T, MapExpr>) {
          out.append("MAP {");
          for (size_t i = 0; i < n.entries.size(); ++i) {
            if (i) out.append(", ");
            expr(n.entries[i].key);
            out.append(": ");
            expr(n.entries[i].value);
          }
          out.push_back('}');
        } else if constexpr (std::is_same_v<T, MatchAgainst>) {
          out.append("MATCH (");
          for (size_t i = 0; i < n.columns.size(); ++i) {
            if (i) out.append(", ");
            object_name(n.columns[i]);
          }
          out.append(") AGAINST (");
          literal(n.value);
          // The modifier belongs inside the AGAINST parentheses, after the search text. None adds
          // nothing and leaves the server's default mode in force.
          switch (n.modifier) {
            case SearchModifier::None: break;
            case SearchModifier::NaturalLanguage: out.append(" IN NATURAL LANGUAGE MODE"); break;
            case SearchModifier::NaturalLanguageWithQueryExpansion:
              out.append(" IN NATURAL LANGUAGE MODE WITH QUERY EXPANSION");
              break;
            case SearchModifier::Boolean: out.append(" IN BOOLEAN MODE"); break;
            case SearchModifier::WithQueryExpansion: out.append(" WITH QUERY EXPANSION"); break;
          }
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, Lambda>) {
          // Parentheses follow the recorded flag, not the number of parameters, so both x -> x and
          // (x) -> x come back as written. A tree with several parameters should have the flag
          // set, since the list is otherwise bare.
          if (n.parenthesized) out.push_back('(');
          idents(n.params);
          if (n.parenthesized) out.push_back(')');
          out.append(" -> ");
          expr(*n.body);
        } else if constexpr (std::is_same_v<T, Introduced>) {
          // No space is put between the charset introducer and the literal, and the introducer is
          // written exactly as held.
          out.append(n.charset);
          literal(n.value);
        } else if constexpr (std::is_same_v<T, OuterJoinMarker>) {
          expr(*n.operand);
          out.append(" (+)");
        }
      },
      e.node);
}

// --- operators -------------------------------------------------------------------

std::string binary_operator_sql(const BinaryOperator& op) {
  // Returns std::string, not a literal pointer, because the Geometric, Custom and PgOperator kinds
  // build their text from the operator itself. Both expr and debug_string take the spelling from
  // here, so messages and rendered SQL agree. NotEq has the single spelling <>.
  switch (op.kind) {
    case BinOp::Plus: return "+";
    case BinOp::Minus: return "-";
    case BinOp::Multiply: return "*";
    case BinOp::Divide: return "/";
    case BinOp::Modulo: return "%";
    case BinOp::StringConcat: return "||";
    case BinOp::Gt: return ">";
    case BinOp::Lt: return "<";
    case BinOp::GtEq: return ">=";
    case BinOp::LtEq: return "<=";
    case BinOp::Spaceship: return "<=>";
    case BinOp::Eq: return "=";
    case BinOp::NotEq: return "<>";
    case BinOp::And: return "AND";
    case BinOp::Or: return "OR";
    case BinOp::Xor: return "XOR";
    case BinOp::BitwiseOr: return "|";
    case BinOp::BitwiseAnd: return "&";
    case BinOp::Caret: return "^";
    case BinOp::IntegerDivide: return "//";
    case BinOp::Div: return "DIV";
    case BinOp::Hash: return "#";
    case BinOp::ShiftLeft: return "<<";
    case BinOp::ShiftRight: return ">>";
    case BinOp::Overlap: return "&&";
    case BinOp::StartsWith: return "^@";
    case BinOp::RegexMatch: return "~";
    case BinOp::RegexIMatch: return "~*";
    case BinOp::RegexNotMatch: return "!~";
    case BinOp::RegexNotIMatch: return "!~*";
    case BinOp::LikeMatch: return "~~";
    case BinOp::ILikeMatch: return "~~*";
    case BinOp::NotLikeMatch: return "!~~";
    case BinOp::NotILikeMatch: return "!~~*";
    case BinOp::Arrow: return "->";
    case BinOp::LongArrow: return "->>";
    case BinOp::HashArrow: return "#>";
    case BinOp::HashLongArrow: return "#>>";
    case BinOp::AtArrow: return "@>";
    case BinOp::ArrowAt: return "<@";
    case BinOp::HashMinus: return "#-";
    case BinOp::AtQuestion: return "@?";
    case BinOp::AtAt: return "@@";
    case BinOp::Question: return "?";
    case BinOp::QuestionAnd: return "?&";
    case BinOp::QuestionPipe: return "?|";
    case BinOp::Overlaps: return "OVERLAPS";
    case BinOp::Match: return "MATCH";
    case BinOp::Assignment: return ":=";
    case BinOp::Geometric: return op.text;
    case BinOp::Custom:
      // This one custom operator can also be recorded with a space inside it, and the flag brings
      // that space back.
      if (op.spaced && op.text == "<#>") return "< #>";
      return op.text;
    case BinOp::PgOperator: {
      std::string s = "OPERATOR(";
      for (size_t i = 0; i < op.parts.size(); ++i) {
        if (i) s.push_back('.');
        // The parts are joined with dots and written as held, without quoting: pg_catalog and +
        // give OPERATOR(pg_catalog.+).
        s.append(op.parts[i]);
      }
      return s + ")";
    }
  }
  return "";
}

// Gives the bare symbol without its position. PostfixFactorial and Bang share !, and expr tells
// them apart by writing the first after its operand. It also writes NOT and PRIOR itself, since
// they need a space after them.
std::string unary_operator_sql(UnaryOp op) {
  switch (op) {
    case UnaryOp::Plus: return "+";
    case UnaryOp::Minus: return "-";
    case UnaryOp::Not: return "NOT";
    case UnaryOp::BitwiseNot: return "~";
    case UnaryOp::SquareRoot: return "|/";
    case UnaryOp::CubeRoot: return "||/";
    case UnaryOp::PrefixFactorial: return "!!";
    case UnaryOp::PostfixFactorial: return "!";
    case UnaryOp::Bang: return "!";
    case UnaryOp::Abs: return "@";
    case UnaryOp::Hash: return "#";
    case UnaryOp::AtDashAt: return "@-@";
    case UnaryOp::AtAt: return "@@";
    case UnaryOp::QuestionDash: return "?-";
    case UnaryOp::Prior: return "PRIOR";
    case UnaryOp::QuestionPipe: return "?|";
  }
  return "";
}

// Each to_sql overload renders into a fresh writer, so the text has no leading separator and
// depends on nothing written before. The unary branch of expr calls this one to see an operand
// before adding it.
std::string to_sql(const Expr& expr) {
  SqlWriter w;
  w.expr(expr);
  // out is a member, not a local variable, so returning it plainly would copy the string; the move
  // hands over its buffer, and the writer is not used again.
  return std::move(w.out);
}

std::string to_sql(const DataType& type) {
  SqlWriter w;
  w.data_type(type);
  return std::move(w.out);
}

// Gives the literal with its prefix and quotes, so the result is SQL text and not the bare value.
std::string to_sql(const Literal& literal) {
  SqlWriter w;
  w.literal(literal);
  return std::move(w.out);
}

// Covers a single name; the ObjectName overload below handles dotted ones and quotes each part by
// the same rule.
std::string to_sql(const Ident& ident) {
  SqlWriter w;
  w.ident(ident);
  return std::move(w.out);
}

std::string to_sql(const ObjectName& name) {
  SqlWriter w;
  w.object_name(name);
  return std::move(w.out);
}

std::string to_sql(const DateTimeField& field) {
  SqlWriter w;
  w.datetime_field(field);
  return std::move(w.out);
}

}  // namespace orvanta::sql::parser
