// A store of each dialect for the admin store tests, with direct SQL access to check rows.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "adminstore/adminstore.h"
#include "sqlitedb/sqlitedb.h"
#include "support/pgscratch.h"
#include "support/tempdir.h"
#include "support/testdb.h"

namespace velmo::adminstore {

// Runs every test once with an SQLite store in a temporary directory and once with a
// PostgreSQL store in a database of its own.
class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgres") {
      VELMO_REQUIRE_POSTGRES(server);
      pg_ = std::make_unique<velmo::testing::PgScratch>(server);
      ASSERT_TRUE(pg_->ok()) << pg_->error();
      dsn_ = pg_->dsn();
    } else {
      path_ = dir_.path() + "/data/velmo.db";
    }
    auto s = New(GetParam(), path_, dsn_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }

  // Opens a second store on the same database.
  std::unique_ptr<Store> reopen() {
    auto s = New(GetParam(), path_, dsn_);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  // Runs SQL directly on the database; "" on success, else the engine's message.
  std::string sql(const std::string& text) {
    if (pg_) return pg_->exec(text);
    auto db = sqlitedb::Database::Open(path_, 5000);
    if (!db) return db.error().message();
    auto st = (*db)->Exec(text);
    return st ? "" : st.error().message();
  }

  // Rows of a query as text (booleans as 1/0 in both dialects when cast to integer in SQL).
  std::vector<std::vector<std::string>> rows(const std::string& text) {
    if (pg_) return pg_->query(text);
    std::vector<std::vector<std::string>> out;
    auto db = sqlitedb::Database::Open(path_, 5000);
    EXPECT_TRUE(db);
    if (!db) return out;
    auto stmt = (*db)->Prepare(text, Context::Background());
    EXPECT_TRUE(stmt) << stmt.error().message();
    if (!stmt) return out;
    while (true) {
      auto more = stmt->Step();
      EXPECT_TRUE(more);
      if (!more || !*more) break;
      std::vector<std::string> row;
      for (int i = 0; i < stmt->ColumnCount(); ++i) row.push_back(stmt->ColumnIsNull(i) ? "NULL" : stmt->ColumnText(i));
      out.push_back(row);
    }
    return out;
  }

  // A policy exposing orders (create and update enabled), customers (no mutations) and the
  // procedure refresh; hidden is listed but not exposed, as is the procedure purge.
  static config::Policy samplePolicy() {
    config::Policy p;
    p.ApplyDefaults();
    p.Tables["orders"].Expose = true;
    p.Tables["orders"].Mutations.Create.Enabled = true;
    p.Tables["orders"].Mutations.Update.Enabled = true;
    p.Tables["customers"].Expose = true;
    p.Tables["hidden"].Expose = false;
    p.Tables["hidden"].Mutations.Delete.Enabled = true;
    p.Procedures["refresh"].Expose = true;
    p.Procedures["purge"].Expose = false;
    return p;
  }

  Context ctx_ = Context::Background();
  velmo::testing::TempDir dir_;
  std::unique_ptr<velmo::testing::PgScratch> pg_;
  std::string path_, dsn_;
  std::unique_ptr<Store> store_;
};

inline std::string dialectName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

}  // namespace velmo::adminstore
