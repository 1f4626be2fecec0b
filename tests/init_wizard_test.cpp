// velmo auth init's wizard on a pseudo-terminal, answering line by line, against the real
// scratch PostgreSQL and MariaDB: a fresh installation, completing an operator's configuration
// without expanding its references, an OIDC installation, standard input ending early, and a
// failure after the initial key was created.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "adminstore/adminstore.h"
#include "authn/authn.h"
#include "config/config.h"
#include "support/myscratch.h"
#include "support/pgscratch.h"
#include "support/process.h"
#include "support/pty_process.h"
#include "support/tempdir.h"
#include "support/testdb.h"

namespace velmo {
namespace {

using testing::PtyProcess;

// Runs the built binary as a child process and judges it by its transcript, its exit status and
// the files it leaves. The fixture supplies a temporary directory and a loaded PostgreSQL
// database; start() opens the wizard on a terminal, and answer() waits for a prompt before it
// sends a line, so the calls must follow the order of the questions. Runs that need no dialogue go
// through runProcess instead. Afterwards the tests load the configuration and open the admin store
// themselves, to compare what was saved with what was shown.
const std::string kDash = "\u2014";
// Port 1 on the loopback address is not expected to have a server, so the connection test fails
// without leaving the machine.
const std::string kUnreachable = "postgres://velmo@127.0.0.1:1/none?sslmode=disable";

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an error of its own.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Returns 0 when stat fails, which matches none of the modes expected here, so a missing file
// fails the check. The mask keeps the permission, set-id and sticky bits and drops the file type.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class InitWizardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The macro brings server into scope, so it has to come before the scratch database is made.
    VELMO_REQUIRE_POSTGRES(server);
    pg_ = std::make_unique<testing::PgScratch>(server);
    ASSERT_TRUE(pg_->ok()) << pg_->error();
    ASSERT_EQ(pg_->loadFixture("tools/shop.sql"), "");
    config_ = dir_.path() + "/config.yaml";
    tokenFile_ = dir_.path() + "/.velmo-init-token";
  }

  std::unique_ptr<PtyProcess> start(const std::map<std::string, std::string>& env = {}) {
    // The scratch directory is handed over with the command, and the fresh installation's relative
    // store path, data/velmo.db, is later opened beneath it. Variables in env are meant for the
    // child; a test that loads the same configuration itself must set them in its own process too.
    return std::make_unique<PtyProcess>(std::vector<std::string>{VELMO_BIN, "auth", "init", "--config", config_}, env,
                                        dir_.path());
  }

  // Answers the question that ends with prompt, failing the test when it is not asked.
  static void answer(PtyProcess& p, const std::string& prompt, const std::string& line) {
    // ASSERT_TRUE returns from this helper only, so the calling test goes on to its next answer.
    // When several prompts are reported missing, the first one shows where the dialogue went
    // wrong.
    ASSERT_TRUE(p.expect(prompt)) << "not asked: " << prompt << "\n--- transcript ---\n" << p.transcript();
    p.send(line);
  }

