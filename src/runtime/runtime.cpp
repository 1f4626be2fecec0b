#include "runtime/runtime.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <array>
#include <cmath>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "runtime/auth_failures.h"
#include "runtime/identities.h"
#include "runtime/setup.h"

namespace velmo::runtime {
namespace {

constexpr auto kStdoutDrainLimit = std::chrono::seconds(2);
// Background tasks get at least this long at shutdown, even when running requests used up the
// grace period.
constexpr auto kMinTaskGrace = std::chrono::seconds(1);

sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

const char* signalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "signal";
  }
}

http::Limits httpLimits(const config::ServerLimits& l) {
  http::Limits out;
  out.MaxConnections = static_cast<size_t>(l.MaxConnections);
  out.Workers = static_cast<size_t>(l.Workers);
  out.QueuedRequests = static_cast<size_t>(l.MaxQueuedRequests);
  out.HeaderTimeout = l.HeaderTimeout;
  out.BodyTimeout = l.BodyTimeout;
  out.IdleTimeout = l.IdleTimeout;
  out.MaxBodyBytes = static_cast<size_t>(l.MaxBodyBytes);
  return out;
}

}  // namespace

struct Runtime::Impl {
  Impl(const config::Config& c, Options o)
      : cfg(c), opts(std::move(o)), runCtx(Context::WithCancel(Context::Background())) {}

  config::Config cfg;
  Options opts;
  Context runCtx;  // cancelled by SIGINT/SIGTERM; every background task runs under it
  BackgroundTasks tasks;

  AuditRuntime audit;
  std::shared_ptr<adminstore::Store> admin;
  server::TokenVerifier verifier;
  FrontEndShared frontEnd;
  std::shared_ptr<server::ReloadableHandler> handler = std::make_shared<server::ReloadableHandler>();
  Mutex reloadMu ACQUIRED_BEFORE(driversMu);  // one reload at a time (SIGHUP and the agent)
  Mutex driversMu;
  std::vector<std::shared_ptr<driver::Driver>> drivers GUARDED_BY(driversMu);
  std::vector<std::string> driverConnectors GUARDED_BY(driversMu);  // the id of each driver
  SessionTables sessions GUARDED_BY(driversMu);                     // replaced only with reloadMu held too
  std::unique_ptr<http::Server> server;

  // Signals, taken by one thread.
  std::thread signalThread;
  Mutex sigMu;
  CondVar sigCv;
  bool reloadPending GUARDED_BY(sigMu) = false;  // the one-slot queue
  int stopSignal GUARDED_BY(sigMu) = 0;
  bool signalsDone GUARDED_BY(sigMu) = false;

  void startSignals();
  void stopSignals() EXCLUDES(sigMu);
  bool stopped() EXCLUDES(sigMu) {
    MutexLock lock(sigMu);
    return stopSignal != 0;
  }
  Status start(Runtime& rt);
  void reloadLoop(Runtime& rt);
  Status shutdown();
};

void Runtime::Impl::startSignals() {
  signalThread = std::thread([this] {
    sigset_t set = handledSignals();
    timespec tick{0, 200 * 1000 * 1000};
    while (true) {
      int signo = sigtimedwait(&set, nullptr, &tick);
      MutexLock lock(sigMu);
      if (signalsDone) return;
      if (signo < 0) continue;  // the tick, or interrupted
      if (signo == SIGHUP) {
        reloadPending = true;
      } else if (stopSignal == 0) {
        stopSignal = signo;
        lock.Unlock();
        log::Info("shutdown started", {{"signal", signalName(signo)}});
        runCtx.Cancel();
        lock.Lock();
      }
      sigCv.NotifyAll();
    }
  });
}

void Runtime::Impl::stopSignals() {
  {
    MutexLock lock(sigMu);
    signalsDone = true;
  }
  if (signalThread.joinable()) signalThread.join();
}

