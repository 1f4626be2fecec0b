#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "adminstore/db_impl.h"
#include "adminstore/store_test_util.h"

namespace velmo::adminstore {
namespace {

std::string errorOf(const Status& st) { return st ? "" : st.error().message(); }

TEST(Rebind, NumbersPlaceholdersForPostgresOnly) {
  struct Case {
    std::string dialect, in, out;
  } cases[] = {
      {"postgres", "DELETE FROM roles WHERE name = ?", "DELETE FROM roles WHERE name = $1"},
      {"postgres", "INSERT INTO t (a, b, c) VALUES (?, ?, ?)", "INSERT INTO t (a, b, c) VALUES ($1, $2, $3)"},
      {"postgres", "SELECT 1", "SELECT 1"},
      {"sqlite", "DELETE FROM roles WHERE name = ?", "DELETE FROM roles WHERE name = ?"},
  };
  for (const auto& c : cases) EXPECT_EQ(rebind(c.dialect, c.in), c.out) << c.in;
}

TEST(Open, RefusesBadSettings) {
  velmo::testing::TempDir dir;
  auto file = dir.write("plain", "x");
  struct Case {
    std::string driver, path, dsn, err;
  } cases[] = {
      {"SQLite", dir.path() + "/a.db", "", "store.driver \"SQLite\" is not supported (use \"sqlite\" or \"postgres\")"},
      {"", "", "", "store.driver \"\" is not supported (use \"sqlite\" or \"postgres\")"},
      {"sqlite", "", "", "store.path is required when store.driver is sqlite"},
      {"postgres", "", "", "store.dsn is required when store.driver is postgres"},
      {"sqlite", file + "/sub/a.db", "",
       "creating admin store directory \"" + file + "/sub\": mkdir " + file + ": not a directory"},
      {"postgres", "", "host=127.0.0.1 bogus_option=1",
       "opening postgres admin store: invalid connection option \"bogus_option\""},
  };
  for (const auto& c : cases) {
    auto s = New(c.driver, c.path, c.dsn);
    ASSERT_FALSE(s) << c.driver << " " << c.path;
    EXPECT_EQ(s.error().message(), c.err);
  }
}

TEST(Open, UnreachablePostgresFailsAtPing) {
  auto s = New("postgres", "", "postgres://velmo:velmo@127.0.0.1:1/velmo?sslmode=disable&connect_timeout=5");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("pinging postgres admin store: ")) << s.error().message();
  EXPECT_NE(s.error().message().find("127.0.0.1"), std::string::npos) << s.error().message();
}

TEST(Open, SQLiteCreatesDirectoryAndKeepsRowsOnReopen) {
  velmo::testing::TempDir dir;
  std::string path = dir.path() + "/data/nested/velmo.db";
  auto ctx = Context::Background();
  {
    auto s = New("sqlite", path, "");
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_EQ(errorOf((*s)->CreateRole(ctx, "ops", "", false)), "");
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/data/nested").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  auto s = New("sqlite", path, "");
  ASSERT_TRUE(s) << s.error().message();
  auto roles = (*s)->ListRoles(ctx);
  ASSERT_TRUE(roles);
  ASSERT_EQ(roles->size(), 1u);
  EXPECT_EQ((*roles)[0].Name, "ops");
}

TEST(Open, SQLitePathWithoutDirectoryCreatesNoDirectory) {
  velmo::testing::TempDir dir;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    auto s = New("sqlite", "velmo.db", "");
    EXPECT_TRUE(s) << s.error().message();
  }
  std::filesystem::current_path(cwd);
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries.push_back(e.path().filename());
  EXPECT_EQ(entries, std::vector<std::string>{"velmo.db"});
}

// A second SQLite store holding the write lock briefly makes the first wait instead of failing.
TEST(Open, SQLiteWriterWaitsForAnotherConnectionsLock) {
  velmo::testing::TempDir dir;
  std::string path = dir.path() + "/velmo.db";
  auto s = New("sqlite", path, "");
  ASSERT_TRUE(s);
  auto other = sqlitedb::Database::Open(path, 0);
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->Exec("BEGIN IMMEDIATE"));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)(*other)->Exec("COMMIT");
  });
  Status st = (*s)->CreateRole(Context::Background(), "ops", "", false);
  release.join();
  EXPECT_EQ(errorOf(st), "");
}