  // Opens the SQLite admin store for inspection. ASSERT macros need a void function, so a failure
  // is recorded with EXPECT and null is returned; callers must check the pointer before using it.
  std::unique_ptr<adminstore::Store> store(const std::string& path) {
    auto s = adminstore::New("sqlite", path, "");
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::PgScratch> pg_;
  std::string config_, tokenFile_;
};

TEST_F(InitWizardTest, FreshInstallationAgainstPostgresAndMariaDB) {
  VELMO_REQUIRE_MYSQL(myServer);
  auto my = testing::MyScratch::Create(myServer);
  ASSERT_TRUE(my) << my.error().message();
  ASSERT_TRUE((*my)->Exec("CREATE TABLE items (id INT PRIMARY KEY, name VARCHAR(20))"));

  auto p = start();
  ASSERT_TRUE(p->ok()) << p->error();
  // An empty line accepts the default in brackets, which is why the first connector is later
  // expected to be called connector-1.
  answer(*p, "Connector id [connector-1]: ", "");
  answer(*p, "Engine (postgres|mysql|sqlserver) [postgres]: ", "");
  // DSN has no default, so an empty line is refused and the question comes again. The next
  // expected prompt includes the refusal, which proves that the repeat was caused by this answer.
  answer(*p, "DSN: ", "");
  answer(*p, "  DSN is required.\nDSN: ", pg_->dsn());
  answer(*p, "Add another connector? (y/N) [n]: ", "y");
  answer(*p, "Connector id [connector-2]: ", "stock");
  answer(*p, "Engine (postgres|mysql|sqlserver) [postgres]: ", "mysql");
  answer(*p, "DSN: ", (*my)->DSN());
  // The replies y, Y and no cover both letter cases and a whole word.
  answer(*p, "Add another connector? (y/N) [n]: ", "Y");
  answer(*p, "Connector id [connector-3]: ", "broken");
  answer(*p, "Engine (postgres|mysql|sqlserver) [postgres]: ", "");
  answer(*p, "DSN: ", kUnreachable);
  // The empty line takes the default n and drops this connector. The wizard still offers another
  // one, and the saved configuration is expected to hold two connectors, not three.
  answer(*p, "  Add it anyway? (y/N) [n]: ", "");
  answer(*p, "Add another connector? (y/N) [n]: ", "no");
  answer(*p, "Identity name for this key [admin]: ", "");
  ASSERT_EQ(p->wait(), 0) << p->transcript();
  const std::string& out = p->transcript();

  EXPECT_TRUE(out.starts_with("=== velmo auth init ===\nNo config found at " + config_ + " " + kDash +
                              " creating one from scratch.\n\nNo connectors configured yet. Let's add at least one.\n"))
      << out;
  EXPECT_NE(out.find("  testing connection... ok " + kDash + " found 4 table(s), 1 procedure(s)\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("  testing connection... ok " + kDash + " found 1 table(s), 0 procedure(s)\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("  testing connection... FAILED: "), std::string::npos) << out;
  EXPECT_NE(out.find("\nWrote " + config_ + "\n"), std::string::npos) << out;
  auto at = out.find("\n  velmo_");
  ASSERT_NE(at, std::string::npos) << out;
  // The match starts at the newline, so adding 3 skips it and the two spaces of indentation. The
  // 70 characters are the 6 of the prefix velmo_ and 64 more.
  const std::string token = out.substr(at + 3, 70);
  // The search starts at index 6, just behind the prefix, and requires lower-case hexadecimal
  // digits. A token that was too short would pull the following newline into the substring and
  // fail here.
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 6), std::string::npos) << token;
  const std::string rule(65, '=');
  EXPECT_NE(out.find("\n" + rule + "\n  Initial API key for identity \"admin\" " + kDash + " SAVE THIS NOW:\n\n  " +
                     token + "\n\n  Also backed up (plaintext) to: " + tokenFile_ +
                     "\n  velmo will REFUSE TO START until that file is deleted " + kDash +
                     " copy the\n  token into a real secrets manager/password manager, then delete it.\n" + rule +
                     "\n\nNext steps:\n  velmo policy apply --file <policy.yaml> <connector-id>   # expose "
                     "tables/procedures\n  velmo auth role create ...                              # optional: "
                     "restricted roles\n  velmo serve --config " +
                     config_ + "\n"),
            std::string::npos)
      << out;
  // The configuration written from scratch switches authentication on, so the warning about
  // unchecked keys must not appear.
  EXPECT_EQ(out.find("WARNING"), std::string::npos);

  // The configuration: private, complete, authentication on; no temporary file left behind.
  EXPECT_EQ(modeOf(config_), 0600u);
  auto cfg = config::Load(config_);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Server.Port, 8080);
  EXPECT_EQ(cfg->Store.Driver, "sqlite");
  EXPECT_EQ(cfg->Store.Path, "data/velmo.db");
  EXPECT_TRUE(cfg->Auth.Enabled);
  ASSERT_EQ(cfg->Connectors.size(), 2u);
  EXPECT_EQ(cfg->Connectors[0].ID, "connector-1");
  EXPECT_EQ(cfg->Connectors[0].Database.DSN, pg_->dsn());
  EXPECT_EQ(cfg->Connectors[1].ID, "stock");
  EXPECT_EQ(cfg->Connectors[1].Database.Driver, "mysql");
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();

  // The credential file holds the token shown; the store holds only its hash, with no role.
  EXPECT_EQ(readFile(tokenFile_), token + "\n");
  EXPECT_EQ(modeOf(tokenFile_), 0600u);
  auto s = store(dir_.path() + "/data/velmo.db");
  ASSERT_TRUE(s);
  Context ctx = Context::Background();
  auto ids = s->ListIdentities(ctx);
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_EQ((*ids)[0].Name, "admin");
  EXPECT_EQ((*ids)[0].Kind, "api_key");
  EXPECT_EQ((*ids)[0].Role, "");
  auto keys = s->ListAPIKeys(ctx);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  // Hashing the token from the transcript ties the three places together: the screen, the
  // credential file and the stored key.
  EXPECT_EQ((*keys)[0].Hash, authn::hashToken(token));
  EXPECT_EQ((*keys)[0].Label, "created by velmo auth init");
  // Releases this process's hold on the SQLite file before the binary is run against it again.
  s.reset();

  // A second run stops at the credential file, and once it is gone, at the populated store
  // (after testing the configured connectors, without asking anything).
  auto again = testing::runProcess({VELMO_BIN, "auth", "init", "--config", config_}, {}, dir_.path());
  EXPECT_EQ(again.exitStatus, 1);
  // At this point both obstacles exist, the credential file and the populated store. Getting this
  // message shows that the file is checked first.
  EXPECT_EQ(again.err, "error: an unclaimed initial credential file already exists at \"" + tokenFile_ +
                           "\" from a previous run " + kDash +
                           " copy that token somewhere safe and delete the file before running init again\n");
  std::filesystem::remove(tokenFile_);
  // Kept so that the refused run can be shown to leave the configuration untouched.
  std::string before = readFile(config_);
  again = testing::runProcess({VELMO_BIN, "auth", "init", "--config", config_}, {}, dir_.path());
  EXPECT_EQ(again.exitStatus, 1);
  EXPECT_TRUE(again.out.starts_with(
      "=== velmo auth init ===\nUsing existing config at " + config_ + ".\n\nFound 2 connector(s) in " + config_ + " " +
      kDash + " testing connectivity:\n  - connector-1 (postgres)... ok " + kDash +
      " 4 table(s), 1 procedure(s)\n  - stock (mysql)... ok " + kDash + " 1 table(s), 0 procedure(s)\n"))
      << again.out;
  EXPECT_EQ(again.err, "error: admin store already has data " + kDash + " refusing to init\n");
  EXPECT_EQ(readFile(config_), before);
}

