// The roads a statement is held against PostgreSQL's answers on: the
// compiled plans, the general road, and the default road with fused scans or
// decorrelation switched off. Each road gets a fresh in-memory database.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sql/select/fused/fused_plan.h"
#include "sql/select/subquery/decorrelation.h"
#include "sql/session/executors.h"
#include "general_road.h"
#include "sql_e2e_support.h"

namespace orvanta::sql::session::test::pg_roads {

// Runs `check(connection, road)` on every road, each on a fresh database that
// `setup` (a script) filled.
inline void on_every_road(const char* setup, const std::function<void(Connection&, const std::string&)>& check) {
  struct Road {
    const char* name;
    const Executors& executors;
    bool fused = true;
    bool decorrelated = true;
  };
  const Road roads[] = {
      {"compiled", default_executors()},
      {"general", general_road_executors()},
      {"fused scans off", default_executors(), false, true},
      {"decorrelation off", default_executors(), true, false},
  };
  for (const Road& road : roads) {
    auto db = memory_db();
    auto opened = Connection::open(db, road.executors);
    ASSERT_TRUE(opened) << opened.error().message();
    Connection c = std::move(*opened);
    const ScriptOutcome filled = c.execute_script(setup);
    ASSERT_FALSE(filled.error) << filled.error->message();
    select::set_fused_scans_enabled(road.fused);
    select::set_decorrelation_enabled(road.decorrelated);
    check(c, road.name);
    select::set_fused_scans_enabled(true);
    select::set_decorrelation_enabled(true);
  }
}

// A query's rows as "a|b, c|d", or its error's message.
inline std::string rows_of(Connection& c, const std::string& sql) {
  auto result = c.query(sql);
  if (!result) return result.error().message();
  std::string text;
  for (std::size_t i = 0; i < result->rows.size(); ++i) text += (i ? ", " : "") + row_text(result->rows[i]);
  return text;
}

}  // namespace orvanta::sql::session::test::pg_roads
