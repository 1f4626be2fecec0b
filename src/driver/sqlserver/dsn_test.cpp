#include "driver/sqlserver/dsn.h"

#include <gtest/gtest.h>

namespace velmo::driver::sqlserver {
namespace {

TEST(ParseDSN, AcceptedForms) {
  struct Case {
    std::string text;
    DSN want;
  };
  const Case cases[] = {
      {"sqlserver://sa:p%40ss@db.local:1433?database=shop&app+name=velmo",
       {.User = "sa", .Password = "p@ss", .Host = "db.local", .Port = 1433, .Database = "shop", .AppName = "velmo"}},
      {"sqlserver://u:a:b@c@host?database=x%26y",
       {.User = "u", .Password = "a:b@c", .Host = "host", .Database = "x&y"}},
      {"sqlserver://u@host\\SQLEXPRESS?connection+timeout=5",
       {.User = "u", .Host = "host", .Instance = "SQLEXPRESS", .ConnectTimeoutSec = 5}},
      {"sqlserver://u@host%5CINST", {.User = "u", .Host = "host", .Instance = "INST"}},
      {"sqlserver://u@host/INST?encrypt=disable",
       {.User = "u", .Host = "host", .Instance = "INST", .Encrypt = "disable"}},
      {"sqlserver://[::1]:14330", {.Host = "::1", .Port = 14330}},
      {"sqlserver://u@h?encrypt=true&TrustServerCertificate=true",
       {.User = "u", .Host = "h", .Encrypt = "true", .TrustServerCert = true}},
      {"sqlserver://u@h?trustservercertificate=TRUE", {.User = "u", .Host = "h", .TrustServerCert = true}},
      {"sqlserver://u@h?encrypt=optional", {.User = "u", .Host = "h", .Encrypt = "optional"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDSN(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->User, c.want.User);
    EXPECT_EQ(got->Password, c.want.Password);
    EXPECT_EQ(got->Host, c.want.Host);
    EXPECT_EQ(got->Port, c.want.Port);
    EXPECT_EQ(got->Instance, c.want.Instance);
    EXPECT_EQ(got->Database, c.want.Database);
    EXPECT_EQ(got->AppName, c.want.AppName);
    EXPECT_EQ(got->ConnectTimeoutSec, c.want.ConnectTimeoutSec);
    EXPECT_EQ(got->Encrypt, c.want.Encrypt);
    EXPECT_EQ(got->TrustServerCert, c.want.TrustServerCert);
  }
}

TEST(ParseDSN, MalformedNeverShowsThePassword) {
  struct Case {
    std::string text;
    std::string err;
  };
  const Case cases[] = {
      {"mssql://sa:s3cret@h", "DSN must start with \"sqlserver://\""},
      {"sqlserver://sa:s3cret@h:99999", "invalid port \"99999\""},
      {"sqlserver://sa:s3cret@h:", "invalid port \"\""},
      {"sqlserver://sa:s3cret%zz@h", "invalid percent escape in the password"},
      {"sqlserver://sa:s3cret@", "missing host"},
      // A NUL byte would end the ODBC string early and drop the attributes after it.
      {"sqlserver://sa:s3cret@h?app+name=x%00&encrypt=true", "NUL byte in parameter \"app name\""},
      {"sqlserver://sa:s3cret%00@h", "NUL byte in the password"},
      {std::string("sqlserver://sa:s3cret@h\0x", 25), "NUL byte in the host"},
      {"sqlserver://sa:s3cret@h?connection+timeout=soon",
       "parameter \"connection timeout\" must be a whole number up to 86400, got \"soon\""},
      {"sqlserver://sa:s3cret@h?encrypt=maybe",
       "parameter \"encrypt\" must be disable, false, true, strict, mandatory or optional, got \"maybe\""},
      // An encrypted connection whose certificate the client would not check must say so.
      {"sqlserver://sa:s3cret@h?encrypt=true",
       "encrypt=true asks for the server certificate to be verified, which the FreeTDS driver cannot do for a DSN; "
       "add TrustServerCertificate=true to encrypt without verifying the certificate"},
      {"sqlserver://sa:s3cret@h?encrypt=strict&TrustServerCertificate=false",
       "encrypt=strict asks for the server certificate to be verified, which the FreeTDS driver cannot do for a DSN; "
       "add TrustServerCertificate=true to encrypt without verifying the certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDSN(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.err);
    EXPECT_EQ(got.error().message().find("s3cret"), std::string::npos);
  }
}

TEST(ODBCConnectionString, BracesValuesThatWouldBreakTheString) {
  setenv("VELMO_FREETDS_ODBC_DRIVER", "/opt/tds/libtdsodbc.so", 1);
  auto dsn = ParseDSN("sqlserver://sa:a;b%7Dc@h:1500?database=my+db");
  ASSERT_TRUE(dsn.has_value());
  EXPECT_EQ(ODBCConnectionString(*dsn),
            "DRIVER=/opt/tds/libtdsodbc.so;SERVER=h;PORT=1500;TDS_Version=7.4;ClientCharset=UTF-8;"
            "DATABASE={my db};UID=sa;PWD={a;b}}c};");
  unsetenv("VELMO_FREETDS_ODBC_DRIVER");
}

// The connection timeout bounds the login (a connection attribute), never the statements: the
// driver's own "Timeout" keyword would make it every statement's time-out.
TEST(ODBCConnectionString, ConnectionTimeoutIsNotAStatementTimeout) {
  auto dsn = ParseDSN("sqlserver://u@h?connection+timeout=3&encrypt=true&TrustServerCertificate=true");
  ASSERT_TRUE(dsn.has_value()) << dsn.error().message();
  std::string cs = ODBCConnectionString(*dsn);
  EXPECT_EQ(cs.find("Timeout"), std::string::npos) << cs;
  EXPECT_NE(cs.find("Encryption=require;"), std::string::npos) << cs;
}

}  // namespace
}  // namespace velmo::driver::sqlserver
