// `velmo collector`: the stand-alone destination for shipped audit batches, for trials.
#include "collector/collector.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "base/flags.h"
#include "base/log.h"
#include "common.h"
#include "http/server.h"

namespace velmo::cmd {

void runCollector(const std::vector<std::string>& args) {
  FlagSet flags("collector");
  std::string* addr = flags.String("addr", ":9090", "address to listen on");
  parseFlagsOrExit(flags, args);

  // The mask is set before the server and the serving thread exist, because a new thread inherits
  // its creator's mask. Without that order a SIGINT or SIGTERM could reach another thread and end
  // the process by default action instead of waking sigwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto server = http::Server::Listen({*addr, "", ""}, collector::NewHandler());
  if (!server) fatal(server.error().Wrap("collector"));
  log::Info("velmo collector listening (a stand-in receiver for testing audit shipping)",
            {{"addr", *addr}, {"ingest", "/ingest"}, {"stats", "/stats"}});
  // Serve gets its own thread so that this one is free to wait for the stop signal.
  std::thread serving([&] { (*server)->Serve(); });
  int signo = 0;
  while (sigwait(&stopSignals, &signo) != 0) {
  }
  // Shutdown comes before join, which waits for Serve to return; its failure is reported only
  // after the join.
  auto st = (*server)->Shutdown(std::chrono::seconds(5));
  serving.join();
  if (!st) fatal(st.error().Wrap("shutting down collector"));
}

}  // namespace velmo::cmd
