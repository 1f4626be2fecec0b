/*
 * The tests fix how policies behave at each stage of use: reading from YAML and JSON, writing
 * back, filling in defaults, checking a policy on its own and checking it against a database
 * schema. YAML input mostly goes through mustYAML, while the failing documents call the decoders
 * directly so that the error itself can be examined. Most of the checks are tables of cases in
 * which an input stands beside the message it must give, and an empty expected message means the
 * policy is valid. Decoding leaves absent keys at zero, so tests that need defaults call
 * ApplyDefaults before they validate or compare.
 */
#include "config/policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace velmo::config {
namespace {

using std::chrono::seconds;

// Decodes text that a test expects to be good. It uses EXPECT rather than ASSERT because a fatal
// gtest assertion can only return from a void function; after a failure the caller goes on with an
// empty policy and its own checks fail too.
Policy mustYAML(const std::string& text) {
  auto p = DecodePolicyYAML(text);
  // The streamed message is evaluated only when the check fails, so error() is not asked of a
  // successful result.
  EXPECT_TRUE(p) << p.error().message();
  return p ? *p : Policy{};
}

// Covers the keys of both tables and procedures, in block and flow style. Two names, unknown_top
// and color, belong to no field and must be skipped at their levels. The delete mapping leaves out
// returning, which shows what an absent list becomes. The round-trip test uses the same text.
const char* kFullPolicy = R"(default_max_rows: 50
query_timeout: 1m30s
unknown_top: [1, 2]
tables:
  orders:
    expose: true
    mask_columns: [ssn, card]
    max_rows: 20
    color: blue
    mutations:
      create: {enabled: true, allowed_columns: [a, b], required_columns: [a], returning: [id]}
      update: {enabled: true, allowed_columns: [b], require_pk: true, max_affected_rows: 5, returning: [id, b]}
      delete: {enabled: true, mode: soft, soft_delete_column: deleted_at, require_pk: false, max_affected_rows: 2}
  audit_log:
    expose: false
procedures:
  refresh: {expose: true, params: [since, "until"]}
)";

TEST(PolicyDecode, YAMLReadsEveryKeyAndIgnoresUnknownOnes) {
  Policy p = mustYAML(kFullPolicy);
  EXPECT_EQ(p.DefaultMaxRows, 50);
  // One minute and thirty seconds is 60 + 30 = 90 seconds.
  EXPECT_EQ(p.QueryTimeout, seconds(90));
  ASSERT_EQ(p.Tables.size(), 2u);
  const TablePolicy& o = p.Tables.at("orders");
  EXPECT_TRUE(o.Expose);
  EXPECT_EQ(o.MaskColumns, (std::vector<std::string>{"ssn", "card"}));
  EXPECT_EQ(o.MaxRows, 20);
  // These braces fill the fields in declaration order: enabled, allowed columns, required columns,
  // returning. Adding or moving a field in the struct changes what the values here and in the next
  // two checks mean.
  EXPECT_EQ(o.Mutations.Create, (CreatePolicy{true, {"a", "b"}, {"a"}, {"id"}}));
  EXPECT_EQ(o.Mutations.Update, (UpdatePolicy{true, {"b"}, true, 5, {"id", "b"}}));
  // The last {} is returning, which the document does not give for delete.
  EXPECT_EQ(o.Mutations.Delete, (DeletePolicy{true, "soft", "deleted_at", false, 2, {}}));
  // The entry must exist, since at() throws for an absent name, yet it equals a fresh TablePolicy
  // because expose: false is already the default.
  EXPECT_EQ(p.Tables.at("audit_log"), TablePolicy{});
  EXPECT_EQ(p.Procedures.at("refresh"), (ProcedurePolicy{true, {"since", "until"}}));
}

