// Audit shipping throughput: a backlog of entries in the local audit store shipped to the
// collector over loopback until the store is empty. Prints one JSON object per batch size.
//   ship_bench [ENTRIES]
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "audit/store.h"
#include "base/log.h"
#include "collector/collector.h"
#include "http/server.h"

using namespace velmo;

namespace {

// Fills the store the way serving does: concurrent callers whose inserts share commits.
void fill(audit::Store& store, int entries) {
  // Each writer takes every eighth number from its own start: writer 3 inserts 3, 11, 19 and so
  // on. Together they cover 0 to entries - 1 once each without sharing a counter.
  std::vector<std::thread> threads;
  constexpr int kWriters = 8;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int i = w; i < entries; i += kWriters) {
        audit::Entry e;
        e.Timestamp = now();
        e.RequestID = fmt::format("req-{:08d}", i);
        e.ConnectorID = "bench";
        e.Tool = "get_orders_by_pk";
        e.Table = "orders";
        e.Params = nlohmann::ordered_json{{"id", i}};
        e.Verdict = audit::kAllowed;
        e.DurationMS = 1;
        e.RowCount = 1;
        e.ClientName = "bench";
        e.ClientVersion = "1.0";
        e.Identity = "alice";
        if (auto st = store.Insert(Context::Background(), e); !st) {
          // A store with missing entries would make the figures meaningless, so one failed insert
          // ends the whole process.
          fmt::print(stderr, "insert: {}\n", st.error().message());
          std::exit(1);
        }
      }
    });
  for (auto& t : threads) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  int entries = argc > 1 ? std::atoi(argv[1]) : 100000;
  log::SetSink([](std::string_view) {});  // the collector's line per batch is not what is measured
  // The process id keeps the databases of benchmarks running at the same time apart.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("velmo-ship-bench-{}", getpid());
  std::filesystem::create_directories(dir);
  // Port 0 lets the system pick a free port. The endpoint below asks the server for the real one,
  // so it has to be built after Listen.
  auto server = http::Server::Listen({"127.0.0.1:0", "", ""}, collector::NewHandler());
  if (!server) {
    fmt::print(stderr, "collector: {}\n", server.error().message());
    return 1;
  }
  // Serve gets a thread of its own because this one does the shipping. Shutdown at the end has to
  // come before the join, which waits for Serve to return.
  std::thread serving([&] { (*server)->Serve(); });
  std::string endpoint = fmt::format("http://127.0.0.1:{}/ingest", (*server)->Port());

  // Each batch size gets a database and a fill of its own, because the run before has emptied its
  // store.
  for (int batch : {200, 1000}) {
    auto path = (dir / fmt::format("audit-{}.db", batch)).string();
    auto store = audit::Store::OpenStore(path);
    if (!store) {
      fmt::print(stderr, "store: {}\n", store.error().message());
      return 1;
    }
    fill(**store, entries);
    audit::HTTPShipper shipper(endpoint, nullptr);
    // Started after the fill, so the inserts are not part of the measured time.
    auto began = std::chrono::steady_clock::now();
    int64_t shipped = 0;
    while (true) {
      auto n = audit::ShipOnce(Context::Background(), **store, shipper, batch);
      if (!n) {
        fmt::print(stderr, "ship: {}\n", n.error().message());
        return 1;
      }
      // A round that ships nothing is the sign that the backlog is gone.
      if (*n == 0) break;
      shipped += *n;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    fmt::print("{{\"batch\": {}, \"entries\": {}, \"seconds\": {:.3f}, \"per_second\": {:.0f}}}\n", batch, shipped,
               seconds, shipped / seconds);
    (void)(*store)->Close();
  }
  (void)(*server)->Shutdown(std::chrono::seconds(2));
  serving.join();
  std::filesystem::remove_all(dir);
  return 0;
}
