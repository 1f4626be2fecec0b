/*
 * Answers an agent's HTTP calls from replies the test has scripted, and keeps what arrives so that
 * the test can read it back. Requests enter through handle, which applies a stall, then a
 * redirect, then a failure; if neither of the last two matched, enroll or agentCall gives the
 * normal answer, and the request is recorded with its status. The constructor makes the
 * certificate authority that sign uses for the certificates enroll hands out. Test and server
 * threads share the scripts and recordings under mu_, so the getters return copies.
 */
#include "support/fake_control_plane.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

namespace velmo::testing {
namespace {

// One deleter with an overload for each OpenSSL type in use, so that Owned<T> picks the right free
// function from the pointer's type.
struct Free {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// BIO_get_mem_data gives a pointer into the BIO's own buffer. The text is copied into the string
// before the BIO is freed on return.
std::string pemOf(X509* cert) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The size test comes first because the subtraction would wrap for a suffix longer than the
// string. An empty suffix matches every string.
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Writes the high half of a byte, then the low half: 0x2f gives hex[2] and hex[15], so "2f". The
// 32 bytes of a SHA-256 digest become 64 characters.
std::string sha256Hex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(hex[d[i] >> 4]);
    out.push_back(hex[d[i] & 15]);
  }
  return out;
}

LocalReply json(int status, const nlohmann::json& body) { return {status, "application/json", body.dump(), {}}; }

}  // namespace

// The handler is passed to http_ before the certificate authority exists. Callers get url() after
// construction, and by then the key and certificate are in place for enroll.
FakeControlPlane::FakeControlPlane() : http_([this](const LocalRequest& req) { return handle(req); }) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) std::abort();
  X509* ca = X509_new();
  X509_set_version(ca, X509_VERSION_3);
  // The authority takes serial number 1. serial_ starts at 1 and sign increments it before use, so
  // the first agent certificate gets 2.
  ASN1_INTEGER_set(X509_get_serialNumber(ca), 1);
  // Valid from a minute ago, which tolerates a slightly different clock, until 86400 seconds, one
  // day, from now.
  X509_gmtime_adj(X509_getm_notBefore(ca), -60);
  X509_gmtime_adj(X509_getm_notAfter(ca), 86400);
  X509_NAME* name = X509_get_subject_name(ca);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("velmo test agent CA"),
                             -1, -1, 0);
  // Issuer and subject are the same name, which makes this a self-signed root. The name belongs to
  // the certificate and must not be freed separately.
  X509_set_issuer_name(ca, name);
  X509_set_pubkey(ca, key);
  if (X509_sign(ca, key, EVP_sha256()) <= 0) std::abort();
  // Held as shared_ptr<void> with a deleter that knows the real type, so the header needs no
  // OpenSSL includes.
  caKey_ = std::shared_ptr<void>(key, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  caCert_ = std::shared_ptr<void>(ca, [](void* p) { X509_free(static_cast<X509*>(p)); });
  caPEM_ = pemOf(ca);
}

// Wakes stalled requests before the members are destroyed. Otherwise stopping http_ could have to
// wait until their stalls run out.
FakeControlPlane::~FakeControlPlane() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
}

// A second call for the same suffix replaces the first. If several suffixes match a path, handle
// takes the first in map order, so "" wins over longer ones.
void FakeControlPlane::failPath(const std::string& suffix, int status, const std::string& body) {
  std::lock_guard lock(mu_);
  if (status == 0) {
    fail_.erase(suffix);
  } else {
    fail_[suffix] = {status, body};
  }
}

void FakeControlPlane::stallPath(const std::string& suffix, std::chrono::milliseconds wait) {
  std::lock_guard lock(mu_);
  if (wait.count() == 0) {
    stall_.erase(suffix);
  } else {
    stall_[suffix] = wait;
  }
  // Clearing a stall releases the requests that wait on it. Changing its length does not affect
  // them, as they wait for the entry to disappear or for their own copied time.
  cv_.notify_all();
}

void FakeControlPlane::redirectPath(const std::string& suffix, const std::string& location) {
  std::lock_guard lock(mu_);
  if (location.empty()) {
    redirect_.erase(suffix);
  } else {
    redirect_[suffix] = location;
  }
}

