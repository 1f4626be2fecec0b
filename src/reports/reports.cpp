/*
 * Serves the reports API. Routes turns the options into a route list and wraps every route but
 * /auth/config in guarded, which checks the method, the host and the caller's grant before the
 * route function runs. The grant is passed on, and the summary and recent routes use it through
 * ownOnly to narrow their queries. Handlers share the options, the encoded documentation and the
 * playground tools through shared pointers, so these live as long as the routes do. The JSON and
 * query helpers at the end of the chain are used by the other reports code as well.
 */
#include "reports/reports.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/summary.h"
#include "mcp/server.h"
#include "reports/internal.h"

namespace velmo::reports {
namespace {

using ojson = nlohmann::ordered_json;

constexpr int64_t kDefaultRecentLimit = 50;
// Used twice: as the retention handed over with each stored report and as the window the history
// route reads back. Keep the two equal, or the history would ask for a different span than is
// kept.
constexpr auto kRuntimeRetention = std::chrono::hours(1);

http::Response jsonAnswer(const ojson& j) { return http::Response::JSON(200, EncodeJSON(j) + "\n"); }

// What a route needs of the caller's reports permission.
enum class Need { kAny, kOwn, kAll };

// The caller's own entries only, unless it may read everyone's.
std::optional<std::string> ownOnly(const http::Request& req, const adminstore::ReportsGrant& g) {
  // An empty optional means no filter, so a missing token must not produce one: it gives an empty
  // identity instead, which keeps the query restricted.
  if (g.Access == adminstore::ReportsAccess::kAll) return std::nullopt;
  const mcp::TokenInfo* token = mcp::GetTokenInfo(req);
  return token ? token->UserID : std::string();
}

// What the caller may read: everything without authentication, else its role's level (a
// caller under a role from the OIDC mapping has that role's; unrestricted callers everything).
Result<adminstore::ReportsGrant> callerReports(const Options& o, const http::Request& req) {
  if (!o.AuthEnabled) return adminstore::ReportsGrant{};
  const mcp::TokenInfo* token = mcp::GetTokenInfo(req);
  // Authentication is on but the request carries no token: the caller gets no level, rather than
  // the unrestricted default grant.
  if (token == nullptr) return adminstore::ReportsGrant{adminstore::ReportsAccess::kNone, ""};
  // Role has three states: set but empty means unrestricted, set to a name means that role's level
  // is read below, and unset falls through to the lookup by identity. Without an admin store there
  // are no levels to read, so the default grant applies.
  if (!o.Admin || (token->Role && token->Role->empty())) return adminstore::ReportsGrant{};
  if (token->Role) {
    auto role = o.Admin->GetRole(req.Ctx, *token->Role);
    // A role the store does not know counts as no permission, and its name is kept so that the
    // refusal can show it. Other store errors are passed up and become a 500 in guarded.
    if (!role && role.error().kind() == ErrorKind::kNotFound)
      return adminstore::ReportsGrant{adminstore::ReportsAccess::kNone, *token->Role};
    if (!role) return Fail(role.error().Wrap("reading the reports permission"));
    return adminstore::ReportsGrant{role->Reports, role->Name};
  }
  return o.Admin->IdentityReports(req.Ctx, token->UserID);
}

// An empty result means the request may go on. The joined list, such as "GET, HEAD", serves both
// the message and the Allow header.
std::optional<http::Response> refuseMethod(const http::Request& req, const std::vector<std::string>& allowed) {
  if (std::find(allowed.begin(), allowed.end(), req.Method) != allowed.end()) return std::nullopt;
  std::string list;
  for (const auto& m : allowed) list += (list.empty() ? "" : ", ") + m;
  auto r = http::Response::Text(
      405, fmt::format("method {} is not allowed on {} (allowed: {})", quote(req.Method), req.Path, list));
  r.Header.Set("Allow", list);
  return r;
}

std::optional<http::Response> refuseAccess(const http::Request& req, Need need, const adminstore::ReportsGrant& g) {
  using adminstore::ReportsAccess;
  // A grant of kAll meets every need and kOwn meets kAny and kOwn, while kNone passes only where
  // the need is kAny.
  bool ok =
      need == Need::kAny || g.Access == ReportsAccess::kAll || (need == Need::kOwn && g.Access == ReportsAccess::kOwn);
  if (ok) return std::nullopt;
  const mcp::TokenInfo* token = mcp::GetTokenInfo(req);
  std::string who = fmt::format("identity {}", quote(token ? token->UserID : ""));
  if (!g.Role.empty()) who += fmt::format(" (role {})", quote(g.Role));
  return http::Response::Text(
      403, fmt::format("forbidden: {} needs the reports permission {}; {} has {}", req.Path,
                       need == Need::kAll ? "all" : "own or all", who, adminstore::ReportsAccessName(g.Access)));
}

http::Response accessRoute(http::Request& req, const adminstore::ReportsGrant& g) {
  const mcp::TokenInfo* token = mcp::GetTokenInfo(req);
  return jsonAnswer(ojson{{"identity", token ? token->UserID : ""},
                          {"role", g.Role},
                          {"reports", adminstore::ReportsAccessName(g.Access)}});
}

http::Response summaryRoute(audit::Store& store, http::Request& req, const adminstore::ReportsGrant& g) {
  auto [summary, st] = store.GetSummary(req.Ctx, ownOnly(req, g));
  if (!st) return http::Response::Text(500, st.error().message());
  return jsonAnswer(audit::ToJSON(summary));
}

http::Response recentRoute(audit::Store& store, http::Request& req, const adminstore::ReportsGrant& g) {
  auto entries = store.Recent(req.Ctx, RecentLimit(QueryValue(req.Query, "limit")), ownOnly(req, g));
  if (!entries) return http::Response::Text(500, entries.error().message());
  std::string out = "[";
  for (size_t i = 0; i < entries->size(); ++i) {
    if (i > 0) out += ',';
    // Invalid UTF-8 in an entry is replaced instead of making dump throw, so one bad entry cannot
    // lose the whole page.
    out += audit::ToJSON((*entries)[i]).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  out += "]\n";
  return http::Response::JSON(200, EscapeMarkup(std::move(out)));
}

// The stored policies and grants merged into the summary; store failures leave their part out.
void mergeAdminStoreSummary(const Context& ctx, adminstore::Store& admin, const std::vector<std::string>& connectors,
                            config::Summary& s) {
  // Keyed by identity across all connectors, so an identity with policies on two connectors ends
  // up as one entry holding both.
  std::map<std::string, config::IdentitySummary> identities;
  for (const auto& id : connectors) {
    // Three outcomes: a failed read is logged, a stored policy is merged, and a successful read
    // with nothing stored leaves the summary as it was.
    if (auto policy = admin.ConnectorPolicy(ctx, id); !policy) {
      log::Warn("reading connector policy for /reports/config failed", {{"connector", id}, {"error", policy.error()}});
    } else if (*policy) {
      s.MergePolicy(id, **policy);
    }
    auto ids = admin.ConnectorIdentityPolicies(ctx, id);
    if (!ids) {
      log::Warn("reading identity policies for /reports/config failed", {{"connector", id}, {"error", ids.error()}});
      continue;
    }
    for (const auto& [name, p] : *ids) identities[name].Connectors[id] = config::SummarizeIdentityPolicy(p);
  }
  std::vector<std::string> names;
  // Only keys that are not revoked count. An identity with two live keys is added to the names
  // twice.
  if (auto keys = admin.ListAPIKeys(ctx); !keys) {
    log::Warn("listing api keys for /reports/config failed", {{"error", keys.error()}});
  } else {
    for (const auto& k : *keys)
      if (!k.RevokedAt) names.push_back(k.Identity);
  }
  s.MergeAuth(names, std::move(identities));
}

// The report is encoded once, and the same text is stored, posted to the webhook if there is one,
// and returned. An encoding failure ends the request before any of that; a storage failure is only
// logged, so the caller still gets the report.
http::Response runtimeRoute(const Options& o, http::Request& req) {
  std::string auditPath = o.Config ? o.Config->Audit.SQLitePath : "";
  RuntimeReport report = collectRuntimeReport(auditPath);
  std::string json;
  try {
    json = EncodeJSON(ToJSON(report));
  } catch (const std::exception& e) {
    return http::Response::Text(500, e.what());
  }
  if (auto st = o.AuditStore->InsertRuntimeReport(req.Ctx, report.Timestamp, json, kRuntimeRetention); !st)
    log::Warn("storing runtime report failed", {{"error", st.error()}});
  if (o.Webhook) o.Webhook->Post(json);
  return http::Response::JSON(200, std::move(json));
}

// The stored reports are already JSON text and are joined without parsing: two reports give [a,b]
// and none gives [].
http::Response runtimeHistoryRoute(audit::Store& store, http::Request& req) {
  auto reports = store.RuntimeReportsSince(req.Ctx, now() - kRuntimeRetention);
  if (!reports) return http::Response::Text(500, reports.error().message());
  std::string out = "[";
  for (size_t i = 0; i < reports->size(); ++i) {
    if (i > 0) out += ',';
    out += (*reports)[i];
  }
  out += ']';
  return http::Response::JSON(200, std::move(out));
}

}  // namespace

std::string EscapeMarkup(std::string json) {
  if (json.find_first_of("<>&") == std::string::npos) return json;
  std::string out;
  out.reserve(json.size() + 16);
  for (char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string EncodeJSON(const nlohmann::ordered_json& j) {
  return EscapeMarkup(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Pairs are split before they are decoded, so an encoded %26 or %3D inside a value does not cut it
// short. Parameter names are decoded too before they are compared.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
  auto decode = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        // A plus sign is a space and %XX is one byte, so "a%20b+c" gives "a b c". An incomplete or
        // non-hex escape such as "%4" or "%zz" is copied as it stands.
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    size_t eq = pair.find('=');
    if (decode(pair.substr(0, eq)) != name) continue;
    // A bare "limit" without an equals sign gives an empty string, which differs from an absent
    // parameter; RecentLimit treats both as the default.
    return eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

// For example, "20" and "+20" give 20, "5000" is cut to 1000, and "-5", "0" and "20x" give 50.
int64_t RecentLimit(const std::optional<std::string>& text) {
  if (!text || text->empty()) return kDefaultRecentLimit;
  std::string_view s = *text;
  // The sign is stepped over by hand because from_chars does not accept a leading plus.
  size_t start = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  // The whole text must be digits; from_chars alone would stop at the first other character and
  // read "20x" as 20.
  if (start == s.size() || s.find_first_not_of("0123456789", start) != std::string_view::npos)
    return kDefaultRecentLimit;
  if (s[0] == '-') return kDefaultRecentLimit;
  // Digits only: a value too large for int64 is still a positive number, so it is cut to the cap.
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data() + start, s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return kMaxRecentLimit;
  if (ec != std::errc() || v <= 0) return kDefaultRecentLimit;
  return std::min(v, kMaxRecentLimit);
}

std::vector<server::Route> Routes(Options opts) {
  std::vector<server::Route> routes;
  // The endpoints are read here and not kept: their tools live in the handler.
  static const std::vector<server::MCPEndpoint> kNone;
  const auto& endpoints = opts.Endpoints ? *opts.Endpoints : kNone;
  // Cleared before the options move into the shared copy, so no handler can follow a pointer that
  // is valid only while Routes runs. The local reference taken above still serves the rest of this
  // function.
  opts.Endpoints = nullptr;
  std::vector<std::string> connectors;
  for (const auto& ep : endpoints) connectors.push_back(ep.ID);
  auto o = std::make_shared<const Options>(std::move(opts));
  if (o->Config)
    routes.push_back(
        {"/auth/config", false, [o](http::Request&) { return jsonAnswer(config::ToJSON(o->Config->Discovery())); }});
  // Every route below checks the method, the host without authentication, and the caller's
  // reports permission (read anew for each request, so a change applies to the next one).
  auto guarded = [o](Need need, std::initializer_list<std::string_view> methods, auto fn) -> http::Handler {
    // Copied into a vector because the array behind an initializer_list does not outlive the call,
    // while the handler does.
    std::vector<std::string> allowed(methods.begin(), methods.end());
    return [o, need, allowed, fn = std::move(fn)](http::Request& req) -> http::Response {
      // The method and host checks come first because they need no lookup; callerReports may read
      // the admin store. A failed read answers 500 and never reaches the route function.
      if (auto refused = refuseMethod(req, allowed)) return std::move(*refused);
      if (!o->AuthEnabled)
        if (auto refused = mcp::RefuseRebinding(req)) return std::move(*refused);
      auto grant = callerReports(*o, req);
      if (!grant) return http::Response::Text(500, grant.error().message());
      if (auto refused = refuseAccess(req, need, *grant)) return std::move(*refused);
      return fn(req, *grant);
    };
  };
  routes.push_back({"/reports/access", true, guarded(Need::kAny, {"GET", "HEAD"}, accessRoute)});
  if (o->Metrics)
    routes.push_back({"/metrics", true, guarded(Need::kAll, {"GET", "HEAD"}, [m = o->Metrics](http::Request&, auto&) {
                        http::Response r;
                        r.Header.Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
                        r.Body = m->Write();
                        return r;
                      })});
  // The list ends here without an audit store, so the documentation, the playground and
  // /reports/config are missing too, not just the audit routes.
  if (!o->AuditStore) return routes;
  // The lambdas below may hold this raw pointer because guarded stores o in the same handler, and
  // o owns the store.
  audit::Store* store = o->AuditStore.get();
  routes.push_back({"/reports/summary", true, guarded(Need::kOwn, {"GET", "HEAD"}, [store](http::Request& r, auto& g) {
                      return summaryRoute(*store, r, g);
                    })});
  routes.push_back({"/reports/recent", true, guarded(Need::kOwn, {"GET", "HEAD"}, [store](http::Request& r, auto& g) {
                      return recentRoute(*store, r, g);
                    })});
  routes.push_back({"/reports/runtime", true, guarded(Need::kAll, {"GET", "HEAD"}, [o](http::Request& r, auto&) {
                      return runtimeRoute(*o, r);
                    })});
  routes.push_back({"/reports/runtime/history", true,
                    guarded(Need::kAll, {"GET", "HEAD"},
                            [store](http::Request& r, auto&) { return runtimeHistoryRoute(*store, r); })});
  // Encoded once while the routes are built; each request only selects the tools its caller may
  // see.
  auto docs = std::make_shared<const MCPDocs>(buildMCPDocs(endpoints));
  routes.push_back({"/reports/mcp-docs", true, guarded(Need::kOwn, {"GET", "HEAD"}, [docs](http::Request& r, auto&) {
                      const mcp::TokenInfo* token = mcp::GetTokenInfo(r);
                      // Without a token, as when authentication is off, the access rules are asked
                      // about an empty TokenInfo.
                      auto text = MCPDocsFor(*docs, r.Ctx, token ? *token : mcp::TokenInfo{});
                      if (!text)
                        return http::Response::Text(
                            500, "reading the access rules for this caller: " + text.error().message());
                      return http::Response::JSON(200, std::move(*text));
                    })});
  auto tools = std::make_shared<const PlaygroundTools>(buildPlaygroundTools(endpoints));
  routes.push_back({"/reports/playground/call", true, guarded(Need::kOwn, {"POST"}, [tools](http::Request& r, auto&) {
                      return playgroundCall(*tools, r);
                    })});
  if (o->Config)
    routes.push_back(
        {"/reports/config", true, guarded(Need::kAll, {"GET", "HEAD"}, [o, connectors](http::Request& req, auto&) {
           // A fresh summary for each request, since the merge writes into it and stored policies
           // may have changed since the last one.
           config::Summary s = o->Config->Summary();
           if (o->Admin) mergeAdminStoreSummary(req.Ctx, *o->Admin, connectors, s);
           return jsonAnswer(config::ToJSON(s));
         })});
  return routes;
}

}  // namespace velmo::reports
