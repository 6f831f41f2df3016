// Full-text and GIN indexes through SQL: their trees after every kind of
// write, the inverted and fused roads against the general one, and what the
// fused scans read.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "sql/catalog/index_build.h"
#include "sql/rows/inverted_terms.h"
#include "sql/select/fused/fused_plan.h"
#include "sql_e2e_support.h"
#include "txn/scan_counter.h"

namespace orvanta::sql::session::test {
namespace {

using Entries = std::vector<std::pair<KeyBuffer, Bytes>>;

// Base for the tests below. It offers two independent checks: expect_trees_match_rows compares the
// stored entries with a recomputation from the rows, and expect_same_answer compares query results
// between roads. The first catches an entry left behind that no query happens to read, the second
// a plan that misreads a correct tree.
class InvertedIndexTest : public SqlE2e {
 protected:
  // The committed entries of a tree, in key order.
  Entries tree(std::string_view name) {
    Entries out;
    auto read = db_->txn_manager().begin_read();
    auto scanned = catalog::scan_named_tree_read(
        *read, name, [&](catalog::EntryBytes k, catalog::EntryBytes v) -> Result<void, SqlError> {
          // Key and value are copied into owned buffers, so the result stays usable after the read
          // transaction ends with this function.
          out.emplace_back(KeyBuffer(k.begin(), k.end()), Bytes(v.begin(), v.end()));
          return {};
        });
    // A failed scan is recorded without stopping the test; the entries gathered up to then are
    // still returned.
    EXPECT_TRUE(scanned) << scanned.error().message();
    return out;
  }

  // The entries every inverted index of `table` should hold, recomputed from
  // its rows, compared with its tree.
  void expect_trees_match_rows(std::string_view table) {
    // The ASSERT macros return from this helper only. A caller goes on to its next statement after
    // such a failure.
    const std::optional<TableSchema> schema = connection_.table_schema(table);
    ASSERT_TRUE(schema);
    auto rows = connection_.query("SELECT * FROM " + std::string(table));
    ASSERT_TRUE(rows) << rows.error().message();
    for (const IndexSchema& index : schema->indexes) {
      // Other index kinds are skipped, since their entries are not made of terms. Only plain
      // inverted indexes fit this check: no index predicate is evaluated, so a partial index would
      // be expected to hold entries for the rows it leaves out.
      if (index.kind.tag != IndexKind::Tag::Fts && index.kind.tag != IndexKind::Tag::Gin) continue;
      Entries expected;
      for (const Row& row : rows->rows) {
        std::vector<Value> keys;
        // The positions index into the row as SELECT * returns it, in table column order, while
        // the key parts are encoded in primary key order.
        for (std::size_t p : schema->primary_key_positions()) keys.push_back(row[p]);
        const KeyBuffer pk = encode_key_values(keys).value();
        // Only the first index column is read, so the check assumes an index over one plain
        // column. The terms come from inverted_index_terms itself: this verifies that writes keep
        // the tree in step with the rows, not that the tokenising is right.
        const auto terms = inverted_index_terms(row[index.columns[0].column()->position], index.kind, nullptr);
        ASSERT_TRUE(terms) << terms.error().message();
        for (const auto& [term, value] : *terms) {
          const auto t = std::span(reinterpret_cast<const std::uint8_t*>(term.data()), term.size());
          // A row gives one entry per term. The key is the term, a separator and the encoded
          // primary key, so the entries of one term lie together in the tree, and the value is
          // what the term carries for that row.
          expected.emplace_back(catalog::join_key_with_separator(t, pk), Bytes(value.begin(), value.end()));
        }
      }
      // Entries were gathered row by row, but the tree is read in key order. Sorting the pairs by
      // key first puts both in the same order, so a missing, extra or changed entry shows up as a
      // difference.
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(tree(catalog::index_tree_name(schema->name, index.name)), expected) << "index " << index.name;
    }
  }