// Replaces the whole set instead of adding to it; an empty set brings back the full answer.
void FakeControlPlane::dropEnrollKeys(std::set<std::string> keys) {
  std::lock_guard lock(mu_);
  dropKeys_ = std::move(keys);
}

void FakeControlPlane::setDesiredState(std::string body) {
  std::lock_guard lock(mu_);
  desired_ = std::move(body);
}

// Built as text because the fingerprint covers the exact bytes of policyText. Passing the policy
// through a JSON object could change spacing or key order, and the hash would no longer match. The
// connector name goes through dump to get its quotes and escapes.
std::string FakeControlPlane::policyEntry(const std::string& connector, int64_t version, const std::string& policyText,
                                          const std::string& fingerprint) {
  std::string fp = fingerprint.empty() ? sha256Hex(policyText) : fingerprint;
  return "{\"agent_id\":\"" + std::string(kAgentID) + "\",\"connector_id\":" + nlohmann::json(connector).dump() +
         ",\"version\":" + std::to_string(version) + ",\"policy\":" + policyText + ",\"policy_fingerprint\":\"" + fp +
         "\",\"created_by\":\"ops@example.com\",\"created_at\":\"2026-01-02T03:04:05Z\"}";
}

// Entries a and b give {"policies":[a,b]}, and an empty list gives {"policies":[]}, which is also
// the initial state.
std::string FakeControlPlane::desiredState(const std::vector<std::string>& entries) {
  std::string out = "{\"policies\":[";
  for (size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + "]}";
}

std::vector<FakeControlPlane::Request> FakeControlPlane::requests(const std::string& suffix) const {
  std::lock_guard lock(mu_);
  std::vector<Request> out;
  for (const auto& r : requests_)
    if (endsWith(r.path, suffix)) out.push_back(r);
  return out;
}

std::vector<nlohmann::json> FakeControlPlane::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

// The lock is taken inside events(); taking mu_ here as well would deadlock. A count above 1 shows
// that an event was delivered more than once, and events without an id are counted under "".
std::map<std::string, int> FakeControlPlane::eventCounts() const {
  std::map<std::string, int> out;
  for (const auto& e : events()) ++out[e.value("event_id", "")];
  return out;
}

std::vector<nlohmann::json> FakeControlPlane::statuses() const {
  std::lock_guard lock(mu_);
  return statuses_;
}

void FakeControlPlane::record(const LocalRequest& req, int status) {
  auto auth = req.headers.find("authorization");
  std::lock_guard lock(mu_);
  requests_.push_back({req.method, req.path, auth == req.headers.end() ? "" : auth->second, req.body, status});
}

LocalReply FakeControlPlane::handle(const LocalRequest& req) {
  LocalReply reply;
  bool decided = false;
  {
    std::unique_lock lock(mu_);
    std::string stalled;
    std::chrono::milliseconds wait{0};
    // A wait of zero means that nothing has matched yet, so the first matching suffix decides.
    for (const auto& [suffix, w] : stall_)
      if (wait.count() == 0 && endsWith(req.path, suffix)) {
        stalled = suffix;
        wait = w;
      }
    // Copies: the entry may be erased while this request waits.
    if (wait.count() > 0) cv_.wait_for(lock, wait, [&] { return stopping_ || !stall_.contains(stalled); });
    // Redirects and failures are looked up after the stall. The wait gives up mu_, so a test can
    // change them meanwhile and the stalled request gets the new answer.
    for (const auto& [suffix, location] : redirect_)
      if (!decided && endsWith(req.path, suffix)) {
        reply = {302, "text/plain", "", {{"Location", location}}};
        decided = true;
      }
    for (const auto& [suffix, answer] : fail_)
      if (!decided && endsWith(req.path, suffix)) {
        reply = {answer.first, "text/plain", answer.second, {}};
        decided = true;
      }
  }
  // mu_ has been released by now, which is required: enroll, agentCall and record lock it
  // themselves.
  if (!decided) reply = req.path == "/agent/v1/enroll" ? enroll(req) : agentCall(req);
  record(req, reply.status);
  return reply;
}

LocalReply FakeControlPlane::enroll(const LocalRequest& req) {
  if (req.method != "POST") return json(405, {{"error", "method"}});
  // Parsing without exceptions turns bad JSON into a discarded value. That is not an object, so it
  // gets the same 401 as a wrong token.
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  if (!body.is_object() || body.value("token", "") != kToken) return json(401, {{"error", "invalid token"}});
  std::string error;
  std::string cert = sign(body.value("csr_pem", ""), &error);
  if (cert.empty()) return json(400, {{"error", error}});
  nlohmann::json answer{{"tenant_id", "tenant-1"}, {"workspace_id", "ws-1"},      {"environment_id", "env-1"},
                        {"agent_id", kAgentID},    {"secret", kSecret},           {"edge_url", "https://127.0.0.1:1"},
                        {"certificate_pem", cert}, {"ca_certificate_pem", caPEM_}};
  std::lock_guard lock(mu_);
  // Keys are removed from the finished answer, so a test can leave out whichever field it wants
  // the agent to miss.
  for (const auto& k : dropKeys_) answer.erase(k);
  return json(200, answer);
}

// Issues a one-day certificate for the key and subject in the request. On failure it returns ""
// and sets *error; the comma in those returns assigns the message first and then yields the empty
// string.
std::string FakeControlPlane::sign(const std::string& csrPEM, std::string* error) {
  Owned<BIO> in(BIO_new_mem_buf(csrPEM.data(), static_cast<int>(csrPEM.size())));
  Owned<X509_REQ> csr(PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr));
  if (!csr) return *error = "csr_pem is not a PEM certificate request", "";
  Owned<EVP_PKEY> pub(X509_REQ_get_pubkey(csr.get()));
  // The request must be signed with the key it contains, which proves that the sender holds the
  // private half.
  if (!pub || X509_REQ_verify(csr.get(), pub.get()) != 1) return *error = "certificate request signature", "";
  Owned<X509> cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial_);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_subject_name(cert.get(), X509_REQ_get_subject_name(csr.get()));
  X509_set_issuer_name(cert.get(), X509_get_subject_name(static_cast<X509*>(caCert_.get())));
  X509_set_pubkey(cert.get(), pub.get());
  if (X509_sign(cert.get(), static_cast<EVP_PKEY*>(caKey_.get()), EVP_sha256()) <= 0) return *error = "signing", "";
  return pemOf(cert.get());
}

