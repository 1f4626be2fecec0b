// velmo auth against the built binary: dispatch, usage and flag errors, and every action
// against an SQLite and a PostgreSQL admin store.
#include <gtest/gtest.h>

#include "admin_cli_util.h"
#include "authn/authn.h"
#include "common.h"

namespace velmo {
namespace {

using testing::runProcess;

// Fills s with blanks on the right to build the columns that the list commands print. A string
// already at or over the width is returned whole, and the comparison keeps the unsigned
// subtraction from wrapping. For example, pad("ops", 20) adds 17 blanks, and the width counts
// bytes.
std::string pad(const std::string& s, size_t width) {
  return s + std::string(width > s.size() ? width - s.size() : 0, ' ');
}

TEST(AuthCommand, DispatchAndUsageErrors) {
  std::string noConfig = "/nonexistent/config.yaml";  // usage checks come before the store
  // Each entry breaks one rule: an unknown word, a missing word, or too few or too many arguments.
  // Subcommand names are case-sensitive, so List is unknown. An option given as --procedure=
  // counts as missing, and a table command needs both its connector and its table.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"bogus"}, "unknown auth subcommand \"bogus\""},
      {{"role"},
       "usage: velmo auth role "
       "<create|delete|list|grant-table|revoke-table|grant-procedure|revoke-procedure|set-permission|set-reports> ..."},
      {{"identity"}, "usage: velmo auth identity <create|delete|list|bind|unbind> ..."},
      {{"apikey"}, "usage: velmo auth apikey <create|revoke|list> ..."},
      {{"role", "rename"}, "unknown auth role subcommand \"rename\""},
      {{"identity", "List"}, "unknown auth identity subcommand \"List\""},
      {{"apikey", "rotate"}, "unknown auth apikey subcommand \"rotate\""},
      {{"role", "create", "--config", noConfig},
       "usage: velmo auth role create [--read-only] [--description ...] <name>"},
      {{"role", "create", "--config", noConfig, "a", "b"},
       "usage: velmo auth role create [--read-only] [--description ...] <name>"},
      {{"role", "delete", "--config", noConfig}, "usage: velmo auth role delete <name>"},
      {{"role", "grant-table", "--config", noConfig, "--connector", "c", "myrole"},
       "usage: velmo auth role grant-table --connector <id> --table <name> <role>"},
      {{"role", "revoke-table", "--config", noConfig, "--table", "t", "myrole"},
       "usage: velmo auth role revoke-table --connector <id> --table <name> <role>"},
      {{"role", "grant-procedure", "--config", noConfig, "--connector", "c", "--procedure=", "r"},
       "usage: velmo auth role grant-procedure --connector <id> --procedure <name> <role>"},
      {{"role", "revoke-procedure", "--config", noConfig, "--connector", "c", "--procedure", "p"},
       "usage: velmo auth role revoke-procedure --connector <id> --procedure <name> <role>"},
      {{"role", "set-permission", "--config", noConfig, "--connector", "c", "--create", "r"},
       "usage: velmo auth role set-permission --connector <id> --table <name> [--create] [--update] [--delete] <role>"},
      {{"identity", "create", "--config", noConfig},
       "usage: velmo auth identity create [--kind api_key|oidc|service] <name>"},
      {{"identity", "delete", "--config", noConfig}, "usage: velmo auth identity delete <name>"},
      {{"identity", "bind", "--config", noConfig, "alice"}, "usage: velmo auth identity bind <identity> <role>"},
      {{"identity", "unbind", "--config", noConfig}, "usage: velmo auth identity unbind <identity>"},
      {{"apikey", "create", "--config", noConfig}, "usage: velmo auth apikey create [--label ...] <identity>"},
      {{"apikey", "revoke", "--config", noConfig, "a", "b"}, "usage: velmo auth apikey revoke <hash>"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {VELMO_BIN, "auth"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = runProcess(argv);
    // Usage errors exit with 1 and leave stdout empty. Since noConfig does not exist, a command
    // that read the config first would report that instead, and the exact comparison below would
    // catch it.
    EXPECT_EQ(r.exitStatus, 1) << c.err;
    EXPECT_EQ(r.err, "error: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(AuthCommand, UsageTextFlagErrorsAndHelp) {
  // With no subcommand the full usage text goes to stderr without the "error: " prefix, but the
  // status is still 1.
  auto alone = runProcess({VELMO_BIN, "auth"});
  EXPECT_EQ(alone.exitStatus, 1);
  EXPECT_EQ(alone.err, std::string(cmd::authUsage()) + "\n");
  EXPECT_TRUE(
      alone.err.starts_with("velmo auth - manage roles, identities and API keys in the admin store\n\nUsage:\n"));
  // The 41 blanks line the continuation up with the description column: two blanks of indent, 36
  // characters of command and three blanks between them.
  EXPECT_NE(alone.err.find("\n  velmo auth init [--from <seed.yaml>]   first-boot setup wizard \u2014 see\n" +
                           std::string(41, ' ') + "'velmo auth init' with no other\n" + std::string(41, ' ') +
                           "args for details\n\nAll commands take --config <path> (default config.yaml) to find the "
                           "admin store.\n"),
            std::string::npos);

  // A flag that cannot be parsed exits with 2, not 1, and is followed by the usage of that one
  // action. The message shows the flag with a single dash although it was typed with two.
  auto bad = runProcess({VELMO_BIN, "auth", "role", "create", "--colour", "x"});
  EXPECT_EQ(bad.exitStatus, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -colour"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("Usage of auth role create:"), std::string::npos);
  EXPECT_NE(bad.err.find("human-readable note"), std::string::npos);

  // Help that was asked for is a success, so it goes to stdout with status 0 and stderr stays
  // empty.
  auto help = runProcess({VELMO_BIN, "auth", "identity", "bind", "-h"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(help.out.starts_with("Usage of auth identity bind:\n")) << help.out;
  EXPECT_NE(help.out.find("path to config.yaml (default \"config.yaml\")"), std::string::npos);
}

TEST(AuthCommand, ConfigAndStoreFailures) {
  testing::TempDir dir;
  // Port 1 on the local host is expected to have no listener, so opening the store fails at its
  // first ping. The connector points to the same address, but the error is about the admin store.
  auto cfg = dir.write("c.yaml",
                       "connectors:\n  - database: {driver: postgres, dsn: \"postgres://x@127.0.0.1:1/x\"}\n"
                       "store: {driver: postgres, dsn: \"postgres://velmo@127.0.0.1:1/none?sslmode=disable\"}\n");
  auto down = runProcess({VELMO_BIN, "auth", "role", "list", "--config", cfg});
  EXPECT_EQ(down.exitStatus, 1);
  // Only the beginning is compared, because the text after it comes from the failed connection
  // attempt.
  EXPECT_TRUE(down.err.starts_with("error: opening admin store: pinging postgres admin store: ")) << down.err;

  // The arguments are valid here, so the command gets past its usage checks and fails on reading
  // the config, which it names by its full path.
  auto missing = runProcess({VELMO_BIN, "auth", "role", "create", "--config", dir.path() + "/none.yaml", "ops"});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.err, "error: reading config file \"" + dir.path() + "/none.yaml\": open " + dir.path() +
                             "/none.yaml: no such file or directory\n");
}

// A suite name of its own keeps the dialects below tied to these tests. Each TEST_P of this suite
// runs once with sqlite and once with postgres, so the expected texts must be the same for both.
class AuthCLI : public AdminCLITest {};
INSTANTIATE_TEST_SUITE_P(Dialects, AuthCLI, ::testing::Values("sqlite", "postgres"), dialectName);

TEST_P(AuthCLI, Roles) {
  // The steps run in order against one store. The list is sorted by name, not by creation, so the
  // long name comes before analyst and ops, which was created first, comes last. That long role
  // was never passed to set-reports and shows the default, own. The rejected value "most" leaves
  // ops at none, and deleting analyst a second time is an error.
  struct Step {
    std::vector<std::string> words, rest;
    int status;
    std::string out, err;
  } steps[] = {
      {{"auth", "role", "list"}, {}, 0, "", ""},
      {{"auth", "role", "create"}, {"--read-only", "ops"}, 0, "role \"ops\" created\n", ""},
      {{"auth", "role", "create"}, {"--description", "reads reports", "analyst"}, 0, "role \"analyst\" created\n", ""},
      {{"auth", "role", "create"},
       {"a-rather-long-role-name-here"},
       0,
       "role \"a-rather-long-role-name-here\" created\n",
       ""},
      {{"auth", "role", "set-reports"}, {"analyst", "all"}, 0, "role \"analyst\" may read reports: all\n", ""},
      {{"auth", "role", "set-reports"}, {"ops", "none"}, 0, "role \"ops\" may read reports: none\n", ""},
      {{"auth", "role", "set-reports"},
       {"ops", "most"},
       1,
       "",
       "error: reports permission \"most\" is not one of none, own, all (usage: velmo auth role set-reports <role> "
       "none|own|all)\n"},
      {{"auth", "role", "set-reports"}, {"nobody", "own"}, 1, "", "error: role \"nobody\" does not exist\n"},
      {{"auth", "role", "list"},
       {"ignored", "words"},
       0,
       "a-rather-long-role-name-here reports=own  \n" + pad("analyst", 20) + " reports=all  reads reports\n" +
           pad("ops", 20) + " reports=none  [read-only]\n",
       ""},
      {{"auth", "role", "delete"}, {"analyst"}, 0, "role \"analyst\" deleted\n", ""},
      {{"auth", "role", "delete"}, {"analyst"}, 1, "", "error: role \"analyst\" does not exist\n"},
  };
  for (const auto& s : steps) {
    auto r = run(s.words, s.rest);
    // Labels a failure with the action and its last argument. The check for an empty rest is
    // needed because back() on an empty vector is undefined.
    std::string what = s.words[2] + " " + (s.rest.empty() ? "" : s.rest.back());
    EXPECT_EQ(r.exitStatus, s.status) << what << ": " << r.err;
    EXPECT_EQ(r.out, s.out) << what;
    EXPECT_EQ(r.err, s.err) << what;
  }
  // ops is still there, as only analyst was deleted above. The reason after the prefix is not
  // compared, since it can differ between the two databases.
  auto dup = run({"auth", "role", "create"}, {"ops"});
  EXPECT_EQ(dup.exitStatus, 1);
  EXPECT_TRUE(dup.err.starts_with("error: creating role \"ops\": ")) << dup.err;
}

// Follows two identities through their life: alice is created with an explicit kind and bob with
// the default, api_key. Later checks rely on the earlier commands, which is why the setup steps
// use ASSERT and stop the test when they fail.
TEST_P(AuthCLI, IdentitiesAndBindings) {
  ASSERT_EQ(run({"auth", "identity", "list"}).out, "");
  ASSERT_EQ(run({"auth", "identity", "create"}, {"--kind", "robot", "alice"}).out,
            "identity \"alice\" created (kind=robot)\n");
  ASSERT_EQ(run({"auth", "identity", "create"}, {"bob"}).out, "identity \"bob\" created (kind=api_key)\n");

  // Binding checks that the role exists and changes nothing when it does not, so alice is still
  // unbound when she is bound to ops below.
  auto missingRole = run({"auth", "identity", "bind"}, {"alice", "missing-role"});
  EXPECT_EQ(missingRole.exitStatus, 1);
  EXPECT_EQ(missingRole.err, "error: role \"missing-role\" does not exist\n");

  ASSERT_EQ(run({"auth", "role", "create"}, {"ops"}).exitStatus, 0);
  EXPECT_EQ(run({"auth", "identity", "bind"}, {"alice", "ops"}).out, "identity \"alice\" bound to role \"ops\"\n");
  {
    // The auth identity command has no action for disabling, so the flag is set directly in the
    // store to make the list print its [disabled] mark.
    auto s = store();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->SetIdentityEnabled(Context::Background(), "bob", false));
  }
  // The columns are 20, 10 and 16 wide. The last one is filled with blanks even when nothing
  // follows, so the line for alice ends in 13 blanks after "ops".
  EXPECT_EQ(run({"auth", "identity", "list"}).out,
            pad("alice", 20) + " " + pad("robot", 10) + " role=" + pad("ops", 16) + "\n" + pad("bob", 20) + " " +
                pad("api_key", 10) + " role=" + pad("(unbound)", 16) + " [disabled]\n");
  EXPECT_EQ(run({"auth", "identity", "unbind"}, {"alice"}).out, "identity \"alice\" unbound\n");
  // Unbinding an identity that has no role succeeds with the same message, so it can be repeated.
  // Deletion differs: the second attempt below reports that the identity does not exist.
  EXPECT_EQ(run({"auth", "identity", "unbind"}, {"alice"}).out, "identity \"alice\" unbound\n");
  EXPECT_EQ(run({"auth", "identity", "delete"}, {"bob"}).out, "identity \"bob\" deleted\n");
  auto gone = run({"auth", "identity", "delete"}, {"bob"});
  EXPECT_EQ(gone.exitStatus, 1);
  EXPECT_EQ(gone.err, "error: identity \"bob\" does not exist\n");
}

TEST_P(AuthCLI, APIKeysAreShownOnceAndStoredAsHashes) {
  ASSERT_EQ(run({"auth", "identity", "create"}, {"alice"}).exitStatus, 0);
  auto created = run({"auth", "apikey", "create"}, {"--label", "CI pipeline", "alice"});
  ASSERT_EQ(created.exitStatus, 0) << created.err;
  std::string head =
      "api key created for identity \"alice\" \u2014 this is the ONLY time the raw token is shown:\n\n  ";
  ASSERT_TRUE(created.out.starts_with(head) && created.out.ends_with("\n\n")) << created.out;
  // Cuts the token out of the output by dropping the heading in front and the two line breaks at
  // the end. The assertion above has to hold first, or the positions would be wrong.
  std::string token = created.out.substr(head.size(), created.out.size() - head.size() - 2);
  // The length is 6 for "velmo_" plus 64 hexadecimal digits.
  ASSERT_EQ(token.size(), 70u) << token;
  EXPECT_TRUE(token.starts_with("velmo_"));
  // The search starts at position 6 to pass over the prefix, which contains letters that are not
  // hexadecimal digits.
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 6), std::string::npos) << token;
  // The test hashes the printed token itself. Finding that same value in the store below shows
  // that what was saved belongs to this token and is the hash, not the token.
  std::string hash = authn::hashToken(token);

  {
    auto s = store();
    ASSERT_TRUE(s);
    auto keys = s->ListAPIKeys(Context::Background());
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 1u);
    EXPECT_EQ((*keys)[0].Hash, hash);
    EXPECT_EQ((*keys)[0].Label, "CI pipeline");
    // The token authenticates as alice through the store's lookup.
    auto verifier =
        authn::NewAPIKeyVerifier([&s](const Context& ctx, const std::string& h) { return s->APIKeyIdentity(ctx, h); });
    // Verify is given the raw token while the store's lookup takes a hash, so this covers the path
    // from the printed token to the identity. The lookup lambda refers to s, which therefore has
    // to stay in scope until the call is done.
    auto who = verifier->Verify(Context::Background(), token);
    ASSERT_TRUE(who) << who.error().message();
    EXPECT_EQ(who->UserID, "alice");
  }

  // Holds the part of the line that is the same before and after revoking: the identity and the
  // first 12 digits of the hash with an ellipsis. Only the state after it changes, from active to
  // revoked.
  std::string listed = pad("alice", 20) + " " + hash.substr(0, 12) + "\u2026   ";
  EXPECT_EQ(run({"auth", "apikey", "list"}).out, listed + " active   CI pipeline\n");

  // The first step revokes the key, using the text just as the list prints it. After that the full
  // hash and the bare prefix get the same error, so the message does not tell a revoked key from
  // an unknown one.
  struct Step {
    std::string hash;
    int status;
    std::string out, err;
  } steps[] = {
      {hash.substr(0, 12) + "\u2026", 0, "api key revoked\n", ""},  // as the list shows it
      {hash, 1, "", "error: api key not found or already revoked\n"},
      {hash.substr(0, 12), 1, "", "error: api key not found or already revoked\n"},
  };
  for (const auto& s : steps) {
    auto r = run({"auth", "apikey", "revoke"}, {s.hash});
    EXPECT_EQ(r.exitStatus, s.status);
    EXPECT_EQ(r.out, s.out);
    EXPECT_EQ(r.err, s.err);
  }
  // A revoked key stays in the list with its label, and only its state has changed.
  EXPECT_EQ(run({"auth", "apikey", "list"}).out, listed + " revoked  CI pipeline\n");

  // When the key cannot be stored, no token may be shown, since it would be of no use to whoever
  // copied it. Stdout must be empty and stderr must not contain the token prefix either.
  auto nobody = run({"auth", "apikey", "create"}, {"nobody"});
  EXPECT_EQ(nobody.exitStatus, 1);
  EXPECT_EQ(nobody.out, "");
  EXPECT_TRUE(nobody.err.starts_with("error: creating api key for identity \"nobody\": ")) << nobody.err;
  EXPECT_EQ(nobody.err.find("velmo_"), std::string::npos);
}

TEST_P(AuthCLI, GrantsAndPermissions) {
  {
    auto s = store();
    ASSERT_TRUE(s);
    config::Policy p;
    // The defaults are applied first, so the settings made after it stand exactly as written.
    p.ApplyDefaults();
    p.Tables["orders"].Expose = true;
    p.Tables["orders"].Mutations.Create.Enabled = true;
    // This table is in the policy but not exposed, which sets it apart from a table the policy
    // does not mention. Granting it must be refused all the same.
    p.Tables["secrets"].Expose = false;
    p.Procedures["refresh"].Expose = true;
    ASSERT_TRUE(s->SetConnectorPolicy(Context::Background(), "main", p));
  }
  ASSERT_EQ(run({"auth", "role", "create"}, {"ops"}).exitStatus, 0);
  // The steps share one store, so their order matters. Granting orders is what lets --create
  // succeed later, while --update is refused because the policy enables only Create for that
  // table. Once revoke-table has run, the last step fails for want of the grant. The connector
  // named other has no policy at all and gets its own message.
  struct Step {
    std::vector<std::string> words, rest;
    int status;
    std::string out, err;
  } steps[] = {
      {{"auth", "role", "grant-table"},
       {"--connector", "main", "--table", "orders", "ops"},
       0,
       "granted table \"orders\" on connector \"main\" to role \"ops\"\n",
       ""},
      {{"auth", "role", "grant-table"},
       {"--connector", "main", "--table", "secrets", "ops"},
       1,
       "",
       "error: table \"secrets\" is not exposed in connector \"main\"'s policy\n"},
      {{"auth", "role", "grant-table"},
       {"--connector", "other", "--table", "orders", "ops"},
       1,
       "",
       "error: connector \"other\" has no policy set yet \u2014 run `velmo policy apply` first\n"},
      {{"auth", "role", "grant-procedure"},
       {"--connector", "main", "--procedure", "refresh", "ops"},
       0,
       "granted procedure \"refresh\" on connector \"main\" to role \"ops\"\n",
       ""},
      {{"auth", "role", "revoke-procedure"},
       {"--connector", "main", "--procedure", "refresh", "ops"},
       0,
       "revoked procedure \"refresh\" on connector \"main\" from role \"ops\"\n",
       ""},
      {{"auth", "role", "set-permission"},
       {"--connector", "main", "--table", "orders", "--update", "ops"},
       1,
       "",
       "error: table \"orders\" does not have update mutations enabled in connector \"main\"'s policy\n"},
      {{"auth", "role", "set-permission"},
       {"--connector", "main", "--table", "orders", "--create", "ops"},
       0,
       "table_permissions set for \"orders\" on connector \"main\" for role \"ops\": create=true update=false "
       "delete=false\n",
       ""},
      {{"auth", "role", "revoke-table"},
       {"--connector=main", "-table", "orders", "ops"},
       0,
       "revoked table \"orders\" on connector \"main\" from role \"ops\"\n",
       ""},
      {{"auth", "role", "set-permission"},
       {"--connector", "main", "--table", "orders", "ops"},
       1,
       "",
       "error: role \"ops\" must be granted table \"orders\" on connector \"main\" before setting table permissions on "
       "it \u2014 run grant-table first\n"},
  };
  // The loop uses EXPECT, so a failing step does not stop the ones after it, and one early failure
  // can bring on others that depend on the same grants.
  for (const auto& s : steps) {
    auto r = run(s.words, s.rest);
    EXPECT_EQ(r.exitStatus, s.status) << s.words[2] << ": " << r.err;
    EXPECT_EQ(r.out, s.out) << s.words[2];
    EXPECT_EQ(r.err, s.err) << s.words[2];
  }
}

}  // namespace
}  // namespace velmo
