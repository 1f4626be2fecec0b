/*
 * Turns the message structs into JSON and back, and computes the digest used for policies and
 * schemas. The encoders build an ordered_json, so keys come out in the order they are inserted.
 * The decoders pass each field to a small reader that returns a Status, and the first failure
 * becomes the result. A desired-state answer is read twice: parsed for validity and typed fields,
 * and scanned as raw text to cut out each policy unchanged, because its fingerprint covers the
 * original bytes.
 */
#include "cloudapi/cloudapi.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "cloudapi/raw_json.h"

namespace velmo::cloudapi {
namespace {

using ojson = nlohmann::ordered_json;

// The key lands at the current end of j, so the call must stand where the key belongs in the
// output.
void putIfSet(ojson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// A missing key and null both succeed and leave out untouched, so the field keeps its default;
// only a value of another kind fails.
Status readString(const nlohmann::json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail("field {}: expected a string, got {}", key, it->type_name());
  out = it->get<std::string>();
  return {};
}

Status readInt(const nlohmann::json& doc, const char* key, int64_t& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  // Integers only: 5 is accepted, while 5.0 is parsed as a floating-point number and refused.
  if (!it->is_number_integer()) return Fail("field {}: expected an integer, got {}", key, it->dump());
  out = it->get<int64_t>();
  return {};
}

// An absent key, null and an empty string all leave out as it was, which for a new event is the
// epoch.
Status readTime(const nlohmann::json& doc, const char* key, Time& out) {
  std::string text;
  if (auto st = readString(doc, key, text); !st) return st;
  if (text.empty()) return {};
  auto t = parseRFC3339(text);
  if (!t) return Fail(t.error().Wrap(fmt::format("field {}", key)));
  out = *t;
  return {};
}

std::string timeText(Time t) { return formatRFC3339(t); }

// Parse errors are thrown from here, not returned, so the caller must catch them, as
// DecodeDesiredState does.
Result<DesiredPolicy> desiredPolicy(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text);
  if (!doc.is_object()) return Fail("policy entry is not an object");
  DesiredPolicy p;
  // The braced list runs every reader, in order, before the loop looks at the first Status. With
  // several bad fields the error is that of the first in the list.
  for (auto st : {readString(doc, "agent_id", p.AgentID), readString(doc, "connector_id", p.ConnectorID),
                  readInt(doc, "version", p.Version), readString(doc, "policy_fingerprint", p.PolicyFingerprint),
                  readString(doc, "created_by", p.CreatedBy), readString(doc, "created_at", p.CreatedAt)})
    if (!st) return Fail(st.error());
  // Values are views into text, so the policy is copied into its own string. Dumping the parsed
  // document instead would lose the original spacing and break the fingerprint check.
  auto members = rawMembers(text);
  if (!members) return Fail(members.error());
  for (const auto& m : *members)
    if (m.Key == "policy") p.Policy = std::string(m.Value);  // the last one, as the decoder keeps
  return p;
}

}  // namespace

// nlohmann makes an object from a braced list only when each element is a pair starting with a
// string; otherwise the result would be an array.
ojson ToJSON(const EnrollRequest& r) {
  return {{"token", r.Token}, {"hostname", r.Hostname}, {"version", r.Version}, {"csr_pem", r.CSRPEM}};
}

ojson ToJSON(const EnrollResponse& r) {
  return {{"tenant_id", r.TenantID},
          {"workspace_id", r.WorkspaceID},
          {"environment_id", r.EnvironmentID},
          {"agent_id", r.AgentID},
          {"secret", r.Secret},
          {"edge_url", r.EdgeURL},
          {"certificate_pem", r.CertificatePEM},
          {"ca_certificate_pem", r.CACertificatePEM}};
}

ojson ToJSON(const RuntimeReport& r) {
  return {{"os", r.OS},
          {"arch", r.Arch},
          {"cpus", r.CPUs},
          {"threads", r.Threads},
          {"alloc_bytes", r.AllocBytes},
          {"sys_bytes", r.SysBytes},
          {"heap_alloc_bytes", r.HeapAllocBytes},
          {"cpu_used_percent", r.CPUUsedPercent},
          {"host_memory_total_bytes", r.HostMemoryTotalBytes},
          {"host_memory_used_bytes", r.HostMemoryUsedBytes},
          {"host_memory_available_bytes", r.HostMemoryAvailableBytes},
          {"disk_total_bytes", r.DiskTotalBytes},
          {"disk_used_bytes", r.DiskUsedBytes},
          {"disk_free_bytes", r.DiskFreeBytes}};
}

ojson ToJSON(const ConnectorReport& r) {
  ojson j{{"id", r.ID}, {"path", r.Path}, {"driver", r.Driver}, {"status", r.Status}};
  // The optional key sits between status and tables, so the object is built in steps.
  putIfSet(j, "last_error", r.LastError);
  j["tables"] = r.Tables;
  j["procedures"] = r.Procedures;
  return j;
}

ojson ToJSON(const HeartbeatRequest& r) {
  // Starting from an explicit array gives [] when there are no connectors; a default-constructed
  // value would give null.
  ojson connectors = ojson::array();
  for (const auto& c : r.Connectors) connectors.push_back(ToJSON(c));
  return {{"version", r.Version},
          {"hostname", r.Hostname},
          {"uptime_seconds", r.UptimeSeconds},
          {"runtime", ToJSON(r.Runtime)},
          {"connectors", std::move(connectors)}};
}

// An empty schema_fingerprint is still written, as for a policy rejected before its schema was
// read, while error disappears when empty.
ojson ToJSON(const PolicyStatus& s) {
  ojson j{{"agent_id", s.AgentID},
          {"connector_id", s.ConnectorID},
          {"desired_version", s.DesiredVersion},
          {"applied_version", s.AppliedVersion},
          {"status", s.Status},
          {"schema_fingerprint", s.SchemaFingerprint},
          {"policy_fingerprint", s.PolicyFingerprint}};
  putIfSet(j, "error", s.Error);
  j["updated_at"] = timeText(s.UpdatedAt);
  return j;
}

// Optional keys are scattered between required ones, so each is added in its place. The required
// ones, such as tenant_id, are written even when empty.
ojson ToJSON(const OperationalEvent& e) {
  ojson j{{"event_id", e.EventID}};
  putIfSet(j, "request_id", e.RequestID);
  j["tenant_id"] = e.TenantID;
  j["workspace_id"] = e.WorkspaceID;
  putIfSet(j, "environment_id", e.EnvironmentID);
  j["agent_id"] = e.AgentID;
  putIfSet(j, "connector_id", e.ConnectorID);
  putIfSet(j, "identity", e.Identity);
  putIfSet(j, "tool", e.Tool);
  j["verdict"] = e.Verdict;
  putIfSet(j, "error_class", e.ErrorClass);
  j["duration_ms"] = e.DurationMS;
  j["row_count"] = e.RowCount;
  j["request_bytes"] = e.RequestBytes;
  j["response_bytes"] = e.ResponseBytes;
  // Written even when the time was not set, unlike the optional text fields.
  j["occurred_at"] = timeText(e.OccurredAt);
  return j;
}

Result<EnrollResponse> EnrollResponseFromJSON(const nlohmann::json& doc) {
  // find on a value that is not an object just reports no match, so without this check an array
  // would decode as a response with all fields empty.
  if (!doc.is_object()) return Fail("expected a JSON object, got {}", doc.type_name());
  EnrollResponse r;
  for (auto st : {readString(doc, "tenant_id", r.TenantID), readString(doc, "workspace_id", r.WorkspaceID),
                  readString(doc, "environment_id", r.EnvironmentID), readString(doc, "agent_id", r.AgentID),
                  readString(doc, "secret", r.Secret), readString(doc, "edge_url", r.EdgeURL),
                  readString(doc, "certificate_pem", r.CertificatePEM),
                  readString(doc, "ca_certificate_pem", r.CACertificatePEM)})
    if (!st) return Fail(st.error());
  return r;
}

Result<OperationalEvent> OperationalEventFromJSON(const nlohmann::json& doc) {
  // Needed for the same reason as in EnrollResponseFromJSON; the readers alone would accept an
  // array as an empty event.
  if (!doc.is_object()) return Fail("expected a JSON object, got {}", doc.type_name());
  OperationalEvent e;
  for (auto st : {readString(doc, "event_id", e.EventID), readString(doc, "request_id", e.RequestID),
                  readString(doc, "tenant_id", e.TenantID), readString(doc, "workspace_id", e.WorkspaceID),
                  readString(doc, "environment_id", e.EnvironmentID), readString(doc, "agent_id", e.AgentID),
                  readString(doc, "connector_id", e.ConnectorID), readString(doc, "identity", e.Identity),
                  readString(doc, "tool", e.Tool), readString(doc, "verdict", e.Verdict),
                  readString(doc, "error_class", e.ErrorClass), readInt(doc, "duration_ms", e.DurationMS),
                  readInt(doc, "row_count", e.RowCount), readInt(doc, "request_bytes", e.RequestBytes),
                  readInt(doc, "response_bytes", e.ResponseBytes), readTime(doc, "occurred_at", e.OccurredAt)})
    if (!st) return Fail(st.error());
  return e;
}

// Checks only and keeps nothing; an empty object passes. Without the object check, an array of
// strings would pass too, since items() also walks arrays.
Status CheckStringObject(const nlohmann::json& doc) {
  if (!doc.is_object()) return Fail("expected a JSON object, got {}", doc.type_name());
  for (const auto& [key, value] : doc.items())
    if (!value.is_string()) return Fail("field {}: expected a string, got {}", key, value.type_name());
  return {};
}

Result<std::vector<DesiredPolicy>> DecodeDesiredState(std::string_view text) {
  // Comes before the parse, so that an answer nested too deeply is turned down before a document
  // is built from it.
  if (auto st = CheckJSONDepth(text); !st) return Fail(st.error());
  try {
    // Throws on malformed text, so the raw scans below work on valid JSON. The document itself
    // serves only for the object check.
    nlohmann::json doc = nlohmann::json::parse(text);
    if (!doc.is_object()) return Fail("expected a JSON object, got {}", doc.type_name());
    auto members = rawMembers(text);
    if (!members) return Fail(members.error());
    std::string_view policies;
    // No break: with a repeated key the last value wins, as in the parsed document.
    for (const auto& m : *members)
      if (m.Key == "policies") policies = m.Value;
    std::vector<DesiredPolicy> out;
    // An empty view means the key was absent, since a JSON value has at least one character.
    // Absent and null both give an empty list, not an error.
    if (policies.empty() || policies == "null") return out;
    // The text is known to be valid JSON, so the first character is enough to tell an array from
    // other values.
    if (policies.front() != '[') return Fail("field policies: expected an array");
    auto elements = rawElements(policies);
    if (!elements) return Fail(elements.error());
    for (size_t i = 0; i < elements->size(); ++i) {
      // One bad entry fails the whole answer, and the entries decoded before it are dropped. A
      // fault in the second entry is reported under policies[1].
      auto p = desiredPolicy((*elements)[i]);
      if (!p) return Fail(p.error().Wrap(fmt::format("policies[{}]", i)));
      out.push_back(std::move(*p));
    }
    return out;
  } catch (const nlohmann::json::exception& e) {
    // Also turns exceptions thrown inside desiredPolicy into an ordinary error result.
    return Fail("{}", e.what());
  }
}

// Other code compares these strings as text, so the lowercase digits and the fixed length are part
// of the contract.
std::string fingerprint(std::string_view data) {
  // The buffer fits the largest digest OpenSSL supports; len receives the size actually written,
  // 32 bytes for SHA-256.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // The high half of the byte goes first: 0x3a gives 3, then a.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace velmo::cloudapi
