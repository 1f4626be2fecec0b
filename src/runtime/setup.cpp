/*
 * Builds the audit logger, the set of connectors and the token check that a running server needs,
 * and keeps track of its background threads. Audit lines go to standard output and optionally a
 * rotating file, while stored entries can be shipped by a background loop. For each connector, a
 * driver reads the schema, the stored policy is checked against it, and the resulting engine and
 * tools become an endpoint of one shared handler. Session tables pass from one connector set to
 * the next, so a rebuild keeps the sessions of connectors that remain.
 */
#include "runtime/setup.h"

#include <filesystem>
#include <future>

#include "audit/rotating.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "policy/engine.h"
#include "portal/portal.h"
#include "reports/reports.h"
#include "runtime/identities.h"
#include "tools/tools.h"

namespace velmo::runtime {
namespace {

// Writes each audit line to the rotating file and to the standard output queue.
class TeeOutput : public audit::Output {
 public:
  TeeOutput(std::shared_ptr<audit::Output> a, std::shared_ptr<audit::Output> b) : a_(std::move(a)), b_(std::move(b)) {}
  // Both writes run one after the other on the caller's thread, a_ first. With the arguments
  // openAuditRuntime passes, the file gets the line before the standard output queue does.
  void Write(std::string_view line) override {
    a_->Write(line);
    b_->Write(line);
  }

 private:
  std::shared_ptr<audit::Output> a_, b_;
};

// Counts the batches an endpoint did not take.
class CountingShipper : public audit::Shipper {
 public:
  CountingShipper(std::shared_ptr<audit::Shipper> inner, metrics::Counter& failures)
      : inner_(std::move(inner)), failures_(failures) {}
  std::string Name() const override { return inner_->Name(); }
  // One failed batch adds one to the counter, however many entries it holds. The status is
  // returned unchanged, so the caller sees the same result as without the wrapper.
  Status Ship(const Context& ctx, const std::vector<audit::Entry>& entries) override {
    auto st = inner_->Ship(ctx, entries);
    if (!st) failures_.Inc();
    return st;
  }

