// `velmo introspect` end to end: the built binary against scratch PostgreSQL databases.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/pgscratch.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/testdb.h"

namespace velmo {
namespace {

using testing::runProcess;

// Holds the complete listing expected for the fixture database and compares it with the command's
// output character by character. Lines without a key mark or comment end in a space, so an editor
// that strips trailing blanks breaks the tests. Tables come in name order, and the primary key
// line is left out where there is none. Foreign key columns pair up by position: [line ord] ->
// order_lines([line_no order_id]) means line refers to line_no and ord to order_id. Both tests
// write a configuration, run the binary and check output, errors and exit status.
const char* const kShopListing = R"(Table: activity
  Columns:
    - id                   integer    not null  [PK]
    - kind                 text       not null 
    - amount               integer    nullable 
    - detail               unknown    nullable 
  Primary Key: [id]
  Foreign Keys: (none)

Table: all_types
  Columns:
    - id                   integer    not null  [PK]
    - c_text               text       nullable 
    - c_varchar            text       nullable 
    - c_char               text       nullable 
    - c_smallint           integer    nullable 
    - c_integer            integer    nullable 
    - c_bigint             integer    nullable 
    - c_real               float      nullable 
    - c_double             float      nullable 
    - c_numeric            float      nullable 
    - c_decimal            float      nullable 
    - c_boolean            boolean    nullable 
    - c_timestamptz        timestamp  nullable 
    - c_timestamp          timestamp  nullable 
    - c_date               timestamp  nullable 
    - c_uuid               uuid       nullable 
    - c_json               unknown    nullable 
    - c_jsonb              unknown    nullable 
    - c_bytea              unknown    nullable 
    - c_time               unknown    nullable 
    - c_interval           unknown    nullable 
    - c_int_array          unknown    nullable 
    - c_mood               unknown    nullable 
  Primary Key: [id]
  Foreign Keys: (none)

Table: big_spenders
  Comment: Customers by money spent
  Columns:
    - id                   integer    nullable 
    - name                 text       nullable 
    - spent                float      nullable 
  Foreign Keys: (none)

Table: customers
  Comment: People who place orders
  Columns:
    - id                   integer    not null  [PK]
    - email                text       not null   // Login address
    - name                 text       not null 
    - country              text       nullable 
    - vip                  boolean    not null 
    - created_at           timestamp  not null 
    - deleted_at           timestamp  nullable 
  Primary Key: [id]
  Foreign Keys: (none)

Table: events
  Columns:
    - id                   integer    not null  [PK]
    - happened_on          timestamp  not null  [PK]
    - kind                 text       nullable 
    - customer_id          integer    nullable 
  Primary Key: [id happened_on]
  Foreign Keys:
    - [customer_id] -> customers([id])

Table: notes
  Columns:
    - body                 text       nullable 
    - supplier_id          integer    nullable 
  Foreign Keys: (none)

Table: odd "names" here
  Columns:
    - value                integer    nullable 
    - a.b                  text       nullable 
    - Mixed Case           text       nullable 
  Foreign Keys: (none)

Table: order_lines
  Columns:
    - order_id             integer    not null  [PK]
    - line_no              integer    not null  [PK]
    - sku                  text       not null 
    - qty                  integer    not null   // Units ordered
  Primary Key: [order_id line_no]
  Foreign Keys:
    - [order_id] -> orders([id])

Table: orders
  Columns:
    - id                   integer    not null  [PK]
    - customer_id          integer    not null 
    - status               text       not null 
    - total                float      not null 
    - placed_on            timestamp  nullable 
    - deleted_at           timestamp  nullable 
  Primary Key: [id]
  Foreign Keys:
    - [customer_id] -> customers([id])

Table: shipments
  Columns:
    - id                   uuid       not null  [PK]
    - ord                  integer    not null 
    - line                 integer    not null 
    - carrier              text       nullable 
  Primary Key: [id]
  Foreign Keys:
    - [line ord] -> order_lines([line_no order_id])
    - [ord] -> orders([id])

Table: tagged_events
  Columns:
    - event_id             integer    not null 
    - event_on             timestamp  not null 
    - tag                  text       not null 
  Foreign Keys:
    - [event_id event_on] -> events([id happened_on])
)";

// A configuration with one connector per (id, dsn) pair, in order.
std::string writeConfig(const testing::TempDir& dir, const std::vector<std::pair<std::string, std::string>>& conns) {
  // The admin store is placed in the test's own directory, so runs do not share one.
  std::string yaml = "store:\n  driver: sqlite\n  path: " + dir.path() + "/admin.db\nconnectors:\n";
  // The id and DSN are inserted without escaping. Single quotes in a DSN are harmless inside the
  // double-quoted value, but a double quote or backslash would change what YAML reads.
  for (const auto& [id, dsn] : conns)
    yaml += "  - id: " + id + "\n    database:\n      driver: postgres\n      dsn: \"" + dsn + "\"\n";
  // The file name is the same for each call, so a configuration has to be used before the next one
  // is written to the same directory.
  return dir.write("config.yaml", yaml);
}

// Loads the shop fixture into a scratch database for each test. The server string is kept as well,
// because one test needs a second database beside it.
class IntrospectCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMO_REQUIRE_POSTGRES(server);
    server_ = server;
    shop_ = std::make_unique<testing::PgScratch>(server);
    ASSERT_TRUE(shop_->ok()) << shop_->error();
    ASSERT_EQ(shop_->loadFixture("postgres/shop.sql"), "");
  }

  std::string server_;
  std::unique_ptr<testing::PgScratch> shop_;
  testing::TempDir dir_;
};

