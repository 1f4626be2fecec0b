// The heartbeat body: process and host figures (the same measurements as the runtime report)
// and one report per configured connector.
#include "cloudagent/client.h"
#include "driver/driver.h"
#include "reports/host_cpu.h"
#include "reports/runtime_report.h"

namespace velmo::cloudagent {
namespace {

reports::HostCPUSampler& cpuSampler() {
  static reports::HostCPUSampler sampler;
  return sampler;
}

cloudapi::RuntimeReport runtimeReport() {
  auto r = reports::collectRuntimeReport("");
  cloudapi::RuntimeReport out;
  out.OS = r.OS;
  out.Arch = r.Arch;
  out.CPUs = r.CPUs;
  out.Threads = r.Threads;
  // Live heap: small blocks in the arenas plus large blocks mapped one by one.
  out.AllocBytes = r.Process.HeapInUseBytes + r.Process.HeapMmapBytes;
  out.HeapAllocBytes = out.AllocBytes;
  out.SysBytes = r.Process.HeapArenaBytes + r.Process.HeapMmapBytes;
  out.CPUUsedPercent = cpuSampler().Sample();
  out.HostMemoryTotalBytes = r.Memory.TotalBytes;
  out.HostMemoryAvailableBytes = r.Memory.AvailableBytes;
  if (r.Memory.AvailableBytes <= r.Memory.TotalBytes)
    out.HostMemoryUsedBytes = r.Memory.TotalBytes - r.Memory.AvailableBytes;
  if (r.WorkingDisk) {
    out.DiskTotalBytes = r.WorkingDisk->TotalBytes;
    out.DiskUsedBytes = r.WorkingDisk->UsedBytes;
    out.DiskFreeBytes = r.WorkingDisk->FreeBytes;
  }
  return out;
}

// A fresh driver of its own, introspected and closed; never the ones serving requests.
void checkConnector(const Context& ctx, const config::Connector& c, cloudapi::ConnectorReport& out) {
  Context limited = Context::WithTimeout(ctx, kCheckLimit);
  auto drv = driver::New(c.Database, limited);
  if (!drv) {
    out.Status = cloudapi::kConnectorError;
    out.LastError = drv.error().message();
    return;
  }
  auto model = (*drv)->Introspect(limited);
  (*drv)->Close();
  if (!model) {
    out.Status = cloudapi::kConnectorError;
    out.LastError = model.error().message();
    return;
  }
  out.Status = cloudapi::kConnectorOnline;
  out.Tables = static_cast<int64_t>(model->Tables.size());
  out.Procedures = static_cast<int64_t>(model->Procedures.size());
}

}  // namespace

cloudapi::HeartbeatRequest buildHeartbeat(const Context& ctx, const config::Config& cfg,
                                          std::chrono::steady_clock::time_point start, const std::string& version,
                                          bool checkConnectors) {
  cloudapi::HeartbeatRequest hb;
  hb.Version = version;
  hb.Hostname = hostName();
  hb.UptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  hb.Runtime = runtimeReport();
  for (const auto& c : cfg.EffectiveConnectors()) {
    cloudapi::ConnectorReport r{c.ID, c.Path, c.Database.Driver, cloudapi::kConnectorConfigured, "", 0, 0};
    if (checkConnectors) checkConnector(ctx, c, r);
    hb.Connectors.push_back(std::move(r));
  }
  return hb;
}

}  // namespace velmo::cloudagent