Status Runtime::Impl::start(Runtime& rt) {
  frontEnd.Metrics = std::make_shared<metrics::Registry>();
  auto openedAudit = openAuditRuntime(runCtx, cfg, opts.Observer, tasks, frontEnd.Metrics.get());
  if (!openedAudit) return Fail(openedAudit.error());
  audit = std::move(*openedAudit);
  if (runCtx.Done()) return {};

  auto openedAdmin = adminstore::New(cfg.Store.Driver, cfg.Store.Path, cfg.Store.DSN);
  if (!openedAdmin) return Fail(openedAdmin.error().Wrap("opening admin store"));
  admin = std::move(*openedAdmin);
  log::Info("admin store opened", {{"driver", cfg.Store.Driver}});
  if (opts.AfterAdminStore)
    if (auto st = opts.AfterAdminStore(runCtx, *admin); !st) return st;
  if (runCtx.Done()) return {};

  auto store = admin;
  auto built = authn::BuildVerifier(
      runCtx, cfg.Auth.Enabled, cfg.Auth.OIDC,
      [store](const Context& ctx, const std::string& hash) { return store->APIKeyIdentity(ctx, hash); },
      [store](const Context& ctx, const std::string& name) -> Result<std::optional<authn::KnownIdentity>> {
        auto id = store->FindIdentity(ctx, name);
        if (!id) return Fail(id.error());
        if (!*id) return std::optional<authn::KnownIdentity>();
        return std::optional<authn::KnownIdentity>(authn::KnownIdentity{(*id)->Kind, (*id)->Enabled});
      });
  if (!built) return Fail(built.error().Wrap("building auth verifier"));
  if (*built) {
    auto keys = admin->ListAPIKeys(runCtx);
    log::Info("auth enabled",
              {{"oidc", cfg.Auth.OIDC.has_value()}, {"api_keys", static_cast<uint64_t>(keys ? keys->size() : 0)}});
    logUnboundIdentities(runCtx, *admin);
    if (cfg.Auth.OIDC && cfg.Auth.OIDC->UnknownSubjects == "unrestricted")
      log::Warn(
          "auth.oidc.unknown_subjects is unrestricted: anyone the OIDC provider issues a token for this audience "
          "can call every tool, mutations and procedures included",
          {{"issuer", cfg.Auth.OIDC->Issuer}});
  }
  verifier = frontEndVerifier(*built, audit.Logger);
  if (runCtx.Done()) return {};

  const auto& metricsHook = cfg.Audit.RuntimeMetrics;
  if (audit.Store && !metricsHook.Endpoint.empty())
    frontEnd.Webhook =
        std::make_shared<reports::RuntimeWebhook>(metricsHook.Endpoint, audit::NewHTTPShipperClient(metricsHook));
  auto first = setupConnectors(runCtx, cfg, *admin, audit.Store, audit.Logger, verifier, {}, frontEnd);
  if (!first) return Fail(first.error());
  handler->Set(std::move(first->Handler));
  {
    MutexLock lock(driversMu);
    sessions = std::move(first->Sessions);
    drivers = std::move(first->Drivers);
    driverConnectors = std::move(first->DriverConnectors);
  }
  if (runCtx.Done()) return {};
  tasks.Start("reload", [this, &rt] { reloadLoop(rt); });

  // Without authentication, anyone who can reach the port can use every tool: unless the
  // operator names an address, such a server listens on loopback only.
  bool loopbackOnly = cfg.Server.Host.empty() && !cfg.Auth.Enabled;
  std::string host = loopbackOnly ? "127.0.0.1" : cfg.Server.Host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string addr = host + ":" + std::to_string(cfg.Server.Port);
  bool tls = cfg.Server.TLS && cfg.Server.TLS->Enabled;
  http::Server::Options httpOpts{addr, tls ? cfg.Server.TLS->CertFile : "", tls ? cfg.Server.TLS->KeyFile : "",
                                 httpLimits(cfg.Server.Limits)};
  auto h = handler;
  auto& answered = frontEnd.Metrics->NewCounter("velmo_http_requests_total",
                                                "HTTP requests answered by the listener, by status class.", {"code"});
  std::array<metrics::Counter*, 6> byClass{};
  for (int c = 1; c <= 5; ++c) byClass[c] = &answered.With({std::to_string(c) + "xx"});
  auto refusals = std::make_shared<AuthFailures>(*frontEnd.Metrics);
  auto listener = http::Server::Listen(httpOpts, [h, byClass, refusals](http::Request& req) {
    http::Response res = h->Handle(req);
    int c = res.Status / 100;
    if (c >= 1 && c <= 5) byClass[c]->Inc();
    // Only the bearer check answers 401 (and 403 with an identity the server does not accept).
    if (res.Status == 401 || (res.Status == 403 && res.Body.starts_with("identity ")))
      refusals->Refused(req.RemoteAddr, res.Body);
    return res;
  });
  if (!listener) return Fail(listener.error().Wrap("local-http transport"));
  server = std::move(*listener);
  frontEnd.Metrics->NewGaugeFunc("velmo_http_connections", "Open HTTP connections.", {}, [srv = server.get()] {
    return std::vector<std::pair<metrics::Labels, double>>{{{}, static_cast<double>(srv->CurrentStats().Connections)}};
  });
  frontEnd.Metrics->NewGaugeFunc("velmo_http_busy_workers", "Handler threads serving a request.", {},
                                 [srv = server.get()] {
                                   return std::vector<std::pair<metrics::Labels, double>>{
                                       {{}, static_cast<double>(srv->CurrentStats().BusyWorkers)}};
                                 });
  frontEnd.Metrics->NewGaugeFunc(
      "velmo_db_connections_in_use", "Database connections lent out for work, by connector.", {"connector"}, [this] {
        std::vector<std::pair<metrics::Labels, double>> out;
        MutexLock lock(driversMu);
        for (size_t i = 0; i < drivers.size() && i < driverConnectors.size(); ++i)
          out.push_back({{driverConnectors[i]}, static_cast<double>(drivers[i]->ConnectionsInUse())});
        return out;
      });
  double started = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  frontEnd.Metrics->NewGaugeFunc("process_start_time_seconds", "Start time of the process since the Unix epoch.", {},
                                 [started] {
                                   return std::vector<std::pair<metrics::Labels, double>>{{{}, std::floor(started)}};
                                 });
  frontEnd.Metrics->NewGaugeFunc("velmo_mcp_sessions", "Open MCP sessions, by connector.", {"connector"}, [this] {
    std::vector<std::pair<metrics::Labels, double>> out;
    MutexLock lock(driversMu);
    for (const auto& [id, table] : sessions) out.push_back({{id}, static_cast<double>(table->Size())});
    return out;
  });
  tasks.Start("local-http", [this] { server->Serve(); });
  if (loopbackOnly) {
    log::Info("velmo listening",
              {{"addr", addr},
               {"tls", tls},
               {"note",
                "authentication is off, so only this machine can connect; set server.host to listen on "
                "other interfaces"}});
  } else {
    log::Info("velmo listening", {{"addr", addr}, {"tls", tls}});
  }
  if (opts.OnListening) opts.OnListening(server->Port());
  for (auto& task : opts.Tasks) tasks.Start(task.Name, [this, &rt, fn = task.Run] { fn(runCtx, rt); });
  return {};
}

