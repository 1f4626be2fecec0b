#include "cloudagent/agent.h"

#include <map>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "cloudagent/client.h"
#include "cloudagent/sync.h"
#include "cloudtelemetry/outbox.h"
#include "tunnel/tunnel.h"

namespace velmo::cloudagent {
namespace {

using Clock = std::chrono::steady_clock;

class Agent {
 public:
  Agent(const config::Config& cfg, const State& state, const StartOptions& opts,
        std::shared_ptr<cloudtelemetry::Outbox> outbox)
      : cfg_(cfg),
        state_(state),
        opts_(opts),
        outbox_(std::move(outbox)),
        scope_{state.TenantID, state.WorkspaceID, state.EnvironmentID, state.AgentID} {}

  // The audit observer: runs inside request handling; never fails the call.
  void buffer(const audit::Entry& entry) {
    if (auto st = outbox_->Insert(Context::Background(), cloudtelemetry::FromAudit(scope_, entry)); !st)
      log::Error("buffering sanitized cloud event failed", {{"error", st.error()}});
  }

  void initialSync(const Context& ctx, adminstore::Store& store) {
    SyncResult r = SyncDesiredPolicies(ctx, cfg_, store, state_, memory_);
    logRejections(r);
    if (r.Err) return;
    // The connectors are then built from what the admin store already holds, as after any start.
    if (opts_.Once)
      log::Warn("initial desired policy sync failed", {{"error", r.Err.error()}});
    else
      log::Warn(
          "initial desired policy sync failed; serving the policies already in the admin store (a connector without "
          "one exposes no tools) until the next sync applies the managed policy",
          {{"error", r.Err.error()}});
  }

  // One heartbeat, sync and shipment; whether all three succeeded.
  bool pass(const Context& ctx, adminstore::Store& store, runtime::Runtime* rt) {
    bool ok = heartbeat(ctx);
    ok = sync(ctx, store, rt) && ok;
    return ship(ctx) && ok;
  }

  void loop(const Context& ctx, runtime::Runtime& rt) {
    start_ = Clock::now();
    pass(ctx, rt.AdminStore(), &rt);
    auto now = Clock::now();
    Clock::time_point next[3] = {now + opts_.Interval, now + kSyncInterval, now + kShipInterval};
    const Clock::duration period[3] = {opts_.Interval, kSyncInterval, kShipInterval};
    while (!ctx.Done()) {
      auto wake = std::min({next[0], next[1], next[2]});
      if (!SleepFor(ctx, wake - Clock::now())) return;
      for (int i = 0; i < 3 && !ctx.Done(); ++i) {
        if (Clock::now() < next[i]) continue;
        if (i == 0) heartbeat(ctx);
        if (i == 1) sync(ctx, rt.AdminStore(), &rt);
        if (i == 2) ship(ctx);
        // Ticks missed while an action ran are dropped, as a ticker drops them.
        next[i] += period[i];
        if (next[i] <= Clock::now()) next[i] = Clock::now() + period[i];
      }
    }
  }

  void markStart() { start_ = Clock::now(); }

 private:
  bool heartbeat(const Context& ctx) {
    auto st = SendHeartbeat(ctx, cfg_, start_, opts_.Version, opts_.CheckConnectors, state_);
    if (!st) {
      log::Error("agent heartbeat failed", {{"error", st.error()}});
      return false;
    }
    log::Info("agent heartbeat sent",
              {{"agent_id", state_.AgentID}, {"connectors", static_cast<int64_t>(cfg_.Connectors.size())}});
    return true;
  }

  bool sync(const Context& ctx, adminstore::Store& store, runtime::Runtime* rt) {
    SyncResult r = SyncDesiredPolicies(ctx, cfg_, store, state_, memory_);
    logRejections(r);
    if (!r.Err) log::Warn("desired policy sync failed", {{"error", r.Err.error()}});
    // A policy stored before a failed status report is served too: the next pass finds it
    // unchanged and would not ask again.
    if (r.Changed && rt) {
      if (auto st = rt->Reload(ctx); !st) {
        log::Error("managed policy reload failed", {{"error", st.error()}});
        memory_ = {};  // the next pass rebuilds again
        return false;
      }
      log::Info("managed policies applied; connectors rebuilt");
    }
    return static_cast<bool>(r.Err);
  }