TEST_F(InitWizardTest, CompletingAConfigurationKeepsItsText) {
  std::string dsn = pg_->dsn();
  const std::string password = "password='velmo'";
  auto at = dsn.find(password);
  ASSERT_NE(at, std::string::npos) << "expected the test password in the DSN: " << dsn;
  // The literal password is replaced by a reference, so the DSN typed into the wizard contains no
  // secret. It connects only if the wizard expands the reference for its connection test.
  dsn.replace(at, password.size(), "password='${VELMO_TEST_WIZ_PGPASS}'");
  // The text mixes comments, odd spacing and both reference forms, with and without braces.
  // Parsing and writing it out again would be likely to lose some of that, which the exact
  // comparison below would catch.
  const std::string original =
      "# the operator's notes stay\n"
      "server:\n  port: 9999   # behind the proxy\n"
      "store:\n  driver: sqlite\n  path: ${VELMO_TEST_WIZ_DIR}/admin.db\n"
      "connectors: []\n"
      "audit:\n  sqlite_path: \"$VELMO_TEST_WIZ_DIR/audit.db\"\n";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the wizard starts.
  std::ofstream(config_) << original;
  // The second value has to equal the password cut out of the DSN above; otherwise the expanded
  // DSN could not match pg_->dsn() at the end.
  std::map<std::string, std::string> env = {{"VELMO_TEST_WIZ_DIR", dir_.path()}, {"VELMO_TEST_WIZ_PGPASS", "velmo"}};

  auto p = start(env);
  answer(*p, "Connector id [connector-1]: ", "shop");
  answer(*p, "Engine (postgres|mysql|sqlserver) [postgres]: ", "postgres");
  answer(*p, "DSN: ", dsn);
  answer(*p, "Add another connector? (y/N) [n]: ", "");
  answer(*p, "Identity name for this key [admin]: ", "ops");
  ASSERT_EQ(p->wait(), 0) << p->transcript();
  const std::string& out = p->transcript();
  EXPECT_TRUE(out.starts_with("=== velmo auth init ===\nUsing existing config at " + config_ + ".\n\n")) << out;
  EXPECT_NE(out.find("  testing connection... ok " + kDash + " found 4 table(s)"), std::string::npos) << out;
  // The operator's file has no auth section, so authentication is off. The wizard still creates
  // the key, but warns instead of editing that setting.
  EXPECT_NE(out.find("\nWARNING: auth.enabled is false in " + config_ + " " + kDash +
                     " this key will not be checked at\nall until you set auth.enabled: true yourself.\n"),
            std::string::npos)
      << out;

  // The operator's lines are all still there, references unexpanded; only the list was filled.
  std::string text = readFile(config_);
  std::string want = original;
  // 15 is the length of the replaced line: 11 characters for the key with its colon, a space, two
  // brackets and the newline. The new entry holds dsn with its reference still in place.
  want.replace(
      want.find("connectors: []\n"), 15,
      "connectors:\n  - id: \"shop\"\n    database:\n      driver: \"postgres\"\n      dsn: \"" + dsn + "\"\n");
  EXPECT_EQ(text, want);
  EXPECT_EQ(text.find(password), std::string::npos) << "a secret was expanded into the file";
  EXPECT_EQ(modeOf(config_), 0600u);
  // config::Load expands references from the environment of the calling process, and the map was
  // given to the child alone. These settings stay in place for the rest of this test process.
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  auto cfg = config::Load(config_);
  ASSERT_TRUE(cfg) << cfg.error().message();
  // Closes the circle: the reference saved in the file expands back to the DSN the test began
  // with.
  EXPECT_EQ(cfg->Connectors.at(0).Database.DSN, pg_->dsn());
  EXPECT_FALSE(cfg->Auth.Enabled);
  auto s = store(dir_.path() + "/admin.db");
  ASSERT_TRUE(s);
  auto keys = s->ListAPIKeys(Context::Background());
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].Identity, "ops");
}