 private:
  std::shared_ptr<audit::Shipper> inner_;
  // Held by reference, so the metric must outlive this shipper and the ship loop that uses it.
  metrics::Counter& failures_;
};

// Upper bounds of the tool call latency buckets, in seconds.
const std::vector<double> kCallLatencyBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                 0.25,  0.5,    1,     2.5,  5,     10,   30};

void countCalls(audit::Logger& logger, metrics::Registry& registry) {
  auto& calls = registry.NewCounter("velmo_tool_calls_total", "Tool calls by connector, tool and verdict.",
                                    {"connector", "tool", "verdict"});
  auto& latency = registry.NewHistogram("velmo_tool_call_duration_seconds",
                                        "Tool call latency by connector, as recorded in the audit entry.",
                                        kCallLatencyBuckets, {"connector"});
  // The observer keeps references to both metrics, so they must stay alive as long as the logger
  // can call it.
  logger.WithObserver([&calls, &latency](const audit::Entry& e) {
    calls.With({e.ConnectorID, e.Tool, e.Verdict}).Inc();
    // The entry holds milliseconds and the buckets are in seconds: a call of 250 ms is observed as
    // 0.25 and falls within the 0.25 bucket.
    latency.With({e.ConnectorID}).Observe(static_cast<double>(e.DurationMS) / 1000.0);
  });
}

// The connector's engine as set up, and the same kept current with the store's identity policies.
struct ConnectorEngine {
  std::shared_ptr<const policy::Engine> Engine;
  std::shared_ptr<policy::LiveEngine> Live;
};

// stored is the connector's policy as read from the admin store.
Result<ConnectorEngine> buildEngine(const Context& ctx, const config::Connector& c, adminstore::Store& admin,
                                    Result<std::optional<config::Policy>> stored, const schema::SchemaModel& model,
                                    std::shared_ptr<policy::IdentityPolicySource> identitySource) {
  // The read ran on another thread, so its error arrives here as a value and is reported with the
  // connector's id.
  if (!stored) return Fail(stored.error().Wrap(fmt::format("reading policy for connector {}", quote(c.ID))));
  config::Policy policy;
  // A successful read can still hold no policy. That is not an error: the connector starts with
  // the defaults and exposes nothing until a policy is applied.
  if (*stored) {
    policy = std::move(**stored);
  } else {
    log::Warn(
        "connector has no policy set yet in the admin store \u2014 no tables/procedures will be exposed; run `velmo "
        "policy apply`",
        {{"id", c.ID}});
    policy.ApplyDefaults();
  }
  // A policy that doesn't fit the introspected schema fails the whole set, before the identity and
  // role policies are read.
  if (auto st = config::ValidatePolicyAgainstSchema(c.ID, policy, model); !st)
    return Fail(
        st.error().Wrap(fmt::format("policy for connector {} does not match the database schema", quote(c.ID))));
  // The counter first: a change after it is read shows as a new count on the next call.
  auto version = admin.IdentityPolicyVersion(ctx);
  if (!version)
    return Fail(version.error().Wrap(fmt::format("reading identity policies for connector {}", quote(c.ID))));
  auto identities = admin.ConnectorIdentityPolicies(ctx, c.ID);
  if (!identities)
    return Fail(identities.error().Wrap(fmt::format("reading identity policies for connector {}", quote(c.ID))));
  auto roles = admin.ConnectorRolePolicies(ctx, c.ID);
  if (!roles) return Fail(roles.error().Wrap(fmt::format("reading role policies for connector {}", quote(c.ID))));
  auto engine = std::make_shared<policy::Engine>(policy, model);
  engine->WithIdentities({identities->begin(), identities->end()}).WithRoles(*roles);
  // The live engine starts from the same engine object and from the count read above, which is
  // what later counts are compared with.
  auto live = std::make_shared<policy::LiveEngine>(c.ID, engine, *version, std::move(identitySource));
  return ConnectorEngine{std::move(engine), std::move(live)};
}

// The portal's single sign-on: the issuer, and the token endpoint its discovery document names
// (the page's content policy admits those two origins). Without the token endpoint the portal
// is still served, admitting the issuer's origin only: sign-in fails where the provider
// exchanges codes on another host, which the warning says.
portal::Options portalOptions(const Context& ctx, const config::Config& cfg) {
  auto discovery = cfg.Discovery();
  // Without OIDC both fields stay empty and no discovery request is made.
  if (!discovery.OIDC) return {};
  portal::Options opts{discovery.OIDC->Issuer, ""};
  auto endpoint = portal::DiscoverTokenEndpoint(ctx, opts.OIDCIssuer);
  if (endpoint)
    opts.TokenEndpoint = std::move(*endpoint);
  else
    log::Warn(
        "discovering the OIDC token endpoint for the portal failed: its sign-in may reach the issuer's origin only",
        {{"issuer", opts.OIDCIssuer}, {"error", endpoint.error()}});
  return opts;
}

// The routes beside the MCP endpoints: the reports API, the runtime report and, with the
// audit store that they read, the Audit Portal.
std::vector<server::Route> frontEndRoutes(const Context& ctx, const config::Config& cfg, adminstore::Store& admin,
                                          const std::shared_ptr<audit::Store>& auditStore,
                                          const std::vector<server::MCPEndpoint>& endpoints,
                                          const server::TokenVerifier& verifier, const FrontEndShared& shared) {
  reports::Options o;
  // The routes get their own copy of the configuration, while the admin store is passed as a bare
  // pointer and must outlive them.
  o.Config = std::make_shared<const config::Config>(cfg);
  o.Admin = &admin;
  o.AuditStore = auditStore;
  o.Webhook = shared.Webhook;
  o.Metrics = shared.Metrics;
  // Points at the caller's local vector, so it may be read only while the routes are being built;
  // the caller moves the vector away right afterwards.
  o.Endpoints = &endpoints;
  // An empty verifier means that no authentication is configured; frontEndVerifier returns one
  // when it is given null.
  o.AuthEnabled = static_cast<bool>(verifier);
  auto routes = reports::Routes(std::move(o));
  if (auditStore) routes.push_back(portal::NewRoute(portalOptions(ctx, cfg)));
  return routes;
}

}  // namespace

// Destroying a joinable std::thread ends the process, so whatever JoinAll has not handled is
// joined here. The run context must have ended by then, or this waits for as long as a task runs.
BackgroundTasks::~BackgroundTasks() {
  for (auto& t : tasks_)
    if (t.thread.joinable()) t.thread.join();
}

void BackgroundTasks::Start(std::string name, std::function<void()> fn) {
  // The flag is owned by both the thread and the task entry, so a thread that was left behind can
  // still set it after this object is gone.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([fn = std::move(fn), done] {
    fn();
    done->store(true);
    done->notify_all();
  });
  MutexLock lock(mu_);
  tasks_.push_back({std::move(name), std::move(thread), std::move(done)});
}

