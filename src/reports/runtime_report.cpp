/*
 * Takes a snapshot of the process and its host from /proc, statvfs and the allocator, renders it
 * as JSON, and posts JSON text to an endpoint in the background. collectRuntimeReport fills a
 * plain struct, leaving gaps where a reading fails, and ToJSON omits the keys of several such
 * gaps. The webhook does not call the collector: Post puts ready-made text into a bounded queue
 * and the sender thread takes it out in run. mu_ guards that queue and is released before a
 * request goes out.
 */
#include "reports/runtime_report.h"

#include <malloc.h>
#include <sched.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/log.h"
#include "base/url.h"

namespace velmo::reports {
namespace {

// The process start, fixed when the program starts; survives every reload.
const auto kProcessStart = std::chrono::steady_clock::now();

// Reads to the end of the stream because /proc files do not report a useful size. A file that
// cannot be opened gives empty text, which procField turns into 0.
std::string readFile(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The number in "Name:   1234 kB" lines of /proc files, times 1024 when the line says kB.
uint64_t procField(std::string_view text, std::string_view name) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // Advanced before the checks below, so that skipping a line still moves on. After a last line
    // without a newline this passes the end and stops the loop.
    at = end + 1;
    // The colon must follow the name directly, so a longer field name with the same beginning does
    // not match. The size check keeps the index in range.
    if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') continue;
    std::string_view rest = line.substr(name.size() + 1);
    uint64_t v = 0;
    size_t i = rest.find_first_not_of(" \t");
    if (i == std::string_view::npos) return 0;
    for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) v = v * 10 + static_cast<uint64_t>(rest[i] - '0');
    // "MemTotal: 16384 kB" gives 16777216; "Threads: 12" has no unit and stays 12.
    return rest.find("kB") != std::string_view::npos ? v * 1024 : v;
  }
  return 0;
}

int64_t usableCPUs() {
  cpu_set_t set;
  // The affinity mask counts the processors this process may run on: pinned to 2 of 64, it reports
  // 2. The online count below is the fallback, for instance when the kernel's mask does not fit
  // cpu_set_t.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

// The thread count is handed back through the pointer because it comes from the same status text,
// which is thus read once.
ProcessMemory processMemory(int64_t* threads) {
  std::string status = readFile("/proc/self/status");
  ProcessMemory m;
  m.ResidentBytes = procField(status, "VmRSS");
  m.VirtualBytes = procField(status, "VmSize");
  *threads = std::max<int64_t>(1, static_cast<int64_t>(procField(status, "Threads")));
  // mallinfo2 has size_t fields; the int fields of the older mallinfo wrap on large heaps.
  struct mallinfo2 mi = mallinfo2();
  m.HeapArenaBytes = mi.arena;
  m.HeapInUseBytes = mi.uordblks;
  m.HeapFreeBytes = mi.fordblks;
  m.HeapMmapBytes = mi.hblkhd;
  return m;
}

constexpr const char* kOS = "linux";
#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
constexpr const char* kArch = "unknown";
#endif

nlohmann::ordered_json diskJSON(const DiskUsage& d) {
  return {{"path", d.Path}, {"total_bytes", d.TotalBytes}, {"free_bytes", d.FreeBytes}, {"used_bytes", d.UsedBytes}};
}

}  // namespace

HostMemory parseMeminfo(std::string_view text) {
  return {procField(text, "MemTotal"), procField(text, "MemAvailable")};
}

HostMemory hostMemory() { return parseMeminfo(readFile("/proc/meminfo")); }

Result<DiskUsage> diskUsage(const std::string& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0)
    return Fail("statvfs {}: {}", path, std::error_code(errno, std::generic_category()).message());
  // statvfs counts blocks in units of f_frsize; f_bsize is used when that is zero.
  uint64_t block = st.f_frsize ? st.f_frsize : st.f_bsize;
  // Blocks reserved for root count as used. With 100 blocks of 4096 bytes, 20 free but 15
  // available to ordinary users, free is 61440 and used is 85 blocks, or 348160. Free and used
  // thus add up to the total.
  return DiskUsage{path, block * st.f_blocks, block * st.f_bavail, block * (st.f_blocks - st.f_bavail)};
}

RuntimeReport::AuditStoreUsage auditStoreUsage(const std::string& path) {
  RuntimeReport::AuditStoreUsage u{path, 0, std::nullopt};
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  // A file that is missing or cannot be measured keeps size 0.
  if (!ec) u.SizeBytes = size;
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  // "audit.db" and "./audit.db" both end up here and are reported under the absolute working
  // directory; "data/audit.db" keeps "data". If the working directory cannot be read, "." is still
  // measured.
  if (dir == ".") {
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) dir = cwd.string();
  }
  if (auto d = diskUsage(dir)) u.Disk = *d;
  return u;
}

RuntimeReport collectRuntimeReport(const std::string& auditPath) {
  RuntimeReport r;
  r.Timestamp = now();
  // The steady clock keeps the uptime right when the wall clock is set.
  r.UptimeSec =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kProcessStart).count();
  r.PID = getpid();
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) r.Executable = exe.string();
  // ec can be reused because a successful call clears it.
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) r.WorkingDir = cwd.string();
  // gethostname may leave a truncated name without a terminator, so the buffer is zeroed and its
  // last byte held back.
  char host[256] = {};
  if (gethostname(host, sizeof(host) - 1) == 0) r.Hostname = host;
  r.OS = kOS;
  r.Arch = kArch;
  r.CPUs = usableCPUs();
  r.Process = processMemory(&r.Threads);
  r.Memory = hostMemory();
  if (!r.WorkingDir.empty())
    if (auto d = diskUsage(r.WorkingDir)) r.WorkingDisk = *d;
  if (!auditPath.empty()) r.AuditStore = auditStoreUsage(auditPath);
  return r;
}

