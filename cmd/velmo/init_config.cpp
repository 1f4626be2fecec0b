// The first-boot wizard's configuration file: loading or scaffolding it, writing it privately,
// and adding connectors to an operator's file without disturbing the rest of its text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "auth_init.h"
#include "base/env.h"
#include "base/files.h"
#include "base/strings.h"

namespace velmo::cmd {
namespace {

// Reads the current errno, so call it before anything else that could change that value.
std::string errnoText() { return toLower(std::strerror(errno)); }

// One write may take only part of the content, so the loop continues from the bytes already done
// and repeats a call interrupted by a signal. The fsync makes a storage error show up here, before
// writeFilePrivate renames the file over the target.
Status writeAll(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("write: {}", errnoText());
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return Fail("fsync: {}", errnoText());
  return {};
}

// The emitter escapes quotes, backslashes and control characters, so an ID or DSN containing ": "
// or " #" still reads back as one string.
std::string doubleQuoted(const std::string& s) {
  YAML::Emitter e;
  e << YAML::DoubleQuoted << s;
  return e.c_str();
}

// An empty value: nothing, [], ~ or null, maybe followed by a comment.
bool isEmptyValue(std::string_view rest) {
  // A # opens a comment only at the start or after a space or tab: "[] # none" is cut to "[]" and
  // counts as empty, while "[]#x" does not.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    if (hash > 0 && rest[hash - 1] != ' ' && rest[hash - 1] != '\t') return false;
    rest = rest.substr(0, hash);
  }
  rest = trimSpace(rest);
  if (rest == "~" || rest == "null" || rest.empty()) return true;
  if (!rest.starts_with('[') || !rest.ends_with(']')) return false;
  return trimSpace(rest.substr(1, rest.size() - 2)).empty();
}

// How many lines from lines[i] hold a top-level "connectors:" key with an empty value (the
// value may stand indented on the next line); 0 when lines[i] is not such a key.
size_t emptyConnectorsLines(const std::vector<std::string>& lines, size_t i) {
  // The match is at column 0, so an indented key of the same name is not taken for the top-level
  // one.
  constexpr std::string_view kKey = "connectors:";
  std::string_view line = lines[i];
  if (!line.starts_with(kKey)) return 0;
  std::string_view rest = line.substr(kKey.size());
  if (!isEmptyValue(rest)) return 0;
  if (!trimSpace(rest).empty() || i + 1 >= lines.size()) return 1;
  std::string_view next = lines[i + 1];
  bool indented = next.starts_with(' ') || next.starts_with('\t');
  std::string_view value = trimSpace(next);
  // "connectors:" followed by an indented "[]" gives 2, so both lines are replaced. Followed by "
  // - id: a" it gives 1 and the old entry stays below the new ones; appendConnectorsToText then
  // counts too many connectors and refuses the result.
  return indented && !value.empty() && !value.starts_with('#') && !value.starts_with('-') && isEmptyValue(value) ? 2
                                                                                                                 : 1;
}

// The settings of a configuration text, connectors left out, in one comparable form.
Result<std::string> settingsOf(const std::string& text, std::vector<config::Connector>* connectors) {
  // References are expanded before decoding, so the comparison is between effective settings. The
  // connectors are handed out first and then cleared, so that adding some does not count as a
  // changed setting.
  auto cfg = config::Decode(expandEnv(text));
  if (!cfg) return Fail(cfg.error());
  config::ApplyDefaults(*cfg);
  if (connectors != nullptr) *connectors = cfg->Connectors;
  cfg->Connectors.clear();
  return config::EncodeYAML(*cfg);
}

}  // namespace

Result<WizardConfig> loadOrScaffoldConfig(const std::string& path) {
  WizardConfig w;
  std::error_code ec;
  // Only a file known to be missing is scaffolded. When the check itself fails, ec is set and the
  // load below gets to report the problem.
  if (!std::filesystem::exists(path, ec) && !ec) {
    w.Config.Server.Port = 8080;
    w.Config.Store = {"sqlite", "data/velmo.db", ""};
    return w;
  }
  auto cfg = config::LoadWithoutConnectors(path);
  if (!cfg) return Fail(cfg.error());
  // The decoded configuration no longer has the file's comments and layout, so the raw text is
  // read separately for appendConnectorsToText to edit.
  auto text = ReadFile(path);
  if (!text) return Fail(text.error().Wrap(fmt::format("reading config file {}", quote(path))));
  w.Config = std::move(*cfg);
  w.Existed = true;
  w.Text = std::move(*text);
  return w;
}