// A context that ends while a statement runs stops the statement on the server, and the
// connection goes back to the pool in working order.
TEST(PostgresDB, EndedContextCancelsTheRunningStatement) {
  VELMO_REQUIRE_POSTGRES(server);
  velmo::testing::PgScratch scratch(server);
  ASSERT_TRUE(scratch.ok()) << scratch.error();
  auto db = openPostgres(scratch.dsn());
  ASSERT_TRUE(db) << db.error().message();
  struct Case {
    std::string name;
    Context ctx;
    bool cancelLater;
    ErrorKind kind;
  } cases[] = {
      {"deadline", Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300)), false,
       ErrorKind::kDeadlineExceeded},
      {"cancel", Context::WithCancel(Context::Background()), true, ErrorKind::kCanceled},
  };
  for (auto& c : cases) {
    std::thread canceller;
    if (c.cancelLater) {
      canceller = std::thread([&c] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        c.ctx.Cancel();
      });
    }
    auto r = (*db)->Query(c.ctx, "SELECT pg_sleep(60)", {});
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().message();
    auto running =
        scratch.query("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE 'SELECT pg_sleep%'");
    EXPECT_EQ(running, (std::vector<std::vector<std::string>>{{"0"}})) << c.name;
    auto again = (*db)->Query(Context::Background(), "SELECT 1", {});
    ASSERT_TRUE(again) << c.name << ": " << again.error().message();
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, StoreTest, ::testing::Values("sqlite", "postgres"), dialectName);

TEST_P(StoreTest, CreatesTheEightTablesAndTheChangeCounter) {
  std::string q = GetParam() == "postgres"
                      ? "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' ORDER BY 1"
                      : "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY 1";
  std::vector<std::vector<std::string>> want = {{"api_keys"},
                                                {"connector_policies"},
                                                {"identities"},
                                                {"identity_policy_version"},
                                                {"role_allowed_procedures"},
                                                {"role_allowed_tables"},
                                                {"role_bindings"},
                                                {"role_table_permissions"},
                                                {"roles"}};
  EXPECT_EQ(rows(q), want);
}

