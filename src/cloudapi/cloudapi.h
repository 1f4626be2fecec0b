// The JSON messages between a managed agent and its control plane.
//
// Encoders write the keys in a fixed order and leave out the optional keys whose value is empty;
// times are RFC 3339 in UTC with up to nine fraction digits. Decoders ignore keys they do not
// know; a known key with a value of the wrong kind is an error naming the key.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"

namespace velmo::cloudapi {

struct EnrollRequest {
  std::string Token;
  std::string Hostname;
  std::string Version;
  std::string CSRPEM;
};

struct EnrollResponse {
  std::string TenantID;
  std::string WorkspaceID;
  std::string EnvironmentID;
  std::string AgentID;
  std::string Secret;
  std::string EdgeURL;
  std::string CertificatePEM;
  std::string CACertificatePEM;
};

// Process and host figures. Key names of the three free fields follow the runtime report of
// the reports API: "os", "arch" and "threads".
struct RuntimeReport {
  std::string OS;
  std::string Arch;
  int64_t CPUs = 0;
  int64_t Threads = 0;
  uint64_t AllocBytes = 0;
  uint64_t SysBytes = 0;
  uint64_t HeapAllocBytes = 0;
  double CPUUsedPercent = 0;
  uint64_t HostMemoryTotalBytes = 0;
  uint64_t HostMemoryUsedBytes = 0;
  uint64_t HostMemoryAvailableBytes = 0;
  uint64_t DiskTotalBytes = 0;
  uint64_t DiskUsedBytes = 0;
  uint64_t DiskFreeBytes = 0;
};

inline constexpr const char* kConnectorConfigured = "configured";
inline constexpr const char* kConnectorOnline = "online";
inline constexpr const char* kConnectorError = "error";

struct ConnectorReport {
  std::string ID;
  std::string Path;
  std::string Driver;
  std::string Status;
  std::string LastError;  // omitted when empty
  int64_t Tables = 0;
  int64_t Procedures = 0;
};

struct HeartbeatRequest {
  std::string Version;
  std::string Hostname;
  int64_t UptimeSeconds = 0;
  RuntimeReport Runtime;
  std::vector<ConnectorReport> Connectors;
};

struct DesiredPolicy {
  std::string AgentID;
  std::string ConnectorID;
  int64_t Version = 0;
  // The `policy` value exactly as it stood in the answer (white space included); empty when
  // the key was absent.
  std::string Policy;
  std::string PolicyFingerprint;
  std::string CreatedBy;
  std::string CreatedAt;  // not examined; kept as sent
};

inline constexpr const char* kPolicyApplied = "applied";
inline constexpr const char* kPolicyRejected = "rejected";

struct PolicyStatus {
  std::string AgentID;
  std::string ConnectorID;
  int64_t DesiredVersion = 0;
  int64_t AppliedVersion = 0;
  std::string Status;
  std::string SchemaFingerprint;
  std::string PolicyFingerprint;
  std::string Error;  // omitted when empty
  Time UpdatedAt{};
};

struct OperationalEvent {
  std::string EventID;
  std::string RequestID;  // omitted when empty
  std::string TenantID;
  std::string WorkspaceID;
  std::string EnvironmentID;  // omitted when empty
  std::string AgentID;
  std::string ConnectorID;  // omitted when empty
  std::string Identity;     // omitted when empty
  std::string Tool;         // omitted when empty
  std::string Verdict;
  std::string ErrorClass;  // omitted when empty
  int64_t DurationMS = 0;
  int64_t RowCount = 0;
  int64_t RequestBytes = 0;
  int64_t ResponseBytes = 0;
  Time OccurredAt{};  // the epoch counts as unset
  bool operator==(const OperationalEvent&) const = default;
};

nlohmann::ordered_json ToJSON(const EnrollRequest& r);
nlohmann::ordered_json ToJSON(const RuntimeReport& r);
nlohmann::ordered_json ToJSON(const ConnectorReport& r);
nlohmann::ordered_json ToJSON(const HeartbeatRequest& r);
nlohmann::ordered_json ToJSON(const PolicyStatus& s);
nlohmann::ordered_json ToJSON(const OperationalEvent& e);
nlohmann::ordered_json ToJSON(const EnrollResponse& r);

// Missing keys read as empty.
Result<EnrollResponse> EnrollResponseFromJSON(const nlohmann::json& doc);
Result<OperationalEvent> OperationalEventFromJSON(const nlohmann::json& doc);
// An object whose values are all strings (the heartbeat answer).
Status CheckStringObject(const nlohmann::json& doc);

// Decodes a desired-state answer: the `policies` array (absent or null: none), each policy's
// `policy` value kept as its exact text.
Result<std::vector<DesiredPolicy>> DecodeDesiredState(std::string_view text);

// The SHA-256 digest of data as 64 lowercase hexadecimal characters.
std::string fingerprint(std::string_view data);

}  // namespace velmo::cloudapi
