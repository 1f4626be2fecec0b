// The runtime report: a snapshot of the process and its host (uptime, identity, processors,
// host memory, the process's memory, the working directory's disk and the audit store's size),
// and the webhook that forwards each served report.
//
// Key names chosen for this system (the agent's heartbeat uses the same): "os" and "arch" for
// the build target, "threads" for the process's thread count, and "process_memory" for the
// process's memory: resident_bytes and virtual_bytes from the kernel, and the allocator's
// heap_arena_bytes, heap_in_use_bytes, heap_free_bytes and heap_mmap_bytes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "http/oauth2.h"

namespace velmo::reports {

struct DiskUsage {
  std::string Path;
  uint64_t TotalBytes = 0;
  uint64_t FreeBytes = 0;  // available to unprivileged users
  uint64_t UsedBytes = 0;
};

struct HostMemory {
  uint64_t TotalBytes = 0;      // 0: unknown (no memory part)
  uint64_t AvailableBytes = 0;  // 0: unknown
};

struct ProcessMemory {
  uint64_t ResidentBytes = 0;
  uint64_t VirtualBytes = 0;
  uint64_t HeapArenaBytes = 0;  // obtained from the system for the main and thread heaps
  uint64_t HeapInUseBytes = 0;  // handed out by the allocator
  uint64_t HeapFreeBytes = 0;   // kept by the allocator for reuse
  uint64_t HeapMmapBytes = 0;   // large blocks mapped one by one
};

struct RuntimeReport {
  Time Timestamp{};
  int64_t UptimeSec = 0;
  int64_t PID = 0;
  std::string Executable;  // empty: unknown
  std::string WorkingDir;  // empty: unknown
  std::string Hostname;    // empty: unknown
  std::string OS;
  std::string Arch;
  int64_t CPUs = 1;
  int64_t Threads = 1;
  HostMemory Memory;
  ProcessMemory Process;
  std::optional<DiskUsage> WorkingDisk;
  struct AuditStoreUsage {
    std::string Path;
    uint64_t SizeBytes = 0;
    std::optional<DiskUsage> Disk;
  };
  std::optional<AuditStoreUsage> AuditStore;
};

// Never fails: a measurement that fails leaves its part out or zero. auditPath empty: no
// audit_store part.
RuntimeReport collectRuntimeReport(const std::string& auditPath);
nlohmann::ordered_json ToJSON(const RuntimeReport& r);

Result<DiskUsage> diskUsage(const std::string& path);
// From /proc/meminfo: MemTotal and MemAvailable.
HostMemory hostMemory();
// MemTotal and MemAvailable from the text of /proc/meminfo (zero when missing).
HostMemory parseMeminfo(std::string_view text);
RuntimeReport::AuditStoreUsage auditStoreUsage(const std::string& path);

// Forwards runtime reports to the operator's endpoint, one at a time from a single sender
// thread. Posts wait in a bounded queue; a post that finds it full pushes out the oldest one
// (logged once per burst at WARN), so a slow or dead endpoint costs a fixed amount of memory.
// Each post has its own 10-second limit. Thread-safe.
class RuntimeWebhook {
 public:
  static constexpr size_t kQueueLimit = 16;
  static constexpr auto kPostLimit = std::chrono::seconds(10);

  RuntimeWebhook(std::string endpoint, std::shared_ptr<const http::EndpointClient> client,
                 size_t queueLimit = kQueueLimit);
  // Stops the sender; a post in flight is cancelled and what is still queued is dropped.
  ~RuntimeWebhook();
  RuntimeWebhook(const RuntimeWebhook&) = delete;
  RuntimeWebhook& operator=(const RuntimeWebhook&) = delete;

  // Queues one report; never waits for the endpoint.
  void Post(std::string json);
  // Sends one report now: 2xx is success, anything else "status %d"; transport errors as they are.
  Status send(const Context& ctx, const std::string& json) const;
  const std::string& Endpoint() const { return endpoint_; }
  // Posts pushed out of a full queue so far.
  uint64_t Dropped() const;

 private:
  void run();

  const std::string endpoint_;
  const std::shared_ptr<const http::EndpointClient> client_;
  const size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;  // guarded by mu_
  bool stopping_ = false;          // guarded by mu_
  bool dropping_ = false;          // guarded by mu_: inside a burst of drops
  uint64_t dropped_ = 0;           // guarded by mu_
  Context stopCtx_;                // cancelled by the destructor
  std::thread sender_;
};

}  // namespace velmo::reports