TEST_P(StoreTest, IsEmptyCountsRolesIdentitiesAndPolicies) {
  auto empty = store_->IsEmpty(ctx_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(*empty);
  ASSERT_EQ(errorOf(store_->CreateIdentity(ctx_, "alice", "api_key")), "");
  EXPECT_FALSE(*store_->IsEmpty(ctx_));
  ASSERT_EQ(errorOf(store_->DeleteIdentity(ctx_, "alice")), "");
  EXPECT_TRUE(*store_->IsEmpty(ctx_));
  ASSERT_EQ(errorOf(store_->SetConnectorPolicy(ctx_, "main", config::Policy{})), "");
  EXPECT_FALSE(*store_->IsEmpty(ctx_));
}

TEST_P(StoreTest, RolesLifecycleAndMissingRows) {
  ASSERT_EQ(errorOf(store_->CreateRole(ctx_, "ops", "operators", true)), "");
  ASSERT_EQ(errorOf(store_->CreateRole(ctx_, "analyst", "", false)), "");
  EXPECT_TRUE(errorOf(store_->CreateRole(ctx_, "ops", "again", false)).starts_with("creating role \"ops\": "));

  auto roles = store_->ListRoles(ctx_);
  ASSERT_TRUE(roles);
  ASSERT_EQ(roles->size(), 2u);
  EXPECT_EQ((*roles)[0].Name, "analyst");
  EXPECT_EQ((*roles)[1].Name, "ops");
  EXPECT_EQ((*roles)[1].Description, "operators");
  EXPECT_TRUE((*roles)[1].ReadOnly);
  EXPECT_EQ((*roles)[1].CreatedAt, (*roles)[1].UpdatedAt);
  EXPECT_GT((*roles)[1].CreatedAt, Time{});

  ASSERT_EQ(errorOf(store_->SetRoleReadOnly(ctx_, "ops", false)), "");
  auto ops = store_->GetRole(ctx_, "ops");
  ASSERT_TRUE(ops);
  EXPECT_FALSE(ops->ReadOnly);
  EXPECT_GE(ops->UpdatedAt, ops->CreatedAt);

  ASSERT_EQ(errorOf(store_->DeleteRole(ctx_, "ops")), "");
  struct Case {
    std::string name;
    Status st;
  } missing[] = {
      {"delete", store_->DeleteRole(ctx_, "ops")},
      {"set read-only", store_->SetRoleReadOnly(ctx_, "ghost", true)},
      {"get",
       [&]() -> Status {
         auto r = store_->GetRole(ctx_, "ghost");
         if (!r) return Fail(r.error());
         return {};
       }()},
  };
  for (const auto& c : missing) {
    ASSERT_FALSE(c.st) << c.name;
    EXPECT_EQ(c.st.error().kind(), ErrorKind::kNotFound) << c.name;
    EXPECT_TRUE(c.st.error().message().ends_with("\" does not exist")) << c.st.error().message();
  }
  EXPECT_EQ(missing[0].st.error().message(), "role \"ops\" does not exist");
}

TEST_P(StoreTest, IdentitiesBindingsAndCascades) {
  ASSERT_EQ(errorOf(store_->CreateRole(ctx_, "ops", "", false)), "");
  ASSERT_EQ(errorOf(store_->CreateRole(ctx_, "auditor", "", true)), "");
  ASSERT_EQ(errorOf(store_->CreateIdentity(ctx_, "bob", "robot")), "");
  ASSERT_EQ(errorOf(store_->CreateIdentity(ctx_, "alice", "oidc")), "");
  EXPECT_TRUE(errorOf(store_->CreateIdentity(ctx_, "bob", "x")).starts_with("creating identity \"bob\": "));

  EXPECT_EQ(errorOf(store_->BindRole(ctx_, "alice", "missing")), "role \"missing\" does not exist");
  EXPECT_TRUE(
      errorOf(store_->BindRole(ctx_, "ghost", "ops")).starts_with("binding role \"ops\" to identity \"ghost\": "));
  ASSERT_EQ(errorOf(store_->BindRole(ctx_, "alice", "ops")), "");
  ASSERT_EQ(errorOf(store_->BindRole(ctx_, "alice", "auditor")), "");  // replaces
  ASSERT_EQ(errorOf(store_->BindRole(ctx_, "bob", "ops")), "");
  ASSERT_EQ(errorOf(store_->SetIdentityEnabled(ctx_, "bob", false)), "");
  EXPECT_EQ(errorOf(store_->SetIdentityEnabled(ctx_, "ghost", false)), "identity \"ghost\" does not exist");

  auto ids = store_->ListIdentities(ctx_);
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_EQ((*ids)[0].Name, "alice");
  EXPECT_EQ((*ids)[0].Kind, "oidc");
  EXPECT_EQ((*ids)[0].Role, "auditor");
  EXPECT_TRUE((*ids)[0].Enabled);
  EXPECT_EQ((*ids)[1].Role, "ops");
  EXPECT_FALSE((*ids)[1].Enabled);
  EXPECT_EQ(rows("SELECT count(*) FROM role_bindings"), (std::vector<std::vector<std::string>>{{"2"}}));

  // Deleting a role leaves its identities, unbound; unbinding twice is fine.
  ASSERT_EQ(errorOf(store_->DeleteRole(ctx_, "ops")), "");
  ASSERT_EQ(errorOf(store_->UnbindRole(ctx_, "alice")), "");
  ASSERT_EQ(errorOf(store_->UnbindRole(ctx_, "alice")), "");
  ids = store_->ListIdentities(ctx_);
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_EQ((*ids)[0].Role, "");
  EXPECT_EQ((*ids)[1].Role, "");

  ASSERT_EQ(errorOf(store_->DeleteIdentity(ctx_, "bob")), "");
  EXPECT_EQ(errorOf(store_->DeleteIdentity(ctx_, "bob")), "identity \"bob\" does not exist");
}

TEST_P(StoreTest, APIKeysResolveOnlyWhileActiveAndEnabled) {
  ASSERT_EQ(errorOf(store_->CreateIdentity(ctx_, "alice", "api_key")), "");
  std::string h1(64, 'a'), h2(64, 'b');
  ASSERT_EQ(errorOf(store_->CreateAPIKey(ctx_, "alice", h1, "ci")), "");
  ASSERT_EQ(errorOf(store_->CreateAPIKey(ctx_, "alice", h2, "")), "");
  EXPECT_TRUE(errorOf(store_->CreateAPIKey(ctx_, "nobody", std::string(64, 'c'), ""))
                  .starts_with("creating api key for identity \"nobody\": "));
  std::string dup = errorOf(store_->CreateAPIKey(ctx_, "alice", h1, ""));
  EXPECT_TRUE(dup.starts_with("creating api key for identity \"alice\": ")) << dup;
  EXPECT_EQ(dup.find(h1), std::string::npos) << "the hash must not appear in errors";

  auto lookup = [&](const std::string& h) {
    auto r = store_->APIKeyIdentity(ctx_, h);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->value_or("<none>") : "<error>";
  };
  EXPECT_EQ(lookup(h1), "alice");
  EXPECT_EQ(lookup(std::string(64, 'f')), "<none>");

  ASSERT_EQ(errorOf(store_->SetIdentityEnabled(ctx_, "alice", false)), "");
  EXPECT_EQ(lookup(h1), "<none>");
  ASSERT_EQ(errorOf(store_->SetIdentityEnabled(ctx_, "alice", true)), "");
  EXPECT_EQ(lookup(h1), "alice");

  ASSERT_EQ(errorOf(store_->RevokeAPIKey(ctx_, h1)), "");
  EXPECT_EQ(lookup(h1), "<none>");
  EXPECT_EQ(errorOf(store_->RevokeAPIKey(ctx_, h1)), "api key not found or already revoked");
  EXPECT_EQ(errorOf(store_->RevokeAPIKey(ctx_, h1.substr(0, 12))), "api key not found or already revoked");

  auto keys = store_->ListAPIKeys(ctx_);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].Hash, h1);
  EXPECT_EQ((*keys)[0].Label, "ci");
  EXPECT_TRUE((*keys)[0].RevokedAt.has_value());
  EXPECT_EQ((*keys)[1].Identity, "alice");
  EXPECT_FALSE((*keys)[1].RevokedAt.has_value());

  // Deleting the identity removes its keys.
  ASSERT_EQ(errorOf(store_->DeleteIdentity(ctx_, "alice")), "");
  EXPECT_EQ(lookup(h2), "<none>");
  EXPECT_EQ(rows("SELECT count(*) FROM api_keys"), (std::vector<std::vector<std::string>>{{"0"}}));
}