  // Drains the outbox in batches while the control plane accepts full ones.
  bool ship(const Context& ctx) {
    while (!ctx.Done()) {
      auto batch = outbox_->Next(ctx, kShipBatch);
      if (!batch) {
        log::Warn("reading cloud telemetry outbox failed", {{"error", batch.error()}});
        return false;
      }
      if (batch->Events.empty()) return true;
      if (auto st = SendOperationalEvents(ctx, batch->Events, state_); !st) {
        log::Warn("shipping sanitized cloud events failed", {{"error", st.error()}});
        return false;
      }
      if (auto st = outbox_->Confirm(ctx, batch->IDs); !st) {
        log::Warn("confirming cloud telemetry batch failed", {{"error", st.error()}});
        return false;
      }
      if (static_cast<int64_t>(batch->Events.size()) < kShipBatch) return true;
    }
    return true;
  }

  // Each rejection is logged when it first appears for its connector, not on every pass.
  void logRejections(const SyncResult& r) {
    for (const auto& st : r.Statuses) {
      std::string key = st.ConnectorID + "\n" + std::to_string(st.DesiredVersion) + "\n" + st.Error;
      std::string& last = lastRejection_[st.ConnectorID];
      if (st.Status == cloudapi::kPolicyApplied) {
        last.clear();
        continue;
      }
      if (last == key) continue;
      last = key;
      log::Warn("desired policy rejected",
                {{"connector", st.ConnectorID}, {"version", st.DesiredVersion}, {"error", st.Error}});
    }
  }

  const config::Config& cfg_;
  const State state_;
  const StartOptions opts_;
  std::shared_ptr<cloudtelemetry::Outbox> outbox_;
  const cloudtelemetry::Scope scope_;
  // Used by the start-up sync and then only by the loop thread.
  SyncMemory memory_;
  std::map<std::string, std::string> lastRejection_;
  Clock::time_point start_ = Clock::now();
};

Status runOnce(Agent& agent, const config::Config& cfg) {
  auto store = adminstore::New(cfg.Store.Driver, cfg.Store.Path, cfg.Store.DSN);
  if (!store) return Fail(store.error().Wrap("opening managed agent admin store"));
  Context ctx = Context::Background();
  agent.initialSync(ctx, **store);
  agent.markStart();
  bool ok = agent.pass(ctx, **store, nullptr);
  (void)(*store)->Close();
  if (!ok) return Fail("managed agent pass failed: see the errors above");
  return {};
}

}  // namespace

std::vector<runtime::Task> tunnelTasks(const State& state, const config::Config& cfg) {
  tunnel::TunnelClient::Settings s;
  s.EdgeURL = state.EdgeURL;
  s.AgentID = state.AgentID;
  s.CertificatePEM = state.CertificatePEM;
  s.PrivateKeyPEM = state.PrivateKeyPEM;
  s.CACertificatePEM = state.CACertificatePEM;
  for (const auto& c : cfg.EffectiveConnectors()) s.ConnectorPaths[c.ID] = c.Path;
  auto client = std::make_shared<tunnel::TunnelClient>(std::move(s));
  return {{"agent-tunnel", [client](const Context& ctx, runtime::Runtime& rt) {
             client->Serve(ctx, [&rt](http::Request& req) { return rt.Handle(req); });
           }}};
}

Status Start(const config::Config& cfg, const State& state, const StartOptions& opts) {
  if (opts.Interval <= Duration::zero())
    return Fail("heartbeat interval must be positive, got {}", formatDuration(opts.Interval));
  auto opened = cloudtelemetry::Outbox::OpenOutbox(opts.StatePath + ".telemetry.db");
  if (!opened) return Fail(opened.error());
  std::shared_ptr<cloudtelemetry::Outbox> outbox = std::move(*opened);
  auto agent = std::make_shared<Agent>(cfg, state, opts, outbox);
  if (opts.Once) {
    Status st = runOnce(*agent, cfg);
    (void)outbox->Close();
    return st;
  }
  runtime::Options ro;
  ro.Observer = [agent](const audit::Entry& e) { agent->buffer(e); };
  ro.AfterAdminStore = [agent](const Context& ctx, adminstore::Store& store) -> Status {
    agent->initialSync(ctx, store);
    return {};
  };
  ro.Tasks.push_back({"agent-loop", [agent](const Context& ctx, runtime::Runtime& rt) { agent->loop(ctx, rt); }});
  for (auto& t : tunnelTasks(state, cfg)) ro.Tasks.push_back(std::move(t));
  Status st = runtime::Runtime::Run(cfg, std::move(ro));
  (void)outbox->Close();
  return st;
}

}  // namespace velmo::cloudagent
