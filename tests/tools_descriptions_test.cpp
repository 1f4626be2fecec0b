// What a model reads about the tools: their descriptions and the descriptions in their input
// schemas, generated from the comments of a scratch PostgreSQL database, are well-formed
// sentences whatever punctuation the comments carry.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "driver/postgres/postgres.h"
#include "support/pgscratch.h"
#include "support/testdb.h"
#include "support/tool_harness.h"

namespace velmo {
namespace {

// Each table exercises a different shape of description: wallets has no mutations, accounts and
// transfers add create, update and soft-delete tools, and secrets masks a column so that its
// search tool is expected to report no visible columns.
const char* kPolicy = R"(
tables:
  wallets: {expose: true}
  accounts:
    expose: true
    mutations:
      create: {enabled: true, allowed_columns: [email, nickname]}
      update: {enabled: true, allowed_columns: [nickname]}
  transfers:
    expose: true
    mutations:
      create: {enabled: true, allowed_columns: [source_id, note]}
      delete: {enabled: true, soft_delete_column: deleted_at}
  secrets: {expose: true, mask_columns: [pin]}
procedures:
  close_account: {expose: true, params: [p_id]}
)";

// Generates the tools once per test from a freshly loaded scratch database, so the texts under
// test come from real introspection of column and table comments.
class DescriptionsTest : public testing::ToolHarness {
 protected:
  void SetUp() override {
    // Declares server, or leaves SetUp() early with a skip or a failure, in which case the test
    // body does not run.
    VELMO_REQUIRE_POSTGRES(server);
    db_ = std::make_unique<testing::PgScratch>(server);
    ASSERT_TRUE(db_->ok()) << db_->error();
    ASSERT_EQ(db_->loadFixture("tools/comments.sql"), "");
    driver::Registry registry;
    driver::postgres::RegisterDriver(registry);
    auto drv = registry.New({"postgres", db_->dsn()});
    ASSERT_TRUE(drv) << drv.error().message();
    // open() uses fatal assertions of its own, but these return only from open() itself;
    // GoogleTest still sees the failure and does not run the test body.
    open(std::move(*drv), kPolicy);
  }

  // The inherited TearDown() closes the driver before this member is destroyed, so the connection
  // is given up ahead of the scratch database object.
  std::unique_ptr<testing::PgScratch> db_;
};

// Every "description" in a JSON Schema, with where it was found.
void collectDescriptions(const nlohmann::json& schema, const std::string& at,
                         std::vector<std::pair<std::string, std::string>>& out) {
  if (schema.is_object()) {
    for (const auto& [key, value] : schema.items()) {
      // Only string values count: a property that is itself named "description" has an object as
      // its value, which is searched like any other. The recorded place is the enclosing object,
      // such as create_accounts/properties/email.
      if (key == "description" && value.is_string()) out.emplace_back(at, value.get<std::string>());
      collectDescriptions(value, at + "/" + key, out);
    }
  } else if (schema.is_array()) {
    for (size_t i = 0; i < schema.size(); ++i) collectDescriptions(schema[i], at + "/" + std::to_string(i), out);
  }
}

// Checks punctuation in general, without knowing the exact wording, so tools added to the policy
// are covered as well. The next test pins the wording of selected texts.
TEST_F(DescriptionsTest, EveryDescriptionIsPunctuatedSentences) {
  std::vector<std::pair<std::string, std::string>> texts;
  for (const auto& name : toolNames()) {
    texts.emplace_back(name, tool(name).Tool.Description);
    collectDescriptions(tool(name).Tool.InputSchema, name, texts);
  }
  // Without a lower bound the loop below would pass even if hardly any descriptions had been
  // generated.
  ASSERT_GE(texts.size(), 20u);
  for (const auto& [where, text] : texts) {
    // These pairs appear when pieces are joined carelessly: a comment ending in "?" followed by an
    // added full stop gives "?.", and an empty piece between two spaces gives a double space.
    for (const char* bad : {"..", ".,", " .", " ,", "  ", ";.", ".;", "?.", "!.", ": ."})
      EXPECT_EQ(text.find(bad), std::string::npos) << where << ": \"" << text << "\" holds \"" << bad << "\"";
    // Has to be fatal, because back() and front() below are undefined on an empty string.
    ASSERT_FALSE(text.empty()) << where;
    EXPECT_NE(std::string(".?!").find(text.back()), std::string::npos) << where << ": \"" << text << "\"";
    EXPECT_FALSE(text.front() == ' ') << where << ": \"" << text << "\"";
  }
}

// Compares whole texts, including comments that end in their own punctuation: "Money moved between
// accounts?" must keep its question mark and gain no full stop. Tables without a comment go
// straight on to the visible columns.
TEST_F(DescriptionsTest, SentencesAreJoinedAsWritten) {
  // With a schemaPath, text is what that JSON pointer must yield in the input schema, and an empty
  // text means that the description must be absent.
  struct Case {
    std::string tool;
    std::string schemaPath;  // empty: the tool's own description
    std::string text;
  } cases[] = {
      {"search_accounts", "",
       "Search rows in accounts, with optional filters, ordering, limit and offset. Customer accounts. Visible "
       "columns: id, email, nickname."},
      {"create_accounts", "",
       "Create one row in accounts. Only policy-allowed columns can be set. Customer accounts. Visible columns: id, "
       "email, nickname."},
      {"get_transfers_by_pk", "",
       "Fetch a single row from transfers, by primary key. Returns 0 or 1 row. Money moved between accounts? Visible "
       "columns: id, source_id, note, deleted_at."},
      {"get_wallets_by_pk", "",
       "Fetch a single row from wallets, by primary key. Returns 0 or 1 row. Visible columns: id."},
      {"search_secrets", "",
       "Search rows in secrets, with optional filters, ordering, limit and offset. No visible columns."},
      {"call_close_account", "", "Call stored procedure close_account. Closes an account."},
      {"create_accounts", "/properties/email/description", "Login email. Maximum length: 120 characters. Nullable."},
      {"create_accounts", "/properties/nickname/description", "Shown to other users. Nullable."},
      {"create_transfers", "/properties/source_id/description", "Paying account. References accounts.id, wallets.id."},
      {"get_transfers_by_pk", "/properties/id/description", ""},  // no comment, not nullable: none
      {"soft_delete_transfers_by_pk", "",
       "Soft-delete one row from transfers, by primary key. The configured soft-delete column is set by Velmo, not by "
       "the caller. Money moved between accounts? Visible columns: id, source_id, note, deleted_at."},
  };
  for (const auto& c : cases) {
    // An unknown name is reported by tool(), which then returns the first definition, so the
    // comparison below may fail as well.
    const auto& def = tool(c.tool);
    if (c.schemaPath.empty()) {
      EXPECT_EQ(def.Tool.Description, c.text) << c.tool;
      continue;
    }
    auto at = nlohmann::json::json_pointer(c.schemaPath);
    if (c.text.empty()) {
      EXPECT_FALSE(def.Tool.InputSchema.contains(at)) << c.tool << c.schemaPath;
    } else {
      // The presence check is fatal because the lookup after it works on a const schema, which
      // cannot create a missing key.
      ASSERT_TRUE(def.Tool.InputSchema.contains(at)) << c.tool << c.schemaPath << "\n" << def.Tool.InputSchema.dump();
      EXPECT_EQ(def.Tool.InputSchema[at], c.text) << c.tool << c.schemaPath;
    }
  }
}

}  // namespace
}  // namespace velmo
