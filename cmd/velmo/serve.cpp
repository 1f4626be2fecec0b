#include "serve.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "audit/rotating.h"
#include "base/log.h"
#include "base/strings.h"
#include "common.h"
#include "identities.h"
#include "policy/engine.h"
#include "tools/tools.h"

namespace velmo::cmd {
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

}  // namespace

Result<AuditRuntime> openAuditRuntime(const Context& ctx, const config::Config& cfg, audit::Logger::Observer observer) {
  (void)ctx;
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
  return rt;
}

void closeDrivers(const std::vector<std::shared_ptr<driver::Driver>>& drivers) {
  for (const auto& d : drivers) d->Close();
}

Result<ConnectorSet> setupConnectors(const Context& ctx, const config::Config& cfg, adminstore::Store& admin,
                                     const std::shared_ptr<audit::Store>& auditStore,
                                     const std::shared_ptr<audit::Logger>& logger,
                                     const server::TokenVerifier& verifier) {
  (void)auditStore;
  ConnectorSet set;
  std::vector<server::MCPEndpoint> endpoints;
  size_t totalTools = 0;
  auto identitySource = adminIdentityPolicies(admin);
  auto failed = [&](Error e) -> Result<ConnectorSet> {
    closeDrivers(set.Drivers);
    return Fail(std::move(e));
  };
  for (const auto& c : cfg.EffectiveConnectors()) {
    auto built = driver::New(c.Database);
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
    endpoints.push_back({c.ID, c.Path, std::move(defs)});
  }
  size_t connectors = endpoints.size();
  set.Handler = server::NewMultiHandler(std::move(endpoints), {}, verifier);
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

namespace {

constexpr auto kStdoutDrainLimit = std::chrono::seconds(2);

// Signals arrive on one thread: SIGINT/SIGTERM stop the server, SIGHUP queues a reload.
struct Signals {
  std::mutex mu;
  std::condition_variable cv;
  bool reloadPending = false;  // the one-slot queue
  bool stopping = false;
};

}  // namespace

void runServe(const std::vector<std::string>& args) {
  FlagSet flags("serve");
  std::string* configPath = flags.String("config", "config.yaml", "path to config.yaml");
  parseFlagsOrExit(flags, args);
  auto cfg = config::Load(*configPath);
  if (!cfg) fatal(cfg.error());

  // A tool result of a few hundred kilobytes is built and copied a few times per call. With the
  // allocator's defaults those buffers come from fresh mappings that are handed back to the
  // system after each call, so every call pays page faults for them; these bounds keep them
  // in the heap. Free memory above 8 MiB per arena is still returned.
  mallopt(M_MMAP_THRESHOLD, 2 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);

  // Signals are taken by one thread: block them before any other thread starts.
  sigset_t signalSet;
  sigemptyset(&signalSet);
  sigaddset(&signalSet, SIGINT);
  sigaddset(&signalSet, SIGTERM);
  sigaddset(&signalSet, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signalSet, nullptr);
  // A standard output whose reader went away, or a file over the process's size limit, must
  // come back as a write error that the audit trail reports, not end the server.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  Context runCtx = Context::WithCancel(Context::Background());

  auto audit = openAuditRuntime(runCtx, *cfg, nullptr);
  if (!audit) fatal(audit.error());
  auto admin = adminstore::New(cfg->Store.Driver, cfg->Store.Path, cfg->Store.DSN);
  if (!admin) fatal(admin.error().Wrap("opening admin store"));
  log::Info("admin store opened", {{"driver", cfg->Store.Driver}});
  std::shared_ptr<adminstore::Store> store = std::move(*admin);

  auto verifier = authn::BuildVerifier(
      runCtx, cfg->Auth.Enabled, cfg->Auth.OIDC,
      [store](const Context& ctx, const std::string& hash) { return store->APIKeyIdentity(ctx, hash); });
  if (!verifier) fatal(verifier.error().Wrap("building auth verifier"));
  if (*verifier) {
    auto keys = store->ListAPIKeys(runCtx);
    log::Info("auth enabled",
              {{"oidc", cfg->Auth.OIDC.has_value()}, {"api_keys", static_cast<uint64_t>(keys ? keys->size() : 0)}});
    logUnboundIdentities(runCtx, *store);
  }
  auto tokenVerifier = frontEndVerifier(*verifier);

  auto first = setupConnectors(runCtx, *cfg, *store, audit->Store, audit->Logger, tokenVerifier);
  if (!first) fatal(first.error());
  auto handler = std::make_shared<server::ReloadableHandler>();
  handler->Set(std::move(first->Handler));
  std::mutex driversMu;
  std::vector<std::shared_ptr<driver::Driver>> drivers = std::move(first->Drivers);  // guarded by driversMu

  std::string addr = ":" + std::to_string(cfg->Server.Port);
  bool tls = cfg->Server.TLS && cfg->Server.TLS->Enabled;
  http::Server::Options opts{addr, tls ? cfg->Server.TLS->CertFile : "", tls ? cfg->Server.TLS->KeyFile : ""};
  auto listener = http::Server::Listen(opts, [handler](http::Request& req) { return handler->Handle(req); });
  if (!listener) fatal(listener.error().Wrap("local-http transport"));
  std::shared_ptr<http::Server> httpServer = std::move(*listener);

  Signals sig;
  std::thread signalThread([&] {
    while (true) {
      int signo = 0;
      if (sigwait(&signalSet, &signo) != 0) continue;
      std::lock_guard<std::mutex> lock(sig.mu);
      if (signo == SIGHUP) {
        sig.reloadPending = true;
      } else {
        sig.stopping = true;
      }
      sig.cv.notify_all();
      if (sig.stopping) return;
    }
  });
  std::thread reloadThread([&] {
    while (true) {
      {
        std::unique_lock<std::mutex> lock(sig.mu);
        sig.cv.wait(lock, [&] { return sig.reloadPending || sig.stopping; });
        if (sig.stopping) return;
        sig.reloadPending = false;
      }
      log::Info("SIGHUP received: reloading policy/identities/tools from admin store");
      auto next = setupConnectors(runCtx, *cfg, *store, audit->Store, audit->Logger, tokenVerifier);
      if (!next) {
        log::Error("reload failed, keeping previous state", {{"error", next.error()}});
        continue;
      }
      handler->Set(std::move(next->Handler));
      std::vector<std::shared_ptr<driver::Driver>> old;
      {
        std::lock_guard<std::mutex> lock(driversMu);
        old = std::exchange(drivers, std::move(next->Drivers));
      }
      closeDrivers(old);
      log::Info("reload complete");
    }
  });
  std::thread stopThread([&] {
    std::unique_lock<std::mutex> lock(sig.mu);
    sig.cv.wait(lock, [&] { return sig.stopping; });
    lock.unlock();
    runCtx.Cancel();
    auto st = httpServer->Shutdown(std::chrono::seconds(5));
    if (!st) fatal(st.error().Wrap("shutting down local-http transport"));
  });

  log::Info("velmo listening", {{"addr", addr}, {"tls", tls}});
  httpServer->Serve();
  stopThread.join();
  reloadThread.join();
  {
    std::lock_guard<std::mutex> lock(driversMu);
    closeDrivers(drivers);
  }
  (void)store->Close();
  if (audit->Store) (void)audit->Store->Close();
  // Audit lines still queued for standard output get a short while; a reader that stopped
  // reading does not keep the process from ending (what is left is counted and logged).
  audit->Stdout->Close(kStdoutDrainLimit);
  signalThread.join();
}

}  // namespace velmo::cmd
