/*
 * Checks DSN parsing and database-name replacement with tables of cases run in loops. Accepted
 * strings are compared field by field with an expected DSN, refused ones by their exact error
 * text, and replaced ones both as text and by parsing them again. In the two ParseDSN tests
 * SCOPED_TRACE adds the input to a failure, which tells the rows apart. The ASSERT checks guard
 * the dereferences after them, and a failing one ends its test with the later rows unrun.
 */
#include "driver/mysql/dsn.h"

#include <gtest/gtest.h>

#include <chrono>

namespace velmo::driver::mysql {
namespace {

using namespace std::chrono_literals;

TEST(ParseDSN, AcceptsTheUsualForms) {
  struct Case {
    std::string dsn;
    DSN want;
  };
  // Starts from a default DSN and lets f change it, so a row names only the fields its string
  // affects and the defaults are checked along the way.
  auto make = [](auto f) {
    DSN d;
    f(d);
    return d;
  };
  // The empty string and "/" both give plain defaults. "tcp(:3310)" expects "localhost", while
  // "tcp()" and a missing address expect the default host.
  const Case cases[] = {
      {"", DSN{}},
      {"/", DSN{}},
      {"user:secret@tcp(db.example.com:3307)/shop", make([](DSN& d) {
         d.User = "user", d.Password = "secret", d.Host = "db.example.com", d.Port = 3307, d.DBName = "shop";
       })},
      {"user@tcp(db)/shop", make([](DSN& d) { d.User = "user", d.Host = "db", d.DBName = "shop"; })},
      {"u:p@tcp/shop", make([](DSN& d) { d.User = "u", d.Password = "p", d.DBName = "shop"; })},
      {"u:p@/shop", make([](DSN& d) { d.User = "u", d.Password = "p", d.DBName = "shop"; })},
      {"u:p@tcp()/", make([](DSN& d) { d.User = "u", d.Password = "p"; })},
      // The password runs from the first ':' to the last '@' before the address.
      {"app:p@ss:w/rd?#(x)@tcp(10.0.0.5:3306)/db",
       make([](DSN& d) { d.User = "app", d.Password = "p@ss:w/rd?#(x)", d.Host = "10.0.0.5", d.DBName = "db"; })},
      {"u:@tcp(h)/d", make([](DSN& d) { d.User = "u", d.Host = "h", d.DBName = "d"; })},
      {"u:p@tcp([::1]:3310)/d",
       make([](DSN& d) { d.User = "u", d.Password = "p", d.Host = "::1", d.Port = 3310, d.DBName = "d"; })},
      {"u:p@tcp([fe80::1])/d",
       make([](DSN& d) { d.User = "u", d.Password = "p", d.Host = "fe80::1", d.DBName = "d"; })},
      {"u:p@tcp6(::1)/d", make([](DSN& d) { d.User = "u", d.Password = "p", d.Host = "::1", d.DBName = "d"; })},
      {"u:p@tcp(:3310)/d",
       make([](DSN& d) { d.User = "u", d.Password = "p", d.Host = "localhost", d.Port = 3310, d.DBName = "d"; })},
      {"u:p@unix(/run/mysqld/mysqld.sock)/d", make([](DSN& d) {
         // The socket path holds slashes of its own, yet the name follows the last one in the
         // string. Host and Port are still expected at their defaults.
         d.User = "u", d.Password = "p", d.Unix = true, d.Socket = "/run/mysqld/mysqld.sock", d.DBName = "d";
       })},
      {"u@unix/d", make([](DSN& d) { d.User = "u", d.Unix = true, d.Socket = "/tmp/mysql.sock", d.DBName = "d"; })},
      {"u@tcp(h)/my%20db%2Fx", make([](DSN& d) { d.User = "u", d.Host = "h", d.DBName = "my db/x"; })},
      {"u@tcp(h)/d?parseTime=true&loc=Local&charset=utf8mb4,utf8&interpolateParams=true",
       make([](DSN& d) { d.User = "u", d.Host = "h", d.DBName = "d"; })},
      {"u@tcp(h)/d?charset=latin1&collation=latin1_swedish_ci&", make([](DSN& d) {
         // The string ends in '&', which leaves an empty piece that must be skipped.
         d.User = "u", d.Host = "h", d.DBName = "d", d.Charset = "latin1", d.Collation = "latin1_swedish_ci";
       })},
      {"u@tcp(h)/d?timeout=5s&readTimeout=1m30s&writeTimeout=500ms", make([](DSN& d) {
         // 1m30s is 60 + 30 = 90 seconds.
         d.User = "u", d.Host = "h", d.DBName = "d", d.Timeout = 5s, d.ReadTimeout = 90s, d.WriteTimeout = 500ms;
       })},
      {"u@tcp(h)/d?tls=true&clientFoundRows=true", make([](DSN& d) {
         d.User = "u", d.Host = "h", d.DBName = "d", d.TLS = TLSMode::kVerify, d.ClientFoundRows = true;
       })},
      {"u@tcp(h)/d?tls=skip-verify",
       make([](DSN& d) { d.User = "u", d.Host = "h", d.DBName = "d", d.TLS = TLSMode::kSkipVerify; })},
      {"u@tcp(h)/d?tls=preferred",
       make([](DSN& d) { d.User = "u", d.Host = "h", d.DBName = "d", d.TLS = TLSMode::kPreferred; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto got = ParseDSN(c.dsn);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // The members are compared one at a time, so a member added to DSN goes unchecked until it
    // gets its own line here.
    EXPECT_EQ(got->User, c.want.User);
    EXPECT_EQ(got->Password, c.want.Password);
    EXPECT_EQ(got->Unix, c.want.Unix);
    EXPECT_EQ(got->Host, c.want.Host);
    EXPECT_EQ(got->Port, c.want.Port);
    EXPECT_EQ(got->Socket, c.want.Socket);
    EXPECT_EQ(got->DBName, c.want.DBName);
    EXPECT_EQ(got->Charset, c.want.Charset);
    EXPECT_EQ(got->Collation, c.want.Collation);
    EXPECT_EQ(got->Timeout, c.want.Timeout);
    EXPECT_EQ(got->ReadTimeout, c.want.ReadTimeout);
    EXPECT_EQ(got->WriteTimeout, c.want.WriteTimeout);
    EXPECT_EQ(got->TLS, c.want.TLS);
    EXPECT_EQ(got->ClientFoundRows, c.want.ClientFoundRows);
  }
}

// Each row carries the password "hunter2", so one search serves them all. The row with "%zz" in
// the password needs the '@' check to run before decoding, which would otherwise report "%zz" as a
// bad escape.
TEST(ParseDSN, RefusesMalformedInputWithoutEchoingThePassword) {
  struct Case {
    std::string dsn;
    std::string want;
  };
  // In "tcp(h:3306/db" the last slash cuts off "db", so the server part ends in '6' instead of ')'
  // and counts as not terminated.
  const Case cases[] = {
      {"u:hunter2@tcp(h:3306)", "invalid DSN: missing the slash before the database name"},
      // A slash inside the password is not the database slash.
      {"u:hunter2/x@tcp(h:3306)",
       "invalid DSN: missing the slash before the database name (a database name writes '@' as %40)"},
      {"u:hunter2/%zz@tcp(h)?tls=true",
       "invalid DSN: missing the slash before the database name (a database name writes '@' as %40)"},
      {"u:hunter2@tcp(h:3306/db", "invalid DSN: network address not terminated (missing closing parenthesis)"},
      {"u:hunter2@udp(h:3306)/db", "invalid DSN: unknown network type \"udp\""},
      {"u:hunter2@(h:3306)/db", "invalid DSN: missing network type before address \"h:3306\""},
      {"u:hunter2@tcp(h:port)/db", "invalid DSN: invalid port \"port\" in address \"h:port\""},
      {"u:hunter2@tcp(h:70000)/db", "invalid DSN: invalid port \"70000\" in address \"h:70000\""},
      {"u:hunter2@tcp(h:)/db", "invalid DSN: invalid port \"\" in address \"h:\""},
      {"u:hunter2@tcp([::1)/db", "invalid DSN: missing ']' in address \"[::1\""},
      {"u:hunter2@tcp(h)/d%zz", "invalid database name \"d%zz\": invalid escape \"%zz\""},
      {"u:hunter2@tcp(h)/d?parseTime", "invalid DSN: parameter \"parseTime\" is not of the form name=value"},
      {"u:hunter2@tcp(h)/d?timeout=5", "invalid value for parameter \"timeout\": time: missing unit in duration \"5\""},
      {"u:hunter2@tcp(h)/d?readTimeout=-1s", "invalid value for parameter \"readTimeout\": negative duration \"-1s\""},
      {"u:hunter2@tcp(h)/d?tls=custom", "invalid value for parameter \"tls\": unsupported TLS mode \"custom\""},
      {"u:hunter2@tcp(h)/d?clientFoundRows=yes",
       "invalid value for parameter \"clientFoundRows\": invalid boolean \"yes\""},
      {"u:hunter2@tcp(h)/d?charset=utf8;drop",
       "invalid value for parameter \"charset\": invalid character set \"utf8;drop\""},
      {"u:hunter2@tcp(h)/d?collation=x'y", "invalid value for parameter \"collation\": invalid collation \"x'y\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto got = ParseDSN(c.dsn);
    ASSERT_FALSE(got.has_value());
    // The whole message is matched, so rewording an error in the parser needs the same change in
    // this table.
    EXPECT_EQ(got.error().message(), c.want);
    // Searches for the password separately, so the check still works if an expected text is edited
    // to contain it.
    EXPECT_EQ(got.error().message().find("hunter2"), std::string::npos);
  }
}

TEST(WithDatabase, ReplacesOnlyTheDatabaseName) {
  struct Case {
    std::string dsn, db, want;
  };
  // The second row has a '/' in its password, so only the last slash may be taken as the
  // separator, and its parameters must survive. In the third the slash in the name must become
  // %2F, since a raw one would be the last slash and cut the name in two.
  const Case cases[] = {
      {"velmo:velmo@tcp(127.0.0.1:3306)/", "t_1", "velmo:velmo@tcp(127.0.0.1:3306)/t_1"},
      {"u:p/w@tcp(h)/old?parseTime=true", "new", "u:p/w@tcp(h)/new?parseTime=true"},
      {"u@tcp(h)/", "a b/c", "u@tcp(h)/a%20b%2Fc"},
  };
  for (const auto& c : cases) {
    auto got = WithDatabase(c.dsn, c.db);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
    // Shows that ParseDSN undoes the encoding. The result is dereferenced unchecked, so each row
    // needs a DSN that ParseDSN accepts.
    EXPECT_EQ(ParseDSN(*got)->DBName, c.db);
  }
  // Without a slash the place of the name is unknown, so the call fails rather than appending one.
  EXPECT_FALSE(WithDatabase("no-slash", "x").has_value());
}

}  // namespace
}  // namespace velmo::driver::mysql