TEST_F(IntrospectCommand, PrintsTheSchemaListing) {
  auto r = runProcess({VELMO_BIN, "introspect", "--config", writeConfig(dir_, {{"shop", shop_->dsn()}})});
  // Checked before the listing, so that a failing run shows its error message first.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, std::string("Connector: shop (postgres)\n") + kShopListing);
}

TEST_F(IntrospectCommand, StopsAtTheFirstFailingConnector) {
  // A database without tables is not a failure: the command prints a notice and moves on to the
  // next connector, which is what the second case relies on.
  testing::PgScratch empty(server_);
  ASSERT_TRUE(empty.ok()) << empty.error();
  // A role that may connect but not read the catalogue of the shop database.
  std::string role = shop_->name() + "_ro";
  // Roles belong to the whole PostgreSQL server, not to one database, so the name is derived from
  // the scratch database to avoid clashes. The REVOKE acts on this database's catalogue only. The
  // new role can still log in, which puts the failure in listing the tables and not in connecting.
  ASSERT_EQ(
      shop_->exec("CREATE ROLE " + role + " LOGIN PASSWORD 'ro'; REVOKE SELECT ON pg_catalog.pg_class FROM PUBLIC"),
      "");
  // The cases append settings to a working DSN and rely on the later value of a repeated keyword
  // winning. In both, the healthy connector comes first and the failing one second, so the
  // expected output holds a full result followed by the bare heading of the connector that failed.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> connectors;
    std::string out, errPrefix;
  } cases[] = {
      {"introspection fails",
       {{"shop", shop_->dsn()}, {"locked", shop_->dsn() + " user=" + role + " password=ro"}},
       std::string("Connector: shop (postgres)\n") + kShopListing + "\nConnector: locked (postgres)\n",
       "error: introspecting schema for connector \"locked\": postgres: listing tables: "},
      {"driver cannot connect",
       {{"empty", empty.dsn()}, {"gone", empty.dsn() + " dbname=velmo_no_such_database"}},
       "Connector: empty (postgres)\nno tables found in schema \"public\"\n\nConnector: gone (postgres)\n",
       "error: building driver for connector \"gone\": postgres: connecting: "},
  };
  for (const auto& c : cases) {
    auto r = runProcess({VELMO_BIN, "introspect", "--config", writeConfig(dir_, c.connectors)});
    // The loop uses EXPECT throughout, since an ASSERT would leave the test before the role is
    // dropped.
    EXPECT_EQ(r.exitStatus, 1) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    // Only the beginning is compared, as the rest of the message comes from the database and can
    // vary.
    EXPECT_TRUE(r.err.starts_with(c.errPrefix)) << c.name << ": " << r.err;
  }
  // The role outlives the scratch database unless it is removed here. It owns nothing and was
  // granted nothing directly, the REVOKE having been aimed at PUBLIC, so no dependency prevents
  // the drop.
  EXPECT_EQ(shop_->exec("DROP ROLE " + role), "");
}

}  // namespace
}  // namespace velmo