  // The same query over the indexed table `t`, with the fused scans on and
  // off (the inverted scan then serves it), and over its bare twin `u` gives
  // the same column names and rows. Each road has its own statement text, so
  // no cached result answers for another.
  void expect_same_answer(const std::string& query) {
    // Replaces every {t} and runs the statement on one road. The suffix after the placeholder
    // survives, so {t}2 becomes t2 or u2. The loop ends because neither table name contains the
    // placeholder. Column names go into the result too, so a road that loses an alias fails even
    // when its rows agree.
    auto at = [&](const char* table, const char* road) {
      std::string sql = query;
      for (std::size_t p; (p = sql.find("{t}")) != std::string::npos;) sql.replace(p, 3, table);
      // The road's name is an SQL comment that runs to the end of the line, so it has to come last
      // in the statement.
      sql += std::string(" -- ") + road;
      return columns(sql) + " => " + rows(sql);
    };
    // The bare table's answer is taken once and serves as the reference for both roads over the
    // indexed table.
    const std::string general = at("u", "general");
    EXPECT_EQ(at("t", "fused"), general) << query;
    // The switch is a free function, not a setting of this connection, so it must be on again
    // before the next query that expects a fused scan. The check in between is an EXPECT, which
    // lets a mismatch still reach the line that turns it back on.
    select::set_fused_scans_enabled(false);
    EXPECT_EQ(at("t", "inverted"), general) << query << " (fused scans off)";
    select::set_fused_scans_enabled(true);
  }