Status writeFilePrivate(const std::string& path, const std::string& content) {
  std::filesystem::path target(path);
  std::error_code ec;
  // Replace the file a symbolic link points at, not the link.
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(target, ec))) {
    // A link whose target does not exist cannot be resolved and ends in an error.
    target = std::filesystem::canonical(target, ec);
    if (ec) return Fail("resolving {}: {}", path, ec.message());
  }
  // A rename cannot cross file systems, hence the target's own directory. A bare "config.yaml" has
  // no parent path and uses ".", giving "./.config.yaml.tmp-XXXXXX".
  std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
  std::string tmp = (dir / fmt::format(".{}.tmp-XXXXXX", target.filename().string())).string();
  // mkstemp overwrites the X characters in place, so from here on tmp holds the real file name.
  Fd fd(::mkstemp(tmp.data()));  // created with mode 0600
  if (fd.get() < 0) return Fail("creating a temporary file in {}: {}", dir.string(), errnoText());
  // Each caller builds its error before this runs, so errno is read before unlink can change it.
  auto cleanup = [&](Error e) -> Status {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(fd.get(), 0600) != 0) return cleanup(Error("chmod: " + errnoText()));
  if (auto st = writeAll(fd.get(), content); !st) return cleanup(st.error());
  // release gives up ownership so that the descriptor is not closed twice. Closing comes before
  // the rename because a late write error may only show up at close, while the old file is still
  // in place.
  if (::close(fd.release()) != 0) return cleanup(Error("close: " + errnoText()));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return cleanup(Error("rename: " + errnoText()));
  return {};
}

Status saveConfigYAML(const std::string& path, const config::Config& cfg) {
  std::string text;
  try {
    text = config::EncodeYAML(cfg);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()).Wrap("marshaling config"));
  }
  return writeFilePrivate(path, text);
}

Result<std::string> appendConnectorsToText(const std::string& text, const std::vector<config::Connector>& connectors) {
  std::string block;
  for (const auto& c : connectors) {
    // Values are quoted, so an ID such as "123" or "null" stays a string.
    block += "  - id: " + doubleQuoted(c.ID) + "\n";
    if (!c.Path.empty()) block += "    path: " + doubleQuoted(c.Path) + "\n";
    block += "    database:\n      driver: " + doubleQuoted(c.Database.Driver) +
             "\n      dsn: " + doubleQuoted(c.Database.DSN) + "\n";
  }
  // A top-level "connectors:" with no entries (nothing, [], ~ or null after it) takes the
  // entries in place; otherwise a new list goes at the end.
  std::vector<std::string> lines;
  // Splitting drops the line ends and the loop below adds one to each line, so a last line without
  // a newline gains one and an appended list starts on its own line.
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::string out;
  bool placed = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Only the first empty list is filled; once placed is set, the remaining lines are copied as
    // they are.
    size_t n = placed ? 0 : emptyConnectorsLines(lines, i);
    if (n > 0) {
      out += "connectors:\n" + block;
      placed = true;
      // With n = 2 this skips one extra line and the loop's increment the other; with n = 1 it
      // adds nothing.
      i += n - 1;
      continue;
    }
    out += lines[i] + "\n";
  }
  if (!placed) out += "connectors:\n" + block;

  std::vector<config::Connector> got;
  // The line-based edit does not parse YAML, so its result is checked by decoding both texts.
  // Either one failing to decode, a changed setting or a different number of connectors rejects
  // the edit. DSNs are compared in expanded form because the decoded side was expanded too.
  auto before = settingsOf(text, nullptr);
  auto after = settingsOf(out, &got);
  bool same = before && after && *before == *after && got.size() == connectors.size();
  for (size_t i = 0; same && i < got.size(); ++i)
    same = got[i].ID == connectors[i].ID && got[i].Database.Driver == connectors[i].Database.Driver &&
           got[i].Database.DSN == expandEnv(connectors[i].Database.DSN);
  if (!same)
    return Fail(
        "the connectors could not be added to the file without changing its other settings; add this to its "
        "connectors list by hand and run 'velmo auth init' again:\n{}",
        block);
  return out;
}

Status writeCredentialFile(const std::string& path, const std::string& token) {
  // O_EXCL makes an existing path an error, so a credential already there is never overwritten.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Fail("open {}: {}", path, errnoText());
  // The mode given to open is reduced by the umask; this sets exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) return Fail("chmod {}: {}", path, errnoText());
  // A partly written file is removed, since it would make the next attempt fail on O_EXCL.
  if (auto st = writeAll(fd.get(), token + "\n"); !st) {
    ::unlink(path.c_str());
    return Fail(st.error());
  }
  if (::close(fd.release()) != 0) return Fail("close {}: {}", path, errnoText());
  return {};
}

}  // namespace velmo::cmd
