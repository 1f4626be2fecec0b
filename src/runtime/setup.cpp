#include "runtime/setup.h"

#include <filesystem>

#include "audit/rotating.h"
#include "base/log.h"
#include "base/strings.h"
#include "policy/engine.h"
#include "runtime/identities.h"
#include "tools/tools.h"

namespace velmo::runtime {
namespace {

// Writes each audit line to the rotating file and to the standard output queue.
class TeeOutput : public audit::Output {
 public:
  TeeOutput(std::shared_ptr<audit::Output> a, std::shared_ptr<audit::Output> b) : a_(std::move(a)), b_(std::move(b)) {}
  void Write(std::string_view line) override {
    a_->Write(line);
    b_->Write(line);
  }

 private:
  std::shared_ptr<audit::Output> a_, b_;
};

// The connector's engine as set up, and the same kept current with the store's identity policies.
struct ConnectorEngine {
  std::shared_ptr<const policy::Engine> Engine;
  std::shared_ptr<policy::LiveEngine> Live;
};

Result<ConnectorEngine> buildEngine(const Context& ctx, const config::Connector& c, adminstore::Store& admin,
                                    const schema::SchemaModel& model,
                                    std::shared_ptr<policy::IdentityPolicySource> identitySource) {
  auto stored = admin.ConnectorPolicy(ctx, c.ID);
  if (!stored) return Fail(stored.error().Wrap(fmt::format("reading policy for connector {}", quote(c.ID))));
  config::Policy policy;
  if (*stored) {
    policy = **stored;
  } else {
    log::Warn(
        "connector has no policy set yet in the admin store \u2014 no tables/procedures will be exposed; run `velmo "
        "policy apply`",
        {{"id", c.ID}});
    policy.ApplyDefaults();
  }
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
  auto engine = std::make_shared<policy::Engine>(policy, model);
  engine->WithIdentities({identities->begin(), identities->end()});
  auto live = std::make_shared<policy::LiveEngine>(c.ID, engine, *version, std::move(identitySource));
  return ConnectorEngine{std::move(engine), std::move(live)};
}

// The routes beside the MCP endpoints. None yet: the reports API and the portal will be built
// from the configuration, the stores and the endpoints here.
std::vector<server::Route> frontEndRoutes(const config::Config&, adminstore::Store&,
                                          const std::shared_ptr<audit::Store>&,
                                          const std::vector<server::MCPEndpoint>&) {
  return {};
}

}  // namespace

BackgroundTasks::~BackgroundTasks() {
  for (auto& t : tasks_)
    if (t.thread.joinable()) t.thread.join();
}

void BackgroundTasks::Start(std::string name, std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([fn = std::move(fn), done] {
    fn();
    done->store(true);
    done->notify_all();
  });
  std::lock_guard<std::mutex> lock(mu_);
  tasks_.push_back({std::move(name), std::move(thread), std::move(done)});
}

bool BackgroundTasks::JoinAll(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard<std::mutex> lock(mu_);
  bool all = true;
  for (auto& t : tasks_) {
    if (!t.thread.joinable()) continue;
    while (!t.done->load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (t.done->load()) {
      t.thread.join();
    } else {
      log::Error("background task did not stop in time; leaving it behind", {{"task", t.name}});
      t.thread.detach();
      all = false;
    }
  }
  return all;
}

Result<AuditRuntime> openAuditRuntime(const Context& ctx, const config::Config& cfg, audit::Logger::Observer observer,
                                      BackgroundTasks& tasks) {
  AuditRuntime rt;
  rt.Stdout = audit::StdoutOutput();
  std::shared_ptr<audit::Output> out = rt.Stdout;
  if (cfg.Audit.LogFile) {
    const auto& lf = *cfg.Audit.LogFile;
    std::filesystem::path dir = std::filesystem::path(lf.Path).parent_path();
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (ec) return Fail("creating audit log_file directory: mkdir {}: {}", dir.string(), ec.message());
    }
    auto file = audit::RotatingFile::Open(lf.Path, lf.MaxSizeMB, lf.MaxBackups, lf.MaxAgeDays, lf.Compress);
    if (!file) return Fail(file.error().Wrap("opening audit log_file"));
    out = std::make_shared<TeeOutput>(std::move(*file), out);
  }
  rt.Logger = audit::Logger::New(out);
  rt.Logger->WithObserver(std::move(observer)).WithFailClosed(cfg.Audit.FailClosed);
  if (cfg.Audit.SQLitePath.empty()) return rt;
  auto store = audit::Store::OpenStore(cfg.Audit.SQLitePath);
  if (!store) return Fail(store.error().Wrap("opening audit store"));
  rt.Store = std::move(*store);
  rt.Logger->WithStore(rt.Store);
  const auto& ship = cfg.Audit.Shipper;
  if (!ship.Endpoint.empty()) {
    rt.Shipper = std::make_shared<audit::HTTPShipper>(ship.Endpoint, audit::NewHTTPShipperClient(ship));
    tasks.Start("audit ship loop",
                [ctx, store = rt.Store, shipper = rt.Shipper, interval = ship.Interval, batch = ship.BatchSize] {
                  audit::RunShipLoop(ctx, *store, *shipper, interval, batch);
                });
  }
  return rt;
}

void closeDrivers(const std::vector<std::shared_ptr<driver::Driver>>& drivers) {
  for (const auto& d : drivers) d->Close();
}

Result<ConnectorSet> setupConnectors(const Context& ctx, const config::Config& cfg, adminstore::Store& admin,
                                     const std::shared_ptr<audit::Store>& auditStore,
                                     const std::shared_ptr<audit::Logger>& logger,
                                     const server::TokenVerifier& verifier, const SessionTables& previous) {
  ConnectorSet set;
  auto& endpoints = set.Endpoints;
  size_t totalTools = 0;
  auto identitySource = adminIdentityPolicies(admin);
  auto failed = [&](Error e) -> Result<ConnectorSet> {
    closeDrivers(set.Drivers);
    return Fail(std::move(e));
  };
  for (const auto& c : cfg.EffectiveConnectors()) {
    auto built = driver::New(c.Database, ctx);
    if (!built) return failed(built.error().Wrap(fmt::format("building driver for connector {}", quote(c.ID))));
    std::shared_ptr<driver::Driver> drv = std::move(*built);
    set.Drivers.push_back(drv);
    auto model = drv->Introspect(ctx);
    if (!model) return failed(model.error().Wrap(fmt::format("introspecting schema for connector {}", quote(c.ID))));
    auto engine = buildEngine(ctx, c, admin, *model, identitySource);
    if (!engine) return failed(engine.error());
    auto sharedModel = std::make_shared<const schema::SchemaModel>(std::move(*model));
    auto defs = tools::GenerateForConnector(c.ID, sharedModel, engine->Engine, drv, logger, engine->Live);
    log::Info("connector ready", {{"id", c.ID},
                                  {"driver", c.Database.Driver},
                                  {"endpoint", c.Path},
                                  {"tools", static_cast<uint64_t>(defs.size())}});
    totalTools += defs.size();
    auto sessions = previous.contains(c.ID)
                        ? previous.at(c.ID)
                        : std::make_shared<mcp::SessionTable>(static_cast<size_t>(cfg.Server.Limits.MaxSessions),
                                                              cfg.Server.Limits.SessionIdleTimeout);
    set.Sessions[c.ID] = sessions;
    endpoints.push_back({c.ID, c.Path, std::move(defs), std::move(sessions)});
  }
  size_t connectors = endpoints.size();
  set.Handler = server::NewMultiHandler(endpoints, frontEndRoutes(cfg, admin, auditStore, endpoints), verifier);
  log::Info("tools generated",
            {{"connectors", static_cast<uint64_t>(connectors)}, {"tools", static_cast<uint64_t>(totalTools)}});
  return set;
}

server::TokenVerifier frontEndVerifier(std::shared_ptr<const authn::Verifier> verifier) {
  if (!verifier) return nullptr;
  return server::withTunnelIdentityVerifier(
      [verifier](const Context& ctx, const std::string& token, const http::Request&) -> Result<mcp::TokenInfo> {
        auto info = verifier->Verify(ctx, token);
        if (!info) return Fail(info.error());
        return mcp::TokenInfo{info->UserID, info->Scopes, info->Expiration};
      });
}

}  // namespace velmo::runtime