// The deadline is shared by all tasks, not granted to each. With five seconds in total, a first
// task that uses them all leaves the next one no waiting time: its flag is checked once, and it is
// joined if done or detached if not.
bool BackgroundTasks::JoinAll(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  bool all = true;
  for (auto& t : tasks_) {
    if (!t.thread.joinable()) continue;
    while (!t.done->load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (t.done->load()) {
      // The flag is set after the task's function returns, so this join waits only for the last
      // instructions of the thread.
      t.thread.join();
    } else {
      log::Error("background task did not stop in time; leaving it behind", {{"task", t.name}});
      // Detaching makes the thread no longer joinable, so the destructor skips it instead of
      // waiting without a limit.
      t.thread.detach();
      all = false;
    }
  }
  return all;
}

Result<AuditRuntime> openAuditRuntime(const Context& ctx, const config::Config& cfg, audit::Logger::Observer observer,
                                      BackgroundTasks& tasks, metrics::Registry* metrics) {
  AuditRuntime rt;
  rt.Stdout = audit::StdoutOutput();
  std::shared_ptr<audit::Output> out = rt.Stdout;
  if (cfg.Audit.LogFile) {
    const auto& lf = *cfg.Audit.LogFile;
    // A bare file name such as audit.log has an empty parent path, and then there is no directory
    // to create.
    std::filesystem::path dir = std::filesystem::path(lf.Path).parent_path();
    if (!dir.empty()) {
      if (auto st = MakePrivateDirs(dir.string()); !st)
        return Fail(st.error().Wrap("creating audit log_file directory"));
    }
    auto file = audit::RotatingFile::Open(lf.Path, lf.MaxSizeMB, lf.MaxBackups, lf.MaxAgeDays, lf.Compress);
    if (!file) return Fail(file.error().Wrap("opening audit log_file"));
    // The logger sees a single output, while rt.Stdout still refers to the queue itself so that
    // shutdown can close it.
    out = std::make_shared<TeeOutput>(std::move(*file), out);
  }
  rt.Logger = audit::Logger::New(out);
  rt.Logger->WithObserver(std::move(observer)).WithFailClosed(cfg.Audit.FailClosed);
  if (metrics) countCalls(*rt.Logger, *metrics);
  // Shipping reads from the store, so without a store path the shipper settings below are not
  // looked at and Shipper stays null.
  if (cfg.Audit.SQLitePath.empty()) return rt;
  auto store = audit::Store::OpenStore(cfg.Audit.SQLitePath);
  if (!store) return Fail(store.error().Wrap("opening audit store"));
  rt.Store = std::move(*store);
  rt.Logger->WithStore(rt.Store);
  // The gauge holds only a weak reference, so it doesn't keep the store open; once the store is
  // released it reports no value.
  if (metrics)
    metrics->NewGaugeFunc("velmo_audit_entries_pending", "Audit entries in the local store not shipped yet.", {},
                          [store = std::weak_ptr<audit::Store>(rt.Store)] {
                            std::vector<std::pair<metrics::Labels, double>> out;
                            if (auto s = store.lock()) out.push_back({{}, static_cast<double>(s->Rows())});
                            return out;
                          });
  const auto& ship = cfg.Audit.Shipper;
  if (!ship.Endpoint.empty()) {
    rt.Shipper = std::make_shared<audit::HTTPShipper>(ship.Endpoint, audit::NewHTTPShipperClient(ship));
    // The wrapping must come before the loop starts, because the task copies the shipper pointer
    // and would otherwise ship uncounted.
    if (metrics)
      rt.Shipper = std::make_shared<CountingShipper>(
          rt.Shipper,
          metrics->NewCounter("velmo_audit_ship_failures_total", "Audit batches the shipping endpoint did not accept.")
              .With());
    // Started last, with no error return after it, so a failed start-up never leaves this loop
    // running. The task holds its own references to the store and the shipper, which keeps both
    // alive until it ends.
    tasks.Start("audit ship loop",
                [ctx, store = rt.Store, shipper = rt.Shipper, interval = ship.Interval, batch = ship.BatchSize] {
                  audit::RunShipLoop(ctx, *store, *shipper, interval, batch);
                });
  }
  return rt;
}

// Closes the connections but leaves the list alone; tools that share a driver still hold the
// closed object.
void closeDrivers(const std::vector<std::shared_ptr<driver::Driver>>& drivers) {
  for (const auto& d : drivers) d->Close();
}

Result<ConnectorSet> setupConnectors(const Context& ctx, const config::Config& cfg, adminstore::Store& admin,
                                     const std::shared_ptr<audit::Store>& auditStore,
                                     const std::shared_ptr<audit::Logger>& logger,
                                     const server::TokenVerifier& verifier, const SessionTables& previous,
                                     const FrontEndShared& shared) {
  ConnectorSet set;
  std::vector<server::MCPEndpoint> endpoints;
  size_t totalTools = 0;
  auto identitySource = adminIdentityPolicies(admin);
  // Every error return in the loop goes through here, so the drivers collected in set.Drivers are
  // closed before the error is passed on.
  auto failed = [&](Error e) -> Result<ConnectorSet> {
    closeDrivers(set.Drivers);
    return Fail(std::move(e));
  };
  for (const auto& c : cfg.EffectiveConnectors()) {
    auto built = driver::New(c.Database, ctx);
    if (!built) return failed(built.error().Wrap(fmt::format("building driver for connector {}", quote(c.ID))));
    std::shared_ptr<driver::Driver> drv = std::move(*built);
    // Recorded before introspection, so that a failure in any later step closes this driver too.
    set.Drivers.push_back(drv);
    set.DriverConnectors.push_back(c.ID);
    // The stored policy is read and decoded (a policy of thousands of tables takes a good part
    // of a second) while the schema is introspected.
    auto stored = std::async(std::launch::async, [&admin, &ctx, id = c.ID] { return admin.ConnectorPolicy(ctx, id); });
    auto model = drv->Introspect(ctx);
    // The result is collected before the model is checked, so the reading thread has finished with
    // admin and ctx on either path. If both fail, the introspection error is the one reported.
    auto policy = stored.get();
    if (!model) return failed(model.error().Wrap(fmt::format("introspecting schema for connector {}", quote(c.ID))));
    auto engine = buildEngine(ctx, c, admin, std::move(policy), *model, identitySource);
    if (!engine) return failed(engine.error());
    // The model is moved only after buildEngine has used it; the tools then share this one
    // read-only copy.
    auto sharedModel = std::make_shared<const schema::SchemaModel>(std::move(*model));
    auto defs = tools::GenerateForConnector(c.ID, sharedModel, engine->Engine, drv, logger, engine->Live);
    log::Info("connector ready", {{"id", c.ID},
                                  {"driver", c.Database.Driver},
                                  {"endpoint", c.Path},
                                  {"tools", static_cast<uint64_t>(defs.size())}});
    // Counted here because defs is moved into the endpoint below.
    totalTools += defs.size();
    // A table taken over from the previous set is used as it is; the limits in cfg apply only to
    // tables created here.
    auto sessions = previous.contains(c.ID)
                        ? previous.at(c.ID)
                        : std::make_shared<mcp::SessionTable>(
                              static_cast<size_t>(cfg.Server.Limits.MaxSessions), cfg.Server.Limits.SessionIdleTimeout,
                              static_cast<size_t>(cfg.Server.Limits.MaxSessionsPerIdentity));
    // The set and the endpoint share one table, so the next rebuild can receive it through
    // previous with its sessions intact.
    set.Sessions[c.ID] = sessions;
    // Must be computed while defs still holds the tools, before the next line moves them.
    auto view = tools::ToolView(defs, engine->Engine, engine->Live);
    endpoints.push_back({c.ID, c.Path, std::move(defs), std::move(sessions), std::move(view)});
  }
  // Taken before the vector is moved into the handler, since the log line below needs the number.
  size_t connectors = endpoints.size();
  server::ResourceMetadata metadata;
  if (cfg.Auth.OIDC && !cfg.Auth.OIDC->Issuer.empty()) metadata.AuthorizationServers.push_back(cfg.Auth.OIDC->Issuer);
  // The reports read the endpoints while their routes are built (documentation, playground);
  // then the handler takes the tools themselves, so the catalogue is never copied.
  auto routes = frontEndRoutes(ctx, cfg, admin, auditStore, endpoints, verifier, shared);
  set.Handler = server::NewMultiHandler(std::move(endpoints), std::move(routes), verifier, std::move(metadata));
  log::Info("tools generated",
            {{"connectors", static_cast<uint64_t>(connectors)}, {"tools", static_cast<uint64_t>(totalTools)}});
  return set;
}

server::TokenVerifier frontEndVerifier(std::shared_ptr<const authn::Verifier> verifier,
                                       std::shared_ptr<audit::Logger> logger) {
  // The null check has to come first: a wrapped function would count as a configured verifier, and
  // calling it would dereference null.
  if (!verifier) return nullptr;
  return server::withTunnelIdentityVerifier([verifier, logger](const Context& ctx, const std::string& token,
                                                               const http::Request& req) -> Result<mcp::TokenInfo> {
    auto info = verifier->Verify(ctx, token);
    if (!info) {
      // A caller that proved who it is but may not use this server is on the record.
      if (info.error().kind() == ErrorKind::kForbidden && logger) {
        audit::Entry e;
        e.RequestID = req.Header.Get("X-Velmo-Request-ID");
        // No tool has been chosen at this point, so the request path stands in its place.
        e.Tool = req.Path;
        e.Verdict = "blocked";
        e.BlockedReason = info.error().message();
        e.Message = info.error().message();
        logger->Log(e);
      }
      // The error goes back unchanged, so its kind still tells the front end why the caller was
      // refused.
      return Fail(info.error());
    }
    mcp::TokenInfo out{info->UserID, info->Scopes, info->Expiration};
    out.Role = info->Role;
    return out;
  });
}

}  // namespace velmo::runtime