  // Leaf entries the statement's scans visit.
  std::uint64_t entries_scanned(std::string_view sql) {
    // The counter must be registered before the query runs and read before it is unregistered. A
    // failing query is only recorded, so the counter is removed in that case as well.
    auto [counter, id] = register_scan_counter(db_->txn_manager());
    auto result = connection_.query(sql);
    EXPECT_TRUE(result) << result.error().message();
    const std::uint64_t n = counter->value.load();
    unregister_scan_counter(counter, id);
    return n;
  }
};

// Chosen to strain the text configurations: cat and cats, or run and running, share a stem in
// English but stay apart under simple; "the" and "of" are English stop words; café holds a letter
// outside ASCII.
const std::vector<std::string> kWords = {"cat", "cats", "dog", "bird", "the", "free", "software",
                                         "license", "run", "running", "café", "of"};

// Draws 0 to max_words words, both ends included, so an empty text is possible. Words may repeat,
// which gives lexemes with several positions.
std::string random_text(std::mt19937& rng, int max_words) {
  std::string text;
  const int n = static_cast<int>(rng() % static_cast<unsigned>(max_words + 1));
  for (int i = 0; i < n; ++i) text += (i ? " " : "") + kWords[rng() % kWords.size()];
  return text;
}

// Does no escaping, so the text must not contain a single quote. Neither the word list nor the
// JSON shapes below hold one.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Picks one of four shapes: a flat object, an object with an array, a top-level array, or nested
// containers holding true and null. The array in the second shape ends in 1.0 and may start with
// 1, so the same number occurs in two spellings.
std::string random_json(std::mt19937& rng) {
  static const char* kinds[] = {"fact", "note", "plan"};
  const int n = static_cast<int>(rng() % 4);
  switch (rng() % 4) {
    case 0: return R"({"kind":")" + std::string(kinds[rng() % 3]) + R"(","n":)" + std::to_string(n) + "}";
    case 1: return R"({"kind":")" + std::string(kinds[rng() % 3]) + R"(","tags":[)" + std::to_string(n) + ",1.0]}";
    case 2: return "[" + std::to_string(n) + R"(,{"kind":"fact"}])";
    default: return R"({"a":{"b":[true,null,)" + std::to_string(n) + "]}}";
  }
}

// Runs random transactions and compares every inverted tree with the table after each one, so the
// first round that leaves a stale or missing entry is the one that fails.
TEST_F(InvertedIndexTest, TreesFollowEveryWrite) {
  run("CREATE TABLE d (id INTEGER PRIMARY KEY, body TEXT, v TSVECTOR, j JSONB);"
      "CREATE INDEX body_en ON d USING fts (body);"
      "CREATE INDEX body_simple ON d USING fts (body) WITH (config = 'simple');"
      "CREATE INDEX jops ON d USING gin (j)");
  // The fixed seed makes each run produce the same writes, so a failing round can be repeated.
  std::mt19937 rng(59);
  std::vector<int> ids;
  int next_id = 1;
  auto random_write = [&]() -> std::string {
    const std::string text = random_text(rng, 8);
    const std::string value = rng() % 6 == 0 ? "NULL" : quoted(text);
    const std::string vec = rng() % 5 == 0 ? "NULL" : "setweight(to_tsvector('english', " + quoted(text) + "), 'B')";
    const std::string json = rng() % 6 == 0 ? "NULL" : quoted(random_json(rng)) + "::jsonb";
    if (ids.empty() || rng() % 3 == 0) {
      // The id is noted when the statement is written, before it is known to commit. Until the
      // list is reread at the end of the round it may name rows that do not exist.
      ids.push_back(next_id);
      return "INSERT INTO d VALUES (" + std::to_string(next_id++) + ", " + value + ", " + vec + ", " + json + ")";
    }
    const int id = ids[rng() % ids.size()];
    switch (rng() % 4) {
      case 0: return "DELETE FROM d WHERE id = " + std::to_string(id);
      // The primary key is part of each index entry's key, so moving it means removing all the
      // row's entries and writing them under the new key. Adding 1000 cannot hit a fresh id: the
      // test generates 24 * 6 + 8 * 4 = 176 writes, so inserted ids stay far below 1001.
      case 1: return "UPDATE d SET id = id + 1000 WHERE id = " + std::to_string(id);  // the key moves
      case 2: return "UPDATE d SET body = " + value + ", j = " + json + " WHERE id = " + std::to_string(id);
      // Touches only v, so the entries of the indexes on body and j must come through unchanged.
      default: return "UPDATE d SET v = " + vec + " WHERE id = " + std::to_string(id);
    }
  };
  for (int round = 0; round < 24; ++round) {
    if (round == 6) {
      // Built over existing rows, then kept up like the others.
      run("CREATE INDEX vec ON d USING fts (v); CREATE INDEX jpath ON d USING gin (j) WITH (ops = jsonb_path_ops)");
    }
    std::string script = "BEGIN;";
    for (int i = 0; i < 6; ++i) script += random_write() + ";";
    // In rounds 1, 4, 7 and so on, four more writes are undone by the savepoint. Their index
    // entries must vanish with the rows, while those of the six writes before it stay.
    if (round % 3 == 1) {
      script += "SAVEPOINT s;";
      for (int i = 0; i < 4; ++i) script += random_write() + ";";
      script += "ROLLBACK TO s;";
    }
    // Rounds 4, 9, 14 and 19 are rolled back whole. Rounds 4 and 19 also contain a savepoint, so
    // both kinds of undo meet in one transaction.
    script += round % 5 == 4 ? "ROLLBACK" : "COMMIT";
    // Statements may miss their rows (ids move); only the trees matter.
    (void)connection_.execute_script(script);
    // Rollbacks, deletes and moved keys make the noted ids stale, so the list is rebuilt from the
    // table. Otherwise later updates and deletes would increasingly miss.
    ids.clear();
    auto present = connection_.query("SELECT id FROM d");
    ASSERT_TRUE(present);
    for (const Row& r : present->rows) ids.push_back(static_cast<int>(r[0].as_integer()));
    expect_trees_match_rows("d");
  }
  // Makes sure the rounds left rows behind, so that the DELETE which follows has entries to
  // remove.
  EXPECT_FALSE(ids.empty());
  run("DELETE FROM d");
  expect_trees_match_rows("d");
  EXPECT_TRUE(tree("__idx_d_body_en").empty());
}

// Row 1 meets a conflict twice. DO NOTHING must not add the terms of 'dogs', and DO UPDATE must
// replace those of 'cats run' with those of 'free software'. Row 2 has no conflict, so its DO
// NOTHING insert goes through and must be indexed.
TEST_F(InvertedIndexTest, UpsertsKeepTheTermsOfTheRowThatStays) {
  run("CREATE TABLE d (id INTEGER PRIMARY KEY, body TEXT);"
      "CREATE INDEX fx ON d USING fts (body);"
      "INSERT INTO d VALUES (1, 'cats run');"
      "INSERT INTO d VALUES (1, 'dogs') ON CONFLICT (id) DO NOTHING;"
      "INSERT INTO d VALUES (2, 'birds') ON CONFLICT (id) DO NOTHING;"
      "INSERT INTO d VALUES (1, 'free software') ON CONFLICT (id) DO UPDATE SET body = excluded.body");
  expect_trees_match_rows("d");
  EXPECT_EQ(rows("SELECT id FROM d WHERE body @@ to_tsquery('software')"), "1");
  // The old text's term must be gone from the index, not merely joined by the new ones.
  EXPECT_EQ(rows("SELECT id FROM d WHERE body @@ to_tsquery('cat')"), "");
}

TEST_F(InvertedIndexTest, IndexDefinitions) {
  run("CREATE TABLE d (id INTEGER PRIMARY KEY, n INTEGER, body TEXT, j JSON)");
  // The cases run in order on one table. The refused statements all use the name a, and the later
  // success under that name shows that none of them left an index behind. 'Simple' is accepted, so
  // configuration names ignore case, and GIN takes a JSON column as well as JSONB.
  const std::vector<SqlCase> cases = {
      {"CREATE INDEX a ON d USING fts (n)", "unsupported: FTS index requires a TEXT or TSVECTOR column, got INTEGER"},
      {"CREATE INDEX a ON d USING fts (body) WITH (config = 'german')",
       "unsupported: unknown text search configuration: german"},
      {"CREATE INDEX a ON d USING fts (body) WITH (language = 'simple')",
       "unsupported: FTS WITH option: unknown key 'language' (only 'config' supported)"},
      {"CREATE INDEX a ON d USING fts (body) WITH (config = 1)",
       "unsupported: FTS config value must be a string literal, got: 1"},
      {"CREATE INDEX a ON d USING fts (body) WITH (config = 'Simple')", "ok"},
      {"CREATE INDEX b ON d USING gin (j)", "ok"},
  };
  for (const SqlCase& c : cases) EXPECT_EQ(exec(c.sql), c.expected) << c.sql;
  const std::optional<TableSchema> schema = connection_.table_schema("d");
  ASSERT_TRUE(schema);
  // The first index in the schema is the one made with 'Simple', because the refused statements
  // added none.
  EXPECT_EQ(schema->indexes[0].kind.parameter, 0);  // simple
}

// Two tables with the same rows, `t` indexed and `u` bare: every query must
// answer alike, whether the inverted scan, a fused scan or the general
// pipeline serves it on `t`.
class InvertedDifferential : public InvertedIndexTest {
 protected:
  // Fills both pairs of tables before any index exists, so the trees on t and t2 come from a build
  // over existing rows. The second pair has a two-column key with a text part, to cover keys that
  // are not a single integer.
  void SetUp() override {
    std::mt19937 rng(7);
    for (const char* table : {"t", "u"}) {
      run("CREATE TABLE " + std::string(table) + " (id INTEGER PRIMARY KEY, body TEXT, v TSVECTOR, j JSONB);"
          "CREATE TABLE " + table + "2 (k TEXT, n INTEGER, v TSVECTOR, PRIMARY KEY (k, n))");
    }
    std::string script;
    for (int i = 1; i <= 240; ++i) {
      // Text, weight and JSON are drawn once per row, outside the loop over the tables. Drawing
      // them inside it would give t and u different rows and make the comparison meaningless.
      const std::string text = random_text(rng, 10);
      const std::string weight(1, "ABCD"[rng() % 4]);
      const std::string json = random_json(rng);
      for (const char* table : {"t", "u"}) {
        script += "INSERT INTO " + std::string(table) + " VALUES (" + std::to_string(i) + ", " + quoted(text) +
                  ", setweight(to_tsvector('english', " + quoted(text) + "), '" + weight + "'), " + quoted(json) +
                  "::jsonb);";
        // The first key part takes five values, '0' to '4', with 48 rows each; the second is the
        // row number and makes the key unique.
        script += "INSERT INTO " + std::string(table) + "2 VALUES ('" + std::to_string(i % 5) + "', " +
                  std::to_string(i) + ", to_tsvector('simple', " + quoted(text) + "));";
      }
    }
    run(script);
    // Only t and t2 get indexes. Indexing u or u2 would take away the general road that the others
    // are measured against.
    run("CREATE INDEX tb ON t USING fts (body); CREATE INDEX tv ON t USING fts (v);"
        "CREATE INDEX tj ON t USING gin (j); CREATE INDEX t2v ON t2 USING fts (v)");
  }
};

TEST_F(InvertedDifferential, MatchesAgreeWithTheGeneralPipeline) {
  // Covers single terms, conjunctions, phrases, alternatives, negation, prefixes, weights, an
  // unknown word and accents. softwar and licens are spelled as English stems; under simple, which
  // does not stem, no row holds them, so the same list also tests empty answers.
  const std::vector<std::string> queries = {
      "cat", "cat & dog", "cat & dog & bird", "cat <-> dog", "dog <-> cat", "cat <2> dog", "cat <-> cat",
      "free <-> softwar <-> licens", "run <-> run", "cat | dog", "cat & !dog", "!cat", "ca:*", "cat:A", "cat:AB & dog",
      "cat & (dog <-> bird)", "zebra", "zebra & cat", "café", "cafe",
  };
  for (const std::string& q : queries) {
    const std::string tsq = "to_tsquery('english', '" + q + "')";
    expect_same_answer("SELECT * FROM {t} WHERE body @@ " + tsq);
    expect_same_answer("SELECT id FROM {t} WHERE v @@ " + tsq);
    // Selects the key twice under two names and applies the limit after a descending sort. The id
    // is unique, so which five rows remain is fully determined.
    expect_same_answer("SELECT id, id AS again FROM {t} WHERE v @@ " + tsq + " ORDER BY id DESC LIMIT 5 OFFSET 1");
    expect_same_answer("SELECT id, body FROM {t} WHERE v @@ " + tsq);
    const std::string simple = "to_tsquery('simple', '" + q + "')";
    expect_same_answer("SELECT n, k FROM {t}2 WHERE v @@ " + simple);
    // k repeats 48 times per value, so n is needed as a second sort key to decide which seven rows
    // the limit keeps.
    expect_same_answer("SELECT k FROM {t}2 WHERE v @@ " + simple + " ORDER BY k DESC, n LIMIT 7");
    // Aggregates of the key alone are folded from the matching keys.
    expect_same_answer("SELECT count(*) FROM {t} WHERE body @@ " + tsq);
    expect_same_answer("SELECT COUNT(*) AS n, max(id), min(id), sum(id), avg(id), count(id) FROM {t} WHERE v @@ " + tsq);
    expect_same_answer("SELECT count(*), max(k), min(n) FROM {t}2 WHERE v @@ " + simple);
    // body is not part of the key and appears in an aggregate, in contrast to the key-only
    // aggregates above.
    expect_same_answer("SELECT count(*), count(body) FROM {t} WHERE body @@ " + tsq);
    // An aggregate without grouping gives one row, and LIMIT 0 must drop even that one.
    expect_same_answer("SELECT count(*) FROM {t} WHERE body @@ " + tsq + " LIMIT 0");
  }
}

// Compares ranked queries on all roads, including a repeated term, a term order that differs from
// the sorted one, and a word that no row holds.
TEST_F(InvertedDifferential, RankedTopKAgreesWithTheGeneralPipeline) {
  const std::vector<std::string> queries = {"cat", "cat & dog", "dog & cat & cat", "softwar & licens", "zebra"};
  for (const std::string& q : queries) {
    const std::string tsq = "to_tsquery('" + q + "')";
    for (const char* order : {"DESC", "ASC"}) {
      // No second sort key is given, so rows of equal rank must be ordered, and cut off at ten,
      // alike on every road.
      expect_same_answer("SELECT id, ts_rank(v, " + tsq + ") AS r FROM {t} WHERE v @@ " + tsq + " ORDER BY r " +
                         order + " LIMIT 10");
      // The limit is above the 240 rows of the table, so all matches come back in rank order. The
      // rank has no alias here and is sorted on by its position in the select list.
      expect_same_answer("SELECT ts_rank(v, " + tsq + "), id FROM {t} WHERE v @@ " + tsq + " ORDER BY 1 " + order +
                         " LIMIT 500");
    }
    // Forms the top-k leaves to the other roads.
    expect_same_answer("SELECT id, ts_rank(v, to_tsquery('cat | dog')) AS r FROM {t} WHERE v @@ " + tsq +
                       " ORDER BY r DESC LIMIT 10");
    expect_same_answer("SELECT id, ts_rank(v, " + tsq + ") AS r FROM {t} WHERE v @@ " + tsq +
                       " ORDER BY r DESC LIMIT 10 OFFSET 2");
    expect_same_answer("SELECT id, ts_rank(v, " + tsq + ") AS r FROM {t} WHERE v @@ " + tsq +
                       " ORDER BY r DESC, id LIMIT 10");
  }
}

TEST_F(InvertedDifferential, ContainmentAgreesWithTheFullScan) {
  // {"tags":[1.0]} matches every document of the second shape and {"kind":"none"} matches none. {}
  // names no member to look up, and the bare 1 can match an array holding 1, since jsonb
  // containment lets an array contain a scalar.
  for (const char* q : {R"({"kind":"fact"})", R"({"kind":"note","n":1})", R"({"tags":[1.0]})", R"([{"kind":"fact"}])",
                        R"({"a":{"b":[null]}})", R"({"kind":"none"})", "{}", "1"}) {
    expect_same_answer("SELECT id FROM {t} WHERE j @> '" + std::string(q) + "'::jsonb");
  }
}

// Bounds the work as well as the answer: 'common' is in all 300 rows while 'rare' and 'tail' are
// in three, so a scan of the whole index or table would far exceed the limits below.
TEST_F(InvertedIndexTest, FusedScansReadOnlyTheQueriedPostings) {
  run("CREATE TABLE d (id INTEGER PRIMARY KEY, v TSVECTOR); CREATE INDEX dv ON d USING fts (v)");
  std::string script;
  for (int i = 1; i <= 300; ++i) {
    const std::string text = i % 100 == 0 ? "rare tail common" : "common filler";
    script += "INSERT INTO d VALUES (" + std::to_string(i) + ", to_tsvector('simple', '" + text + "'));";
  }
  run(script);
  // Each lexeme's entries and at most the one entry after them.
  EXPECT_LE(entries_scanned("SELECT id FROM d WHERE v @@ to_tsquery('simple', 'rare')"), 4u);
  // Two lexemes with three postings each, plus one entry past the end of each range: 2 * (3 + 1) =
  // 8.
  EXPECT_LE(entries_scanned("SELECT id FROM d WHERE v @@ to_tsquery('simple', 'rare <-> tail')"), 8u);
  // Ranking must add no scanned entries: the bound is the 3 + 1 of the plain match.
  EXPECT_LE(entries_scanned("SELECT id, ts_rank(v, to_tsquery('simple', 'rare')) AS r FROM d "
                            "WHERE v @@ to_tsquery('simple', 'rare') ORDER BY r DESC LIMIT 2"),
            4u);
  EXPECT_EQ(rows("SELECT id FROM d WHERE v @@ to_tsquery('simple', 'rare <-> tail')"), "100, 200, 300");
  // A lexeme no row holds: no rows, and the names of the select list.
  EXPECT_EQ(columns("SELECT id AS doc FROM d WHERE v @@ to_tsquery('simple', 'absent & common')"), "doc");
  // 'common' alone would match every row, so the missing lexeme has to empty the whole
  // conjunction.
  EXPECT_EQ(rows("SELECT id AS doc FROM d WHERE v @@ to_tsquery('simple', 'absent & common')"), "");
}

TEST_F(InvertedIndexTest, PhrasesMatchOnlyInWrittenOrder) {
  // Table c repeats the documents under a two-column key, so the phrase plans are tried with both
  // key shapes. All its rows share k, which leaves n to tell them apart.
  run("CREATE TABLE d (id INTEGER PRIMARY KEY, body TEXT); CREATE INDEX dx ON d USING fts (body);"
      "CREATE TABLE c (k TEXT, n INTEGER, body TEXT, PRIMARY KEY (k, n)); CREATE INDEX cx ON c USING fts (body);"
      "INSERT INTO d VALUES (1, 'apple banana'), (2, 'banana apple'), (3, 'apple apple'), (4, 'apple pear apple'),"
      " (5, 'apple'), (6, 'pear apple'), (7, 'apple x banana');"
      "INSERT INTO c SELECT 'k', id, body FROM d");
  // 'apple <-> apple' finds only row 3: one occurrence must not pair with itself, which rules out
  // row 5, and in row 4 the two are two places apart. That distance is also why row 7 answers <2>
  // but not <->.
  expect_rows({
      // banana is the rarer lexeme and the right-hand one.
      {"SELECT id FROM d WHERE body @@ to_tsquery('apple <-> banana')", "1"},
      {"SELECT id FROM d WHERE body @@ to_tsquery('banana <-> apple')", "2"},
      {"SELECT id FROM d WHERE body @@ to_tsquery('apple <2> banana')", "7"},
      {"SELECT id FROM d WHERE body @@ to_tsquery('apple <-> apple')", "3"},
      {"SELECT n FROM c WHERE body @@ to_tsquery('apple <-> banana')", "1"},
      {"SELECT n FROM c WHERE body @@ to_tsquery('apple <-> apple')", "3"},
  });
}

// A nested phrase is anchored at its first lexeme, so the outer distance
// counts from there; PostgreSQL 15's answers, on the indexed table (fused
// phrase plan), with the fused scans off and on the bare table (matcher).
TEST_F(InvertedIndexTest, NestedPhrasesAnswerAsPostgres) {
  // The document at index i becomes row i + 1. The simple configuration drops no word, so each
  // letter's position is its place in the text.
  const std::vector<std::string> docs = {"a b c",       "a b x c",     "a b c d", "a x b c", "b c a",
                                         "a b a b c",   "c a b c",     "a b b c", "a c b c", "x a b c d e",
                                         "a b c a b c", "a a b b c c", "a b x c d"};
  // Per query, which documents match: '1' at the document's place.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a <-> (b <-> c)", "1.1..11..11.."},
      {"a <-> (b <2> c)", ".1.....1...11"},
      {"(a <-> b) <-> (c <-> d)", "..1......1..."},
      {"(a <-> b) <-> c", "1.1..11..11.."},
      {"a <2> (b <-> c)", "...1...11..1."},
      {"a <-> (b <-> (c <-> d))", "..1......1..."},
      {"(a <-> (b <-> c)) <-> d", "..1......1..."},
      {"a <-> b <-> c", "1.1..11..11.."},
      {"(a <2> b) <-> c", "...1...11..1."},
      {"a <3> (b <-> c)", ".....1.....1."},
      {"b <-> (c <-> d)", "..1......1..."},
      {"a <-> (b <-> c) <-> d", "..1......1..."},
      {"(a <-> b) <2> (c <-> d)", "............1"},
      {"a <-> (a <-> b)", "...........1."},
      {"(a <-> b) <-> (a <-> b)", ".....1......."},
      {"a <-> (b <-> b)", ".......1...1."},
      {"b <-> (a <-> b)", ".....1......."},
      {"a <4> (b <-> c)", "..........1.."},
      {"(b <-> c) <-> a", "....1.....1.."},
      {"c <-> (a <-> b)", "......1...1.."},
      {"a <-> (c <-> d)", "............."},
      {"x <-> (a <-> (b <-> c))", ".........1..."},
      {"(x <-> a) <-> (b <2> d)", ".........1..."},
  };
  run("CREATE TABLE t (id INTEGER PRIMARY KEY, v TSVECTOR); CREATE TABLE u (id INTEGER PRIMARY KEY, v TSVECTOR);"
      "CREATE INDEX tv ON t USING fts (v)");
  for (std::size_t i = 0; i < docs.size(); ++i) {
    for (const char* table : {"t", "u"}) {
      run(fmt::format("INSERT INTO {} VALUES ({}, to_tsvector('simple', '{}'))", table, i + 1, docs[i]));
    }
  }
  // In these answers the distance runs from the last lexeme of a left-hand phrase to the first of
  // a right-hand one. For (a <-> b) <2> (c <-> d), document 13, "a b x c d", has b at 2 and c at 4
  // and matches; "a b c d" has c at 3 and does not.
  for (const auto& [query, matches] : cases) {
    // The loop below indexes the pattern by document number, so a pattern of another length must
    // stop the test here.
    ASSERT_EQ(matches.size(), docs.size()) << query;
    std::string expected;
    for (std::size_t i = 0; i < docs.size(); ++i) {
      // Turns the pattern into the text rows() gives for one column: "1.1..11..11.." becomes "1,
      // 3, 6, 7, 10, 11".
      if (matches[i] == '1') expected += (expected.empty() ? "" : ", ") + std::to_string(i + 1);
    }
    const std::string sql = "SELECT id FROM {t} WHERE v @@ to_tsquery('simple', '" + query + "')";
    // The bare table is held to the written answers first. expect_same_answer then ties both roads
    // over t to the bare table, so they are held to the same answers.
    EXPECT_EQ(rows(fmt::format("SELECT id FROM u WHERE v @@ to_tsquery('simple', '{}')", query)), expected)
        << query;
    expect_same_answer(sql);
  }
}

TEST_F(InvertedIndexTest, IndexAndQueryAgreeOnLexemes) {
  run("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT); CREATE TABLE u (id INTEGER PRIMARY KEY, body TEXT);"
      "CREATE INDEX tx ON t USING fts (body)");
  // Decomposed and composed spellings of café tokenise alike.
  const std::string rows_sql = "VALUES (1, 'café crème'), (2, 'cafe\u0301 noir'), (3, 'tea')";
  run("INSERT INTO t " + rows_sql + "; INSERT INTO u " + rows_sql);
  EXPECT_EQ(rows("SELECT id FROM t WHERE body @@ to_tsquery('café')"), "1, 2");
  expect_same_answer("SELECT id FROM {t} WHERE body @@ to_tsquery('café')");
  // The decomposed spelling is now on the query side and inside a phrase, so the normalised lexeme
  // must also keep its position.
  expect_same_answer("SELECT id FROM {t} WHERE body @@ to_tsquery('cafe\u0301 <-> crème')");

  // A word past position 16,383 is not placed before the first one.
  std::string text = "y";
  // y stands at position 1 and x at 1 + 16,400 + 1 = 16,402, beyond the highest position a
  // tsvector stores.
  for (int i = 0; i < 16400; ++i) text += " w";
  text += " x";
  run("INSERT INTO t VALUES (4, '" + text + "'); INSERT INTO u VALUES (4, '" + text + "')");
  // Rows 1 to 3 hold neither x nor y, so "4" is the only answer a false match could give.
  EXPECT_NE(rows("SELECT id FROM t WHERE body @@ to_tsquery('x <-> y')"), "4");
  expect_same_answer("SELECT id FROM {t} WHERE body @@ to_tsquery('x <-> y')");
  // A conjunction needs no positions, so the distance between the two words must not matter to it.
  expect_same_answer("SELECT id FROM {t} WHERE body @@ to_tsquery('y & x')");
}

// The index holds simple lexemes, while a match on a bare text column uses the English default.
// The index must therefore be passed over, even when the query itself is written with simple.
TEST_F(InvertedIndexTest, TextIndexesServeOnlyTheConfigurationOfTheMatch) {
  run("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT); CREATE TABLE u (id INTEGER PRIMARY KEY, body TEXT);"
      "CREATE INDEX tx ON t USING fts (body) WITH (config = 'simple');"
      "INSERT INTO t VALUES (1, 'cats'), (2, 'the cat'); INSERT INTO u VALUES (1, 'cats'), (2, 'the cat')");
  for (const char* q : {"to_tsquery('simple', 'cats')", "to_tsquery('cat')", "to_tsquery('simple', 'the')"}) {
    expect_same_answer("SELECT id FROM {t} WHERE body @@ " + std::string(q));
  }
  // English reduces 'cats' in the row to cat, which the unstemmed query word does not equal.
  // Reading the simple index instead would find row 1.
  EXPECT_EQ(rows("SELECT id FROM t WHERE body @@ to_tsquery('simple', 'cats')"), "");
  // Both rows hold the stem cat. The simple index has that lexeme for row 2 only, so using it
  // would lose row 1.
  EXPECT_EQ(rows("SELECT id FROM t WHERE body @@ to_tsquery('cat')"), "1, 2");
}

}  // namespace
}  // namespace orvanta::sql::session::test
