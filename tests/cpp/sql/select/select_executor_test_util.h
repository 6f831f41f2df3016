// A small database for the SELECT executor tests: tables written as the row
// writers store them, a catalog that knows them, and queries run through the
// read and write entry points.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "sql/catalog/catalog.h"
#include "sql/frontend/parse_sql.h"
#include "sql/frontend/query.h"
#include "sql/frontend/statement.h"
#include "sql/plan/plan_test_support.h"
#include "sql/select/query_execution.h"
#include "txn/read_txn.h"
#include "txn/txn_manager.h"
#include "txn/write_txn.h"

namespace orvanta::sql::select::exec_test {

using plan::test::make_table;

inline frontend::SelectQuery parse_query(std::string_view sql) {
  auto st = frontend::parse_statement(sql, false);
  EXPECT_TRUE(st.has_value()) << sql << ": " << (st ? "" : st.error().message());
  const auto* q = st ? st->as<frontend::SelectQuery>() : nullptr;
  EXPECT_NE(q, nullptr) << sql;
  return q ? *q : frontend::SelectQuery{};
}

// One line per row, values rendered and separated by '|'.
inline std::vector<std::string> lines(const QueryResult& r) {
  std::vector<std::string> out;
  for (const Row& row : r.rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + row[i].to_display();
    out.push_back(std::move(line));
  }
  return out;
}

struct ExecDb {
  plan::test::PlanDb data;
  catalog::Catalog catalog;

  void add(const TableSchema& t, const std::vector<Row>& rows = {}) {
    data.create(t);
    catalog.put_table(t);
    if (!rows.empty()) data.insert(t, rows);
  }

  Result<QueryResult, SqlError> read(std::string_view sql) {
    auto txn = data.db.manager->begin_read();
    return run_read_query(*txn, catalog, parse_query(sql));
  }
  Result<QueryResult, SqlError> write(WriteTxn& txn, std::string_view sql) {
    return run_write_query(txn, catalog, parse_query(sql));
  }
  Result<QueryResult, SqlError> write(std::string_view sql) {
    auto txn = data.db.writer();
    return write(*txn, sql);
  }
};

}  // namespace orvanta::sql::select::exec_test