TEST(PolicyDecode, EmptyDocumentIsEmptyPolicyWithDefaultsApplied) {
  // Four ways to say nothing: no text, only a comment, an explicit null and an empty mapping. Each
  // must decode without an error.
  for (const std::string text : {"", "# only a comment\n", "~\n", "{}\n"}) {
    auto p = DecodePolicyYAML(text);
    ASSERT_TRUE(p) << text << ": " << p.error().message();
    EXPECT_EQ(*p, Policy{}) << text;
    // Runs after the comparison with Policy{}, because it changes the policy in place: the row
    // limit goes from 0 to 100 and the timeout from 0 to 5 seconds.
    p->ApplyDefaults();
    EXPECT_EQ(p->DefaultMaxRows, 100);
    EXPECT_EQ(p->QueryTimeout, seconds(5));
    EXPECT_TRUE(p->ExposedTables().empty());
    EXPECT_TRUE(p->Validate());
  }
}

TEST(PolicyDecode, YAMLErrorsNameLineAndKey) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"default_max_rows: lots\n", "line 1: cannot decode \"lots\" into an integer for key default_max_rows"},
      {"query_timeout: 5\n", "line 1: invalid duration for key query_timeout: "},
      {"tables:\n  t:\n    expose: maybe\n", "line 3: cannot decode \"maybe\" into a boolean for key tables.t.expose"},
      {"tables:\n  t:\n    mask_columns: ssn\n",
       "line 3: cannot decode \"ssn\" into a list for key tables.t.mask_columns"},
      {"tables:\n  t:\n    mutations:\n      update: {max_affected_rows: [1]}\n",
       "line 4: cannot decode a sequence into an integer for key tables.t.mutations.update.max_affected_rows"},
      {"tables: [a]\n", "line 1: cannot decode a non-mapping into tables"},
      {"tables:\n  t: {}\n  t: {}\n", "line 3: mapping key \"t\" already defined"},
      {"procedures:\n  p: {params: {a: 1}}\n",
       "line 2: cannot decode a mapping into a list for key procedures.p.params"},
      {"- a\n", "line 1: cannot decode a sequence into the document: expected a mapping"},
      {"tables: {a: [}\n", "line 1: "},
      {",\n", "line 1: malformed YAML: the parser cannot continue here"},
      {"tables: {}\n---\n[x\n", "line 4: end of sequence flow not found"},
      // Stray bytes would come back from the stored form as other characters, renaming the table.
      {"tables:\n \xff\xff Users: {expose: true}\n", "line 2: invalid UTF-8 (byte 0xFF)"},
      {"tables:\n  \xed\xa0\x80: {}\n", "line 2: invalid UTF-8 (byte 0xED)"},
      {"tables:\n  caf\xc3: {}\n", "line 2: invalid UTF-8 (byte 0xC3)"},
      // Control characters are not allowed raw in YAML (the parser turns a NUL into other bytes);
      // escaped inside double quotes they are fine.
      {std::string("tables:\n  ab\0_c: {}\n", 20), "line 2: control character 0x00 is not allowed in YAML"},
      {"tables:\n  a\x07"
       "b: {}\n",
       "line 2: control character 0x07 is not allowed in YAML"},
  };
  for (const auto& c : cases) {
    auto p = DecodePolicyYAML(c.text);
    // Fatal, because the next line asks for the error, which exists only when decoding failed.
    ASSERT_FALSE(p) << c.text;
    EXPECT_TRUE(p.error().message().starts_with(c.want)) << c.text << " gave: " << p.error().message();
  }
}

// Documents of thousands of tables are read in two passes side by side; what they report must
// not depend on the size.
TEST(PolicyDecode, LargeDocumentsDecodeAndFailLikeSmallOnes) {
  Policy big;
  // One encoded table takes about 500 bytes, since every field is written even when it is zero, so
  // 1000 tables come to roughly 500,000 bytes, well over the 262,144 asserted below.
  for (int i = 0; i < 1000; ++i) {
    auto& t = big.Tables["table_" + std::to_string(i)];
    t.Expose = true;
    t.MaskColumns = {"email"};
  }
  std::string text = EncodeYAML(big);
  // Guards the premise of the test: if the encoding became shorter, the document could drop below
  // the size it is meant to exercise and the remaining checks would prove nothing about large
  // input.
  ASSERT_GT(text.size(), 256u * 1024);  // read with the two passes side by side
  auto back = DecodePolicyYAML(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, big);

  auto lines = std::count(text.begin(), text.end(), '\n');
  struct Case {
    std::string suffix;
    std::string want;
  } cases[] = {
      {"---\n[x\n", fmt::format("line {}: end of sequence flow not found", lines + 3)},
      {"---\n,\n", fmt::format("line {}: malformed YAML", lines + 2)},
      {"  - stray\n", fmt::format("line {}: ", lines + 1)},
  };
  for (const auto& c : cases) {
    auto p = DecodePolicyYAML(text + c.suffix);
    ASSERT_FALSE(p) << c.suffix;
    EXPECT_TRUE(p.error().message().starts_with(c.want)) << c.suffix << " gave: " << p.error().message();
  }
}

