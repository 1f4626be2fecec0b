// The reports API beside the MCP endpoints: audit summary and recent entries, tool
// documentation, the tool playground, the redacted configuration, the authentication discovery
// document, the runtime report with its one-hour history, and /metrics (the Prometheus text
// exposition of the process's counters, behind the bearer check like the reports).
//
// Reading them is a permission of the caller's role (adminstore::ReportsAccess, read anew for
// every request): "own" reads the caller's own entries and summary and the documentation of the
// tools it may call, and may use the playground (which calls as the caller); "all" reads
// everything, including /reports/config, /reports/runtime* and /metrics; "none" reads only
// /reports/access, which says which level the caller has. Identities without a role and servers
// without authentication read everything. Other methods than the route's get 405.
//
// Every JSON answer escapes <, > and & inside strings (\u003c, \u003e, \u0026) so that no answer
// can be read as markup. With authentication off, these routes (like the MCP endpoints) answer
// only requests that name the server by a loopback name or an IP address: a web page whose DNS
// name was rebound to this machine cannot read or drive them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adminstore/adminstore.h"
#include "audit/audit.h"
#include "audit/store.h"
#include "config/config.h"
#include "metrics/metrics.h"
#include "reports/runtime_report.h"
#include "server/frontend.h"

namespace velmo::reports {

// The largest page of /reports/recent; larger limits are cut to it.
inline constexpr int64_t kMaxRecentLimit = 1000;

struct Options {
  std::shared_ptr<const config::Config> Config;  // null: no /reports/config, no /auth/config
  adminstore::Store* Admin = nullptr;            // null: configuration without stored parts
  std::shared_ptr<audit::Store> AuditStore;      // null: no reports routes at all
  std::shared_ptr<RuntimeWebhook> Webhook;       // null: runtime reports are not forwarded
  // The endpoints as served, read while Routes runs (the documentation, the playground and the
  // connector list are taken from them then); null: none.
  const std::vector<server::MCPEndpoint>* Endpoints = nullptr;
  bool AuthEnabled = false;                    // a bearer check stands in front of the routes
  std::shared_ptr<metrics::Registry> Metrics;  // null: no /metrics
};

// The routes for NewMultiHandler. The admin store must outlive the handler.
std::vector<server::Route> Routes(Options opts);

// JSON text with <, > and & escaped, as every answer writes it.
std::string EncodeJSON(const nlohmann::ordered_json& j);
// Escapes <, > and & in JSON text (they occur only inside strings there).
std::string EscapeMarkup(std::string json);

// The value of the first `name` parameter of a URL query, percent-decoded; nothing when absent.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name);

// The limit of /reports/recent from its parameter text: 50 when absent, not a decimal integer,
// zero or negative; at most kMaxRecentLimit.
int64_t RecentLimit(const std::optional<std::string>& text);

}  // namespace velmo::reports
