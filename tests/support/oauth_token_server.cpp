/*
 * Plays an OAuth token endpoint for the client credentials grant on top of the local HTTP server.
 * A request is recorded, then met with a scripted outage or checked for path, grant type and
 * credentials, and finally answered with a new token whose expiry is remembered. Tests can later
 * ask whether a token is still good or inspect what was sent. Requests arrive on worker threads,
 * so the token table and the request log share one mutex.
 */
#include "support/oauth_token_server.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

namespace velmo::testing {
namespace {

// Undoes form encoding: "a%20b" and "a+b" both become "a b". A percent sign without two characters
// after it is copied as it stands.
std::string formDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits on & and then on the first =. "a=1&b" gives a as "1" and b as an empty string; empty
// pairs are skipped and a repeated name keeps its last value.
std::map<std::string, std::string> formFields(const std::string& body) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string pair = body.substr(start, end - start);
    size_t eq = pair.find('=');
    if (!pair.empty())
      out[formDecode(pair.substr(0, eq))] = eq == std::string::npos ? "" : formDecode(pair.substr(eq + 1));
    start = end + 1;
  }
  return out;
}

// EVP_DecodeBlock counts padding as zero bytes: "YTo=" yields three bytes, "a:" and a zero, and
// the loop below drops the zero. Malformed input gives an empty string.
std::string base64Decode(const std::string& in) {
  std::string out(in.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return "";
  out.resize(static_cast<size_t>(n));
  while (!in.empty() && in.back() == '=' && !out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

LocalReply oauthError(int status, const std::string& code) {
  return {status, "application/json", nlohmann::json{{"error", code}}.dump(), {}};
}

}  // namespace

// http_ starts listening as soon as it is built, so handle may run before this constructor returns
// and needs the members it uses to be ready by then.
OAuthTokenServer::OAuthTokenServer(std::string clientID, std::string clientSecret)
    : clientID_(std::move(clientID)),
      clientSecret_(std::move(clientSecret)),
      http_([this](const LocalRequest& req) { return handle(req); }) {}

// Unknown and expired tokens both give false. The steady clock keeps changes of the wall clock
// from affecting expiry.
bool OAuthTokenServer::valid(const std::string& token) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tokens_.find(token);
  return it != tokens_.end() && std::chrono::steady_clock::now() < it->second;
}

std::vector<LocalRequest> OAuthTokenServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy, since workers may append to the log once the lock is released.
  return requests_;
}

LocalReply OAuthTokenServer::handle(const LocalRequest& req) {
  {
    // Logged before the mode is looked at, so requests made during an outage count too. The block
    // ends the lock early because mu_ is taken again below.
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
  }
  if (mode_ == Mode::kDown) return {503, "text/plain", "token service unavailable\n", {}};
  // A success status with a body that is not JSON, so the client has to notice the failure while
  // parsing.
  if (mode_ == Mode::kGarbage) return {200, "text/html", "<html>maintenance</html>", {}};
  if (req.method != "POST" || req.path != "/token") return oauthError(400, "invalid_request");
  auto fields = formFields(req.body);
  // Indexing adds a missing field as an empty string, so an absent grant type is refused here like
  // a wrong one.
  if (fields["grant_type"] != "client_credentials") return oauthError(400, "unsupported_grant_type");
  std::string id, secret;
  auto auth = req.headers.find("authorization");
  if (auth != req.headers.end() && auth->second.rfind("Basic ", 0) == 0) {
    // Refuses the header form even with correct credentials; the same pair sent as form fields
    // still works.
    if (refuseBasic_) return oauthError(401, "invalid_client");
    std::string pair = base64Decode(auth->second.substr(6));
    size_t colon = pair.find(':');
    // Split first and decoded afterwards, so an encoded colon stays in the id: "a%3Ab:s" gives id
    // "a:b" and secret "s".
    id = formDecode(pair.substr(0, colon));
    secret = colon == std::string::npos ? "" : formDecode(pair.substr(colon + 1));
  } else {
    id = fields["client_id"];
    secret = fields["client_secret"];
  }
  if (id != clientID_ || secret != clientSecret_) return oauthError(401, "invalid_client");
  std::string token = "token-" + std::to_string(++issued_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Stored before the reply is sent, so the token is already known when the client first uses
    // it.
    tokens_[token] = std::chrono::steady_clock::now() + std::chrono::seconds(expiresIn_.load());
  }
  nlohmann::json answer{{"access_token", token}, {"token_type", "Bearer"}, {"expires_in", expiresIn_.load()}};
  // Uses find rather than indexing, so a scope that was not requested does not appear as an empty
  // one in the answer.
  if (auto scope = fields.find("scope"); scope != fields.end()) answer["scope"] = scope->second;
  return {200, "application/json", answer.dump(), {}};
}

}  // namespace velmo::testing
