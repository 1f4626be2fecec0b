/*
 * Pins the JSON text of the cloud messages and what their decoders accept. Messages going out pass
 * through ToJSON and are compared as whole strings, so key order and left-out keys count as much
 * as the values. In the other direction, enroll responses, events and the desired state are
 * decoded from text, with missing, unknown and wrongly typed fields among the inputs. The desired
 * state is held to the exact bytes of each policy, and the last test holds the fingerprint to
 * known digests.
 */
#include "cloudapi/cloudapi.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmo::cloudapi {
namespace {

// text must be a valid RFC 3339 time: the parse result is dereferenced without a check.
Time at(std::string_view text) { return *parseRFC3339(text); }

TEST(Messages, KeysInOrderWithEmptyOptionalsLeftOut) {
  // RequestID, EnvironmentID, ConnectorID, Identity, Tool and ErrorClass stay unset, so their keys
  // must be missing from the text, while the unset byte counts still appear as 0. The time goes in
  // as 05.120Z and is expected as 05.12Z, because trailing zeros of the fraction are dropped.
  OperationalEvent bare{.EventID = "e1",
                        .TenantID = "t",
                        .WorkspaceID = "w",
                        .AgentID = "a",
                        .Verdict = "allowed",
                        .DurationMS = 12,
                        .RowCount = 3,
                        .OccurredAt = at("2026-01-02T03:04:05.120Z")};
  OperationalEvent full = bare;
  full.RequestID = "r";
  full.EnvironmentID = "env";
  full.ConnectorID = "c";
  full.Identity = "alice";
  full.Tool = "query_orders";
  full.ErrorClass = "execution_error";
  PolicyStatus applied{.AgentID = "a",
                       .ConnectorID = "c",
                       .DesiredVersion = 4,
                       .AppliedVersion = 4,
                       .Status = "applied",
                       .SchemaFingerprint = "s",
                       .PolicyFingerprint = "p",
                       .UpdatedAt = at("2026-01-02T03:04:05Z")};
  PolicyStatus rejected = applied;
  // Zero is a value to report here, not an absent one: applied_version must still be written, next
  // to a desired_version of 4.
  rejected.AppliedVersion = 0;
  rejected.Status = "rejected";
  rejected.Error = "no";
  ConnectorReport online{.ID = "c", .Path = "/mcp/c", .Driver = "postgres", .Status = "online", .Tables = 2};
  // Tables is unset, yet tables and procedures are both expected as 0; last_error shows up here
  // and not in the online report, where it is empty.
  ConnectorReport failed{.ID = "c", .Path = "/mcp/c", .Driver = "postgres", .Status = "error", .LastError = "down"};
  struct Case {
    std::string name;
    // ordered_json keeps keys in the order they were added, and dump() writes them that way. Plain
    // nlohmann::json would sort them, and the order could not be checked.
    nlohmann::ordered_json got;
    std::string want;
  };
  const Case cases[] = {
      {"bare event", ToJSON(bare),
       R"({"event_id":"e1","tenant_id":"t","workspace_id":"w","agent_id":"a","verdict":"allowed",)"
       R"("duration_ms":12,"row_count":3,"request_bytes":0,"response_bytes":0,"occurred_at":"2026-01-02T03:04:05.12Z"})"},
      {"full event", ToJSON(full),
       R"({"event_id":"e1","request_id":"r","tenant_id":"t","workspace_id":"w","environment_id":"env",)"
       R"("agent_id":"a","connector_id":"c","identity":"alice","tool":"query_orders","verdict":"allowed",)"
       R"("error_class":"execution_error","duration_ms":12,"row_count":3,"request_bytes":0,"response_bytes":0,)"
       R"("occurred_at":"2026-01-02T03:04:05.12Z"})"},
      {"applied status", ToJSON(applied),
       R"({"agent_id":"a","connector_id":"c","desired_version":4,"applied_version":4,"status":"applied",)"
       R"("schema_fingerprint":"s","policy_fingerprint":"p","updated_at":"2026-01-02T03:04:05Z"})"},
      {"rejected status", ToJSON(rejected),
       R"({"agent_id":"a","connector_id":"c","desired_version":4,"applied_version":0,"status":"rejected",)"
       R"("schema_fingerprint":"s","policy_fingerprint":"p","error":"no","updated_at":"2026-01-02T03:04:05Z"})"},
      {"online connector", ToJSON(online),
       R"({"id":"c","path":"/mcp/c","driver":"postgres","status":"online","tables":2,"procedures":0})"},
      {"failed connector", ToJSON(failed),
       R"({"id":"c","path":"/mcp/c","driver":"postgres","status":"error","last_error":"down","tables":0,"procedures":0})"},
      {"heartbeat without connectors", ToJSON(HeartbeatRequest{.Version = "v1", .Hostname = "h", .UptimeSeconds = 7}),
       R"({"version":"v1","hostname":"h","uptime_seconds":7,"runtime":{"os":"","arch":"","cpus":0,"threads":0,)"
       R"("alloc_bytes":0,"sys_bytes":0,"heap_alloc_bytes":0,"cpu_used_percent":0.0,"host_memory_total_bytes":0,)"
       R"("host_memory_used_bytes":0,"host_memory_available_bytes":0,"disk_total_bytes":0,"disk_used_bytes":0,)"
       R"("disk_free_bytes":0},"connectors":[]})"},
      {"enroll request", ToJSON(EnrollRequest{"tok", "", "v1", "pem"}),
       R"({"token":"tok","hostname":"","version":"v1","csr_pem":"pem"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.dump(), c.want) << c.name;
}

TEST(Messages, EventRoundTripsThroughJSON) {
  // A fraction of one nanosecond makes the comparison fail if either direction rounds the time.
  OperationalEvent e{.EventID = "e1",
                     .TenantID = "t",
                     .WorkspaceID = "w",
                     .AgentID = "a",
                     .Tool = "x",
                     .Verdict = "error",
                     .ErrorClass = "execution_error",
                     .DurationMS = 5,
                     .OccurredAt = at("2026-01-02T03:04:05.000000001Z")};
  // Passes through the dumped text and not just the JSON object, so the written form itself must
  // be readable. Unset fields such as RequestID have no key in it and must come back empty for the
  // events to be equal.
  auto back = OperationalEventFromJSON(nlohmann::json::parse(ToJSON(e).dump()));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, e);
}

TEST(Messages, EnrollResponseMissingKeysReadEmptyAndWrongKindsFail) {
  // The unknown key extra is ignored and the missing secret reads as empty, so either side can
  // gain fields without breaking the other.
  auto r = EnrollResponseFromJSON(nlohmann::json::parse(R"({"agent_id":"a1","extra":5})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->AgentID, "a1");
  EXPECT_EQ(r->Secret, "");
  // A key that is present with the wrong kind is an error, unlike a missing one, and the message
  // names the field.
  auto bad = EnrollResponseFromJSON(nlohmann::json::parse(R"({"secret":7})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "field secret: expected a string, got number");
}

TEST(DesiredState, KeepsThePolicyBytesAsReceived) {
  // The uneven spacing would be lost by parsing and dumping again. The key a\"} holds an escaped
  // quote and a closing brace, so a scan that counted brackets inside strings would end the policy
  // too early.
  std::string text =
      "{\"policies\":[ {\"connector_id\":\"c1\",\"version\":3,\"policy\" :  {\"tables\": {\"a\\\"}\": "
      "{\"expose\":true}} ,\"x\":[1, [2]]}  , \"policy_fingerprint\":\"ab\",\"future\":{}},"
      "{\"connector_id\":\"c2\",\"version\":1,\"policy\":\"text\"}], \"ignored\": 1}";
  auto got = DecodeDesiredState(text);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ConnectorID, "c1");
  EXPECT_EQ((*got)[0].Version, 3);
  // The policy runs from its opening brace to the matching one: the space before ,"x" stays, while
  // the two spaces on either side of the whole value are cut off.
  EXPECT_EQ((*got)[0].Policy, "{\"tables\": {\"a\\\"}\": {\"expose\":true}} ,\"x\":[1, [2]]}");
  EXPECT_EQ((*got)[0].PolicyFingerprint, "ab");
  // A policy that is a string keeps its quotes, since the result is JSON text and not the decoded
  // value.
  EXPECT_EQ((*got)[1].Policy, "\"text\"");
}

TEST(DesiredState, Edges) {
  struct Case {
    std::string text;
    size_t policies;
    // Empty when decoding must succeed; otherwise a piece of text that the error message must
    // contain. In that case the policies number is not looked at.
    std::string error;
  };
  const Case cases[] = {
      {"{}", 0, ""},
      {R"({"policies":null})", 0, ""},
      {R"({"policies":[]})", 0, ""},
      {R"({"policies":{}})", 0, "field policies: expected an array"},
      {R"({"policies":[{"version":"3"}]})", 0, "policies[0]: field version: expected an integer, got \"3\""},
      {R"({"policies":[5]})", 0, "policies[0]: policy entry is not an object"},
      {"[1]", 0, "expected a JSON object, got array"},
      {"", 0, "parse"},
  };
  for (const auto& c : cases) {
    auto got = DecodeDesiredState(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(got->size(), c.policies) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << c.text << ": " << got.error().message();
    }
  }
}

TEST(Fingerprint, Sha256InLowercaseHex) {
  // Both inputs have well-known SHA-256 digests, so the function is checked against values that do
  // not come from this program.
  EXPECT_EQ(fingerprint(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(fingerprint("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace velmo::cloudapi