TEST_F(InitWizardTest, OIDCInstallationTestsConnectorsAndCreatesNoKey) {
  const std::string text = "store: {driver: sqlite, path: " + dir_.path() +
                           "/admin.db}\nconnectors:\n  - id: shop\n    database: {driver: postgres, dsn: \"" +
                           pg_->dsn() + "\"}\n  - id: gone\n    database: {driver: postgres, dsn: \"" + kUnreachable +
                           "\"}\nauth:\n  enabled: true\n  oidc: {issuer: \"https://id.example\", audience: velmo}\n";
  std::ofstream(config_) << text;
  // 0640 differs from the 0600 that the wizard gives files it writes, so finding it unchanged
  // afterwards shows that the configuration was not replaced even with identical text.
  chmod(config_.c_str(), 0640);
  // Nothing is asked: standard input is empty.
  auto r = testing::runProcess({VELMO_BIN, "auth", "init", "--config", config_}, {}, dir_.path());
  // The run succeeds although one of the connectors cannot be reached; for a configuration that
  // already lists connectors, a failed connection test is reported and does not stop the setup.
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("=== velmo auth init ===\nUsing existing config at " + config_ +
                                ".\n\nFound 2 connector(s) in " + config_ + " " + kDash +
                                " testing connectivity:\n  - shop (postgres)... ok " + kDash +
                                " 4 table(s), 1 procedure(s)\n  - gone (postgres)... FAILED to connect: "))
      << r.out;
  EXPECT_NE(r.out.find("\n\nauth.oidc is already configured " + kDash +
                       " skipping API key generation (log in via that provider instead).\n\nNext steps:\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(readFile(config_), text);
  EXPECT_EQ(modeOf(config_), 0640u);
  EXPECT_FALSE(std::filesystem::exists(tokenFile_));
  auto s = store(dir_.path() + "/admin.db");
  ASSERT_TRUE(s);
  auto empty = s->IsEmpty(Context::Background());
  ASSERT_TRUE(empty);
  // An empty store confirms that skipping the key also skipped creating an identity.
  EXPECT_TRUE(*empty);
}

TEST_F(InitWizardTest, StandardInputEndingStopsTheWizard) {
  // On the terminal: ^D at the DSN question, which has no default.
  auto p = start();
  answer(*p, "Connector id [connector-1]: ", "");
  answer(*p, "Engine (postgres|mysql|sqlserver) [postgres]: ", "");
  // Uses expect and not answer, because the reply is an end of file and no line must be sent
  // before it.
  ASSERT_TRUE(p->expect("DSN: "));
  p->sendEOF();
  EXPECT_EQ(p->wait(std::chrono::seconds(20)), 1) << p->transcript();
  EXPECT_NE(p->transcript().find("error: standard input ended before the question \"DSN\" was answered\n"),
            std::string::npos)
      << p->transcript();
  // Nothing may be on disk yet: the configuration is written after the connector questions, so an
  // interrupted dialogue leaves no partial file.
  EXPECT_FALSE(std::filesystem::exists(config_));

  // Through a pipe that is already closed.
  auto r = testing::runProcess({VELMO_BIN, "auth", "init", "--config", config_}, {}, dir_.path(), "shop\n");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err,
            "error: standard input ended before the question \"Engine (postgres|mysql|sqlserver)\" was answered\n");
  EXPECT_FALSE(std::filesystem::exists(config_));
}

