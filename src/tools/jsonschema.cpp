/*
 * Turns schema columns and tables into the JSON Schema objects and description sentences that tool
 * definitions carry. For columns the path runs from propertiesForColumns through the
 * reference-aware builder to jsonSchemaForColumn and typeFragment, each step adding to the object
 * the previous one returned. Descriptions grow by whole sentences, so their pieces pass through
 * asSentence before they are joined. The code keeps no state; what may be shown is decided by the
 * policy engine passed in.
 */
#include <algorithm>
#include <nlohmann/json.hpp>

#include "tools/internal.h"

namespace velmo::tools {

nlohmann::json typeFragment(schema::LogicalType t) {
  using schema::LogicalType;
  switch (t) {
    case LogicalType::kUUID:
      return {{"type", "string"}, {"format", "uuid"}};
    case LogicalType::kTimestamp:
      return {{"type", "string"}, {"format", "date-time"}};
    case LogicalType::kInteger:
      return {{"type", "integer"}};
    case LogicalType::kFloat:
      return {{"type", "number"}};
    case LogicalType::kBoolean:
      return {{"type", "boolean"}};
    // Any logical type without a case of its own is described as a plain string.
    default:
      return {{"type", "string"}};
  }
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Appends sentence after text, which is first ended as a sentence itself.
void appendSentence(std::string& text, const std::string& sentence) {
  // "Shop id" followed by "Nullable." gives "Shop id. Nullable."; an empty text gives just the new
  // sentence, without a leading space.
  text = asSentence(text);
  if (!text.empty()) text.push_back(' ');
  text += sentence;
}

bool isVisible(const policy::Engine& engine, const std::string& table, const std::string& column) {
  for (const auto& c : engine.VisibleColumns(table))
    if (c.Name == column) return true;
  return false;
}

// A relation may be referenced for this identity: exposed and readable by it.
bool referenceable(const policy::Engine& engine, const std::string& table, const policy::Caller& identity) {
  return engine.IsExposed(table) && engine.IdentityAllowed(identity, table);
}

}  // namespace

std::string asSentence(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  // The blanks are gone before the last character is tested, so "Done. " stays "Done." and does
  // not gain a second full stop.
  std::string out(text);
  if (!out.empty() && out.back() != '.' && out.back() != '!' && out.back() != '?') out.push_back('.');
  return out;
}

nlohmann::json jsonSchemaForColumn(const schema::Column& col) {
  nlohmann::json s = typeFragment(col.Type);
  std::string desc = asSentence(col.Comment);
  // UUID and timestamp fragments have the type "string" too, so a positive length is written for
  // them as well. A length of 0 or less adds nothing.
  if (col.MaxLength > 0 && s["type"] == "string") {
    s["maxLength"] = col.MaxLength;
    appendSentence(desc, fmt::format("Maximum length: {} characters.", col.MaxLength));
  }
  if (col.Nullable) appendSentence(desc, "Nullable.");
  if (!desc.empty()) s["description"] = desc;
  return s;
}

// Pairs key columns with referenced columns by position: for a key (a, b) to t (x, y), column b
// yields t.y only. A column that belongs to several foreign keys yields one reference for each
// that passes the checks, in key order.
std::vector<Reference> columnReferencesForIdentity(const policy::Engine& engine, const schema::SchemaModel& model,
                                                   const schema::Table& table, const std::string& column,
                                                   const policy::Caller& identity) {
  (void)model;
  std::vector<Reference> refs;
  for (const auto& fk : table.ForeignKeys) {
    if (!referenceable(engine, fk.RefTable, identity)) continue;
    for (size_t j = 0; j < fk.Columns.size(); ++j) {
      // The bounds test must come before RefColumns[j] is read below; a key that lists fewer
      // referenced columns than own columns gives no reference for the surplus.
      if (fk.Columns[j] != column || j >= fk.RefColumns.size()) continue;
      if (isVisible(engine, fk.RefTable, fk.RefColumns[j])) refs.push_back({fk.RefTable, fk.RefColumns[j]});
    }
  }
  return refs;
}

nlohmann::json jsonSchemaForColumnWithReferences(const policy::Engine& engine, const schema::SchemaModel& model,
                                                 const schema::Table& table, const schema::Column& col) {
  nlohmann::json s = jsonSchemaForColumn(col);
  // The empty identity is unrestricted, so the schema names every exposed and visible target,
  // whoever calls later. Filtering by caller needs the caller's identity passed here instead, as
  // the schema overview does.
  auto refs = columnReferencesForIdentity(engine, model, table, col.Name, "");
  if (refs.empty()) return s;
  std::string sentence = "References ";
  for (size_t i = 0; i < refs.size(); ++i) {
    if (i > 0) sentence += ", ";
    sentence += refs[i].Table + "." + refs[i].Column;
  }
  sentence += ".";
  // Reads as empty when the column had neither comment, length nor nullability to describe; the
  // reference sentence then stands alone.
  std::string desc = s.value("description", "");
  appendSentence(desc, sentence);
  s["description"] = desc;
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& r : refs) arr.push_back({{"table", r.Table}, {"column", r.Column}});
  s["references"] = arr;
  return s;
}

nlohmann::json propertiesForColumns(const policy::Engine& engine, const schema::SchemaModel& model,
                                    const std::vector<std::string>& names, const schema::Table& table) {
  nlohmann::json props = nlohmann::json::object();
  for (const auto& name : names) {
    const schema::Column* col = table.FindColumn(name);
    // A name that the table does not have is left out without an error.
    if (col != nullptr) props[name] = jsonSchemaForColumnWithReferences(engine, model, table, *col);
  }
  return props;
}

nlohmann::json pkProperties(const policy::Engine& engine, const schema::SchemaModel& model,
                            const schema::Table& table) {
  return propertiesForColumns(engine, model, table.PrimaryKey, table);
}

// Lists the columns exactly as given, so the caller must pass a list already filtered by the
// policy engine.
std::string tableBlurb(const schema::Table& table, const std::vector<schema::Column>& visible) {
  std::string out = asSentence(table.Comment);
  if (!out.empty()) out += " ";
  if (visible.empty()) return out + "No visible columns.";
  out += "Visible columns: ";
  for (size_t i = 0; i < visible.size(); ++i) {
    if (i > 0) out += ", ";
    out += visible[i].Name;
  }
  out += ".";
  return out;
}

std::string describeTable(std::string_view action, const schema::Table& table,
                          const std::vector<schema::Column>& visible) {
  return std::string(action) + " " + tableBlurb(table, visible);
}

nlohmann::json objectSchema(nlohmann::json properties, std::optional<std::vector<std::string>> required) {
  nlohmann::json s = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  // Without a list the keyword is absent, while an empty list is still written as an empty array.
  if (required) s["required"] = *required;
  return s;
}

}  // namespace velmo::tools