TEST(PolicyEncode, YAMLWritesEveryKeySortedWithDurationText) {
  Policy p;
  p.DefaultMaxRows = 100;
  p.QueryTimeout = seconds(90);
  // Indexing creates the table with zero values, so the expected text also shows how each
  // untouched field is written.
  p.Tables["alpha"].MaskColumns = {"ssn"};
  p.Procedures["proc"] = {true, {"x"}};
  // Compared byte for byte, so indentation, key order and the final newline all count. Zero and
  // false values are written out, empty lists as [], and empty strings as "" because a bare empty
  // value would read back as null.
  EXPECT_EQ(EncodeYAML(p), R"(default_max_rows: 100
query_timeout: 1m30s
tables:
  alpha:
    expose: false
    mask_columns:
      - ssn
    max_rows: 0
    mutations:
      create:
        enabled: false
        allowed_columns: []
        required_columns: []
        returning: []
      update:
        enabled: false
        allowed_columns: []
        require_pk: false
        max_affected_rows: 0
        returning: []
      delete:
        enabled: false
        mode: ""
        soft_delete_column: ""
        require_pk: false
        max_affected_rows: 0
        returning: []
procedures:
  proc:
    expose: true
    params:
      - x
)");
  // Empty maps must appear as {} on the same line; a key with nothing after it would be a null.
  EXPECT_EQ(EncodeYAML(Policy{}), "default_max_rows: 0\nquery_timeout: 0s\ntables: {}\nprocedures: {}\n");

  // Map entries come out in byte order of their keys.
  for (const char* name : {"zeta", "alpha", "Mid"}) p.Tables[name].Expose = true;
  // With proc from above there are now three procedures, added out of order, so the sorted output
  // cannot come from the order of insertion.
  for (const char* name : {"zp", "ap"}) p.Procedures[name].Expose = true;
  std::string yaml = EncodeYAML(p);
  std::vector<size_t> at;
  // The newline, the two blanks and the colon tie each search to a whole key at entry level. Mid
  // is expected first because the capital M (0x4D) sorts before the small a (0x61) in byte order.
  for (const char* key : {"\n  Mid:", "\n  alpha:", "\n  zeta:", "\n  ap:", "\n  proc:", "\n  zp:"})
    at.push_back(yaml.find(key));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << yaml;
  // Needed beside the sort check: find returns npos for a missing key, and as the largest size_t
  // it would still pass as sorted at the end of the list.
  EXPECT_EQ(std::count(at.begin(), at.end(), std::string::npos), 0) << yaml;
}

