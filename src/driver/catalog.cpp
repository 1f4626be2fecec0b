/*
 * Builds one schema model from the rows of six catalogue statements. AssembleCatalog loads tables
 * first, because columns, primary keys and foreign keys are attached by looking up their table's
 * name in a shared map, and rows of unlisted tables are dropped. Procedures are gathered
 * separately, with their parameters joined on by name. The first failing statement ends the
 * assembly, and its error is returned instead of a partial model.
 */
#include "driver/catalog.h"

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <string>
#include <vector>

namespace velmo::driver {
namespace {

// Catalogue cells arrive as text, integers or booleans; NULL reads as empty text, 0 or false.
std::string text(const Cell& c) {
  if (auto* s = std::get_if<std::string>(&c)) return *s;
  if (auto* d = std::get_if<Decimal>(&c)) return d->Digits;
  if (auto* i = std::get_if<int64_t>(&c)) return std::to_string(*i);
  // NULL ends up here, and so does every kind not tested above, booleans included.
  return "";
}

int64_t integer(const Cell& c) {
  if (auto* i = std::get_if<int64_t>(&c)) return *i;
  int64_t v = 0;
  // Parsing stops at the first character that is not part of an integer, so "12.50" gives 12.
  // Without leading digits, or beyond the int64 range, v stays 0.
  if (auto* d = std::get_if<Decimal>(&c)) std::from_chars(d->Digits.data(), d->Digits.data() + d->Digits.size(), v);
  return v;
}

bool truth(const Cell& c) {
  if (auto* b = std::get_if<bool>(&c)) return *b;
  return integer(c) != 0;
}

// Tables in a map by name, plus their names in query order.
struct Tables {
  // Iterating this map would give alphabetical order, so order keeps the sequence; each name in it
  // has one entry here.
  std::map<std::string, schema::Table> byName;
  std::vector<std::string> order;
  // The pointer stays valid while further tables are added, since std::map does not move its
  // entries. Null means the name was not listed.
  schema::Table* find(const std::string& name) {
    auto it = byName.find(name);
    return it == byName.end() ? nullptr : &it->second;
  }
};

class Assembler {
 public:
  Assembler(const CatalogQuery& query, const CatalogStatements& st) : query_(query), st_(st) {}

  Result<ResultSet> run(std::string_view sql, std::string_view what) {
    return query_(sql, fmt::format("{}: listing {}", st_.Engine, what));
  }

  Status loadTables() {
    auto rs = run(st_.Tables, "tables/views");
    if (!rs) return std::unexpected(rs.error());
    for (const auto& row : rs->Rows) {
      schema::Table t;
      t.Name = text(row[0]);
      t.Comment = text(row[1]);
      // truth() reads any text as false, so the textual flag needs its own comparison.
      bool view = text(row[2]) == "VIEW" || truth(row[2]);
      t.Kind = view ? schema::RelationKind::kView : schema::RelationKind::kTable;
      // The first row of a name wins. A duplicate must not enter order again, or AssembleCatalog
      // would move the same table out twice.
      if (tables.byName.emplace(t.Name, t).second) tables.order.push_back(t.Name);
    }
    return {};
  }

  Status loadColumns() {
    auto rs = run(st_.Columns, "columns");
    if (!rs) return std::unexpected(rs.error());
    for (const auto& row : rs->Rows) {
      schema::Table* t = tables.find(text(row[0]));
      if (t == nullptr) continue;
      // Columns keep row order. The comment is the last cell of the row although it is the second
      // field here.
      t->Columns.push_back(schema::Column{.Name = text(row[1]),
                                          .Comment = text(row[5]),
                                          .Type = st_.MapType(text(row[2])),
                                          .Nullable = truth(row[3]),
                                          .MaxLength = integer(row[4])});
    }
    return {};
  }

