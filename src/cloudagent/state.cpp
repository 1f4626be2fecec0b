#include "cloudagent/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/strings.h"

namespace velmo::cloudagent {
namespace {

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

struct Field {
  const char* key;
  std::string State::*member;
};

constexpr Field kFields[] = {
    {"control_url", &State::ControlURL},
    {"tenant_id", &State::TenantID},
    {"workspace_id", &State::WorkspaceID},
    {"environment_id", &State::EnvironmentID},
    {"agent_id", &State::AgentID},
    {"secret", &State::Secret},
    {"edge_url", &State::EdgeURL},
    {"certificate_pem", &State::CertificatePEM},
    {"private_key_pem", &State::PrivateKeyPEM},
    {"ca_certificate_pem", &State::CACertificatePEM},
};

Result<State> decodeState(const std::string& text) {
  try {
    auto doc = nlohmann::json::parse(text);
    if (!doc.is_object()) return Fail("expected a JSON object, got {}", doc.type_name());
    State s;
    for (const auto& f : kFields) {
      auto it = doc.find(f.key);
      if (it == doc.end() || it->is_null()) continue;
      if (!it->is_string()) return Fail("field {}: expected a string, got {}", f.key, it->type_name());
      s.*f.member = it->get<std::string>();
    }
    if (auto it = doc.find("enrolled_at"); it != doc.end() && !it->is_null()) {
      if (!it->is_string()) return Fail("field enrolled_at: expected a time text, got {}", it->type_name());
      auto t = parseRFC3339(it->get<std::string>());
      if (!t) return Fail(t.error().Wrap("field enrolled_at"));
      s.EnrolledAt = *t;
    }
    return s;
  } catch (const nlohmann::json::exception& e) {
    return Fail("{}", e.what());
  }
}

// Writes data to a new file beside path and renames it over path.
Status writeAtomically(const std::string& path, const std::string& data) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  std::string tmpl =
      (dir.empty() ? std::string(".") : dir) + "/." + std::filesystem::path(path).filename().string() + ".tmp-XXXXXX";
  int fd = mkstemp(tmpl.data());  // mode 0600
  if (fd < 0) return Fail("{}", errnoText(errno));
  auto fail = [&](int err) {
    close(fd);
    unlink(tmpl.c_str());
    return Fail("{}", errnoText(err));
  };
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    done += static_cast<size_t>(n);
  }
  if (fchmod(fd, 0600) != 0 || fsync(fd) != 0) return fail(errno);
  if (close(fd) != 0) {
    unlink(tmpl.c_str());
    return Fail("{}", errnoText(errno));
  }
  if (rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmpl.c_str());
    return Fail("{}", errnoText(err));
  }
  int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    (void)fsync(dfd);
    close(dfd);
  }
  return {};
}

}  // namespace

std::string trimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string EncodeState(const State& s) {
  nlohmann::ordered_json j;
  for (const auto& f : kFields) {
    if (std::string_view(f.key) == "edge_url" && s.EdgeURL.empty()) continue;
    j[f.key] = s.*f.member;
  }
  j["enrolled_at"] = formatRFC3339(s.EnrolledAt);
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<State> LoadState(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("reading agent state {}: {}", quote(path), errnoText(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  WarnIfNotPrivate(path, "agent state");
  auto s = decodeState(ss.str());
  if (!s) return Fail(s.error().Wrap(fmt::format("parsing agent state {}", quote(path))));
  for (const auto& f : kFields)
    if (((*s).*f.member).empty())
      return Fail("agent state {} is incomplete; run `velmo agent enroll` again", quote(path));
  return s;
}

Status SaveState(const std::string& path, const State& state) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty() && dir != ".") {
    if (auto st = MakePrivateDirs(dir); !st)
      return Fail(st.error().Wrap(fmt::format("creating agent state directory {}", quote(dir))));
  }
  if (auto st = writeAtomically(path, EncodeState(state)); !st)
    return Fail(st.error().Wrap(fmt::format("writing agent state {}", quote(path))));
  return {};
}

}  // namespace velmo::cloudagent