// Encoding and then decoding must give back an equal policy in both formats, whatever the names
// contain. The comparison is between policies, not texts, so either format may quote or lay out
// its output differently.
TEST(PolicyEncode, YAMLAndJSONRoundTripsGiveEqualPolicies) {
  std::vector<Policy> policies = {Policy{}, mustYAML(kFullPolicy)};
  // Names that a plain YAML scalar would turn into something else.
  Policy odd;
  // Validate would refuse a negative limit, but the codecs must carry it unchanged: judging values
  // is not their job.
  odd.DefaultMaxRows = -3;
  odd.QueryTimeout = std::chrono::nanoseconds(2500);  // 2.5µs
  for (std::string name : {"yes",
                           "No",
                           "true",
                           "null",
                           "~",
                           "",
                           "123",
                           "0x1F",
                           "1e3",
                           "a b",
                           " lead",
                           "x:y",
                           "#c",
                           "-d",
                           "[e]",
                           "{f}",
                           "q\"uote",
                           "back\\slash",
                           "tab\there",
                           "new\nline",
                           "日本語",
                           "&anchor",
                           "*alias",
                           "!tag",
                           "%p",
                           "@at",
                           "`tick",
                           "'single'",
                           "?",
                           "del\x7f"
                           "name"}) {
    // Each name is tried in three roles: as a mapping key, as a list item and as a single text
    // value. Quoting must work in all of them, since the encoder writes keys and values by
    // separate paths.
    odd.Tables[name].MaskColumns.push_back(name);
    odd.Tables[name].Mutations.Delete.Mode = name;
    odd.Procedures[name].Params.push_back(name);
  }
  // Long names, one of which escapes to four times its length: past what a YAML reader takes as
  // an implicit key.
  for (std::string name : {std::string(300, '\a'), std::string(2000, 'n'), "x " + std::string(400, '\x01')})
    odd.Procedures[name].Expose = true;
  // Added only once it is filled, because push_back stores a copy that later changes to odd would
  // not reach.
  policies.push_back(odd);
  for (const auto& p : policies) {
    std::string yaml = EncodeYAML(p);
    auto back = DecodePolicyYAML(yaml);
    ASSERT_TRUE(back) << back.error().message() << "\n" << yaml;
    EXPECT_EQ(*back, p) << yaml;
    auto fromJSON = DecodePolicyJSON(ToJSON(p).dump());
    ASSERT_TRUE(fromJSON) << fromJSON.error().message();
    EXPECT_EQ(*fromJSON, p);
  }
}

// JSON holds the timeout as a whole number of nanoseconds, where YAML uses text such as 1m30s:
// 2000000000 becomes 2 seconds. The keys extra and other match no field and are ignored, as in
// YAML.
TEST(PolicyDecode, JSONCarriesTimeoutAsNanoseconds) {
  auto p = DecodePolicyJSON(R"({"query_timeout": 2000000000, "extra": {"x": 1},
    "tables": {"t": {"expose": true, "max_rows": 7, "other": "y",
                     "mutations": {"delete": {"enabled": true, "soft_delete_column": "gone"}}}},
    "procedures": {"p": {"expose": true, "params": ["a"]}}})");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->QueryTimeout, seconds(2));
  EXPECT_EQ(p->DefaultMaxRows, 0);
  EXPECT_EQ(p->Tables.at("t").MaxRows, 7);
  EXPECT_EQ(p->Tables.at("t").Mutations.Delete.SoftDeleteColumn, "gone");
  EXPECT_EQ(p->Procedures.at("p").Params, (std::vector<std::string>{"a"}));
  // Defaults fill only what was left at zero: the absent row limit becomes 100, while the timeout
  // that was given stays at 2 seconds.
  p->ApplyDefaults();
  EXPECT_EQ(p->DefaultMaxRows, 100);
  EXPECT_EQ(p->QueryTimeout, seconds(2));

  // A null value counts as an absent key, both for a number and for a map.
  auto empty = DecodePolicyJSON(R"({"default_max_rows": null, "tables": null})");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, Policy{});
}

