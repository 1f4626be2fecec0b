/*
 * Loads the configuration, then handles its connectors one after another: build the driver, read
 * the schema, close the driver, print the listing. The first failure ends the command through
 * fatal, so connectors after it are not visited, while listings already printed stay out.
 * printSchema only formats a model onto the given stream and needs no connection.
 */
#include "introspect.h"

#include <iostream>

#include "base/context.h"
#include "base/flags.h"
#include "base/strings.h"
#include "common.h"
#include "config/config.h"
#include "driver/driver.h"

namespace velmo::cmd {

void printSchema(std::ostream& out, const schema::SchemaModel& model) {
  if (model.Tables.empty()) {
    out << "no tables found in schema \"public\"\n";
    return;
  }
  // The blank line goes before every table but the first, so the listing neither starts nor ends
  // with one.
  bool first = true;
  for (const auto& t : model.Tables) {
    if (!first) out << "\n";
    first = false;
    out << "Table: " << t.Name << "\n";
    if (!t.Comment.empty()) out << "  Comment: " << t.Comment << "\n";
    out << "  Columns:\n";
    for (const auto& c : t.Columns) {
      // Fixed widths of 20, 10 and 9 line up the columns; "not null" has 8 characters and so gets
      // one space of padding before a [PK] mark.
      out << "    - " << padRight(c.Name, 20) << " " << padRight(schema::ToString(c.Type), 10) << " "
          << padRight(c.Nullable ? "nullable" : "not null", 9) << (t.IsPrimaryKey(c.Name) ? " [PK]" : "");
      if (!c.Comment.empty()) out << "  // " << c.Comment;
      out << "\n";
    }
    if (!t.PrimaryKey.empty()) out << "  Primary Key: " << list(t.PrimaryKey) << "\n";
    if (t.ForeignKeys.empty()) {
      out << "  Foreign Keys: (none)\n";
    } else {
      out << "  Foreign Keys:\n";
      for (const auto& fk : t.ForeignKeys)
        out << "    - " << list(fk.Columns) << " -> " << fk.RefTable << "(" << list(fk.RefColumns) << ")\n";
    }
  }
}

void runIntrospect(const std::vector<std::string>& args) {
  FlagSet flags("introspect");
  std::string* configPath = flags.String("config", "config.yaml", "path to config.yaml");
  parseFlagsOrExit(flags, args);

  auto cfg = config::Load(*configPath);
  if (!cfg) fatal(cfg.error());

  bool first = true;
  for (const auto& c : cfg->EffectiveConnectors()) {
    if (!first) std::cout << "\n";
    first = false;
    std::cout << "Connector: " << c.ID << " (" << c.Database.Driver << ")\n";
    auto drv = driver::New(c.Database);
    if (!drv) fatal(drv.error().Wrap(fmt::format("building driver for connector {}", quote(c.ID))));
    // The model is checked only after the driver is closed, because fatal does not return.
    auto model = (*drv)->Introspect(Context::Background());
    (*drv)->Close();
    if (!model) fatal(model.error().Wrap(fmt::format("introspecting schema for connector {}", quote(c.ID))));
    printSchema(std::cout, *model);
    // Flushing here shows each listing before the next connector's introspection, which may take a
    // while.
    std::cout.flush();
  }
}

}  // namespace velmo::cmd
