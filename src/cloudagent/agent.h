// `velmo agent start`: the managed run. The same runtime as `velmo serve` serves the connectors
// of the configuration with the policies of the admin store, while one loop sends heartbeats,
// applies the control plane's desired policies and ships the telemetry outbox.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "cloudagent/state.h"
#include "config/config.h"
#include "runtime/runtime.h"

namespace velmo::cloudagent {

inline constexpr auto kSyncInterval = std::chrono::seconds(15);
inline constexpr auto kShipInterval = std::chrono::seconds(5);
inline constexpr int64_t kShipBatch = 100;

struct StartOptions {
  std::string StatePath;  // the outbox lives beside it (".telemetry.db" appended)
  std::string Version;
  Duration Interval = std::chrono::seconds(10);  // heartbeat; must be positive
  bool Once = false;
  bool CheckConnectors = false;
};

// Serves until SIGINT or SIGTERM. With Once: one heartbeat, one sync and one shipment, no
// listener, and a failure of any of the three is returned ("managed agent pass failed: ...").
// Start-up failures come back as errors.
Status Start(const config::Config& cfg, const State& state, const StartOptions& opts);

// The background task that keeps the tunnel to the edge open and relays its requests to the
// runtime's handler.
std::vector<runtime::Task> tunnelTasks(const State& state, const config::Config& cfg);

}  // namespace velmo::cloudagent