  Status loadPrimaryKeys() {
    auto rs = run(st_.PrimaryKeys, "primary keys");
    if (!rs) return std::unexpected(rs.error());
    for (const auto& row : rs->Rows) {
      if (schema::Table* t = tables.find(text(row[0]))) t->PrimaryKey.push_back(text(row[1]));
    }
    return {};
  }

  // Rows of one constraint are consecutive; constraints keep their first appearance's order.
  Status loadForeignKeys() {
    auto rs = run(st_.ForeignKeys, "foreign keys");
    if (!rs) return std::unexpected(rs.error());
    struct Group {
      std::string table;
      schema::ForeignKey fk;
    };
    std::map<std::string, Group> groups;
    std::vector<std::string> order;
    for (const auto& row : rs->Rows) {
      std::string table = text(row[0]);
      // The table is part of the key, so a constraint "fk1" on both orders and items gives two
      // groups, "orders.fk1" and "items.fk1".
      std::string key = table + "." + text(row[1]);
      auto [it, created] = groups.try_emplace(key);
      // Only a constraint's first row sets the tables; each row adds one column pair. Rows (lines,
      // fk, order_id, orders, id) and (lines, fk, region, orders, region) become one key from
      // {order_id, region} to {id, region}, matched by index.
      if (created) {
        it->second.table = table;
        it->second.fk.RefTable = text(row[3]);
        order.push_back(key);
      }
      it->second.fk.Columns.push_back(text(row[2]));
      it->second.fk.RefColumns.push_back(text(row[4]));
    }
    for (const auto& key : order) {
      auto& g = groups[key];
      if (schema::Table* t = tables.find(g.table)) t->ForeignKeys.push_back(std::move(g.fk));
    }
    return {};
  }

  Result<std::vector<schema::Procedure>> loadProcedures() {
    auto rs = run(st_.Procedures, "procedures");
    if (!rs) return std::unexpected(rs.error());
    std::map<std::string, schema::Procedure> byName;
    std::vector<std::string> order;
    for (const auto& row : rs->Rows) {
      std::string name = text(row[0]);
      // A repeated name replaces the earlier entry but keeps its place in order. Parameters are
      // attached only after this loop, so a replacement loses none.
      if (byName.insert_or_assign(name, schema::Procedure{.Name = name, .Comment = text(row[1])}).second)
        order.push_back(name);
    }
    auto params = run(st_.Params, "procedure params");
    if (!params) return std::unexpected(params.error());
    for (const auto& row : params->Rows) {
      auto it = byName.find(text(row[0]));
      std::string name = text(row[1]);
      if (it == byName.end() || name.empty()) continue;
      // The parameter rows carry no nullable flag, so every parameter is marked nullable.
      it->second.Params.push_back({.Name = name, .Type = st_.MapType(text(row[2])), .Nullable = true});
    }
    std::vector<schema::Procedure> out;
    for (const auto& name : order) out.push_back(std::move(byName[name]));
    return out;
  }

  Tables tables;

 private:
  // Both are references, so the assembler must not outlive the arguments of AssembleCatalog.
  const CatalogQuery& query_;
  const CatalogStatements& st_;
};

}  // namespace

Result<schema::SchemaModel> AssembleCatalog(const CatalogQuery& query, const CatalogStatements& statements) {
  Assembler a(query, statements);
  for (auto load :
       {&Assembler::loadTables, &Assembler::loadColumns, &Assembler::loadPrimaryKeys, &Assembler::loadForeignKeys}) {
    if (auto st = (a.*load)(); !st) return std::unexpected(st.error());
  }
  auto procedures = a.loadProcedures();
  if (!procedures) return std::unexpected(procedures.error());
  schema::SchemaModel model;
  // Moving empties the map's entries, so this has to follow the last loader that looks tables up.
  for (const auto& name : a.tables.order) model.Tables.push_back(std::move(a.tables.byName[name]));
  model.Procedures = std::move(*procedures);
  return model;
}

}  // namespace velmo::driver