TEST_P(StoreTest, PoliciesRoundTripAndReplace) {
  auto none = store_->ConnectorPolicy(ctx_, "main");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  config::Policy p = samplePolicy();
  p.QueryTimeout = std::chrono::seconds(2);
  ASSERT_EQ(errorOf(store_->SetConnectorPolicy(ctx_, "main", p)), "");
  auto got = store_->ConnectorPolicy(ctx_, "main");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, p);

  config::Policy q;
  q.DefaultMaxRows = 7;
  ASSERT_EQ(errorOf(store_->SetConnectorPolicy(ctx_, "main", q)), "");
  ASSERT_EQ(errorOf(store_->SetConnectorPolicy(ctx_, "other", p)), "");
  auto all = store_->ListConnectorPolicies(ctx_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at("main"), q);
  EXPECT_EQ(all->at("other"), p);
  EXPECT_EQ(rows("SELECT policy_yaml FROM connector_policies WHERE connector_id = 'main'")[0][0],
            config::EncodeYAML(q));

  ASSERT_EQ(sql("UPDATE connector_policies SET policy_yaml = 'tables: [1' WHERE connector_id = 'main'"), "");
  auto bad = store_->ConnectorPolicy(ctx_, "main");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parsing stored policy for connector \"main\": "))
      << bad.error().message();
  auto badList = store_->ListConnectorPolicies(ctx_);
  ASSERT_FALSE(badList);
  EXPECT_TRUE(badList.error().message().starts_with("parsing stored policy for connector \"main\": "));
}

