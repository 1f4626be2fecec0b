#include "base/url.h"

#include <gtest/gtest.h>

namespace velmo {
namespace {

TEST(RedactURLTest, KeepsSchemeHostPortAndPathOnly) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://hooks.example:8443/in", "https://hooks.example:8443/in"},
      {"https://user:pass@hooks.example/in", "https://hooks.example/in"},
      {"https://user@hooks.example", "https://hooks.example"},
      {"https://u:p@ss@hooks.example/in", "https://hooks.example/in"},  // an unescaped '@' in the password
      {"http://h/in?token=secret", "http://h/in"},
      {"http://h/in#secret", "http://h/in"},
      {"http://h?token=secret#frag", "http://h"},
      {"http://h/in/?a=1&b=@x", "http://h/in/"},
      {"http://h/p@x/q", "http://h/p@x/q"},  // '@' in the path is no userinfo
      {"http://u:p@[::1]:8080/x?k=v", "http://[::1]:8080/x"},
      {"http://[fe80::1%25eth0]/", "http://[fe80::1%25eth0]/"},
      {"HTTPS://U:P@Host.Example:1/", "HTTPS://Host.Example:1/"},
      {"postgres://velmo:secret@127.0.0.1:5432/db?sslmode=disable&password=x", "postgres://127.0.0.1:5432/db"},
      // Without a scheme the text is read as host, port and path.
      {"user:pass@host:9/p?q=1", "host:9/p"},
      {"host:9", "host:9"},
      {"/hook?token=secret", "/hook"},
      // A "://" after the start of a query or path is no scheme.
      {"h/p?next=http://u:p@x/y", "h/p"},
      {"ht tp://u:p@h/?t=1", "ht tp://h/"},
      // Garbage keeps nothing after '?' or '#' and nothing before an '@'.
      {"", ""},
      {"?token=secret", ""},
      {"#secret", ""},
      {"not a url", "not a url"},
      {"://u:p@h", "://h"},
      {"http://", "http://"},
      {"http://u:p@", "http://"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.url), c.want) << c.url;
}

TEST(RedactURLTest, RedactsCopiesAndPiecesOfTheURLInAText) {
  const std::string url = "https://CANARYUSER:CANARYPASS@hooks.example/in?token=CANARYTOKEN#CANARYFRAG";
  struct Case {
    std::string text, want;
  } cases[] = {
      {"POST \"" + url + "\": connection refused", "POST \"https://hooks.example/in\": connection refused"},
      {"a " + url + " b " + url, "a https://hooks.example/in b https://hooks.example/in"},
      // What a library may say about pieces it took apart.
      {"login CANARYUSER:CANARYPASS@ denied", "login  denied"},
      {"bad query ?token=CANARYTOKEN#CANARYFRAG", "bad query "},
      {"nothing of it here", "nothing of it here"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURLIn(c.text, url), c.want) << c.text;
  EXPECT_EQ(RedactURLIn("a http://h/ b", ""), "a http://h/ b");
  EXPECT_EQ(RedactURLIn("status 500 from http://h/in", "http://h/in"), "status 500 from http://h/in");
}

}  // namespace
}  // namespace velmo
