// Introspect: six catalogue queries over the schema public, attached to tables by name.
#include <charconv>

#include "base/strings.h"
#include "driver/postgres/conn_impl.h"
#include "driver/postgres/postgres_impl.h"

namespace velmo::driver::postgres {
namespace {

using schema::LogicalType;

// Ordinary tables, views and partitioned tables; a partition is part of its parent, not a table
// of its own.
constexpr const char* kTablesSQL =
    "\nSELECT c.relname AS table_name, obj_description(c.oid, 'pg_class') AS table_comment, c.relkind = 'v' AS "
    "is_view\nFROM pg_catalog.pg_class c\nJOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace\nWHERE "
    "n.nspname = 'public' AND c.relkind IN ('r', 'v', 'p') AND NOT c.relispartition\nORDER BY c.relname;\n";

constexpr const char* kColumnsSQL =
    "\nSELECT\n\tc.table_name,\n\tc.column_name,\n\tc.data_type,\n\tc.is_nullable = 'YES' AS "
    "nullable,\n\tCOALESCE(c.character_maximum_length, 0) AS max_length,\n\tcol_description(format('%I.%I', "
    "c.table_schema, c.table_name)::regclass::oid, c.ordinal_position) AS column_comment\nFROM "
    "information_schema.columns c\nWHERE c.table_schema = 'public'\nORDER BY c.table_name, c.ordinal_position;\n";

// The ordinal_position of key_column_usage counts within the key, not within the table, so a
// composite key comes out in the order in which it was declared.
constexpr const char* kPrimaryKeysSQL =
    "\nSELECT tc.table_name, kcu.column_name\nFROM information_schema.table_constraints tc\nJOIN "
    "information_schema.key_column_usage kcu\n\tON tc.constraint_name = kcu.constraint_name AND tc.table_schema = "
    "kcu.table_schema\nWHERE tc.constraint_type = 'PRIMARY KEY' AND tc.table_schema = 'public'\nORDER BY "
    "tc.table_name, kcu.ordinal_position;\n";

// One row per key column, local and referenced columns paired by their position in the key.
// Constraints that the server copies onto the partitions of a referenced partitioned table share
// the name and table of their parent and are left out, so each key is read once.
constexpr const char* kForeignKeysSQL = R"(
SELECT con.conname, cl.relname AS table_name, a.attname AS column_name,
	rcl.relname AS ref_table, ra.attname AS ref_column
FROM pg_catalog.pg_constraint con
JOIN pg_catalog.pg_class cl ON cl.oid = con.conrelid
JOIN pg_catalog.pg_namespace n ON n.oid = cl.relnamespace
JOIN pg_catalog.pg_class rcl ON rcl.oid = con.confrelid
JOIN pg_catalog.pg_namespace rn ON rn.oid = rcl.relnamespace
CROSS JOIN LATERAL unnest(con.conkey, con.confkey) WITH ORDINALITY AS k(attnum, ref_attnum, position)
JOIN pg_catalog.pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = k.attnum
JOIN pg_catalog.pg_attribute ra ON ra.attrelid = con.confrelid AND ra.attnum = k.ref_attnum
WHERE con.contype = 'f' AND n.nspname = 'public' AND rn.nspname = 'public'
	AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint parent
		WHERE parent.oid = con.conparentid AND parent.conrelid = con.conrelid)
ORDER BY cl.relname, con.conname, k.position;
)";

// specific_name tells overloads apart where routine_name does not. COALESCE matters because
// loadProcedures reads the comment with text(), which fails on NULL.
constexpr const char* kProceduresSQL =
    "\nSELECT r.specific_name, r.routine_name, COALESCE(obj_description(p.oid, 'pg_proc'), '') AS comment\nFROM "
    "information_schema.routines r\nJOIN pg_proc p ON p.proname = r.routine_name\nJOIN pg_namespace n ON n.oid = "
    "p.pronamespace AND n.nspname = r.specific_schema\nWHERE r.specific_schema = 'public' AND r.routine_type = "
    "'PROCEDURE'\nORDER BY r.routine_name;\n";

// OUT parameters are left out. The view lists functions as well as procedures, so loadProcedures
// has to drop the rows it does not recognise.
constexpr const char* kProcedureParamsSQL =
    "\nSELECT specific_name, parameter_name, data_type\nFROM information_schema.parameters\nWHERE specific_schema = "
    "'public' AND parameter_mode IN ('IN', 'INOUT')\nORDER BY specific_name, ordinal_position;\n";

