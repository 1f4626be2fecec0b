/*
 * Obtains OAuth 2.0 client-credentials tokens, caches them and attaches them to calls to an
 * endpoint. EndpointClient asks TokenSource for a token before each request; TokenSource answers
 * from its cache or fetches a new one, learning on the way how the token endpoint wants the
 * credentials sent. A 401 from the called endpoint drops the cached token, so that the next call
 * fetches another. The cached token, its expiry and the learned style are used under one mutex.
 */
#include "http/oauth2.h"

#include <fmt/ranges.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"

namespace velmo::http {
namespace {

// The start of a refusal's body, enough to show the endpoint's error code.
std::string excerpt(const std::string& body) {
  std::string_view trimmed = trimSpace(body);
  std::string s = truncateUTF8(trimmed, 200);
  return s.size() < trimmed.size() ? s + "..." : s;
}

bool refusesClient(long status) { return status == 400 || status == 401; }

}  // namespace

// Encodes byte by byte: "a b&c" becomes "a+b%26c". The loop variable is unsigned because a
// negative char would be invalid for isalnum and would index kHex out of range.
std::string formEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<ClientResponse> TokenSource::request(const Context& ctx, Style style) const {
  ClientRequest req;
  req.Method = "POST";
  req.URL = creds_.TokenURL;
  req.Timeout = kEndpointRequestTimeout;
  req.ConnectTimeout = kEndpointConnectTimeout;
  // A redirect thus reaches fetch as a 3xx and fails there as a non-2xx status.
  req.FollowRedirects = false;
  req.MaxBodyBytes = 1 << 20;
  req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.Header.Set("Accept", "application/json");
  req.Body = "grant_type=client_credentials";
  if (!creds_.Scopes.empty()) req.Body += "&scope=" + formEncode(fmt::format("{}", fmt::join(creds_.Scopes, " ")));
  if (style == Style::kForm) {
    req.Body += "&client_id=" + formEncode(creds_.ClientID) + "&client_secret=" + formEncode(creds_.ClientSecret);
  } else {
    // Both parts are encoded before joining, so a colon inside the ID becomes %3A and cannot pass
    // for the separator.
    req.Header.Set("Authorization",
                   "Basic " + base64Encode(formEncode(creds_.ClientID) + ":" + formEncode(creds_.ClientSecret)));
  }
  return Do(ctx, req);
}

// Expects the caller to hold mu_. A retry in the other style still counts as one fetch.
Result<std::string> TokenSource::fetch(const Context& ctx) {
  auto fail = [&](const Error& e) -> Result<std::string> {
    return Fail(e.Wrap(fmt::format("fetching OAuth 2.0 token from {}", RedactURL(creds_.TokenURL))));
  };
  ++fetches_;
  Style style = style_ == Style::kUnknown ? Style::kBasic : style_;
  auto resp = request(ctx, style);
  if (resp && style_ == Style::kUnknown && refusesClient(resp->Status)) {
    // The endpoint may want the credentials in the body instead.
    auto second = request(ctx, Style::kForm);
    // The form style is kept only if it worked. A second refusal replaces the first, while a
    // transport failure leaves the first to be reported.
    if (second && second->Status / 100 == 2) style = Style::kForm;
    if (second) resp = std::move(second);
  }
  if (!resp) return fail(resp.error());
  if (resp->Status / 100 != 2) return fail(Error(fmt::format("status {}: {}", resp->Status, excerpt(resp->Body))));
  // The false turns exceptions off; bad JSON comes back as a discarded value.
  auto doc = nlohmann::json::parse(resp->Body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    // An accepted answer may hold the token in another form (a form-encoded body): not shown.
    return fail(Error(fmt::format("the answer is not a JSON object (Content-Type {}, {} bytes)",
                                  quote(resp->Header.Get("Content-Type")), resp->Body.size())));
  auto token = doc.find("access_token");
  if (token == doc.end() || !token->is_string() || token->get_ref<const std::string&>().empty())
    return fail(Error("the answer has no access_token"));
  // A missing token_type is accepted, and "BEARER" passes because the comparison ignores case.
  if (auto type = doc.find("token_type");
      type != doc.end() && type->is_string() && toLower(type->get_ref<const std::string&>()) != "bearer")
    return fail(Error(fmt::format("token_type {} is not supported (only Bearer)", quote(type->get<std::string>()))));
  // Without a positive expires_in the token counts as unexpiring and is used until invalidated.
  expiry_.reset();
  if (auto in = doc.find("expires_in"); in != doc.end()) {
    // Some endpoints send the number as a string.
    int64_t seconds = 0;
    if (in->is_number()) {
      seconds = in->get<int64_t>();
    } else if (in->is_string()) {
      seconds = std::atoll(in->get_ref<const std::string&>().c_str());
    }
    if (seconds > 0) expiry_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  }
  // Stored only once every check has passed, so a failed fetch leaves the style as it was.
  style_ = style;
  token_ = token->get<std::string>();
  return token_;
}

// The lock is held during the fetch, so callers arriving meanwhile wait and then find the new
// token instead of each requesting one.
Result<std::string> TokenSource::Token(const Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!token_.empty() && (!expiry_ || std::chrono::steady_clock::now() + kExpiryMargin < *expiry_)) return token_;
  token_.clear();
  return fetch(ctx);
}

void TokenSource::Invalidate(const std::string& token) {
  std::lock_guard<std::mutex> lock(mu_);
  // If one caller's 401 for an old token arrives after another caller has fetched a new one, the
  // new one stays.
  if (token == token_) token_.clear();
}

uint64_t TokenSource::Fetches() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fetches_;
}

Result<ClientResponse> EndpointClient::Do(const Context& ctx, ClientRequest request) const {
  request.FollowRedirects = false;
  request.Timeout = std::min<Duration>(request.Timeout, kEndpointRequestTimeout);
  request.ConnectTimeout = kEndpointConnectTimeout;
  std::string token;
  if (tokens_) {
    auto t = tokens_->Token(ctx);
    if (!t) return Fail(t.error());
    token = std::move(*t);
    request.Header.Set("Authorization", "Bearer " + token);
  }
  // Set last, so a configured header wins over the bearer token and the caller's header of the
  // same name.
  for (const auto& [name, value] : headers_.Entries()) request.Header.Set(name, value);
  auto resp = http::Do(ctx, request);
  // The 401 itself is returned without a retry.
  if (resp && resp->Status == 401 && tokens_) tokens_->Invalidate(token);
  return resp;
}

}  // namespace velmo::http
