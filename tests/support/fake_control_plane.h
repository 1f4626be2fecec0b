// A fake control plane for managed-agent tests, on loopback HTTP: enrollment that signs the
// agent's certificate request with a throwaway certificate authority (made with OpenSSL at
// construction), heartbeats, desired state, policy status and event intake under the agent's
// bearer secret. It records every request and can be told to fail, stall or redirect.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/local_http_server.h"

namespace velmo::testing {

class FakeControlPlane {
 public:
  static constexpr const char* kToken = "join-token-1";
  static constexpr const char* kAgentID = "agent-7";
  static constexpr const char* kSecret = "agent-secret-7";

  FakeControlPlane();
  ~FakeControlPlane();

  std::string url() const { return http_.url(); }

  // Answers to requests whose path ends with suffix ("" matches every path): a fixed status
  // and body, a wait before the normal answer, or a 302 to location. Set a status of 0, a
  // wait of zero or an empty location to clear.
  void failPath(const std::string& suffix, int status, const std::string& body = "");
  void stallPath(const std::string& suffix, std::chrono::milliseconds wait);
  void redirectPath(const std::string& suffix, const std::string& location);
  // Leaves these keys out of the enrollment answer.
  void dropEnrollKeys(std::set<std::string> keys);

  // The body of the desired-state answer, sent as it is.
  void setDesiredState(std::string body);
  // One desired-state entry; fingerprint "" means the correct one over policyText.
  static std::string policyEntry(const std::string& connector, int64_t version, const std::string& policyText,
                                 const std::string& fingerprint = "");
  static std::string desiredState(const std::vector<std::string>& entries);

  struct Request {
    std::string method;
    std::string path;
    std::string authorization;
    std::string body;
    int status = 0;  // what was answered
  };
  // Recorded requests whose path ends with suffix, oldest first.
  std::vector<Request> requests(const std::string& suffix = "") const;
  // Events accepted (answered 2xx), in arrival order, and the event ids counted per id.
  std::vector<nlohmann::json> events() const;
  std::map<std::string, int> eventCounts() const;
  // Policy status bodies accepted, in arrival order.
  std::vector<nlohmann::json> statuses() const;

  const std::string& caPEM() const { return caPEM_; }

 private:
  LocalReply handle(const LocalRequest& req);
  LocalReply enroll(const LocalRequest& req);
  LocalReply agentCall(const LocalRequest& req);
  std::string sign(const std::string& csrPEM, std::string* error);
  void record(const LocalRequest& req, int status);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                                    // guarded by mu_
  std::map<std::string, std::pair<int, std::string>> fail_;  // guarded by mu_
  std::map<std::string, std::chrono::milliseconds> stall_;   // guarded by mu_
  std::map<std::string, std::string> redirect_;              // guarded by mu_
  std::set<std::string> dropKeys_;                           // guarded by mu_
  std::string desired_ = "{\"policies\":[]}";                // guarded by mu_
  std::vector<Request> requests_;                            // guarded by mu_
  std::vector<nlohmann::json> events_;                       // guarded by mu_
  std::vector<nlohmann::json> statuses_;                     // guarded by mu_
  std::shared_ptr<void> caKey_;                              // EVP_PKEY
  std::shared_ptr<void> caCert_;                             // X509
  std::string caPEM_;
  std::atomic<int> serial_{1};
  LocalHTTPServer http_;  // last: stops before the state it uses goes away
};

}  // namespace velmo::testing