void Runtime::Impl::reloadLoop(Runtime& rt) {
  while (true) {
    {
      MutexLock lock(sigMu);
      while (!reloadPending && stopSignal == 0 && !runCtx.Done()) sigCv.Wait(sigMu);
      if (stopSignal != 0 || runCtx.Done()) return;
      reloadPending = false;
    }
    log::Info("SIGHUP received: reloading policy/identities/tools from admin store");
    if (auto st = rt.Reload(runCtx); !st) {
      log::Error("reload failed, keeping previous state", {{"error", st.error()}});
      continue;
    }
    log::Info("reload complete");
  }
}

// Everything that start opened, closed in the reverse order; safe after a partial start.
Status Runtime::Impl::shutdown() {
  auto deadline = std::chrono::steady_clock::now() + opts.Grace;
  runCtx.Cancel();
  {
    // Wake the reload task.
    MutexLock lock(sigMu);
    sigCv.NotifyAll();
  }
  Status result;
  if (server) {
    if (auto st = server->Shutdown(opts.Grace); !st)
      result = Fail(st.error().Wrap("shutting down local-http transport"));
  }
  tasks.JoinAll(std::max(deadline, std::chrono::steady_clock::now() + kMinTaskGrace));
  frontEnd.Webhook.reset();  // the handler may still hold it; its sender stops with the last owner
  {
    MutexLock lock(driversMu);
    closeDrivers(drivers);
    drivers.clear();
    driverConnectors.clear();
  }
  if (admin) (void)admin->Close();
  if (audit.Store) (void)audit.Store->Close();
  // Audit lines still queued for standard output get a short while; a reader that stopped
  // reading does not keep the process from ending (what is left is counted and logged).
  if (audit.Stdout) audit.Stdout->Close(kStdoutDrainLimit);
  return result;
}