TEST(PolicyDecode, JSONErrors) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Numbers are judged by how they are written: 1.5e9 is a whole amount but is parsed as floating
  // point, so it is refused. 9223372036854775808 is 2^63, one more than a signed 64-bit integer
  // can hold. In the last case the stray s is the 20th character, which is the column reported.
  const Case cases[] = {
      {R"({"query_timeout": "5s"})",
       "cannot decode a string into a duration for key query_timeout: expected an integer number of nanoseconds"},
      {R"({"query_timeout": 1.5e9})",
       "cannot decode the number 1500000000.0 into a duration for key query_timeout: expected an integer number "
       "of nanoseconds"},
      {R"({"query_timeout": 9223372036854775808})",
       "cannot decode the number 9223372036854775808 into a duration for key query_timeout: expected an integer "
       "number of nanoseconds"},
      {R"({"default_max_rows": 10.5})", "cannot decode the number 10.5 into an integer for key default_max_rows"},
      {R"({"default_max_rows": 18446744073709551615})",
       "the number 18446744073709551615 is out of range for key default_max_rows"},
      {R"({"tables": {"t": {"expose": "yes"}}})", "cannot decode a string into a boolean for key tables.t.expose"},
      {R"({"tables": {"t": {"mask_columns": ["a", 1]}}})",
       "cannot decode the number 1 into text for key tables.t.mask_columns[1]"},
      {R"({"tables": {"t": {"mutations": {"delete": {"mode": false}}}}})",
       "cannot decode a boolean into text for key tables.t.mutations.delete.mode"},
      {R"({"tables": {"t": {"mutations": {"update": []}}}})",
       "cannot decode an array into tables.t.mutations.update: expected an object"},
      {R"({"tables": []})", "cannot decode an array into tables: expected an object"},
      {R"({"procedures": {"p": {"params": "a"}}})", "cannot decode a string into a list for key procedures.p.params"},
      {R"([1])", "cannot decode an array into a policy: expected an object"},
      {R"({"query_timeout": 5s})", "parse error at line 1, column 20: syntax error while parsing object"},
  };
  for (const auto& c : cases) {
    auto p = DecodePolicyJSON(c.text);
    ASSERT_FALSE(p) << c.text;
    EXPECT_TRUE(p.error().message().starts_with(c.want)) << c.text << " gave: " << p.error().message();
  }
}

TEST(PolicyValidate, FirstProblemIsReported) {
  struct Case {
    std::string yaml;
    std::string want;  // empty: valid
  };
  // Only the first problem is reported. In the case with tables b and a, a comes first by name,
  // and its negative max_rows is reported before its repeated mask column. Repeats are compared
  // exactly, so ssn and SSN may stand together, and repeated procedure parameters are accepted.
  const Case cases[] = {
      {"default_max_rows: -5\n", "policy.default_max_rows must be positive"},
      {"default_max_rows: 1\nquery_timeout: -1s\n", "policy.query_timeout must not be negative"},
      {"tables:\n  t: {max_rows: -1}\n", "policy.tables.t.max_rows must not be negative"},
      {"tables:\n  t: {mutations: {update: {max_affected_rows: -1}}}\n",
       "policy.tables.t.mutations.update.max_affected_rows must not be negative"},
      {"tables:\n  t: {mutations: {delete: {max_affected_rows: -2}}}\n",
       "policy.tables.t.mutations.delete.max_affected_rows must not be negative"},
      {"tables:\n  t: {mask_columns: [a, ssn, b, ssn]}\n", "policy.tables.t.mask_columns lists \"ssn\" more than once"},
      {"tables:\n  t: {mask_columns: [ssn, SSN]}\n", ""},
      // Entries are visited in name order, each with all its checks.
      {"tables:\n  b: {max_rows: -1}\n  a: {mask_columns: [x, x], max_rows: -1}\n",
       "policy.tables.a.max_rows must not be negative"},
      {"tables:\n  t: {max_rows: 0}\nprocedures:\n  p: {params: [a, a]}\n", ""},
  };
  for (const auto& c : cases) {
    Policy p = mustYAML(c.yaml);
    // Without this, every document that omits default_max_rows would fail on the zero limit before
    // reaching the field under test. A limit of -5 is not replaced, so its case still fails as
    // intended.
    p.ApplyDefaults();
    auto st = p.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.yaml << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.yaml;
      EXPECT_EQ(st.error().message(), c.want) << c.yaml;
    }
  }
}

