// velmo auth apikey revoke by the shortened hash that apikey list prints: a unique prefix of an
// active key's hash revokes it, an ambiguous one names the matches and revokes nothing.
#include <gtest/gtest.h>

#include "admin_cli_util.h"

namespace velmo {
namespace {

// Giving the shared fixture a name of its own makes a separate suite, so the instantiation below
// binds the two dialects to the tests here only.
class APIKeyRevokeCLI : public AdminCLITest {};

INSTANTIATE_TEST_SUITE_P(Dialects, APIKeyRevokeCLI, ::testing::Values("sqlite", "postgres"), dialectName);

// Fills head up to 64 characters, so hashOf("99", '9') is 64 nines. The head must not be longer
// than that, because the subtraction is unsigned and would wrap round.
std::string hashOf(const std::string& head, char fill) { return head + std::string(64 - head.size(), fill); }

TEST_P(APIKeyRevokeCLI, UniquePrefixRevokesAmbiguousPrefixNamesTheMatches) {
  // Hashes chosen to share beginnings; created in this order (the list's order).
  const std::string a = hashOf("abcdef0123", '1'), b = hashOf("abcdef0199", '2');
  // This pair also shares its first eight digits, fedcba98, so only the revoked state of oldKey
  // can make that prefix unique.
  const std::string oldKey = hashOf("fedcba9800", '3'), live = hashOf("fedcba98aa", '4');
  {
    auto s = store();
    ASSERT_TRUE(s);
    auto ctx = Context::Background();
    ASSERT_TRUE(s->CreateIdentity(ctx, "alice", "api_key"));
    ASSERT_TRUE(s->CreateIdentity(ctx, "bob", "api_key"));
    for (const auto& [identity, hash] :
         std::vector<std::pair<std::string, std::string>>{{"alice", a}, {"bob", b}, {"alice", oldKey}, {"bob", live}})
      ASSERT_TRUE(s->CreateAPIKey(ctx, identity, hash, ""));
    ASSERT_TRUE(s->RevokeAPIKey(ctx, oldKey));
  }
  const std::string notFound = "error: api key not found or already revoked\n";
  // The steps share one store and depend on their order. Step five revokes live, so step six finds
  // nothing. Step seven revokes a by its first twelve digits and the ellipsis, which leaves b as
  // the single active match for abcdef01 in step eight.
  struct Step {
    std::string name, arg;
    int status;
    std::string out, err;
  } steps[] = {
      {"ambiguous", "abcdef01", 1, "",
       "error: api key hash prefix \"abcdef01\" is ambiguous: it matches 2 active keys: " + a +
           " (identity \"alice\"), " + b + " (identity \"bob\"); give more digits\n"},
      {"too short", "abcd", 1, "",
       "error: api key hash prefix \"abcd\" is too short: give at least 8 digits as `velmo auth apikey list` shows "
       "them\n"},
      {"empty", "", 1, "",
       "error: api key hash prefix \"\" is too short: give at least 8 digits as `velmo auth apikey list` shows them\n"},
      {"no match", "0000000000", 1, "", notFound},
      {"revoked keys do not count", "fedcba98", 0, "api key revoked\n", ""},
      {"now nothing active matches", "fedcba98", 1, "", notFound},
      {"as the list prints it", "abcdef012311\u2026", 0, "api key revoked\n", ""},
      {"the other one is unique now", "abcdef01", 0, "api key revoked\n", ""},
      {"full hash of a revoked key", b, 1, "", notFound},
      {"full hash that was never stored", hashOf("99", '9'), 1, "", notFound},
  };
  for (const auto& s : steps) {
    auto r = run({"auth", "apikey", "revoke"}, {s.arg});
    EXPECT_EQ(r.exitStatus, s.status) << s.name;
    EXPECT_EQ(r.out, s.out) << s.name;
    EXPECT_EQ(r.err, s.err) << s.name;
  }
  auto s = store();
  ASSERT_TRUE(s);
  auto keys = s->ListAPIKeys(Context::Background());
  ASSERT_TRUE(keys);
  // Revoking marks a key and keeps its row, so all four are still listed.
  ASSERT_EQ(keys->size(), 4u);
  for (const auto& k : *keys) EXPECT_TRUE(k.RevokedAt.has_value()) << k.Hash;
}

TEST_P(APIKeyRevokeCLI, FullHashStillWorks) {
  const std::string h = hashOf("0123456789", 'a');
  {
    auto s = store();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->CreateIdentity(Context::Background(), "alice", "api_key"));
    ASSERT_TRUE(s->CreateAPIKey(Context::Background(), "alice", h, "ci"));
  }
  auto r = run({"auth", "apikey", "revoke"}, {h});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "api key revoked\n");
  // Looking up a revoked key is not an error: the call succeeds and holds an empty optional.
  auto who = store()->APIKeyIdentity(Context::Background(), h);
  ASSERT_TRUE(who);
  EXPECT_FALSE(who->has_value());
}

}  // namespace
}  // namespace velmo