void Runtime::BlockSignals() {
  sigset_t set = handledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Runtime::~Runtime() = default;

Status Runtime::Run(const config::Config& cfg, Options options) {
  // A tool result of a few hundred kilobytes is built and copied a few times per call. With the
  // allocator's defaults those buffers come from fresh mappings that are handed back to the
  // system after each call, so every call pays page faults for them; these bounds keep them
  // in the heap. Free memory above 8 MiB per arena is still returned.
  mallopt(M_MMAP_THRESHOLD, 2 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  // Signals are taken by one thread: block them before any other thread starts.
  BlockSignals();
  // A standard output whose reader went away, or a file over the process's size limit, must
  // come back as a write error that the audit trail reports, not end the server.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);

  Runtime rt(std::make_unique<Impl>(cfg, std::move(options)));
  Impl& impl = *rt.impl_;
  impl.startSignals();
  auto began = std::chrono::steady_clock::now();
  Status started = impl.start(rt);
  if (started && !impl.stopped()) {
    MutexLock lock(impl.sigMu);
    while (impl.stopSignal == 0) impl.sigCv.Wait(impl.sigMu);
  }
  // A stop signal during start-up makes whatever step was running fail (its context ended):
  // that is a clean stop, not a start-up failure.
  bool stopped = impl.stopped();
  auto stopBegan = std::chrono::steady_clock::now();
  Status closed = impl.shutdown();
  impl.stopSignals();
  if (stopped) {
    log::Info("shutdown complete", {{"took", Duration(std::chrono::steady_clock::now() - stopBegan)},
                                    {"uptime", Duration(std::chrono::steady_clock::now() - began)}});
    return closed;
  }
  if (!started) return started;
  return closed;
}

Status Runtime::Reload(const Context& ctx) {
  MutexLock reloading(impl_->reloadMu);
  SessionTables previous;
  {
    MutexLock lock(impl_->driversMu);
    previous = impl_->sessions;
  }
  auto next = setupConnectors(ctx, impl_->cfg, *impl_->admin, impl_->audit.Store, impl_->audit.Logger, impl_->verifier,
                              previous, impl_->frontEnd);
  if (!next) return Fail(next.error());
  impl_->handler->Set(std::move(next->Handler));
  std::vector<std::shared_ptr<driver::Driver>> old;
  {
    MutexLock lock(impl_->driversMu);
    impl_->sessions = std::move(next->Sessions);
    old = std::exchange(impl_->drivers, std::move(next->Drivers));
    impl_->driverConnectors = std::move(next->DriverConnectors);
  }
  closeDrivers(old);
  return {};
}

adminstore::Store& Runtime::AdminStore() { return *impl_->admin; }
const std::shared_ptr<audit::Logger>& Runtime::AuditLogger() { return impl_->audit.Logger; }
const std::shared_ptr<audit::Store>& Runtime::AuditStore() { return impl_->audit.Store; }
const config::Config& Runtime::Config() { return impl_->cfg; }
http::Response Runtime::Handle(http::Request& req) { return impl_->handler->Handle(req); }

}  // namespace velmo::runtime