// Reads typed fields of one catalogue row.
class Row {
 public:
  // Borrows the result without owning it, so a Row must not outlive the PgResultPtr it was made
  // from.
  Row(const PGresult* r, int row) : r_(r), row_(row) {}
  // NULL is an error that names the column. Use optText where NULL is a legitimate value, as with
  // comments.
  Result<std::string> text(int col) const {
    if (PQgetisnull(r_, row_, col)) return Fail("column {} is NULL", quote(PQfname(r_, col)));
    return std::string(PQgetvalue(r_, row_, col));
  }
  // NULL reads as empty text.
  std::string optText(int col) const { return PQgetisnull(r_, row_, col) ? "" : PQgetvalue(r_, row_, col); }
  bool isNull(int col) const { return PQgetisnull(r_, row_, col); }
  // Accepts exactly "t" and "f", PostgreSQL's text output for booleans; other text is an error and
  // does not count as false.
  Result<bool> boolean(int col) const {
    auto t = text(col);
    if (!t) return Fail(t.error());
    if (*t == "t" || *t == "f") return *t == "t";
    return Fail("column {}: cannot read {} as a boolean", quote(PQfname(r_, col)), quote(*t));
  }
  // The number must fill the whole field: "12x" stops at the x and fails, as do empty text and
  // values outside 64 bits.
  Result<int64_t> integer(int col) const {
    auto t = text(col);
    if (!t) return Fail(t.error());
    int64_t v = 0;
    auto [end, ec] = std::from_chars(t->data(), t->data() + t->size(), v);
    if (ec != std::errc() || end != t->data() + t->size())
      return Fail("column {}: cannot read {} as an integer", quote(PQfname(r_, col)), quote(*t));
    return v;
  }

 private:
  const PGresult* r_;
  int row_;
};

// Runs one catalogue statement on a borrowed connection; failures wrapped with listing.
Result<PgResultPtr> catalogQuery(Pool& pool, const Context& ctx, const char* sql, std::string_view listing) {
  // The lease is local, so the connection is held only while the statement runs. A libpq result
  // keeps its own copy of the rows, so callers can read it afterwards, and successive queries may
  // use different connections.
  auto lease = pool.Acquire(ctx);
  if (!lease) return Fail(lease.error().Wrap(listing));
  auto res = (*lease)->Exec(ctx, sql, {}, false);
  if (!res) return Fail(res.error().Wrap(listing));
  return res;
}

// Calls scan for every row; a scan error is wrapped with scanning.
template <typename F>
Status eachRow(const PgResultPtr& res, std::string_view scanning, F&& scan) {
  // Stops at the first row whose scan fails, leaving whatever earlier rows have already added.
  // Each Row is a temporary, so scan must copy what it wants to keep.
  for (int i = 0, n = PQntuples(res.get()); i < n; ++i) {
    if (auto st = scan(Row(res.get(), i)); !st) return Fail(st.error().Wrap(scanning));
  }
  return {};
}

// A key is gathered over several rows before it is attached, so the owning table's name has to be
// kept beside it until then.
struct ForeignKeyGroup {
  std::string table;
  schema::ForeignKey key;
};

// Walks the overloads in query order and keeps the first procedure of each name.
std::vector<schema::Procedure> firstOfEachName(const std::vector<std::string>& order,
                                               const std::unordered_map<std::string, schema::Procedure>& bySpecific) {
  // If order holds two overloads of "a" followed by "b", the result is the first "a" and then "b".
  // Each entry of order must exist in bySpecific, since at() throws otherwise. Procedures are
  // copied here, so their parameters have to be filled in beforehand.
  std::vector<schema::Procedure> out;
  for (const auto& specific : order) {
    const auto& proc = bySpecific.at(specific);
    bool seen = false;
    for (const auto& p : out) seen = seen || p.Name == proc.Name;
    if (!seen) out.push_back(proc);
  }
  return out;
}

}  // namespace