// Each policy row carries a JSON copy that is read instead of the YAML while it was written
// with that very YAML. A copy that is missing, damaged or stale (the YAML changed by an older
// version or by hand) is passed over for the YAML, which stays the policy of record. A store
// created before the copy existed gains the column when opened.
TEST_P(StoreTest, PolicyJSONCopyIsReadOnlyWhileItMatchesTheYAML) {
  config::Policy p = samplePolicy();
  config::Policy q;
  q.DefaultMaxRows = 7;
  config::Policy r;
  r.DefaultMaxRows = 99;
  auto stored = [&] {
    auto got = store_->ConnectorPolicy(ctx_, "main");
    EXPECT_TRUE(got && got->has_value()) << (got ? "no policy" : got.error().message());
    auto all = store_->ListConnectorPolicies(ctx_);
    EXPECT_TRUE(all && all->contains("main")) << (all ? "not listed" : all.error().message());
    if (got && *got && all && all->contains("main")) {
      EXPECT_EQ(all->at("main"), **got) << "list and read differ";
    }
    return got && *got ? **got : config::Policy{};
  };
  auto jsonWith = [&](const config::Policy& policy) {
    auto doc = nlohmann::json::parse(rows("SELECT policy_json FROM connector_policies")[0][0]);
    doc["policy"] = config::ToJSON(policy);
    return doc.dump();
  };
  auto quoted = [](std::string s) {
    for (size_t at = 0; (at = s.find('\'', at)) != std::string::npos; at += 2) s.insert(at, 1, '\'');
    return "'" + s + "'";
  };
  struct Case {
    std::string name;
    std::function<std::string()> change;  // SQL run on the row written for p
    config::Policy want;
  };
  std::vector<Case> cases = {
      {"as written", [] { return std::string(); }, p},
      {"copy with the YAML's digest is what is read",
       [&] { return "UPDATE connector_policies SET policy_json = " + quoted(jsonWith(r)); }, r},
      {"YAML replaced by an older writer",
       [&] { return "UPDATE connector_policies SET policy_yaml = " + quoted(config::EncodeYAML(q)); }, q},
      {"no copy (a row of an older version)",
       [] { return std::string("UPDATE connector_policies SET policy_json = NULL"); }, p},
      {"copy not JSON", [] { return std::string("UPDATE connector_policies SET policy_json = '{\"policy\":'"); }, p},
      {"copy without a digest",
       [&] {
         auto doc = nlohmann::json::parse(jsonWith(r));
         doc.erase("yaml_digest");
         return "UPDATE connector_policies SET policy_json = " + quoted(doc.dump());
       },
       p},
      {"copy that does not decode",
       [&] {
         auto doc = nlohmann::json::parse(jsonWith(r));
         doc["policy"]["default_max_rows"] = "many";
         return "UPDATE connector_policies SET policy_json = " + quoted(doc.dump());
       },
       p},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(errorOf(store_->SetConnectorPolicy(ctx_, "main", p)), "") << c.name;
    if (auto change = c.change(); !change.empty()) {
      ASSERT_EQ(sql(change), "") << c.name;
    }
    EXPECT_EQ(stored(), c.want) << c.name;
  }

  // A store from before the copy: the column is added on open and the YAML still reads.
  ASSERT_EQ(errorOf(store_->SetConnectorPolicy(ctx_, "main", q)), "");
  store_.reset();
  ASSERT_EQ(sql("ALTER TABLE connector_policies DROP COLUMN policy_json"), "");
  store_ = reopen();
  ASSERT_NE(store_, nullptr);
  EXPECT_EQ(rows("SELECT policy_json FROM connector_policies"), (std::vector<std::vector<std::string>>{{"NULL"}}));
  EXPECT_EQ(stored(), q);
  ASSERT_EQ(errorOf(store_->SetConnectorPolicy(ctx_, "main", p)), "");
  EXPECT_EQ(stored(), p);
}