// Checks the path, then the bearer secret, then the call: a wrong agent id gives 404 even without
// a secret. For "/agent/v1/agents/agent-7/events" the remaining call is "events".
LocalReply FakeControlPlane::agentCall(const LocalRequest& req) {
  const std::string prefix = std::string("/agent/v1/agents/") + kAgentID + "/";
  auto auth = req.headers.find("authorization");
  if (req.path.rfind(prefix, 0) != 0) return json(404, {{"error", "no such agent"}});
  if (auth == req.headers.end() || auth->second != std::string("Bearer ") + kSecret)
    return {401, "text/plain", "  unauthorized \n", {}};
  std::string call = req.path.substr(prefix.size());
  if (call == "heartbeat" && req.method == "POST") return json(200, {{"status", "ok"}});
  if (call == "desired-state" && req.method == "GET") {
    std::lock_guard lock(mu_);
    return {200, "application/json", desired_, {}};
  }
  // Parsed after heartbeat and desired-state, which ignore the body. Bad JSON is neither object
  // nor array and falls through to the 400 at the end.
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  if (call == "policy-status" && req.method == "POST" && body.is_object()) {
    std::lock_guard lock(mu_);
    statuses_.push_back(body);
    return {204, "application/json", "", {}};
  }
  // The batch is stored under one lock, so batches that arrive together do not mix. Three events
  // are answered with {"accepted":3}.
  if (call == "events" && req.method == "POST" && body.is_array()) {
    std::lock_guard lock(mu_);
    for (auto& e : body) events_.push_back(e);
    return json(202, {{"accepted", body.size()}});
  }
  return json(400, {{"error", "bad request"}});
}

}  // namespace velmo::testing
