/*
 * Runs a Python script as a child process that stands in for a SQL Server, and reads back what it
 * received. The constructor writes the script and an empty log, forks, and blocks until the child
 * prints one line with its port. The child appends to the log as JSON lines, which are parsed
 * afresh on each request. The destructor ends and reaps the child.
 */
#include "fake_tds/fake_tds.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

namespace velmo::testing {

FakeTDS::FakeTDS(const nlohmann::json& script, int port) {
  std::string scriptPath = dir_.write("script.json", script.dump());
  logPath_ = dir_.write("log.jsonl", "");
  int out[2];
  if (pipe(out) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  std::string portArg = std::to_string(port);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execlp("python3", "python3", VELMO_FAKE_TDS_SCRIPT, scriptPath.c_str(), logPath_.c_str(), portArg.c_str(),
           static_cast<char*>(nullptr));
    // _exit skips the exit handlers and stream buffers that the fork copied from the test process.
    _exit(127);
  }
  // While the parent kept its own write end open, the read loop would see no end of file after a
  // child that died without printing a port.
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  port_ = line.empty() ? 0 : std::stoi(line);
  if (port_ == 0) ADD_FAILURE() << "fake SQL Server did not start";
}

FakeTDS::~FakeTDS() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Waiting here ensures that the child is gone before dir_, which holds its log, is destroyed.
    waitpid(pid_, nullptr, 0);
  }
}

std::string FakeTDS::dsn(const std::string& database) const {
  return "sqlserver://tester:pw@127.0.0.1:" + std::to_string(port_) + "?database=" + database;
}

std::vector<nlohmann::json> FakeTDS::received() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(logPath_);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::vector<nlohmann::json> FakeTDS::statements() const {
  std::vector<nlohmann::json> out;
  for (auto& item : received()) {
    if (item["kind"] == "batch" && item["text"] == "SELECT 1") continue;
    if (item["kind"] == "batch" || item["kind"] == "rpc") out.push_back(item);
  }
  return out;
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the kernel picks the port and getsockname reads it back.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace velmo::testing
