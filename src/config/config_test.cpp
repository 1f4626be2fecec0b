/*
 * Checks loading end to end by writing small YAML files to the temporary directory and passing
 * them to Load, then comparing fields or error messages. Most cases sit in tables whose name is
 * printed on failure. The validation cases compare the complete message and the parse cases its
 * beginning, so changing a wording, a key path or the order of checks in the loader shows up here.
 * The last two tests build a Config in memory and bypass the file, the defaults and the
 * validation.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace velmo::config {
namespace {

const std::string kStore = "store:\n  driver: sqlite\n  path: admin.db\n";

// The process id and a running counter make up the name, so neither two calls nor two test
// processes running at once share a file.
std::string writeTemp(const std::string& content) {
  static int n = 0;
  auto p = std::filesystem::temp_directory_path() /
           ("velmo-config-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ".yaml");
  // The stream is a temporary that is closed at the end of this statement, so the content is
  // written out before the path is handed to Load.
  std::ofstream(p) << content;
  return p.string();
}

// The connector has neither id nor path, and the audit section has no sqlite_path, which is
// accepted because no shipper endpoint is set.
TEST(ConfigLoad, DefaultsFilled) {
  auto path = writeTemp(kStore +
                        "connectors:\n  - database: {driver: postgres, dsn: postgres://x}\n"
                        "audit:\n  log_file: {path: /tmp/a.log, max_backups: 0}\n");
  auto cfg = Load(path);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Server.Port, 8080);
  ASSERT_EQ(cfg->Connectors.size(), 1u);
  EXPECT_EQ(cfg->Connectors[0].ID, "default");
  EXPECT_EQ(cfg->Connectors[0].Path, "/mcp/default");
  EXPECT_EQ(cfg->Audit.Shipper.Interval, std::chrono::seconds(30));
  EXPECT_EQ(cfg->Audit.Shipper.BatchSize, 200);
  ASSERT_TRUE(cfg->Audit.LogFile);
  // The file says max_backups: 0, so this shows that an explicit zero is treated as not set. The
  // two values below were left out of the file.
  EXPECT_EQ(cfg->Audit.LogFile->MaxBackups, 5);
  EXPECT_EQ(cfg->Audit.LogFile->MaxSizeMB, 100);
  EXPECT_EQ(cfg->Audit.LogFile->MaxAgeDays, 30);
  EXPECT_FALSE(cfg->Audit.RuntimeMetrics.Interval.count());  // no defaults for runtime metrics
}

// Sets keys in every top-level section, mixing block and inline YAML. Where fields depend on each
// other the file satisfies the rules: sqlite_path is there for the shipper, the runtime metrics
// and fail_closed.
TEST(ConfigLoad, FullFileDecodes) {
  auto path = writeTemp(R"(server:
  port: 9090
  tls: {enabled: true, cert_file: c.pem, key_file: k.pem}
store: {driver: postgres, dsn: "postgres://admin"}
connectors:
  - id: sales
    path: /mcp/sales
    database: {driver: mysql, dsn: "u:p@tcp(h:3306)/db"}
  - id: hr
    database: {driver: sqlserver, dsn: "sqlserver://u:p@h"}
audit:
  sqlite_path: audit.db
  fail_closed: true
  shipper:
    endpoint: https://collector/ingest
    interval: 1m30s
    batch_size: 50
    headers: {X-Team: data}
    oauth2: {token_url: https://t, client_id: id, client_secret: s, scopes: [a, b]}
  runtime_metrics: {endpoint: https://m}
auth:
  enabled: true
  oidc: {issuer: https://issuer, audience: velmo, portal_client_id: portal, prefer_id_token: false}
devclient:
  token: t
  identities:
    - identity: alice
      oidc: {username: a, password: b}
)");
  auto cfg = Load(path);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Server.Port, 9090);
  EXPECT_TRUE(cfg->Server.TLS->Enabled);
  // The second connector gives an id but no path, so the path is derived from the id.
  EXPECT_EQ(cfg->Connectors[1].Path, "/mcp/hr");
  // 1m30s is 60 + 30 = 90 seconds.
  EXPECT_EQ(cfg->Audit.Shipper.Interval, std::chrono::seconds(90));
  EXPECT_TRUE(cfg->Audit.FailClosed);
  EXPECT_EQ(cfg->Audit.Shipper.Headers.at("X-Team"), "data");
  EXPECT_EQ(cfg->Audit.Shipper.OAuth2->Scopes, (std::vector<std::string>{"a", "b"}));
  // An empty optional does not equal false, so this passes only if the explicit false was kept and
  // not dropped as unset.
  EXPECT_EQ(cfg->Auth.OIDC->PreferIDToken, false);
  EXPECT_EQ(cfg->Devclient.Identities[0].OIDC.Username, "a");
}

// One variable is set and the other removed, so the outcome does not depend on the environment the
// tests are started from.
TEST(ConfigLoad, EnvironmentReferencesExpandBeforeParsing) {
  ::setenv("VELMO_TEST_DSN", "postgres://from-env", 1);
  ::unsetenv("VELMO_TEST_UNSET_DSN");
  auto ok = Load(writeTemp(kStore + "connectors:\n  - database: {driver: postgres, dsn: \"${VELMO_TEST_DSN}\"}\n"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Connectors[0].Database.DSN, "postgres://from-env");

  // The reference sits inside quotes, so once it expands to nothing the text still parses, with an
  // empty dsn. The failure therefore comes from validation, as the "invalid config" prefix below
  // confirms.
  auto path = writeTemp(kStore + "connectors:\n  - database: {driver: postgres, dsn: \"${VELMO_TEST_UNSET_DSN}\"}\n");
  auto bad = Load(path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "invalid config \"" + path +
                "\": connectors[0].database.dsn is required (did you forget to set the referenced environment "
                "variable?)");
}

// Each case is one file; `want` is the message after the "invalid config %q: " prefix.
TEST(ConfigLoad, ValidationMessages) {
  // Fits both as a block list item after "- " and inside an inline map next to id and path, so the
  // cases can use either form.
  const std::string pg = "database: {driver: postgres, dsn: d}";
  struct Case {
    std::string name, yaml, want;
  } cases[] = {
      {"no connectors", kStore, "connectors must configure at least one connector"},
      {"second id missing", kStore + "connectors:\n  - " + pg + "\n  - {path: /x, " + pg + "}\n",
       "connectors[1].id is required"},
      {"duplicate id", kStore + "connectors:\n  - {id: a, " + pg + "}\n  - {id: a, " + pg + "}\n",
       "connectors[1].id \"a\" is duplicated"},
      {"path without slash", kStore + "connectors:\n  - {id: a, path: mcp, " + pg + "}\n",
       "connectors[0].path must start with /"},
      {"duplicate path", kStore + "connectors:\n  - {id: a, path: /p, " + pg + "}\n  - {id: b, path: /p, " + pg + "}\n",
       "connectors[1].path \"/p\" is duplicated"},
      {"no driver", kStore + "connectors:\n  - database: {dsn: d}\n", "connectors[0].database.driver is required"},
      {"driver case", kStore + "connectors:\n  - database: {driver: Postgres, dsn: d}\n",
       "connectors[0].database.driver \"Postgres\" is not supported"},
      {"port high", kStore + "server: {port: 70000}\nconnectors:\n  - " + pg + "\n",
       "server.port 70000 is out of range"},
      {"port negative", kStore + "server: {port: -1}\nconnectors:\n  - " + pg + "\n", "server.port -1 is out of range"},
      {"workers negative", kStore + "server: {workers: -1}\nconnectors:\n  - " + pg + "\n",
       "server.workers must not be negative (got -1)"},
      {"header timeout negative", kStore + "server: {header_timeout: -1s}\nconnectors:\n  - " + pg + "\n",
       "server.header_timeout must not be negative (got -1s)"},
      {"tls without files", kStore + "server: {tls: {enabled: true, cert_file: c}}\nconnectors:\n  - " + pg + "\n",
       "server.tls.enabled is true but cert_file/key_file are not both set"},
      {"no store", "connectors:\n  - " + pg + "\n", "store.driver is required (\"sqlite\" or \"postgres\")"},
      {"sqlite without path", "store: {driver: sqlite}\nconnectors:\n  - " + pg + "\n",
       "store.path is required when store.driver is sqlite"},
      {"sqlite with dsn", "store: {driver: sqlite, path: p, dsn: d}\nconnectors:\n  - " + pg + "\n",
       "store.dsn must not be set when store.driver is sqlite (use store.path)"},
      {"postgres without dsn", "store: {driver: postgres}\nconnectors:\n  - " + pg + "\n",
       "store.dsn is required when store.driver is postgres"},
      {"postgres with path", "store: {driver: postgres, dsn: d, path: p}\nconnectors:\n  - " + pg + "\n",
       "store.path must not be set when store.driver is postgres (use store.dsn)"},
      {"store driver unknown", "store: {driver: mysql}\nconnectors:\n  - " + pg + "\n",
       "store.driver \"mysql\" is not supported (use \"sqlite\" or \"postgres\")"},
      {"shipper without buffer", kStore + "connectors:\n  - " + pg + "\naudit: {shipper: {endpoint: http://x}}\n",
       "audit.shipper.endpoint is set but audit.sqlite_path is empty \u2014 there is no local buffer to ship from"},
      {"oauth2 without endpoint", kStore + "connectors:\n  - " + pg + "\naudit: {shipper: {oauth2: {token_url: t}}}\n",
       "audit.shipper.oauth2 is set but audit.shipper.endpoint is empty"},
      {"oauth2 without client id",
       kStore + "connectors:\n  - " + pg +
           "\naudit: {sqlite_path: a.db, shipper: {endpoint: http://x, oauth2: {token_url: t}}}\n",
       "audit.shipper.oauth2.client_id is required"},
      {"shipper interval negative",
       kStore + "connectors:\n  - " + pg + "\naudit: {sqlite_path: a, shipper: {endpoint: http://x, interval: -5s}}\n",
       "audit.shipper.interval must not be negative (got -5s)"},
      {"shipper batch negative",
       kStore + "connectors:\n  - " + pg + "\naudit: {sqlite_path: a, shipper: {endpoint: http://x, batch_size: -1}}\n",
       "audit.shipper.batch_size must not be negative (got -1)"},
      {"runtime metrics without buffer",
       kStore + "connectors:\n  - " + pg + "\naudit: {runtime_metrics: {endpoint: x}}\n",
       "audit.runtime_metrics.endpoint is set but audit.sqlite_path is empty \u2014 there is no local runtime buffer"},
      {"runtime oauth2 secret",
       kStore + "connectors:\n  - " + pg +
           "\naudit: {sqlite_path: a, runtime_metrics: {endpoint: x, oauth2: {token_url: t, client_id: c}}}\n",
       "audit.runtime_metrics.oauth2.client_secret is required"},
      {"fail closed without store", kStore + "connectors:\n  - " + pg + "\naudit: {fail_closed: true}\n",
       "audit.fail_closed is true but audit.sqlite_path is empty \u2014 there is no store to hold entries before calls "
       "run"},
      {"log file without path", kStore + "connectors:\n  - " + pg + "\naudit: {log_file: {max_backups: 2}}\n",
       "audit.log_file.path is required when audit.log_file is set"},
      {"log file negative", kStore + "connectors:\n  - " + pg + "\naudit: {log_file: {path: a, max_backups: -1}}\n",
       "audit.log_file.max_size_mb, max_backups and max_age_days must not be negative"},
      {"oidc without issuer", kStore + "connectors:\n  - " + pg + "\nauth: {enabled: true, oidc: {audience: a}}\n",
       "auth.oidc.issuer is required when auth.oidc is set"},
      {"oidc without audience", kStore + "connectors:\n  - " + pg + "\nauth: {enabled: true, oidc: {issuer: i}}\n",
       "auth.oidc.audience is required when auth.oidc is set"},
  };
  for (const auto& c : cases) {
    auto path = writeTemp(c.yaml);
    auto cfg = Load(path);
    // Fatal on purpose of the next line, which reads the error: a file that loads by mistake has
    // none to read. The remaining cases are then not run.
    ASSERT_FALSE(cfg) << c.name;
    // Compares the complete message, including the quoted path, so extra or missing text fails
    // too.
    EXPECT_EQ(cfg.error().message(), "invalid config \"" + path + "\": " + c.want) << c.name;
  }
}

// Files close to a rule that must still load. Paths are compared case-sensitively, oidc is checked
// only with authentication on, port 0 becomes 8080 before the range check, and a section that is
// null, written as nothing or as ~, behaves like one left out.
TEST(ConfigLoad, AcceptedEdgeCases) {
  const std::string pg = "database: {driver: postgres, dsn: d}";
  struct Case {
    std::string name, yaml;
  } cases[] = {
      {"paths differ in case",
       kStore + "connectors:\n  - {id: a, path: /P, " + pg + "}\n  - {id: b, path: /p, " + pg + "}\n"},
      {"oidc incomplete while auth off", kStore + "connectors:\n  - " + pg + "\nauth: {oidc: {audience: a}}\n"},
      {"port zero becomes default", kStore + "server: {port: 0}\nconnectors:\n  - " + pg + "\n"},
      {"null sections", kStore + "connectors:\n  - " + pg + "\nserver:\naudit:\nauth: ~\n"},
  };
  for (const auto& c : cases) {
    auto cfg = Load(writeTemp(c.yaml));
    // The message after << is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(cfg) << c.name << ": " << cfg.error().message();
  }
}

TEST(ConfigLoad, ParseErrorsNameTheLine) {
  // Unlike pg in the tests above, this is a whole connectors section. Adding a line to it shifts
  // the expected numbers below.
  const std::string pg = "connectors:\n  - database: {driver: postgres, dsn: d}\n";
  struct Case {
    std::string name, yaml, want;
  } cases[] = {
      {"misspelled key", kStore + "conectors: []\n", "line 4: unknown key \"conectors\""},
      {"unknown nested key", kStore + pg + "server:\n  prot: 1\n", "line 7: unknown key \"prot\" in server"},
      {"bare number duration", kStore + pg + "audit:\n  shipper:\n    interval: 30\n",
       "line 8: invalid duration for key audit.shipper.interval: time: missing unit in duration \"30\""},
      {"quoted port", kStore + pg + "server:\n  port: \"80\"\n",
       "line 7: cannot decode \"80\" into an integer for key server.port"},
      {"list for text", kStore + "connectors:\n  - id: [a]\n",
       "line 5: cannot decode a sequence into text for key connectors[0].id"},
      {"not yaml", "store: [unclosed\n", "line "},
      {"empty document", "", "the document is empty"},
      {"duplicate key", kStore + pg + "server: {}\nserver: {}\n", "line 7: mapping key \"server\" already defined"},
      // Streams on which the YAML parser stops consuming input (it used to loop, allocating).
      {"stray comma", ",\n", "line 1: malformed YAML: the parser cannot continue here"},
      {"tag before a comma", "!serr:s, d\"30s", "line 1: malformed YAML: the parser cannot continue here"},
  };
  for (const auto& c : cases) {
    auto path = writeTemp(c.yaml);
    auto cfg = Load(path);
    ASSERT_FALSE(cfg) << c.name;
    // This prefix shows that the file was refused while decoding. The "misspelled key" case has no
    // connectors either, but validation is not reached.
    std::string prefix = "parsing config file \"" + path + "\": ";
    // Only the beginning is compared, as long as prefix and want together. That lets "not yaml"
    // expect just "line " and leave the rest of the message open. A shorter message gives a
    // shorter substring and fails the comparison.
    EXPECT_EQ(cfg.error().message().substr(0, prefix.size() + c.want.size()), prefix + c.want)
        << c.name << ": " << cfg.error().message();
  }
  // The counterpart to "bare number duration": the same file loads once the number has a unit.
  auto shipperOk = Load(writeTemp(kStore + pg + "audit:\n  shipper:\n    interval: 30s\n"));
  EXPECT_TRUE(shipperOk) << shipperOk.error().message();
}

// The error from reading the file is passed on behind the first of the three prefixes, and no
// later stage runs.
TEST(ConfigLoad, MissingFile) {
  auto cfg = Load("/nonexistent/velmo.yaml");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(),
            "reading config file \"/nonexistent/velmo.yaml\": open /nonexistent/velmo.yaml: no such file or directory");
}

TEST(Config, EffectiveConnectorsLeavesConfigUntouched) {
  Config cfg;
  // Values are given by position in declaration order: id, path, then driver and dsn. Reordering
  // the fields of Connector or Database would change what these lines mean.
  cfg.Connectors = {{"", "", {"postgres", "d"}}, {"b", "", {"mysql", "d"}}};
  auto eff = cfg.EffectiveConnectors();
  EXPECT_EQ(eff[0].ID, "default");
  EXPECT_EQ(eff[0].Path, "/mcp/default");
  EXPECT_EQ(eff[1].Path, "/mcp/b");
  // The defaults went into the returned copy, so the id in the Config is still empty.
  EXPECT_EQ(cfg.Connectors[0].ID, "");
}

// OIDCConfig is filled by position: issuer, audience, portal client id, ID token preference. Here
// {} means no preference, and the two fields after it stay empty. The "disabled" case has a
// complete section, showing that the switch alone hides it.
TEST(Config, Discovery) {
  struct Case {
    std::string name;
    bool enabled;
    std::optional<OIDCConfig> oidc;
    std::string wantJSON;
  } cases[] = {
      {"disabled", false, OIDCConfig{"https://i", "a", "portal", {}}, R"({"enabled":false})"},
      {"no portal client", true, OIDCConfig{"https://i", "a", "", {}}, R"({"enabled":true})"},
      {"generic issuer", true, OIDCConfig{"https://i", "a", "portal", {}},
       R"({"enabled":true,"oidc":{"issuer":"https://i","client_id":"portal"}})"},
      {"google issuer defaults to id token", true, OIDCConfig{"https://Accounts.Google.com", "a", "p", {}},
       R"({"enabled":true,"oidc":{"issuer":"https://Accounts.Google.com","client_id":"p","prefer_id_token":true}})"},
      {"google issuer explicit false", true, OIDCConfig{"https://accounts.google.com", "a", "p", false},
       R"({"enabled":true,"oidc":{"issuer":"https://accounts.google.com","client_id":"p"}})"},
      {"explicit true", true, OIDCConfig{"https://i", "a", "p", true},
       R"({"enabled":true,"oidc":{"issuer":"https://i","client_id":"p","prefer_id_token":true}})"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Auth.Enabled = c.enabled;
    cfg.Auth.OIDC = c.oidc;
    // dump() without arguments writes compact JSON on one line, and the key order is fixed, so
    // plain text comparison works. A preference of false appears as a missing key.
    EXPECT_EQ(ToJSON(cfg.Discovery()).dump(), c.wantJSON) << c.name;
  }
}

}  // namespace
}  // namespace velmo::config
