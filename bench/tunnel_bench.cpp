// Tool calls through the agent tunnel against the same calls over local HTTP. Runs the server
// runtime in this process with its tunnel connected to the fake edge on loopback (mutual TLS
// 1.3), then measures the same tool call twice: over local HTTP with velmo-loadgen, and relayed
// by the edge with the same number of concurrent callers. Prints the figures of both paths as
// one JSON object on a line that starts with "RESULT ".
//
//   tunnel_bench --config bench.yaml --connector bench --loadgen build/release/bench/velmo-loadgen
//     --clients 8 --duration 5 --tool get_orders_by_pk --args '{"id":$RAND}' --rand 1:1000000
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "config/config.h"
#include "driver/driver.h"
#include "driver/postgres/postgres.h"
#include "runtime/runtime.h"
#include "support/fake_edge.h"
#include "support/process.h"
#include "tunnel/tunnel.h"

namespace {

using namespace velmo;
using Clock = std::chrono::steady_clock;

// Measures one tool call over two paths into the same server runtime: directly over local HTTP and
// through a tunnel to an edge that runs in this process. main starts the runtime on a thread,
// waits for the tunnel session, runs the load generator as a child process and then calls
// tunnelRun, so the two loads do not compete. tunnelRun starts its callers, lets them warm up,
// opens a measuring window and joins them before it reads their latencies. At the end main sends
// its own process SIGTERM and waits for the runtime to return.
struct Options {
  std::string config, connector = "bench", loadgen, tool = "get_orders_by_pk", args = R"({"id":$RAND})";
  int clients = 8;
  double duration = 5, warmup = 1;
  long randLo = 1, randHi = 1000;
};

Options parse(int argc, char** argv) {
  Options o;
  // Arguments are read in pairs, a flag and its value, so i moves two steps at a time.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--config")
      o.config = v;
    else if (k == "--connector")
      o.connector = v;
    else if (k == "--loadgen")
      o.loadgen = v;
    else if (k == "--tool")
      o.tool = v;
    else if (k == "--args")
      o.args = v;
    else if (k == "--clients")
      o.clients = std::stoi(v);
    else if (k == "--duration")
      o.duration = std::stod(v);
    else if (k == "--rand")
      o.randLo = std::stol(v.substr(0, v.find(':'))), o.randHi = std::stol(v.substr(v.find(':') + 1));
    else {
      std::cerr << "unknown flag " << k << "\n";
      std::exit(2);
    }
  }
  // These two have no usable default; the other options do.
  if (o.config.empty() || o.loadgen.empty()) {
    std::cerr << "usage: tunnel_bench --config PATH --loadgen PATH [--connector ID] [--clients N] [--duration S]"
                 " [--tool NAME] [--args JSON] [--rand LO:HI]\n";
    std::exit(2);
  }
  return o;
}

// With the default arguments and a draw of 42, the call's arguments become {"id":42}. The id goes
// into the JSON-RPC message and is separate from the frame's request id, by which the answer is
// awaited.
std::string callBody(const Options& o, int id, std::mt19937_64& rng) {
  std::string args = o.args;
  if (auto at = args.find("$RAND"); at != std::string::npos)
    args.replace(at, 5, std::to_string(std::uniform_int_distribution<long>(o.randLo, o.randHi)(rng)));
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})", id,
                     o.tool, args);
}

