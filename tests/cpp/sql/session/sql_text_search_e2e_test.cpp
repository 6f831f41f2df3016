// Full-text search through a connection: documents stored in rows, filtered
// with @@, ranked and highlighted.
#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

class SqlTextSearchE2e : public SqlE2e {};

// The same match is asked of a stored TSVECTOR, of to_tsvector over the body, and of plain text on
// both sides of @@.
TEST_F(SqlTextSearchE2e, search_rank_and_highlight_stored_documents) {
  run("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT, doc TSVECTOR);"
      "INSERT INTO notes VALUES (1, 'The cats sat on the mats', to_tsvector('The cats sat on the mats'));"
      "INSERT INTO notes VALUES (2, 'A dog chased the cat and another cat', "
      "  to_tsvector('A dog chased the cat and another cat'));"
      "INSERT INTO notes VALUES (3, 'Nothing here', to_tsvector('Nothing here'))");
  // Stop words are dropped but still use up positions: in note 1 sat is word 3 and mats word 6, so
  // sat <3> mat holds and sat <-> mat does not. Note 2 has cat twice and so ranks ahead of note 1.
  // Stemming lets 'chasing dogs' find "A dog chased".
  expect_rows({
      {"SELECT id FROM notes WHERE doc @@ to_tsquery('cats') ORDER BY id", "1, 2"},
      {"SELECT id FROM notes WHERE to_tsvector(body) @@ to_tsquery('cat & !dog') ORDER BY id", "1"},
      {"SELECT id FROM notes WHERE body @@ 'chasing dogs' ORDER BY id", "2"},
      {"SELECT id FROM notes WHERE doc @@ websearch_to_tsquery('\"sat on the mats\" or nothing') ORDER BY id",
       "1, 3"},
      {"SELECT id FROM notes WHERE doc @@ to_tsquery('ca:*') ORDER BY ts_rank(doc, to_tsquery('cat')) DESC", "2, 1"},
      {"SELECT ts_headline(body, to_tsquery('cat')) FROM notes WHERE id = 2",
       "A dog chased the <b>cat</b> and another <b>cat</b>"},
      {"SELECT doc, length(doc) FROM notes WHERE id = 1", "'cat':2 'mat':6 'sat':3|3"},
      {"SELECT CAST(to_tsquery('english', 'Cats & !Dogs:*A') AS TEXT)", "'cat' & !'dog':*A"},
      {"SELECT to_tsquery('sat <-> mat:*') @@ doc FROM notes ORDER BY id", "FALSE, FALSE, FALSE"},
      {"SELECT to_tsquery('sat <3> mat:*') @@ doc FROM notes ORDER BY id", "TRUE, FALSE, FALSE"},
  });
}

}  // namespace
}  // namespace orvanta::sql::session::test