// A table's own limit applies when it is above zero; both a limit of 0 and an unknown table fall
// back to the default of 100.
TEST(PolicyLookups, MaxRowsForAndExposedTables) {
  Policy p = mustYAML(R"(default_max_rows: 100
tables:
  b: {expose: true, max_rows: 0}
  A: {expose: true, max_rows: 7}
  a: {expose: true}
  hidden: {expose: false, max_rows: 3}
)");
  EXPECT_EQ(p.MaxRowsFor("b"), 100);
  EXPECT_EQ(p.MaxRowsFor("A"), 7);
  EXPECT_EQ(p.MaxRowsFor("missing"), 100);
  EXPECT_EQ(p.MaxRowsFor("hidden"), 3);  // expose plays no part
  // Byte order again puts A (0x41) before a (0x61), and the hidden table is left out.
  EXPECT_EQ(p.ExposedTables(), (std::vector<std::string>{"A", "a", "b"}));
}

// The database the cases are checked against: users with five columns, audit with only id, and the
// procedure refresh with the single parameter since. Changing a name here can turn a valid case
// into a failing one, or the reverse.
schema::SchemaModel testModel() {
  schema::SchemaModel m;
  schema::Table users{.Name = "users", .PrimaryKey = {"id"}};
  for (const char* c : {"id", "name", "email", "ssn", "deleted_at"}) users.Columns.push_back({.Name = c});
  // Copies the table, so its columns have to be added before this line.
  m.Tables.push_back(users);
  m.Tables.push_back({.Name = "audit", .Columns = {{.Name = "id"}}});
  m.Procedures.push_back({.Name = "refresh", .Params = {{.Name = "since"}}});
  return m;
}