// Matches the lower-case type names that information_schema reports, for columns and procedure
// parameters alike. Exact numeric types are grouped with floats, and a date counts as a timestamp.
// Types not listed, such as json, bytea or arrays, become kUnknown without an error.
schema::LogicalType mapLogicalType(std::string_view t) {
  if (t == "text" || t == "character varying" || t == "varchar" || t == "character" || t == "char")
    return LogicalType::kText;
  if (t == "smallint" || t == "integer" || t == "bigint") return LogicalType::kInteger;
  if (t == "real" || t == "double precision" || t == "numeric" || t == "decimal") return LogicalType::kFloat;
  if (t == "boolean") return LogicalType::kBoolean;
  if (t == "timestamp with time zone" || t == "timestamp without time zone" || t == "date")
    return LogicalType::kTimestamp;
  if (t == "uuid") return LogicalType::kUUID;
  return LogicalType::kUnknown;
}

// Builds the set that the other loaders attach to: byName for lookup, and order for the sorted
// sequence that an unordered lookup would lose. Partitioned tables are reported as plain tables,
// since only relkind 'v' sets the view flag.
Result<TableSet> Postgres::loadTables(const Context& ctx) {
  auto res = catalogQuery(*pool_, ctx, kTablesSQL, "postgres: listing tables");
  if (!res) return Fail(res.error());
  TableSet set;
  auto st = eachRow(*res, "postgres: scanning table row", [&](const Row& row) -> Status {
    auto name = row.text(0);
    if (!name) return Fail(name.error());
    auto isView = row.boolean(2);
    if (!isView) return Fail(isView.error());
    schema::Table t;
    t.Name = *name;
    t.Comment = row.optText(1);
    t.Kind = *isView ? schema::RelationKind::kView : schema::RelationKind::kTable;
    // A name may enter order only once, because Introspect moves the table out of the map for each
    // entry and a second visit would find it emptied.
    if (!set.byName.contains(t.Name)) set.order.push_back(t.Name);
    // std::move is only a cast, so t.Name is still intact when it serves as the key; the move
    // itself happens in the assignment.
    set.byName[t.Name] = std::move(t);
    return {};
  });
  if (!st) return Fail(st.error());
  return set;
}

Status Postgres::loadColumns(const Context& ctx, TableSet& tables) {
  auto res = catalogQuery(*pool_, ctx, kColumnsSQL, "postgres: listing columns");
  if (!res) return Fail(res.error());
  return eachRow(*res, "postgres: scanning column row", [&](const Row& row) -> Status {
    auto table = row.text(0), name = row.text(1), type = row.text(2);
    if (!table) return Fail(table.error());
    if (!name) return Fail(name.error());
    if (!type) return Fail(type.error());
    auto nullable = row.boolean(3);
    if (!nullable) return Fail(nullable.error());
    auto maxLength = row.integer(4);
    if (!maxLength) return Fail(maxLength.error());
    auto it = tables.byName.find(*table);
    // information_schema.columns also covers relations that kTablesSQL leaves out, such as
    // partitions. Their columns are skipped without an error.
    if (it == tables.byName.end()) return {};
    it->second.Columns.push_back({*name, row.optText(5), mapLogicalType(*type), *nullable, *maxLength});
    return {};
  });
}

Status Postgres::loadPrimaryKeys(const Context& ctx, TableSet& tables) {
  auto res = catalogQuery(*pool_, ctx, kPrimaryKeysSQL, "postgres: listing primary keys");
  if (!res) return Fail(res.error());
  return eachRow(*res, "postgres: scanning primary key row", [&](const Row& row) -> Status {
    auto table = row.text(0), column = row.text(1);
    if (!table) return Fail(table.error());
    if (!column) return Fail(column.error());
    // Appending keeps the key order set by the query. Keys of relations outside the set, such as
    // partitions, are passed over.
    if (auto it = tables.byName.find(*table); it != tables.byName.end()) it->second.PrimaryKey.push_back(*column);
    return {};
  });
}

