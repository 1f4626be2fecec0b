// Opening a store, placeholder rewriting and the stored forms of times and booleans.
#include "adminstore/adminstore.h"

#include "adminstore/store_impl.h"
#include "base/strings.h"

namespace velmo::adminstore {

std::string rebind(std::string_view dialect, std::string_view query) {
  if (dialect != kPostgres) return std::string(query);
  std::string out;
  out.reserve(query.size() + 8);
  int n = 0;
  for (char c : query) {
    if (c == '?') {
      out += fmt::format("${}", ++n);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

// The tables whose rows make up identity policies; every change to them bumps the counter.
constexpr std::string_view kIdentityPolicyTables[] = {
    "roles", "role_allowed_tables", "role_allowed_procedures", "role_table_permissions", "identities", "role_bindings"};

// The change counter of identity policies: one row, bumped by triggers in the writer's own
// transaction, so a reader in another process sees the new count exactly when the change is
// visible. SQLite triggers run per row; PostgreSQL ones once per statement (a statement that
// changes nothing may bump it too, which only costs a reader one extra reload).
std::string changeCounterScript(std::string_view dialect) {
  std::string out =
      "CREATE TABLE IF NOT EXISTS identity_policy_version (\n"
      "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
      "  version BIGINT NOT NULL\n"
      ");\n"
      "INSERT INTO identity_policy_version (id, version) VALUES (1, 0) ON CONFLICT DO NOTHING;\n";
  constexpr std::string_view kBump = "UPDATE identity_policy_version SET version = version + 1 WHERE id = 1";
  if (dialect != kPostgres) {
    for (auto table : kIdentityPolicyTables)
      for (std::string_view event : {"INSERT", "UPDATE", "DELETE"})
        out += fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_{1}_bumps_version AFTER {1} ON {0}\nBEGIN {2}; END;\n",
                           table, toLower(event), kBump);
    return out;
  }
  // Created only when missing: replacing a function or trigger on every open would make
  // concurrent openers of one database fail on each other's catalogue updates.
  out += fmt::format(
      "DO $velmo$ BEGIN\n"
      "IF to_regprocedure('bump_identity_policy_version()') IS NULL THEN\n"
      "  CREATE FUNCTION bump_identity_policy_version() RETURNS trigger LANGUAGE plpgsql AS $f$\n"
      "  BEGIN {}; RETURN NULL; END $f$;\n"
      "END IF;\n",
      kBump);
  for (auto table : kIdentityPolicyTables)
    out += fmt::format(
        "IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = '{0}_bumps_version'\n"
        "  AND tgrelid = '{0}'::regclass) THEN\n"
        "  CREATE TRIGGER {0}_bumps_version AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON {0}\n"
        "  FOR EACH STATEMENT EXECUTE FUNCTION bump_identity_policy_version();\n"
        "END IF;\n",
        table);
  out += "END $velmo$;\n";
  return out;
}

// Adds the later columns to a PostgreSQL store from before them. Only when missing: ALTER TABLE
// takes the table's exclusive lock (waiting for every reader) and needs its owner, which a store
// that already has the column should not ask for at each start.
std::string addColumnsScript() {
  std::string out = "DO $velmo$ BEGIN\n";
  for (const auto& c : kAddedColumns)
    out += fmt::format(
        "IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_schema = current_schema()\n"
        "  AND table_name = '{0}' AND column_name = '{1}') THEN\n"
        "  ALTER TABLE {0} ADD COLUMN {1} {2};\n"
        "END IF;\n",
        c.Table, c.Column, c.Type);
  return out + "END $velmo$;\n";
}

}  // namespace

std::string schemaScript(std::string_view dialect) {
  bool pg = dialect == kPostgres;
  std::string no = pg ? "BOOLEAN NOT NULL DEFAULT FALSE" : "INTEGER NOT NULL DEFAULT 0";
  std::string yes = pg ? "BOOLEAN NOT NULL DEFAULT TRUE" : "INTEGER NOT NULL DEFAULT 1";
  return fmt::format(R"(
CREATE TABLE IF NOT EXISTS connector_policies (
  connector_id TEXT PRIMARY KEY,
  policy_yaml TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  policy_json TEXT
);
CREATE TABLE IF NOT EXISTS roles (
  name TEXT PRIMARY KEY,
  description TEXT NOT NULL DEFAULT '',
  read_only {0},
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  reports TEXT NOT NULL DEFAULT 'own'
);
CREATE TABLE IF NOT EXISTS role_allowed_tables (
  role_name TEXT NOT NULL REFERENCES roles(name) ON DELETE CASCADE,
  connector_id TEXT NOT NULL,
  table_name TEXT NOT NULL,
  PRIMARY KEY (role_name, connector_id, table_name)
);
CREATE TABLE IF NOT EXISTS role_allowed_procedures (
  role_name TEXT NOT NULL REFERENCES roles(name) ON DELETE CASCADE,
  connector_id TEXT NOT NULL,
  procedure_name TEXT NOT NULL,
  PRIMARY KEY (role_name, connector_id, procedure_name)
);
CREATE TABLE IF NOT EXISTS role_table_permissions (
  role_name TEXT NOT NULL REFERENCES roles(name) ON DELETE CASCADE,
  connector_id TEXT NOT NULL,
  table_name TEXT NOT NULL,
  can_create {0},
  can_update {0},
  can_delete {0},
  PRIMARY KEY (role_name, connector_id, table_name)
);
CREATE TABLE IF NOT EXISTS identities (
  name TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  enabled {1},
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS role_bindings (
  identity_name TEXT PRIMARY KEY REFERENCES identities(name) ON DELETE CASCADE,
  role_name TEXT NOT NULL REFERENCES roles(name) ON DELETE CASCADE,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS api_keys (
  hash TEXT PRIMARY KEY,
  identity_name TEXT NOT NULL REFERENCES identities(name) ON DELETE CASCADE,
  label TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  revoked_at TEXT
);
)",
                     no, yes) +
         (pg ? addColumnsScript() : "") + changeCounterScript(dialect);
}

std::string_view ReportsAccessName(ReportsAccess access) {
  switch (access) {
    case ReportsAccess::kNone:
      return "none";
    case ReportsAccess::kOwn:
      return "own";
    case ReportsAccess::kAll:
      return "all";
  }
  return "none";
}

std::optional<ReportsAccess> ParseReportsAccess(std::string_view text) {
  for (auto a : {ReportsAccess::kNone, ReportsAccess::kOwn, ReportsAccess::kAll})
    if (text == ReportsAccessName(a)) return a;
  return std::nullopt;
}

std::string nowUTC() { return formatRFC3339(now()); }

Time storedTime(const std::optional<std::string>& text) {
  if (!text) return Time{};
  auto t = parseRFC3339(*text);
  return t ? *t : Time{};
}

Result<bool> storedBool(const std::optional<std::string>& text) {
  if (text) {
    std::string v = toLower(*text);
    if (v == "1" || v == "t" || v == "true") return true;
    if (v == "0" || v == "f" || v == "false") return false;
  }
  return Fail("cannot read {} as a boolean", text ? quote(*text) : std::string("NULL"));
}

Error notExist(std::string_view what, std::string_view name) {
  return Error(fmt::format("{} {} does not exist", what, quote(name)), ErrorKind::kNotFound);
}

Error closedError() { return Error("admin store is closed"); }

std::unique_ptr<Store> newSQLStore(std::unique_ptr<DB> db, std::string_view dialect) {
  return std::make_unique<SQLStore>(std::move(db), dialect);
}

Result<std::unique_ptr<Store>> New(const std::string& driver, const std::string& path, const std::string& dsn) {
  Result<std::unique_ptr<DB>> db =
      Fail("store.driver {} is not supported (use \"sqlite\" or \"postgres\")", quote(driver));
  if (driver == kSQLite) db = openSQLite(path);
  if (driver == kPostgres) db = openPostgres(dsn);
  if (!db) return Fail(db.error());
  return newSQLStore(std::move(*db), driver);
}

}  // namespace velmo::adminstore
