// Memory::open: the memory tables it creates or checks, the cursor indexes of
// encrypted atom tables, and what a failed open or a dropped engine leaves.
#include <algorithm>

#include "mem/engine_fixture.h"
#include "mem/memory_schema.h"

namespace orvanta::mem::test {
namespace {

// Opens the memory engine on databases prepared with SQL and checks what it creates, accepts,
// refuses and lets go of. Tables and rows live in the shared core, not in the engine, so a second
// open on the same core meets what the first one left, and the tests can read the catalogue after
// the engine is gone. Opens expected to fail go through outcome, which turns the result into its
// exact message. The last two tests also count references to the core, which works only because
// the helpers close their connections before they return.
std::vector<std::string> index_names(const std::shared_ptr<DatabaseCore>& core,
                                     std::string_view table) {
  auto schema = connect(core).table_schema(table);
  std::vector<std::string> names;
  // A missing table gives an empty list, which then fails the caller's comparison with the
  // expected names.
  if (!schema) return names;
  for (const sql::IndexSchema& index : schema->indexes) {
    // The suffix puts uniqueness into the compared string, so an index that loses or gains UNIQUE
    // fails the test even under the same name.
    names.push_back(index.name + (index.unique ? " unique" : ""));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Holds only the column list, so the same table can be made under a canonical and a non-canonical
// name. Its region_id and id are the two columns the cursor index must cover.
constexpr std::string_view kEncryptedAtomTable =
    "(id INTEGER PRIMARY KEY,region_id INTEGER NOT NULL,kind TEXT NOT NULL,sealed BLOB NOT "
    "NULL,key_slot INTEGER NOT NULL,key_gen INTEGER NOT NULL,score REAL DEFAULT 0,confidence REAL "
    "DEFAULT 1,access_count INTEGER DEFAULT 0,immutable INTEGER DEFAULT 0,created_at TIMESTAMP NOT "
    "NULL,accessed_at TIMESTAMP NOT NULL,expires_at TIMESTAMP)";

std::string create_encrypted_atom_table(std::string_view name) {
  return "CREATE TABLE " + std::string(name) + " " + std::string(kEncryptedAtomTable);
}

TEST(MemoryOpen, schema_script_is_eleven_statements_of_1577_bytes) {
  const std::string_view script = memory_schema_script();
  // Any edit that changes the script's length, even in whitespace, has to change this number too.
  EXPECT_EQ(script.size(), 1577u);
  // Counts every semicolon in the text, so one inside a literal or a comment would count as a
  // statement as well.
  EXPECT_EQ(std::count(script.begin(), script.end(), ';'), 11);
  EXPECT_EQ(script.back(), ';');
  std::size_t separators = 0;
  for (std::size_t at = script.find(";\n"); at != std::string_view::npos;
       at = script.find(";\n", at + 1)) {
    ++separators;
  }
  // Eleven statements joined by a semicolon and a newline have ten separators; the last semicolon
  // ends the script with no newline after it.
  EXPECT_EQ(separators, 10u);
}

TEST(MemoryOpen, fresh_database_gets_tables_indexes_and_counters_that_a_reopen_keeps) {
  auto core = memory_db();
  // The returned engine is a temporary and is destroyed at the end of this statement, so the
  // checks below see what stays in the database without it.
  ASSERT_NE(open_memory(core), nullptr);
  std::vector<std::string> tables = connect(core).tables();
  std::sort(tables.begin(), tables.end());
  EXPECT_EQ(tables, (std::vector<std::string>{"memory_edges", "memory_idempotency", "memory_meta",
                                              "memory_regions", "memory_similarity_edges",
                                              "memory_similarity_policies"}));
  EXPECT_EQ(index_names(core, "memory_similarity_policies"),
            (std::vector<std::string>{"memory_similarity_policies_region"}));
  EXPECT_EQ(index_names(core, "memory_similarity_edges"),
            (std::vector<std::string>{"memory_similarity_edges_dst"}));
  // Primary keys are not listed as indexes: this table has a three-column key, yet only its unique
  // index appears.
  EXPECT_EQ(index_names(core, "memory_idempotency"),
            (std::vector<std::string>{"memory_idempotency_atom unique"}));
  EXPECT_EQ(rows_of(core, "SELECT key, value FROM memory_meta ORDER BY key"),
            (std::vector<std::string>{R"(Text("next_atom_id")|Integer(1))",
                                      R"(Text("next_region_id")|Integer(1))"}));

  // Any value other than the starting 1 would do. It lets the reopen show whether it keeps the
  // counter or writes the first value again.
  run(core, "UPDATE memory_meta SET value = 7 WHERE key = 'next_atom_id'");
  ASSERT_NE(open_memory(core), nullptr);
  EXPECT_EQ(meta_value(core, "next_atom_id"), 7);
  EXPECT_EQ(meta_value(core, "next_region_id"), 1);
}

TEST(MemoryOpen, columns_read_back_through_information_schema_as_declared) {
  auto core = memory_db();
  ASSERT_NE(open_memory(core), nullptr);
  // Rows come in declared column order, so moving a column in the schema fails here even if
  // nothing else changes. The pattern would also match atom tables, but a fresh database has none.
  EXPECT_EQ(
      rows_of(core,
              "SELECT table_name, column_name, data_type, is_nullable, column_default FROM "
              "information_schema.columns WHERE table_name LIKE 'memory%' ORDER BY table_name, "
              "ordinal_position"),
      (std::vector<std::string>{
          R"(Text("memory_edges")|Text("src_id")|Text("INTEGER")|Text("NO")|Null)",
          R"(Text("memory_edges")|Text("dst_id")|Text("INTEGER")|Text("NO")|Null)",
          R"(Text("memory_edges")|Text("kind")|Text("TEXT")|Text("NO")|Null)",
          R"(Text("memory_edges")|Text("weight")|Text("REAL")|Text("YES")|Text("1.0"))",
          R"(Text("memory_edges")|Text("evidence_ref")|Text("JSONB")|Text("YES")|Null)",
          R"(Text("memory_idempotency")|Text("region_id")|Text("INTEGER")|Text("NO")|Null)",
          R"(Text("memory_idempotency")|Text("kind")|Text("TEXT")|Text("NO")|Null)",
          R"(Text("memory_idempotency")|Text("key_mac")|Text("TEXT")|Text("NO")|Null)",
          R"(Text("memory_idempotency")|Text("request_mac")|Text("TEXT")|Text("NO")|Null)",
          R"(Text("memory_idempotency")|Text("atom_id")|Text("INTEGER")|Text("NO")|Null)",
          R"(Text("memory_meta")|Text("key")|Text("TEXT")|Text("NO")|Null)",
          R"(Text("memory_meta")|Text("value")|Text("INTEGER")|Text("NO")|Null)",
          R"(Text("memory_regions")|Text("id")|Text("INTEGER")|Text("NO")|Null)",
          R"(Text("memory_regions")|Text("name")|Text("TEXT")|Text("NO")|Null)",
          R"(Text("memory_regions")|Text("embedding_dim")|Text("INTEGER")|Text("NO")|Null)",
          R"(Text("memory_regions")|Text("embedding_metric")|Text("TEXT")|Text("NO")|Null)",
          R"(Text("memory_regions")|Text("model_id")|Text("TEXT")|Text("NO")|Null)",
          R"(Text("memory_regions")|Text("encrypted")|Text("INTEGER")|Text("NO")|Text("0"))",
          R"(Text("memory_regions")|Text("rsk_slot")|Text("INTEGER")|Text("YES")|Null)",
          R"(Text("memory_regions")|Text("rsk_gen")|Text("INTEGER")|Text("YES")|Null)",
          R"(Text("memory_regions")|Text("created_at")|Text("TIMESTAMP")|Text("NO")|Null)",
          R"(Text("memory_regions")|Text("metadata")|Text("JSONB")|Text("YES")|Null)",
          R"(Text("memory_similarity_edges")|Text("src_id")|Text("INTEGER")|Text("NO")|Null)",
          R"(Text("memory_similarity_edges")|Text("dst_id")|Text("INTEGER")|Text("NO")|Null)",
          R"(Text("memory_similarity_policies")|Text("region_id")|Text("INTEGER")|Text("NO")|Null)",
          R"(Text("memory_similarity_policies")|Text("src_id")|Text("INTEGER")|Text("NO")|Null)",
          R"(Text("memory_similarity_policies")|Text("neighbors")|Text("INTEGER")|Text("NO")|Null)",
          R"(Text("memory_similarity_policies")|Text("max_distance")|Text("REAL")|Text("NO")|Null)",
          R"(Text("memory_similarity_policies")|Text("kinds")|Text("JSONB")|Text("NO")|Null)",
      }));
  // The join uses the table name as well as the constraint name, so equal constraint names in two
  // tables cannot mix their keys. The keys carry rules: kind is part of the memory_edges key, so
  // two atoms may have one edge of each kind, while memory_similarity_policies is keyed by src_id
  // alone, so a source has at most one policy.
  EXPECT_EQ(
      rows_of(core,
              "SELECT c.table_name, c.constraint_type, k.column_name FROM "
              "information_schema.table_constraints c JOIN information_schema.key_column_usage k "
              "ON k.constraint_name = c.constraint_name AND k.table_name = c.table_name WHERE "
              "c.table_name LIKE 'memory%' ORDER BY c.table_name, c.constraint_type, "
              "k.ordinal_position"),
      (std::vector<std::string>{
          R"(Text("memory_edges")|Text("PRIMARY KEY")|Text("src_id"))",
          R"(Text("memory_edges")|Text("PRIMARY KEY")|Text("dst_id"))",
          R"(Text("memory_edges")|Text("PRIMARY KEY")|Text("kind"))",
          R"(Text("memory_idempotency")|Text("PRIMARY KEY")|Text("region_id"))",
          R"(Text("memory_idempotency")|Text("PRIMARY KEY")|Text("kind"))",
          R"(Text("memory_idempotency")|Text("PRIMARY KEY")|Text("key_mac"))",
          R"(Text("memory_meta")|Text("PRIMARY KEY")|Text("key"))",
          R"(Text("memory_regions")|Text("PRIMARY KEY")|Text("id"))",
          R"(Text("memory_similarity_edges")|Text("PRIMARY KEY")|Text("src_id"))",
          R"(Text("memory_similarity_edges")|Text("PRIMARY KEY")|Text("dst_id"))",
          R"(Text("memory_similarity_policies")|Text("PRIMARY KEY")|Text("src_id"))",
      }));
  // The unique index, and memory_regions.name's UNIQUE column constraint
  // under its generated name (it has no key-column rows).
  EXPECT_EQ(
      rows_of(core,
              "SELECT table_name, constraint_name FROM information_schema.table_constraints "
              "WHERE table_name LIKE 'memory%' AND constraint_type = 'UNIQUE' ORDER BY "
              "table_name"),
      (std::vector<std::string>{R"(Text("memory_idempotency")|Text("memory_idempotency_atom"))",
                                R"(Text("memory_regions")|Text("__uq_memory_regions_0"))"}));
}

TEST(MemoryOpen, regions_table_without_encrypted_column_is_refused_and_left_as_it_was) {
  auto core = memory_db();
  // Takes the name of an engine table before the first open, with just two columns and no
  // encrypted among them.
  run(core, "CREATE TABLE memory_regions (id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL)");
  auto opened = Memory::open(core);
  EXPECT_EQ(outcome(opened),
            "incompatible memory schema (pre-region-erasure): recreate the database or export "
            "and reimport its memories");
  auto schema = connect(core).table_schema("memory_regions");
  ASSERT_TRUE(schema);
  // Two columns show that the refused open neither added the missing ones nor replaced the table.
  ASSERT_EQ(schema->columns.size(), 2u);
  EXPECT_EQ(schema->columns[1].name, "name");
}

TEST(MemoryOpen, encrypted_atom_table_gets_its_cursor_index_and_a_wrong_one_fails_every_open) {
  auto core = memory_db();
  // The table is made before any engine exists, so the index found after the open must come from
  // the open itself. Its name is the table name with _ri added.
  run(core, create_encrypted_atom_table("memory_atoms_d8_l2_enc"));
  ASSERT_NE(open_memory(core), nullptr);
  EXPECT_EQ(index_names(core, "memory_atoms_d8_l2_enc"),
            (std::vector<std::string>{"memory_atoms_d8_l2_enc_ri"}));

  // Each shape breaks one half of the rule: the first has the right columns in the wrong order,
  // the second the right order but a predicate that limits the rows covered.
  const char* kWrongShapes[] = {
      "CREATE INDEX memory_atoms_d8_l2_enc_ri ON memory_atoms_d8_l2_enc (id, region_id)",
      "CREATE INDEX memory_atoms_d8_l2_enc_ri ON memory_atoms_d8_l2_enc (region_id, id) WHERE "
      "id > 0",
  };
  for (const char* wrong : kWrongShapes) {
    SCOPED_TRACE(wrong);
    // The name is taken in both rounds, first by the index the open created and then by the wrong
    // one of the round before.
    run(core, "DROP INDEX memory_atoms_d8_l2_enc_ri");
    run(core, wrong);
    // The second attempt shows that a failed open does not repair or drop the index: the same
    // error comes back.
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(outcome(Memory::open(core)),
                "atom cursor index 'memory_atoms_d8_l2_enc_ri' must cover (region_id, id) "
                "without a predicate");
    }
  }
}

TEST(MemoryOpen, non_canonical_atom_table_names_are_left_alone) {
  auto core = memory_db();
  run(core, create_encrypted_atom_table("memory_atoms_d08_l2_enc"));
  // The columns are in the wrong order, which would fail the open under a canonical name such as
  // memory_atoms_d8_l2_enc. The open succeeds, so the table was passed over because of the leading
  // zero in d08.
  run(core, "CREATE INDEX memory_atoms_d08_l2_enc_ri ON memory_atoms_d08_l2_enc (id, region_id)");
  ASSERT_NE(open_memory(core), nullptr);
}

TEST(MemoryOpen, failed_open_releases_its_core_reference_and_its_listeners) {
  auto core = memory_db();
  // This first open creates the tables that the inserts below need.
  ASSERT_NE(open_memory(core), nullptr);
  // A region row the idempotency scan cannot read fails the open after the
  // engine was assembled and its listeners registered.
  run(core,
      "INSERT INTO memory_regions (id, name, embedding_dim, embedding_metric, model_id, "
      "created_at) VALUES (1, 'r', 4, 'L2', 'm', CURRENT_TIMESTAMP)");
  // The values follow the declared order: region_id 1, kind note, key_mac k, request_mac r,
  // atom_id 5. The row leads the scan to region 1, whose metric it cannot read.
  run(core, "INSERT INTO memory_idempotency VALUES (1, 'note', 'k', 'r', 5)");
  // The baseline: only the local pointer holds the core. Without this check, a reference left by
  // the steps above could be blamed on the failed open.
  ASSERT_EQ(core.use_count(), 1);
  EXPECT_EQ(outcome(Memory::open(core)), "unknown stored metric 'L2'");
  EXPECT_EQ(core.use_count(), 1);
  // Notifies for region 1 after the failed engine is gone; nothing may come back from a listener
  // it had registered.
  EXPECT_TRUE(core->notify_region_listeners(1).empty());
}

TEST(MemoryOpen, dropping_an_engine_leaves_the_core_to_its_other_holders) {
  auto core = memory_db();
  // Watches the database without adding to use_count, so the counts below stay exact.
  std::weak_ptr<DatabaseCore> weak = core;
  auto memory = open_memory(core);
  ASSERT_NE(memory, nullptr);
  // One reference is the test's own and one the engine's, so connections used during the open are
  // already closed.
  EXPECT_EQ(core.use_count(), 2);
  memory.reset();
  EXPECT_EQ(core.use_count(), 1);
  // The database still answers queries after its engine is gone.
  EXPECT_EQ(meta_value(core, "next_region_id"), 1);

  // An engine that holds the last reference closes the database.
  auto last = Memory::open(std::move(core));
  ASSERT_TRUE(last);
  // The test's own reference was moved into the open, so core is null from here on and must not be
  // used. Moving the engine out of the result leaves memory as its only owner, and the reset below
  // then really destroys it.
  memory = std::move(*last);
  EXPECT_FALSE(weak.expired());
  memory.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace orvanta::mem::test