TEST(PolicyAgainstSchema, MessagesAndOrder) {
  // Ends inside the users mapping, so a case can append lines indented by four blanks to give
  // users more keys. It exposes the table and masks ssn, which makes ssn the column that exists
  // but may not be used by most mutation lists.
  const std::string u = "tables:\n  users:\n    expose: true\n    mask_columns: [ssn]\n";
  struct Case {
    std::string name;
    std::string yaml;
    std::string want;  // empty: valid
  };
  // Case names state the rule each one fixes. Existence is checked even for hidden entries, while
  // the other checks need the entry to be exposed and the verb enabled. When several things are
  // wrong, the order decides: zz is both absent from the table and not allowed, and the message is
  // about its absence. An empty delete mode is accepted like soft, as the valid policy shows by
  // leaving it out.
  const Case cases[] = {
      {"missing table even when hidden", "tables:\n  ghost: {expose: false, mask_columns: [x]}\n",
       R"(connector "c1" policy.tables.ghost: table does not exist in the database)"},
      {"names compare exactly", "tables:\n  Users: {expose: true}\n",
       R"(connector "c1" policy.tables.Users: table does not exist in the database)"},
      {"hidden table skips masks and mutations",
       "tables:\n  users: {expose: false, mask_columns: [nope], mutations: {delete: {enabled: true, mode: hard}}}\n",
       ""},
      {"unknown mask column", "tables:\n  users: {expose: true, mask_columns: [ssn, nope]}\n",
       R"(connector "c1" policy.tables.users.mask_columns: column "nope" does not exist on table "users")"},
      {"create allowed column missing", u + "    mutations: {create: {enabled: true, allowed_columns: [name, x]}}\n",
       R"(connector "c1" policy.tables.users.mutations.create.allowed_columns: column "x" does not exist on table "users")"},
      {"create allowed column masked", u + "    mutations: {create: {enabled: true, allowed_columns: [ssn]}}\n",
       R"(connector "c1" policy.tables.users.mutations.create.allowed_columns: column "ssn" is masked and cannot be exposed to mutation tools)"},
      {"required not allowed",
       u + "    mutations: {create: {enabled: true, allowed_columns: [email], required_columns: [name]}}\n",
       R"(connector "c1" policy.tables.users.mutations.create.required_columns: column "name" must also be listed in allowed_columns)"},
      {"required column missing beats allowed check",
       u + "    mutations: {create: {enabled: true, allowed_columns: [email], required_columns: [zz]}}\n",
       R"(connector "c1" policy.tables.users.mutations.create.required_columns: column "zz" does not exist on table "users")"},
      {"create returning masked",
       u + "    mutations: {create: {enabled: true, allowed_columns: [name], returning: [id, ssn]}}\n",
       R"(connector "c1" policy.tables.users.mutations.create.returning: column "ssn" is masked and cannot be exposed to mutation tools)"},
      {"disabled create is not examined", u + "    mutations: {create: {enabled: false, allowed_columns: [ssn, x]}}\n",
       ""},
      {"update allowed masked", u + "    mutations: {update: {enabled: true, allowed_columns: [name, ssn]}}\n",
       R"(connector "c1" policy.tables.users.mutations.update.allowed_columns: column "ssn" is masked and cannot be exposed to mutation tools)"},
      {"update returning missing", u + "    mutations: {update: {enabled: true, returning: [y]}}\n",
       R"(connector "c1" policy.tables.users.mutations.update.returning: column "y" does not exist on table "users")"},
      {"hard delete", u + "    mutations: {delete: {enabled: true, mode: hard, soft_delete_column: deleted_at}}\n",
       R"(connector "c1" policy.tables.users.mutations.delete.mode "hard" is not supported (only "soft"))"},
      {"hard delete disabled", u + "    mutations: {delete: {enabled: false, mode: hard}}\n", ""},
      {"soft delete column required", u + "    mutations: {delete: {enabled: true, mode: soft}}\n",
       R"(connector "c1" policy.tables.users.mutations.delete.soft_delete_column is required when delete is enabled)"},
      {"soft delete column missing", u + "    mutations: {delete: {enabled: true, soft_delete_column: gone}}\n",
       R"(connector "c1" policy.tables.users.mutations.delete.soft_delete_column: column "gone" does not exist on table "users")"},
      {"soft delete column may be masked", u + "    mutations: {delete: {enabled: true, soft_delete_column: ssn}}\n",
       ""},
      {"delete returning masked",
       u + "    mutations: {delete: {enabled: true, soft_delete_column: deleted_at, returning: [ssn]}}\n",
       R"(connector "c1" policy.tables.users.mutations.delete.returning: column "ssn" is masked and cannot be exposed to mutation tools)"},
      {"create checked before update",
       u + "    mutations: {create: {enabled: true, allowed_columns: [a]}, update: {enabled: true, allowed_columns: "
           "[b]}}\n",
       R"(connector "c1" policy.tables.users.mutations.create.allowed_columns: column "a" does not exist on table "users")"},
      {"full valid policy",
       u + "    mutations:\n"
           "      create: {enabled: true, allowed_columns: [name, email], required_columns: [name], returning: [id]}\n"
           "      update: {enabled: true, allowed_columns: [email], returning: [id, email]}\n"
           "      delete: {enabled: true, soft_delete_column: deleted_at}\n"
           "procedures:\n  refresh: {expose: true, params: [since]}\n",
       ""},
      {"missing procedure even when hidden", "procedures:\n  ghost: {expose: false}\n",
       R"(connector "c1" policy.procedures.ghost: procedure does not exist in the database)"},
      {"unknown parameter", "procedures:\n  refresh: {expose: true, params: [since, until]}\n",
       R"(connector "c1" policy.procedures.refresh.params: parameter "until" does not exist on procedure "refresh")"},
      {"unknown parameter on hidden procedure", "procedures:\n  refresh: {expose: false, params: [until]}\n", ""},
      {"tables before procedures", "tables:\n  zz: {}\nprocedures:\n  aa: {}\n",
       R"(connector "c1" policy.tables.zz: table does not exist in the database)"},
      {"tables in name order", "tables:\n  users: {expose: true, mask_columns: [nope]}\n  audit2: {}\n",
       R"(connector "c1" policy.tables.audit2: table does not exist in the database)"},
  };
  const schema::SchemaModel model = testModel();
  for (const auto& c : cases) {
    Policy p = mustYAML(c.yaml);
    // The policy is passed as decoded, without defaults. The connector name "c1" serves here as
    // the prefix of the messages.
    auto st = ValidatePolicyAgainstSchema("c1", p, model);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      // Compared in full rather than by prefix, so a change in wording must be made in the cases
      // as well.
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmo::config