TEST_F(InitWizardTest, FailureAfterTheKeyTellsHowToStartOver) {
  auto p = start();
  answer(*p, "Connector id [connector-1]: ", "shop");
  answer(*p, "Engine (postgres|mysql|sqlserver) [postgres]: ", "");
  answer(*p, "DSN: ", pg_->dsn());
  answer(*p, "Add another connector? (y/N) [n]: ", "");
  ASSERT_TRUE(p->expect("Identity name for this key [admin]: ")) << p->transcript();
  // Something takes the credential file's name before the wizard writes it.
  std::filesystem::create_directory(tokenFile_);
  // The wizard is still waiting for this line, so the directory is certain to be in place before
  // it goes on to create the identity and write the file.
  p->send("");
  EXPECT_EQ(p->wait(), 1) << p->transcript();
  const std::string& out = p->transcript();
  // By now the identity is in the store while the credential file could not be created. The
  // message must therefore name both leftovers, since either would stop a new run.
  EXPECT_NE(out.find("\nThe identity \"admin\" was created in the admin store, but setup did not finish.\nNo token "
                     "was shown, so its key (if one was stored) cannot be used. To start over: velmo auth identity "
                     "delete --config " +
                     config_ + " admin (this removes its key too),\ndelete " + tokenFile_ +
                     " if it exists, and run 'velmo auth init' again.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("error: writing initial credential backup to \"" + tokenFile_ + "\": open " + tokenFile_ +
                     ": file exists\n"),
            std::string::npos)
      << out;
  // The underscore matters: the messages do mention velmo commands and the .velmo-init-token file,
  // but only a token begins with velmo_.
  EXPECT_EQ(out.find("velmo_"), std::string::npos) << "the token must not be shown";

  // The recovery works as described.
  std::filesystem::remove(tokenFile_);
  // Without this step the rerun would be refused, because a store that already has data stops the
  // wizard.
  auto del =
      testing::runProcess({VELMO_BIN, "auth", "identity", "delete", "--config", config_, "admin"}, {}, dir_.path());
  ASSERT_EQ(del.exitStatus, 0) << del.err;
  auto rerun = start();
  // The identity is the first question this time, as the connector saved by the failed run is
  // found and tested without asking.
  answer(*rerun, "Identity name for this key [admin]: ", "");
  ASSERT_EQ(rerun->wait(), 0) << rerun->transcript();
  EXPECT_NE(rerun->transcript().find("SAVE THIS NOW"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_regular_file(tokenFile_));
  // The first run's configuration was written before authentication was switched on; the rerun
  // found it and leaves it alone.
  EXPECT_NE(rerun->transcript().find("\nWARNING: auth.enabled is false in " + config_), std::string::npos)
      << rerun->transcript();
}

TEST_F(InitWizardTest, DecliningEveryConnectorFailsAndTheNextRunCompletesTheFile) {
  auto p = start();
  answer(*p, "Connector id [connector-1]: ", "");
  answer(*p, "Engine (postgres|mysql|sqlserver) [postgres]: ", "");
  // The only connector offered is unreachable and then declined, so the list is still empty when
  // the questions end.
  answer(*p, "DSN: ", kUnreachable);
  answer(*p, "  Add it anyway? (y/N) [n]: ", "n");
  answer(*p, "Add another connector? (y/N) [n]: ", "");
  EXPECT_EQ(p->wait(), 1) << p->transcript();
  // The file is written before it is loaded again, and loading is what rejects the empty list.
  // That is why the run fails and yet leaves a configuration behind.
  EXPECT_NE(p->transcript().find("error: re-reading \"" + config_ + "\" after writing it: invalid config \"" + config_ +
                                 "\": connectors must configure at least one connector\n"),
            std::string::npos)
      << p->transcript();

  auto again = start();
  // The rejected file does not block the next run: it is recognised as existing, its empty list is
  // noticed, and the connector questions start again at connector-1.
  ASSERT_TRUE(again->expect("Using existing config at " + config_ + ".\n\nNo connectors configured yet."))
      << again->transcript();
  answer(*again, "Connector id [connector-1]: ", "");
  answer(*again, "Engine (postgres|mysql|sqlserver) [postgres]: ", "");
  answer(*again, "DSN: ", pg_->dsn());
  answer(*again, "Add another connector? (y/N) [n]: ", "");
  answer(*again, "Identity name for this key [admin]: ", "");
  ASSERT_EQ(again->wait(), 0) << again->transcript();
  auto cfg = config::Load(config_);
  ASSERT_TRUE(cfg) << cfg.error().message();
  // One entry means that the empty list was filled and nothing from the declined connector
  // remained.
  ASSERT_EQ(cfg->Connectors.size(), 1u);
  EXPECT_EQ(cfg->Connectors[0].ID, "connector-1");
}

}  // namespace
}  // namespace velmo
