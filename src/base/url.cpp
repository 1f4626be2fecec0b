#include "base/url.h"

namespace velmo {
namespace {

struct Parts {
  std::string_view prefix;    // scheme and "://"
  std::string_view userinfo;  // with its '@'
  std::string_view hostPort;
  std::string_view path;
  std::string_view query;     // with its '?'
  std::string_view fragment;  // with its '#'
};

Parts split(std::string_view url) {
  Parts p;
  // No scheme holds '?' or '#', so the query and fragment are cut off first: a "://" after them
  // is no scheme. Whatever precedes the first "://" is taken for the scheme, valid or not.
  std::string_view rest = url;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    p.fragment = rest.substr(hash);
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    p.query = rest.substr(q);
    rest = rest.substr(0, q);
  }
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    p.prefix = rest.substr(0, sep + 3);
    rest = rest.substr(sep + 3);
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  p.path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // The last '@' ends the userinfo: a password may hold an unescaped '@' of its own.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    p.userinfo = authority.substr(0, at + 1);
    authority = authority.substr(at + 1);
  }
  p.hostPort = authority;
  return p;
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

std::string RedactURL(std::string_view url) {
  Parts p = split(url);
  std::string out(p.prefix);
  out += p.hostPort;
  out += p.path;
  return out;
}

std::string RedactURLIn(std::string_view text, std::string_view url) {
  std::string out(text);
  if (url.empty()) return out;
  replaceAll(out, url, RedactURL(url));
  Parts p = split(url);
  for (std::string_view secret : {p.userinfo, p.query, p.fragment})
    if (secret.size() > 1) replaceAll(out, secret, "");
  return out;
}

}  // namespace velmo
