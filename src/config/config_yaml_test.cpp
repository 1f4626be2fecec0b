// The written form of a configuration reads back as the same configuration, and a file without
// connectors can be loaded for completion.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/config.h"

namespace velmo::config {
namespace {

// Writes content to a fresh temporary file and returns its path; the caller removes it. The
// process id keeps parallel test processes apart and the counter keeps files within one process
// apart.
std::string writeFile(const std::string& content) {
  static int n = 0;
  auto p = std::filesystem::temp_directory_path() /
           ("velmo-config-yaml-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ".yaml");
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the path is handed out.
  std::ofstream(p) << content;
  return p.string();
}

TEST(ConfigYAML, EncodedConfigurationDecodesToTheSame) {
  Config cfg;
  cfg.Server.Port = 9090;
  cfg.Server.TLS = TLSConfig{true, "/etc/c.pem", "/etc/k.pem"};
  cfg.Store = {"sqlite", "data/velmo.db", ""};
  // Texts that a careless writer would turn into other values or break the document with.
  const std::vector<std::string> tricky = {"postgres://u:p#ss@h:5432/db?sslmode=disable",
                                           "true",
                                           "0123",
                                           "null",
                                           "- a: b",
                                           "{x}",
                                           "caf\u00e9 \"q\" \\",
                                           "",
                                           "  padded  ",
                                           "line\nbreak",
                                           "${NOT_EXPANDED_HERE}"};
  // Each text becomes the DSN of its own connector, c0 to c10, so a failure points to one text by
  // its index.
  for (size_t i = 0; i < tricky.size(); ++i)
    cfg.Connectors.push_back({"c" + std::to_string(i), "/mcp/c" + std::to_string(i), {"postgres", tricky[i]}});
  cfg.Audit.SQLitePath = "audit.db";
  // The 600-byte header key is over the encoder's 128-byte limit and exercises the long key form.
  // RuntimeMetrics is left unset, so its oauth2 is written as null.
  cfg.Audit.Shipper = {"https://x/y",
                       std::chrono::seconds(90),
                       7,
                       {{"X-Key", "a: b"}, {std::string(600, '\x01'), "long"}},
                       OAuth2Config{"u", "i", "s", {"a", "b"}}};
  cfg.Audit.LogFile = LogFileConfig{"a.log", 1, 2, 3, true};
  cfg.Auth.Enabled = true;
  // PreferIDToken is set to false rather than left unset, to show that the two are kept apart.
  cfg.Auth.OIDC = OIDCConfig{"https://issuer", "aud", "", false};
  cfg.Devclient.Identities.push_back({"alice", "tok", {"u", "p"}});

  std::string text = EncodeYAML(cfg);
  auto back = Decode(text);
  ASSERT_TRUE(back) << back.error().message() << "\n" << text;
  // Encoding the decoded value again compares every written key at once. It would also match if
  // the encoder left a field out altogether, which is why single fields are checked below against
  // the values set above.
  EXPECT_EQ(EncodeYAML(*back), text);
  ASSERT_EQ(back->Connectors.size(), tricky.size());
  for (size_t i = 0; i < tricky.size(); ++i) EXPECT_EQ(back->Connectors[i].Database.DSN, tricky[i]) << text;
  EXPECT_EQ(back->Server.Port, 9090);
  ASSERT_TRUE(back->Server.TLS);
  EXPECT_EQ(back->Server.TLS->KeyFile, "/etc/k.pem");
  EXPECT_EQ(back->Audit.Shipper.Interval, std::chrono::seconds(90));
  EXPECT_EQ(back->Audit.Shipper.Headers.at("X-Key"), "a: b");
  EXPECT_EQ(back->Audit.Shipper.Headers.at(std::string(600, '\x01')), "long");
  ASSERT_TRUE(back->Audit.Shipper.OAuth2);
  EXPECT_EQ(back->Audit.Shipper.OAuth2->Scopes, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(back->Audit.RuntimeMetrics.OAuth2);
  ASSERT_TRUE(back->Auth.OIDC);
  // Comparing with an engaged optional fails both for true and for an unset value.
  EXPECT_EQ(back->Auth.OIDC->PreferIDToken, std::optional<bool>(false));
  EXPECT_EQ(back->Devclient.Identities.at(0).OIDC.Password, "p");
}

TEST(ConfigYAML, ScaffoldWithoutConnectorsWritesAnEmptyList) {
  Config cfg;
  cfg.Server.Port = 8080;
  cfg.Store = {"sqlite", "data/velmo.db", ""};
  std::string text = EncodeYAML(cfg);
  // The newline in front requires the key to start a line, and the one behind requires the
  // brackets to end it, so a list placed on the following line would not match.
  EXPECT_NE(text.find("\nconnectors: []\n"), std::string::npos) << text;  // where an operator looks for it
  auto back = Decode(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->Connectors.empty());
  // The sections never set above were written as null and must come back as unset, not as sections
  // full of empty fields.
  EXPECT_FALSE(back->Server.TLS);
  EXPECT_FALSE(back->Audit.LogFile);
  EXPECT_FALSE(back->Auth.OIDC);
}

TEST(ConfigYAML, LoadWithoutConnectorsChecksEverythingElse) {
  auto none = writeFile("store: {driver: sqlite, path: a.db}\n");
  // The same file fails in Load and passes in LoadWithoutConnectors, so the missing connectors are
  // what separates the two.
  EXPECT_FALSE(Load(none));
  auto cfg = LoadWithoutConnectors(none);
  ASSERT_TRUE(cfg) << cfg.error().message();
  // The file names no port, so 8080 is filled in during loading.
  EXPECT_EQ(cfg->Server.Port, 8080);

  auto badStore = writeFile("store: {driver: mongo}\n");
  auto err = LoadWithoutConnectors(badStore);
  ASSERT_FALSE(err);
  // The whole message is compared, so a change to its wording, quoting or file path has to be made
  // here too.
  EXPECT_EQ(err.error().message(), "invalid config \"" + badStore +
                                       "\": store.driver \"mongo\" is not supported (use \"sqlite\" or \"postgres\")");

  // Connectors may be absent, but those that are present are still checked; here the driver "x" is
  // refused.
  auto badConnector =
      writeFile("store: {driver: sqlite, path: a.db}\nconnectors:\n  - id: a\n    database: {driver: x, dsn: y}\n");
  err = LoadWithoutConnectors(badConnector);
  ASSERT_FALSE(err);
  // Connector indexes in messages count from zero. Only this part is compared, leaving the rest of
  // the message free to change.
  EXPECT_NE(err.error().message().find("connectors[0].database.driver \"x\" is not supported"), std::string::npos);
  for (const auto& p : {none, badStore, badConnector}) std::filesystem::remove(p);
}

}  // namespace
}  // namespace velmo::config
