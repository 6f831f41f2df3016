// Full-text search through SQL expressions: documents, queries, matching,
// ranking, headlines, and the argument checks of the text-search functions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scalar_function_test_util.h"

namespace orvanta::sql::eval::test {
namespace {

// Evaluates SQL that turns text into TSVECTOR documents and TSQUERY queries, then matches, ranks
// and highlights them, comparing the rendered result or error text. A rendered document shows
// sorted lexemes with their positions and weights, and a rendered query shows its tree, so the
// expected strings check normalization and structure together. The table tests share expect_cases
// as their loop. The last two tests generate their SQL instead, because they need texts long
// enough to reach the size limits.
void expect_cases(const std::vector<SqlCase>& cases) {
  for (const auto& [sql, expected] : cases) EXPECT_EQ(eval_sql(sql), expected) << sql;
}

// Stop words are dropped but still use up a position. In 'The cats sat on the mats' the words are
// numbered 1 to 6, and what remains is cat 2, sat 3 and mat 6; phrase distances rely on those
// gaps. Words are split with some care for context: the comma inside '1,000' stays, while the one
// in 'a,b' separates. Compatibility characters are folded, so the fi ligature becomes the two
// letters of 'fine'. The name of the configuration ignores case, and leaving it out gives the
// English result.
TEST(TextSearchFunctions, documents) {
  // Concatenation keeps both sides' positions unshifted: 'b' is 2 on the left and 1 on the right,
  // giving 1,2. Entries at one position with different weights stay apart (1,1A) until SETWEIGHT
  // makes them equal and they merge into 1C. The array of SETWEIGHT is compared with stored
  // lexemes as written, with no stemming or case folding, so 'Cats' leaves 'cat' untouched. LENGTH
  // counts distinct lexemes, and NUMNODE counts operators too: 'a & !b' has two lexemes, one NOT
  // and one AND.
  expect_cases({
      {"to_tsvector('english', 'The cats sat on the mats')", "TSVECTOR 'cat':2 'mat':6 'sat':3"},
      {"to_tsvector('The cats sat on the mats')", "TSVECTOR 'cat':2 'mat':6 'sat':3"},
      {"to_tsvector('simple', '3.14 a_b x:y 1,000 a,b')",
       "TSVECTOR '1,000':4 '3.14':1 'a':5 'a_b':2 'b':6 'x:y':3"},
      {"to_tsvector('simple', 'The cats')", "TSVECTOR 'cats':2 'the':1"},
      {"to_tsvector('simple', 'Hello, World!')", "TSVECTOR 'hello':1 'world':2"},
      {"to_tsvector('simple', 'don''t don')", "TSVECTOR 'don':2 'don''t':1"},
      {"to_tsvector('english', 'the and of')", "TSVECTOR "},
      {"to_tsvector('english', '')", "TSVECTOR "},
      {"to_tsvector('simple', '\uFB01ne \uFF21\uFF22\uFF23')", "TSVECTOR 'abc':2 'fine':1"},
      {"to_tsvector('ENGLISH', 'Running')", "TSVECTOR 'run':1"},
      {"to_tsvector('Pg_Catalog.English', 'Running')", "TSVECTOR 'run':1"},
      {"length(to_tsvector('simple', 'b a b'))", "INTEGER 2"},
      {"strip(to_tsvector('simple', 'a a b'))", "TSVECTOR 'a' 'b'"},
      {"setweight(to_tsvector('simple', 'a b'), 'A')", "TSVECTOR 'a':1A 'b':2A"},
      {"setweight(to_tsvector('simple', 'a b'), 'b', ARRAY['a'])", "TSVECTOR 'a':1B 'b':2"},
      {"setweight(to_tsvector('english', 'cats'), 'A', ARRAY['Cats'])", "TSVECTOR 'cat':1"},
      {"setweight(setweight(to_tsvector('simple', 'a'), 'A') || to_tsvector('simple', 'a'), 'C')",
       "TSVECTOR 'a':1C"},
      {"to_tsvector('simple', 'a b') || to_tsvector('simple', 'b c')", "TSVECTOR 'a':1 'b':1,2 'c':2"},
      {"setweight(to_tsvector('simple', 'a'), 'A') || to_tsvector('simple', 'a')", "TSVECTOR 'a':1,1A"},
      {"strip(to_tsvector('simple', 'a')) || to_tsvector('simple', 'x a')", "TSVECTOR 'a':2 'x':1"},
      {"numnode(to_tsquery('simple', 'a & !b'))", "INTEGER 4"},
      {"numnode(to_tsquery('simple', 'a'))", "INTEGER 1"},
      {"ts_lexize('english', 'Stars')", "TEXT star"},
      {"ts_lexize('english', 'the')", "NULL"},
      {"ts_lexize('simple', 'New York')", "TEXT new york"},
  });
}

// TO_TSQUERY reports a stop word as an error, quoting it as typed, while the plain, phrase and web
// builders drop it and fail only when no word is left. In the rendered text OR is put in
// parentheses even at the top, and weight letters come out sorted after the star, so 'supern:*ba'
// reads back as *AB.
TEST(TextSearchFunctions, queries) {
  // Plain queries pair neighbours level by level: five words become (a, b), (c, d), e, then those
  // two pairs join, then e, which is why only 'c' & 'd' is in parentheses. Phrase distances come
  // from document positions: in 'cat on the mat' cat is 1 and mat is 4, so <3>; a leading stop
  // word changes no gap. The web form tolerates loose input: an unclosed quote runs to the end,
  // and an 'or' at either edge or a lone minus is ignored.
  expect_cases({
      {"to_tsquery('english', 'Cats & !Dogs:*A')", "TSQUERY 'cat' & !'dog':*A"},
      {"to_tsquery('simple', 'The & Cat')", "TSQUERY 'the' & 'cat'"},
      {"to_tsquery('english', 'the & cat')", "invalid value: tsquery: lexeme 'the' is a stop-word"},
      {"to_tsquery('english', 'The & cat')", "invalid value: tsquery: lexeme 'The' is a stop-word"},
      {"to_tsquery('simple', 'a & b | c')", "TSQUERY ('a' & 'b' | 'c')"},
      {"to_tsquery('simple', '(a | b) & c')", "TSQUERY ('a' | 'b') & 'c'"},
      {"to_tsquery('simple', 'a <-> (b <2> c)')", "TSQUERY 'a' <-> ('b' <2> 'c')"},
      {"to_tsquery('simple', '''hello world'':B')", "TSQUERY 'hello world':B"},
      {"to_tsquery('simple', 'supern:*ba')", "TSQUERY 'supern':*AB"},
      {"plainto_tsquery('english', 'The fat rats')", "TSQUERY 'fat' & 'rat'"},
      {"plainto_tsquery('simple', 'a b c d e')", "TSQUERY 'a' & 'b' & ('c' & 'd') & 'e'"},
      {"plainto_tsquery('english', 'the and of')",
       "invalid value: tsquery would be empty (input had only stop-words?)"},
      {"phraseto_tsquery('english', 'cat on the mat')", "TSQUERY 'cat' <3> 'mat'"},
      {"phraseto_tsquery('english', 'the quick brown fox')", "TSQUERY 'quick' <-> 'brown' <-> 'fox'"},
      {"websearch_to_tsquery('english', '\"fat rats\" -cats')", "TSQUERY 'fat' <-> 'rat' & !'cat'"},
      {"websearch_to_tsquery('english', '\"fat rats')", "TSQUERY 'fat' <-> 'rat'"},
      {"websearch_to_tsquery('english', 'fat rats or cats')", "TSQUERY ('fat' & 'rat' | 'cat')"},
      {"websearch_to_tsquery('english', 'or cats or')", "TSQUERY 'cat'"},
      {"websearch_to_tsquery('english', 'cats, dogs')", "TSQUERY 'cat' & 'dog'"},
      {"websearch_to_tsquery('english', '\"the a\"')",
       "invalid value: tsquery would be empty (input had only stop-words?)"},
      {"websearch_to_tsquery('english', 'the cats -')", "TSQUERY 'cat'"},
      {"to_tsquery('simple', 'a <16384> b')", "invalid value: phrase distance 16384 out of range 1..=16383"},
      {"to_tsquery('simple', 'a <-> !b')", "invalid value: expected lexeme at: !b"},
  });
}

// A phrase distance is exact and ordered: with a at 1 and c at 3, <2> matches but <-> does not. A
// prefix has to gather the positions of every lexeme it matches: in 'cart sat x y cat' the prefix
// 'ca' is at 1 and 5, sat is at 2, and only 5 lies three places after it. A phrase may itself be
// the left side of another phrase.
TEST(TextSearchFunctions, matching) {
  // A weight filter needs positions to test, so a stripped document matches 'cat:B' whatever its
  // weights were. AND stops at the first false side: with zzz absent the unsupported phrase is not
  // reached and the answer is FALSE, though the same kind of phrase on its own is an error. Plain
  // text on either side of @@ is converted with English rules, and a stop word in a text query is
  // dropped, as 'the rat' shows.
  expect_cases({
      {"to_tsvector('simple', 'a b c') @@ to_tsquery('simple', 'a <2> c')", "BOOLEAN TRUE"},
      {"to_tsvector('simple', 'a b c') @@ to_tsquery('simple', 'a <-> c')", "BOOLEAN FALSE"},
      {"to_tsvector('simple', 'a b c') @@ to_tsquery('simple', 'b <-> a')", "BOOLEAN FALSE"},
      {"to_tsvector('simple', 'a b c') @@ to_tsquery('simple', '(a <-> b) <-> c')", "BOOLEAN TRUE"},
      {"to_tsquery('simple', 'a <-> b') @@ to_tsvector('simple', 'a b c')", "BOOLEAN TRUE"},
      {"to_tsvector('simple', 'cat cart') @@ to_tsquery('simple', 'ca:*')", "BOOLEAN TRUE"},
      {"to_tsvector('simple', 'cat cart') @@ to_tsquery('simple', 'ca')", "BOOLEAN FALSE"},
      {"to_tsvector('simple', 'cart sat x y cat') @@ to_tsquery('simple', 'sat <3> ca:*')", "BOOLEAN TRUE"},
      {"setweight(to_tsvector('simple', 'cat'), 'A') @@ to_tsquery('simple', 'cat:B')", "BOOLEAN FALSE"},
      {"setweight(to_tsvector('simple', 'cat'), 'A') @@ to_tsquery('simple', 'cat:AB')", "BOOLEAN TRUE"},
      {"strip(to_tsvector('simple', 'cat')) @@ to_tsquery('simple', 'cat:B')", "BOOLEAN TRUE"},
      {"to_tsvector('simple', '') @@ to_tsquery('simple', '!zzz')", "BOOLEAN TRUE"},
      {"to_tsvector('simple', 'a') @@ to_tsquery('simple', 'a | zzz')", "BOOLEAN TRUE"},
      {"to_tsvector('simple', 'a b') @@ to_tsquery('simple', 'a <-> (b | c)')",
       "unsupported: tsquery: AND/OR/NOT inside phrase operator not supported"},
      {"to_tsvector('simple', 'a b') @@ to_tsquery('simple', 'zzz & (a <-> (b & c))')", "BOOLEAN FALSE"},
      {"'The cats sat' @@ to_tsquery('cat')", "BOOLEAN TRUE"},
      {"to_tsvector('fat rats') @@ 'rat'", "BOOLEAN TRUE"},
      {"'fat rats' @@ 'the rat'", "BOOLEAN TRUE"},
      {"'fat rats' @@ 'cats'", "BOOLEAN FALSE"},
      {"to_tsvector('simple', 'a') @@ NULL", "NULL"},
      {"to_tsvector('simple', 'a') @@ 1", "type mismatch: expected JSONB @@ text, tsvector @@ tsquery, got TSVECTOR @@ INTEGER"},
      {"to_tsquery('x') @@ to_tsquery('x')",
       "type mismatch: expected JSONB @@ text, tsvector @@ tsquery, got TSQUERY @@ TSQUERY"},
  });
}

// Expected values are compared as text down to the last digit, so even a change in the order of
// floating-point additions can fail a row.
TEST(TextSearchFunctions, ranking) {
  // The ts_rank rows fit w x (1 + ln(1 + n)), with w the summed weights of a lexeme's n positions,
  // 0.1 each when unlabelled and 1.0 for A. One 'a' gives 0.1 x (1 + ln 2) = 0.1693, two give 0.2
  // x (1 + ln 3) = 0.4197, and 'a & a' counts the first figure twice. Normalization 32 maps r to r
  // / (r + 1). The ts_rank_cd rows fit summed weights over the positions spanned: 0.2 / 3 for 'a x
  // b' and 0.3 / 3 for 'a a b'.
  expect_cases({
      {"ts_rank(to_tsvector('simple', 'a'), to_tsquery('simple', 'a'))", "REAL 0.16931471805599455"},
      {"ts_rank(setweight(to_tsvector('simple', 'a'), 'A'), to_tsquery('simple', 'a'))", "REAL 1.6931471805599454"},
      {"ts_rank(to_tsvector('simple', 'a a'), to_tsquery('simple', 'a'))", "REAL 0.41972245773362205"},
      {"ts_rank(to_tsvector('simple', 'a'), to_tsquery('simple', 'a & a'))", "REAL 0.3386294361119891"},
      {"ts_rank(to_tsvector('simple', 'a'), to_tsquery('simple', '!a'))", "REAL 0.0"},
      {"ts_rank(to_tsvector('simple', 'a'), to_tsquery('simple', '!!a'))", "REAL 0.16931471805599455"},
      {"ts_rank(to_tsvector('simple', 'a'), to_tsquery('simple', 'a'), 32)", "REAL 0.14479824416944234"},
      {"ts_rank(to_tsvector('simple', 'a'), to_tsquery('simple', 'a'), 4)", "REAL 0.16931471805599455"},
      {"ts_rank(setweight(to_tsvector('simple', 'a'), 'A'), to_tsquery('simple', 'a:B'))", "REAL 0.0"},
      {"ts_rank_cd(to_tsvector('simple', 'a x b'), to_tsquery('simple', 'a & b'))", "REAL 0.06666666666666667"},
      {"ts_rank_cd(to_tsvector('simple', 'a a b'), to_tsquery('simple', 'a & b'))", "REAL 0.10000000000000002"},
      {"ts_rank_cd(to_tsvector('simple', 'a x b'), to_tsquery('simple', 'a | c'))", "REAL 0.0"},
      {"ts_rank_cd(to_tsvector('simple', 'a'), to_tsquery('simple', '!!a'))", "REAL 0.0"},
      {"ts_rank(strip(to_tsvector('simple', 'a')), to_tsquery('simple', 'a'))", "REAL 0.0"},
      {"ts_rank(NULL, to_tsquery('simple', 'a'))", "NULL"},
      {"ts_rank(to_tsvector('simple', 'a'), to_tsquery('simple', 'a'), NULL)", "NULL"},
  });
}

// Matching is done on lexemes but the output keeps the source text, so 'cats' is marked whole for
// the query 'cat', with its case and punctuation intact.
TEST(TextSearchFunctions, headlines) {
  // The configuration applied to the text decides what can be marked: English drops 'The' from the
  // text, so a query for 'the' marks nothing, while the simple one marks it. A negated term is not
  // marked, but a doubly negated one is. A prefix term marks nothing here, even on a word it would
  // match. The options argument accepts an INTEGER without effect, yet a NULL there makes the
  // result NULL.
  expect_cases({
      {"ts_headline('The cats sat.', to_tsquery('cat'))", "TEXT The <b>cats</b> sat."},
      {"ts_headline('simple', 'Cats and CATS', to_tsquery('simple', 'cats'))",
       "TEXT <b>Cats</b> and <b>CATS</b>"},
      {"ts_headline('english', 'The end', to_tsquery('simple', 'the'))", "TEXT The end"},
      {"ts_headline('simple', 'The end', to_tsquery('simple', 'the'))", "TEXT <b>The</b> end"},
      {"ts_headline('simple', 'a b', to_tsquery('simple', '!a'))", "TEXT a b"},
      {"ts_headline('simple', 'a b', to_tsquery('simple', '!!a'))", "TEXT <b>a</b> b"},
      {"ts_headline('simple', 'superman', to_tsquery('simple', 'super:*'))", "TEXT superman"},
      {"ts_headline('simple', 'x', to_tsquery('simple', 'x'), 42)", "TEXT <b>x</b>"},
      {"ts_headline('simple', 'x', to_tsquery('simple', 'x'), NULL)", "NULL"},
      {"ts_headline('', to_tsquery('x'))", "TEXT "},
  });
}

// Counts, NULLs, types and configuration names, checked before any work.
TEST(TextSearchFunctions, argument_checks) {
  // The argument count is checked first, so strip() fails where strip(NULL) is NULL. A wrong type
  // in the first argument wins over a NULL in a later one, as the ts_rank row with 'x' and NULL
  // shows. The weight error prints a character code: 69 for 'E', 0 for empty text, and 65 for
  // 'AB', which is refused for its length although A alone is valid. Configuration names are
  // reported in lower case.
  expect_cases({
      {"to_tsvector('a', 'b', 'c')", "invalid value: to_tsvector requires 1 or 2 arguments"},
      {"to_tsquery('a', 'b', 'c')", "invalid value: to_tsquery requires 1 or 2 arguments"},
      {"to_tsvector(NULL)", "NULL"},
      {"to_tsvector('english', NULL)", "NULL"},
      {"to_tsvector(42)", "type mismatch: expected TEXT, got INTEGER"},
      {"to_tsquery(1, 'a')", "type mismatch: expected TEXT (config), got INTEGER"},
      {"to_tsvector('French', 'x')", "unsupported: unknown text search configuration: french"},
      {"to_tsvector('pg_catalog.simple', 'x')", "unsupported: unknown text search configuration: pg_catalog.simple"},
      {"strip()", "invalid value: strip requires 1 argument(s), got 0"},
      {"strip(NULL)", "NULL"},
      {"strip('a')", "type mismatch: expected TSVECTOR, got TEXT"},
      {"setweight(to_tsvector('a'), 'E')", "invalid value: unrecognized weight: 69"},
      {"setweight(to_tsvector('a'), '')", "invalid value: unrecognized weight: 0"},
      {"setweight(to_tsvector('a'), 'AB')", "invalid value: unrecognized weight: 65"},
      {"setweight(to_tsvector('a'), 'A', 'a')", "type mismatch: expected TEXT[], got TEXT"},
      {"setweight(to_tsvector('a'), 'A', ARRAY[1])", "type mismatch: expected TEXT[], got INTEGER"},
      {"setweight(to_tsvector('a'))", "invalid value: setweight requires 2 argument(s), got 1"},
      {"numnode(NULL)", "NULL"},
      {"numnode('a')", "type mismatch: expected TSQUERY, got TEXT"},
      {"ts_lexize('english')", "invalid value: ts_lexize requires 2 arguments (config, word)"},
      {"ts_lexize('english', 1)", "type mismatch: expected TEXT (word), got INTEGER"},
      {"ts_rank(to_tsvector('a'))", "invalid value: ts_rank requires 2 or 3 arguments"},
      {"ts_rank_cd(to_tsvector('x'), to_tsquery('x'), 'x')", "type mismatch: expected INTEGER (norm), got TEXT"},
      {"ts_rank('x', to_tsquery('x'), NULL)", "type mismatch: expected TSVECTOR, got TEXT"},
      {"ts_headline('x')", "invalid value: ts_headline requires 2 to 4 arguments"},
      {"ts_headline(1, to_tsquery('x'))", "type mismatch: expected TEXT, got non-text"},
      {"ts_headline('x', 'y')", "type mismatch: expected TSQUERY, got non-tsquery"},
  });
}

// Plain queries are balanced AND trees, bounded by the node limit; phrase
// queries are chains, bounded by the depth limit.
TEST(TextSearchFunctions, query_builders_stop_at_the_limits) {
  // Builds a quoted SQL literal of n different words; words(3) gives 'w0 w1 w2 '. Each word
  // becomes one lexeme of the query.
  auto words = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "w" + std::to_string(i) + " ";
    return "'" + text + "'";
  };
  const char* complex = "invalid value: tsquery exceeds the complexity limit (4096 nodes, depth 64)";
  // n words make n lexemes and n - 1 operators: 2048 give 4095 nodes, which fits, and 2049 give
  // 4097, which does not. Being balanced, the tree for 2048 words is just 12 levels deep.
  EXPECT_EQ(eval_sql("numnode(plainto_tsquery('simple', " + words(2048) + "))"), "INTEGER 4095");
  EXPECT_EQ(eval_sql("plainto_tsquery('simple', " + words(2049) + ")"), complex);
  // A chain gets one level deeper with each word, so 64 words reach depth 64 with 127 nodes. The
  // next word fails on depth, far below the node limit.
  EXPECT_EQ(eval_sql("numnode(phraseto_tsquery('simple', " + words(64) + "))"), "INTEGER 127");
  EXPECT_EQ(eval_sql("phraseto_tsquery('simple', " + words(65) + ")"), complex);
  // Same bounds as the plain builder; a chain of this many words would break the depth limit long
  // before.
  EXPECT_EQ(eval_sql("numnode(websearch_to_tsquery('simple', " + words(2048) + "))"), "INTEGER 4095");
  EXPECT_EQ(eval_sql("websearch_to_tsquery('simple', " + words(2049) + ")"), complex);
  // Parentheses count toward the depth while parsing, although they leave no nodes behind: the
  // result is a single lexeme.
  EXPECT_EQ(eval_sql("to_tsquery('simple', '" + std::string(64, '(') + "a" + std::string(64, ')') + "')"),
            "TSQUERY 'a'");
  EXPECT_EQ(eval_sql("to_tsquery('simple', '" + std::string(65, '(') + "a" + std::string(65, ')') + "')"), complex);
}

// A document longer than the stored positions keeps its tail words; its
// positions are then unreliable, so phrase queries are refused, also after
// SETWEIGHT and `||`.
TEST(TextSearchFunctions, long_documents_keep_their_tail) {
  std::string doc;
  // Each of the 500 words comes round about 40 times, so w1 and w2 stand side by side from the
  // very start of the text.
  for (int i = 0; i < 19999; ++i) doc += "w" + std::to_string(i % 500) + " ";
  // As word 20000, omega occurs only in the tail and shows whether late words are kept.
  doc += "omega";
  const std::string v = "to_tsvector('" + doc + "')";
  EXPECT_EQ(eval_sql(v + " @@ to_tsquery('omega')"), "BOOLEAN TRUE");
  EXPECT_EQ(eval_sql(v + " @@ to_tsquery('w1')"), "BOOLEAN TRUE");
  const char* refused = "unsupported: tsvector position overflow; phrase queries unreliable";
  // The phrase does occur early, within the stored positions, but the overflow applies to the
  // whole document, so it is refused instead of answered.
  EXPECT_EQ(eval_sql(v + " @@ to_tsquery('w1 <-> w2')"), refused);
  // SETWEIGHT builds a new value, with or without its lexeme list, and the overflow mark has to be
  // carried into it; otherwise the phrase would be answered from incomplete positions.
  EXPECT_EQ(eval_sql("setweight(" + v + ", 'A') @@ to_tsquery('w1 <-> w2')"), refused);
  EXPECT_EQ(eval_sql("setweight(" + v + ", 'A', ARRAY['w1']) @@ to_tsquery('w1 <-> w2')"), refused);
  // Here the mark sits in the right operand, so the merge must take it over from there as well.
  EXPECT_EQ(eval_sql("to_tsvector('a') || " + v + " @@ to_tsquery('w1 <-> w2')"), refused);
  // Finding a lexeme needs no positions, so stripping them does no harm to this query.
  EXPECT_EQ(eval_sql("strip(" + v + ") @@ to_tsquery('omega')"), "BOOLEAN TRUE");
}

}  // namespace
}  // namespace orvanta::sql::eval::test