// Concurrent callers relayed by the edge over one tunnel session, each with its MCP session.
nlohmann::ordered_json tunnelRun(const Options& o, std::shared_ptr<testing::EdgeSession> session) {
  std::atomic<bool> measuring{false}, stop{false};
  std::atomic<long> errors{0};
  // One slot per caller, written by that caller's thread and read after the joins, so no lock is
  // needed. errors is shared by the callers and therefore atomic.
  std::vector<std::vector<uint32_t>> latencies(o.clients);
  std::vector<std::thread> threads;
  for (int c = 0; c < o.clients; ++c) {
    threads.emplace_back([&, c] {
      testing::TunnelMcpClient mcp(session, o.connector, "bench-" + std::to_string(c));
      if (!mcp.initialize()) {
        ++errors;
        return;
      }
      // Seeded with the caller's number: callers draw different values, and a later run repeats
      // them.
      std::mt19937_64 rng(c);
      for (int id = 100; !stop; ++id) {
        testing::Frame f = mcp.request(callBody(o, id, rng));
        // Copied out before send, because the frame is moved away there and awaitAnswer still
        // needs the id.
        std::string rid = f.request_id();
        // Started after the request is built, so the time covers sending it and waiting for the
        // answer.
        auto t0 = Clock::now();
        if (!session->send(std::move(f))) break;
        auto answer = session->awaitAnswer(rid);
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
        // A call is good when an answer came, its status is 200 and its text does not flag a tool
        // error. The text is searched rather than parsed, which keeps the callers' own work small.
        bool ok =
            answer && answer->http_status() == 200 && answer->payload().find("\"isError\":true") == std::string::npos;
        if (!ok) ++errors;
        // Only good calls inside the window are recorded, while errors are counted during the
        // warmup as well.
        if (measuring && ok) latencies[c].push_back(static_cast<uint32_t>(us));
      }
    });
  }
  // The callers start at once, so the warmup also takes in their initialize exchanges.
  std::this_thread::sleep_for(std::chrono::duration<double>(o.warmup));
  measuring = true;
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.duration));
  measuring = false;
  // Taken before the joins, so waiting for the last answers does not lengthen the window.
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  for (auto& t : threads) t.join();
  std::vector<uint32_t> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // Sorted microseconds in, milliseconds out. With five samples, 0.5 picks index 2, the third
  // smallest; with none the result is 0.
  auto pct = [&](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))] / 1000.0;
  };
  return {{"clients", o.clients},
          {"calls", all.size()},
          {"errors", errors.load()},
          {"seconds", seconds},
          {"throughput", all.size() / seconds},
          {"p50_ms", pct(0.5)},
          {"p99_ms", pct(0.99)}};
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the first thread is created, because new threads inherit the signal mask of the
  // one that starts them.
  runtime::Runtime::BlockSignals();
  Options o = parse(argc, argv);
  driver::postgres::RegisterDriver(driver::DefaultRegistry());
  auto cfg = config::Load(o.config);
  if (!cfg) {
    std::cerr << cfg.error().message() << "\n";
    return 1;
  }
  // Declared before pki and edge, so the directory is destroyed after them.
  testing::TempDir dir;
  auto pki = testing::EdgePki::Make(dir);
  if (!pki.error.empty()) {
    std::cerr << pki.error << "\n";
    return 1;
  }
  testing::FakeEdge edge(pki);
  tunnel::TunnelClient::Settings s{edge.url(),      "bench-agent", pki.AgentCertPEM,
                                   pki.AgentKeyPEM, pki.CaPEM,     {{o.connector, "/mcp/" + o.connector}}};
  // Zero means that the server is not listening yet. The runtime sets it through OnListening while
  // this thread reads it, hence the atomic.
  std::atomic<int> port{0};
  runtime::Options opts;
  opts.OnListening = [&](uint16_t p) { port = p; };
  // The task copies the settings and passes requests from the tunnel to the runtime's Handle, so
  // relayed calls are answered by the same runtime as local ones.
  opts.Tasks.push_back({"tunnel", [s](const Context& ctx, runtime::Runtime& rt) {
                          tunnel::TunnelClient(s).Serve(ctx, [&rt](http::Request& r) { return rt.Handle(r); });
                        }});
  Status result;
  std::thread runner([&] { result = runtime::Runtime::Run(*cfg, std::move(opts)); });
  // Gives the runtime up to 60 seconds to start and connect its tunnel. The port is checked as
  // well, since the direct run needs it.
  auto session = edge.nextSession(std::chrono::seconds(60));
  if (!session || port == 0) {
    std::cerr << "the tunnel did not come up\n";
    kill(getpid(), SIGTERM);
    runner.join();
    return 1;
  }
  // $RAND is passed on unreplaced, because the load generator draws its own values. The s after
  // the duration makes 5 read as 5s.
  auto direct =
      testing::runProcess({o.loadgen, "--url", fmt::format("http://127.0.0.1:{}/mcp/{}", port.load(), o.connector),
                           "--clients", std::to_string(o.clients), "--duration", fmt::format("{}s", o.duration),
                           "--tool", o.tool, "--args", o.args, "--rand", fmt::format("{}:{}", o.randLo, o.randHi)});
  nlohmann::ordered_json out;
  out["direct"] = nlohmann::json::parse(direct.out, nullptr, false);
  out["tunnel"] = tunnelRun(o, session);
  // Audit lines share standard output; the figures are the line that starts with "RESULT ".
  std::cout << "RESULT " << out.dump() << std::endl;
  // The runner thread has to be joined before main returns, as it uses cfg, result and the other
  // locals by reference.
  kill(getpid(), SIGTERM);
  runner.join();
  return 0;
}