nlohmann::ordered_json ToJSON(const RuntimeReport& r) {
  using ojson = nlohmann::ordered_json;
  ojson process{{"pid", r.PID}};
  if (!r.Executable.empty()) process["executable"] = r.Executable;
  if (!r.WorkingDir.empty()) process["working_dir"] = r.WorkingDir;
  ojson host = ojson::object();
  if (!r.Hostname.empty()) host["hostname"] = r.Hostname;
  host["os"] = r.OS;
  host["arch"] = r.Arch;
  host["cpus"] = r.CPUs;
  host["threads"] = r.Threads;
  if (r.Memory.TotalBytes > 0) {
    ojson mem{{"total_bytes", r.Memory.TotalBytes}};
    uint64_t avail = r.Memory.AvailableBytes;
    if (avail > 0) mem["available_bytes"] = avail;
    // The comparison also keeps the unsigned subtraction from wrapping when available exceeds the
    // total.
    if (avail > 0 && avail < r.Memory.TotalBytes) mem["used_bytes"] = r.Memory.TotalBytes - avail;
    host["memory"] = std::move(mem);
  }
  ojson j{{"timestamp", formatRFC3339(r.Timestamp)},
          {"uptime_sec", r.UptimeSec},
          {"process", std::move(process)},
          {"host", std::move(host)},
          {"process_memory",
           {{"resident_bytes", r.Process.ResidentBytes},
            {"virtual_bytes", r.Process.VirtualBytes},
            {"heap_arena_bytes", r.Process.HeapArenaBytes},
            {"heap_in_use_bytes", r.Process.HeapInUseBytes},
            {"heap_free_bytes", r.Process.HeapFreeBytes},
            {"heap_mmap_bytes", r.Process.HeapMmapBytes}}}};
  if (r.WorkingDisk) j["working_disk"] = diskJSON(*r.WorkingDisk);
  if (r.AuditStore) {
    ojson a{{"path", r.AuditStore->Path}, {"size_bytes", r.AuditStore->SizeBytes}};
    if (r.AuditStore->Disk) a["disk"] = diskJSON(*r.AuditStore->Disk);
    j["audit_store"] = std::move(a);
  }
  return j;
}

// The limit is raised to at least 1, because with 0 Post would pop from an empty queue. The thread
// starts in the body, once the members that run uses are initialised.
RuntimeWebhook::RuntimeWebhook(std::string endpoint, std::shared_ptr<const http::EndpointClient> client,
                               size_t queueLimit)
    : endpoint_(std::move(endpoint)),
      client_(std::move(client)),
      limit_(std::max<size_t>(1, queueLimit)),
      stopCtx_(Context::WithCancel(Context::Background())) {
  sender_ = std::thread([this] { run(); });
}

RuntimeWebhook::~RuntimeWebhook() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock so that the sender cannot miss it between testing its wait condition and
    // going to sleep.
    stopping_ = true;
  }
  cv_.notify_all();
  // Ends a request in flight; without it the join could last as long as the post limit.
  stopCtx_.Cancel();
  sender_.join();
}

void RuntimeWebhook::Post(std::string json) {
  bool warn = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    if (queue_.size() >= limit_) {
      queue_.pop_front();
      ++dropped_;
      // The first drop of a burst asks for the warning, which is logged after mu_ is released so
      // that logging does not hold up the sender or other posts.
      warn = !dropping_;
      dropping_ = true;
    }
    queue_.push_back(std::move(json));
  }
  cv_.notify_one();
  if (warn)
    log::Warn("runtime metrics webhook is behind; dropping the oldest queued reports",
              {{"endpoint", RedactURL(endpoint_)}, {"queue_limit", static_cast<uint64_t>(limit_)}});
}

uint64_t RuntimeWebhook::Dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

Status RuntimeWebhook::send(const Context& ctx, const std::string& json) const {
  http::ClientRequest req;
  req.Method = "POST";
  req.URL = endpoint_;
  req.Header.Set("Content-Type", "application/json");
  req.Body = json;
  req.Timeout = kPostLimit;
  req.FollowRedirects = false;
  auto res = client_ ? client_->Do(ctx, std::move(req)) : http::Do(ctx, req);
  if (!res) return Fail(res.error());
  if (res->Status < 200 || res->Status > 299) return Fail("status {}", res->Status);
  return {};
}

void RuntimeWebhook::run() {
  while (true) {
    std::string json;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Tested before the queue is touched, so a stop discards what is waiting.
      if (stopping_) return;
      json = std::move(queue_.front());
      queue_.pop_front();
      // A burst ends when the queue has been emptied, not at the first free slot; a queue hovering
      // around its limit therefore does not log again and again.
      if (queue_.empty()) dropping_ = false;
    }
    auto ctx = Context::WithTimeout(stopCtx_, kPostLimit);
    // A failed report is logged and not queued again. A failure after the stop was requested is
    // expected and stays out of the log.
    if (auto st = send(ctx, json); !st && !stopCtx_.Done())
      log::Warn("runtime metrics webhook failed",
                {{"endpoint", RedactURL(endpoint_)}, {"error", RedactURLIn(st.error().message(), endpoint_)}});
  }
}

}  // namespace velmo::reports