// What each identity may read of the reports: its role's level, the default own, none for a
// disabled identity, all without a role; a store from before the level gains it as own.
TEST_P(StoreTest, ReportsPermissionFollowsTheRole) {
  for (const char* role : {"analysts", "clerks"}) ASSERT_EQ(errorOf(store_->CreateRole(ctx_, role, "", false)), "");
  ASSERT_EQ(errorOf(store_->SetRoleReports(ctx_, "analysts", ReportsAccess::kAll)), "");
  EXPECT_EQ(errorOf(store_->SetRoleReports(ctx_, "ghosts", ReportsAccess::kAll)), "role \"ghosts\" does not exist");
  for (const char* who : {"ann", "carl", "dora", "free"})
    ASSERT_EQ(errorOf(store_->CreateIdentity(ctx_, who, "oidc")), "");
  ASSERT_EQ(errorOf(store_->BindRole(ctx_, "ann", "analysts")), "");
  ASSERT_EQ(errorOf(store_->BindRole(ctx_, "carl", "clerks")), "");
  ASSERT_EQ(errorOf(store_->BindRole(ctx_, "dora", "analysts")), "");
  ASSERT_EQ(errorOf(store_->SetIdentityEnabled(ctx_, "dora", false)), "");
  struct Case {
    std::string identity;
    ReportsAccess access;
    std::string role;
  } cases[] = {
      {"ann", ReportsAccess::kAll, "analysts"},   {"carl", ReportsAccess::kOwn, "clerks"},
      {"dora", ReportsAccess::kNone, "analysts"}, {"free", ReportsAccess::kAll, ""},
      {"stranger", ReportsAccess::kAll, ""},
  };
  for (const auto& c : cases) {
    auto g = store_->IdentityReports(ctx_, c.identity);
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(g->Access, c.access) << c.identity;
    EXPECT_EQ(g->Role, c.role) << c.identity;
  }
  auto carl = store_->FindIdentity(ctx_, "carl");
  ASSERT_TRUE(carl && *carl);
  EXPECT_EQ((*carl)->Kind, "oidc");
  EXPECT_EQ((*carl)->Role, "clerks");
  auto nobody = store_->FindIdentity(ctx_, "nobody");
  ASSERT_TRUE(nobody);
  EXPECT_FALSE(*nobody);

  // A damaged level reads as none, never as more.
  ASSERT_EQ(sql("UPDATE roles SET reports = 'everything' WHERE name = 'clerks'"), "");
  EXPECT_EQ(store_->GetRole(ctx_, "clerks")->Reports, ReportsAccess::kNone);

  // A store from before the column: added on open, every role reads its own.
  store_.reset();
  ASSERT_EQ(sql("ALTER TABLE roles DROP COLUMN reports"), "");
  store_ = reopen();
  ASSERT_NE(store_, nullptr);
  EXPECT_EQ(store_->GetRole(ctx_, "analysts")->Reports, ReportsAccess::kOwn);
}

TEST_P(StoreTest, TimestampsAreStoredAsRFC3339UTCAndBadOnesReadAsZero) {
  ASSERT_EQ(errorOf(store_->CreateRole(ctx_, "ops", "", false)), "");
  ASSERT_EQ(errorOf(store_->CreateIdentity(ctx_, "alice", "api_key")), "");
  auto stored = rows("SELECT created_at FROM roles");
  ASSERT_EQ(stored.size(), 1u);
  // UTC, trailing fraction zeros dropped: formatting the parsed value gives the same text.
  auto parsed = parseRFC3339(stored[0][0]);
  ASSERT_TRUE(parsed) << stored[0][0];
  EXPECT_EQ(formatRFC3339(*parsed), stored[0][0]);
  EXPECT_TRUE(stored[0][0].ends_with("Z"));

  ASSERT_EQ(sql("UPDATE roles SET created_at = 'yesterday'"), "");
  ASSERT_EQ(sql("UPDATE identities SET created_at = '2024-05-01T10:00:00.5Z'"), "");
  auto role = store_->GetRole(ctx_, "ops");
  ASSERT_TRUE(role);
  EXPECT_EQ(role->CreatedAt, Time{});
  auto ids = store_->ListIdentities(ctx_);
  ASSERT_TRUE(ids);
  EXPECT_EQ(formatRFC3339((*ids)[0].CreatedAt), "2024-05-01T10:00:00.5Z");
}

TEST_P(StoreTest, ClosedStoreAndCancelledContextFail) {
  auto cancelled = Context::WithCancel(ctx_);
  cancelled.Cancel();
  auto r = store_->GetRole(cancelled, "ops");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading role \"ops\": context canceled");

  ASSERT_EQ(errorOf(store_->Close()), "");
  ASSERT_EQ(errorOf(store_->Close()), "");
  EXPECT_EQ(errorOf(store_->CreateRole(ctx_, "ops", "", false)), "creating role \"ops\": admin store is closed");
}

// Many request threads looking keys up at once share the store safely.
TEST_P(StoreTest, ConcurrentLookups) {
  ASSERT_EQ(errorOf(store_->CreateIdentity(ctx_, "alice", "api_key")), "");
  ASSERT_EQ(errorOf(store_->CreateAPIKey(ctx_, "alice", std::string(64, 'a'), "")), "");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto r = store_->APIKeyIdentity(ctx_, std::string(64, 'a'));
        if (!r || r->value_or("") != "alice") ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  if (pg_) {
    // At most five idle connections stay open afterwards.
    auto open = pg_->query(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
        "pg_backend_pid()");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_LE(std::stoi(open[0][0]), 5);
  }
}

}  // namespace
}  // namespace velmo::adminstore