// A key over several columns arrives as one row per column, so rows are first gathered into groups
// and attached only once all have been read. A key (a, b) referencing (x, y) gives two rows and
// ends as Columns {a, b} and RefColumns {x, y}.
Status Postgres::loadForeignKeys(const Context& ctx, TableSet& tables) {
  auto res = catalogQuery(*pool_, ctx, kForeignKeysSQL, "postgres: listing foreign keys");
  if (!res) return Fail(res.error());
  std::unordered_map<std::string, ForeignKeyGroup> groups;
  std::vector<std::string> order;
  auto st = eachRow(*res, "postgres: scanning foreign key row", [&](const Row& row) -> Status {
    // None of the five fields may be NULL. Their order follows the SELECT list, and the structured
    // binding below gives them names.
    std::string fields[5];
    for (int i = 0; i < 5; ++i) {
      auto f = row.text(i);
      if (!f) return Fail(f.error());
      fields[i] = std::move(*f);
    }
    const auto& [constraint, table, column, refTable, refColumn] = fields;
    // PostgreSQL keeps constraint names unique only within a table, so the name alone could merge
    // the keys of two tables.
    std::string key = table + "." + constraint;
    auto [it, fresh] = groups.try_emplace(key);
    // The tables are the same on each row of a key, so they are stored with the first row only;
    // the columns are added for every row, which keeps the two lists equally long.
    if (fresh) {
      it->second.table = table;
      it->second.key.RefTable = refTable;
      order.push_back(key);
    }
    it->second.key.Columns.push_back(column);
    it->second.key.RefColumns.push_back(refColumn);
    return {};
  });
  if (!st) return Fail(st.error());
  // Goes through order and not the map, whose iteration order is unspecified, so the keys of a
  // table come out sorted by constraint name.
  for (const auto& key : order) {
    auto& g = groups.at(key);
    if (auto it = tables.byName.find(g.table); it != tables.byName.end())
      it->second.ForeignKeys.push_back(std::move(g.key));
  }
  return {};
}

// Collects procedures under their specific name first, then adds parameters from a second query,
// so that overloads do not mix their parameters.
Result<std::vector<schema::Procedure>> Postgres::loadProcedures(const Context& ctx) {
  auto res = catalogQuery(*pool_, ctx, kProceduresSQL, "postgres: listing procedures");
  if (!res) return Fail(res.error());
  std::unordered_map<std::string, schema::Procedure> bySpecific;
  std::vector<std::string> order;
  auto st = eachRow(*res, "postgres: scanning procedure row", [&](const Row& row) -> Status {
    auto specific = row.text(0), name = row.text(1), comment = row.text(2);
    if (!specific) return Fail(specific.error());
    if (!name) return Fail(name.error());
    if (!comment) return Fail(comment.error());
    bySpecific[*specific] = schema::Procedure{*name, *comment, {}};
    order.push_back(*specific);
    return {};
  });
  if (!st) return Fail(st.error());
  // The rows have been copied into strings, so the first result can be freed before the second
  // query runs.
  res->reset();

  auto params = catalogQuery(*pool_, ctx, kProcedureParamsSQL, "postgres: listing procedure params");
  if (!params) return Fail(params.error());
  st = eachRow(*params, "postgres: scanning procedure param row", [&](const Row& row) -> Status {
    auto specific = row.text(0), type = row.text(2);
    if (!specific) return Fail(specific.error());
    if (!type) return Fail(type.error());
    // A procedure's parameter may have no name, which reads as NULL, so this field must not go
    // through text().
    std::string name = row.optText(1);
    auto it = bySpecific.find(*specific);
    // Skips parameters of functions, which are not in bySpecific, and unnamed parameters, which
    // could not be addressed by name in a call.
    if (it == bySpecific.end() || name.empty()) return {};
    it->second.Params.push_back({name, mapLogicalType(*type), true});
    return {};
  });
  if (!st) return Fail(st.error());

  // Overloads are reduced only now, after the parameters are attached, because the chosen
  // procedures are copied.
  return firstOfEachName(order, bySpecific);
}

// loadTables has to run first, as the next three loaders only add to tables already in the set.
// The first failure ends the whole run, so a caller gets a complete model or an error, not a
// partial one.
Result<schema::SchemaModel> Postgres::Introspect(const Context& ctx) {
  auto tables = loadTables(ctx);
  if (!tables) return Fail(tables.error());
  if (auto st = loadColumns(ctx, *tables); !st) return Fail(st.error());
  if (auto st = loadPrimaryKeys(ctx, *tables); !st) return Fail(st.error());
  if (auto st = loadForeignKeys(ctx, *tables); !st) return Fail(st.error());
  auto procs = loadProcedures(ctx);
  if (!procs) return Fail(procs.error());
  schema::SchemaModel model;
  // Takes the tables in query order, by name. Each is moved out of the map, so the set must not be
  // used after this loop.
  for (const auto& name : tables->order) model.Tables.push_back(std::move(tables->byName.at(name)));
  model.Procedures = std::move(*procs);
  return model;
}

}  // namespace velmo::driver::postgres
