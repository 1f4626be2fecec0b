// The YAML form of a policy: lenient decoding and the stored/shown encoding.
#include "config/policy_yaml.h"

#include <cctype>
#include <set>

#include "base/strings.h"
#include "config/yaml_decode.h"

namespace velmo::config {
namespace {

using namespace yamlutil;
using Fields = std::map<std::string, FieldDecoder, std::less<>>;

std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

// Binds key `key` of the mapping at `path` to a destination.
struct Binder {
  const std::string& path;
  FieldDecoder str(std::string_view key, std::string& out) const {
    return [k = join(path, key), &out](const YAML::Node& n) { return ToString(n, k, out); };
  }
  FieldDecoder integer(std::string_view key, int64_t& out) const {
    return [k = join(path, key), &out](const YAML::Node& n) { return ToInt(n, k, out); };
  }
  FieldDecoder boolean(std::string_view key, bool& out) const {
    return [k = join(path, key), &out](const YAML::Node& n) { return ToBool(n, k, out); };
  }
  FieldDecoder strings(std::string_view key, std::vector<std::string>& out) const {
    return [k = join(path, key), &out](const YAML::Node& n) { return ToStringList(n, k, out); };
  }
};

Status decodeCreate(const YAML::Node& n, const std::string& p, CreatePolicy& c) {
  Binder b{p};
  return DecodeMap(n, p, false,
                   Fields{{"enabled", b.boolean("enabled", c.Enabled)},
                          {"allowed_columns", b.strings("allowed_columns", c.AllowedColumns)},
                          {"required_columns", b.strings("required_columns", c.RequiredColumns)},
                          {"returning", b.strings("returning", c.Returning)}});
}

Status decodeUpdate(const YAML::Node& n, const std::string& p, UpdatePolicy& u) {
  Binder b{p};
  return DecodeMap(n, p, false,
                   Fields{{"enabled", b.boolean("enabled", u.Enabled)},
                          {"allowed_columns", b.strings("allowed_columns", u.AllowedColumns)},
                          {"require_pk", b.boolean("require_pk", u.RequirePK)},
                          {"max_affected_rows", b.integer("max_affected_rows", u.MaxAffectedRows)},
                          {"returning", b.strings("returning", u.Returning)}});
}

Status decodeDelete(const YAML::Node& n, const std::string& p, DeletePolicy& d) {
  Binder b{p};
  return DecodeMap(n, p, false,
                   Fields{{"enabled", b.boolean("enabled", d.Enabled)},
                          {"mode", b.str("mode", d.Mode)},
                          {"soft_delete_column", b.str("soft_delete_column", d.SoftDeleteColumn)},
                          {"require_pk", b.boolean("require_pk", d.RequirePK)},
                          {"max_affected_rows", b.integer("max_affected_rows", d.MaxAffectedRows)},
                          {"returning", b.strings("returning", d.Returning)}});
}

Status decodeTable(const YAML::Node& n, const std::string& p, TablePolicy& t) {
  Binder b{p};
  std::string mp = join(p, "mutations");
  auto& m = t.Mutations;
  Fields mutations{{"create", [&](const YAML::Node& v) { return decodeCreate(v, join(mp, "create"), m.Create); }},
                   {"update", [&](const YAML::Node& v) { return decodeUpdate(v, join(mp, "update"), m.Update); }},
                   {"delete", [&](const YAML::Node& v) { return decodeDelete(v, join(mp, "delete"), m.Delete); }}};
  return DecodeMap(n, p, false,
                   Fields{{"expose", b.boolean("expose", t.Expose)},
                          {"mask_columns", b.strings("mask_columns", t.MaskColumns)},
                          {"max_rows", b.integer("max_rows", t.MaxRows)},
                          {"mutations", [&](const YAML::Node& v) { return DecodeMap(v, mp, false, mutations); }}});
}

Status decodeProcedure(const YAML::Node& n, const std::string& p, ProcedurePolicy& pp) {
  Binder b{p};
  return DecodeMap(n, p, false,
                   Fields{{"expose", b.boolean("expose", pp.Expose)}, {"params", b.strings("params", pp.Params)}});
}

// Text that a plain scalar would carry unchanged through a YAML reader: no null, boolean or
// number look-alikes, no indicators, no surrounding blanks. Anything else is double-quoted.
bool plainSafe(const std::string& s) {
  static const std::set<std::string> kReserved = {"null", "true", "false", "yes", "no", "on", "off", "y", "n"};
  if (s.empty() || kReserved.contains(toLower(s))) return false;
  unsigned char first = static_cast<unsigned char>(s[0]);
  if (!(std::isalpha(first) || first == '_')) return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.')) return false;
  return true;
}

void text(YAML::Emitter& out, const std::string& s) {
  if (plainSafe(s)) {
    out << s;
  } else {
    out << YAML::DoubleQuoted << s;
  }
}

// A mapping key. A YAML reader takes an implicit key only up to 1024 characters, and escaping can
// make a quoted name several times longer than it is, so long names are written as explicit keys.
void key(YAML::Emitter& out, const std::string& s) {
  if (s.size() > 128) out << YAML::LongKey;
  out << YAML::Key;
  text(out, s);
}

void texts(YAML::Emitter& out, std::string_view key, const std::vector<std::string>& list) {
  out << YAML::Key << std::string(key) << YAML::Value;
  if (list.empty()) {
    out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
    return;
  }
  out << YAML::BeginSeq;
  for (const auto& s : list) text(out, s);
  out << YAML::EndSeq;
}

void emitMutations(YAML::Emitter& out, const MutationsPolicy& m) {
  out << YAML::BeginMap;
  out << YAML::Key << "create" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "enabled" << YAML::Value << m.Create.Enabled;
  texts(out, "allowed_columns", m.Create.AllowedColumns);
  texts(out, "required_columns", m.Create.RequiredColumns);
  texts(out, "returning", m.Create.Returning);
  out << YAML::EndMap;
  out << YAML::Key << "update" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "enabled" << YAML::Value << m.Update.Enabled;
  texts(out, "allowed_columns", m.Update.AllowedColumns);
  out << YAML::Key << "require_pk" << YAML::Value << m.Update.RequirePK;
  out << YAML::Key << "max_affected_rows" << YAML::Value << m.Update.MaxAffectedRows;
  texts(out, "returning", m.Update.Returning);
  out << YAML::EndMap;
  out << YAML::Key << "delete" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "enabled" << YAML::Value << m.Delete.Enabled;
  out << YAML::Key << "mode" << YAML::Value;
  text(out, m.Delete.Mode);
  out << YAML::Key << "soft_delete_column" << YAML::Value;
  text(out, m.Delete.SoftDeleteColumn);
  out << YAML::Key << "require_pk" << YAML::Value << m.Delete.RequirePK;
  out << YAML::Key << "max_affected_rows" << YAML::Value << m.Delete.MaxAffectedRows;
  texts(out, "returning", m.Delete.Returning);
  out << YAML::EndMap;
  out << YAML::EndMap;
}

// Opens a block mapping for `key`, or writes {} when it will be empty.
template <typename Map>
bool beginNamedMap(YAML::Emitter& out, std::string_view key, const Map& m) {
  out << YAML::Key << std::string(key) << YAML::Value;
  if (m.empty()) {
    out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
    return false;
  }
  out << YAML::BeginMap;
  return true;
}

}  // namespace

Status DecodePolicyNode(const YAML::Node& node, const std::string& path, Policy& out) {
  Binder b{path};
  Fields fields{
      {"default_max_rows", b.integer("default_max_rows", out.DefaultMaxRows)},
      {"query_timeout",
       [k = join(path, "query_timeout"), &out](const YAML::Node& n) { return ToDuration(n, k, out.QueryTimeout); }},
      {"tables", [&](const YAML::Node& n) { return DecodeNamedMap(n, join(path, "tables"), out.Tables, decodeTable); }},
      {"procedures", [&](const YAML::Node& n) {
         return DecodeNamedMap(n, join(path, "procedures"), out.Procedures, decodeProcedure);
       }}};
  return DecodeMap(node, path, false, fields);
}

Status DecodeTableVerbsNode(const YAML::Node& node, const std::string& path, TableVerbs& out) {
  Binder b{path};
  return DecodeMap(node, path, false,
                   Fields{{"create", b.boolean("create", out.Create)},
                          {"update", b.boolean("update", out.Update)},
                          {"delete", b.boolean("delete", out.Delete)}});
}

Result<Policy> DecodePolicyYAML(const std::string& text) {
  auto doc = ParseOptionalDocument(text);
  if (!doc) return Fail(doc.error());
  Policy p;
  if (auto st = DecodePolicyNode(*doc, "", p); !st) return Fail(st.error());
  return p;
}

std::string EncodeYAML(const Policy& policy) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "default_max_rows" << YAML::Value << policy.DefaultMaxRows;
  out << YAML::Key << "query_timeout" << YAML::Value << formatDuration(policy.QueryTimeout);
  if (beginNamedMap(out, "tables", policy.Tables)) {
    for (const auto& [name, t] : policy.Tables) {
      key(out, name);
      out << YAML::Value << YAML::BeginMap;
      out << YAML::Key << "expose" << YAML::Value << t.Expose;
      texts(out, "mask_columns", t.MaskColumns);
      out << YAML::Key << "max_rows" << YAML::Value << t.MaxRows;
      out << YAML::Key << "mutations" << YAML::Value;
      emitMutations(out, t.Mutations);
      out << YAML::EndMap;
    }
    out << YAML::EndMap;
  }
  if (beginNamedMap(out, "procedures", policy.Procedures)) {
    for (const auto& [name, p] : policy.Procedures) {
      key(out, name);
      out << YAML::Value << YAML::BeginMap;
      out << YAML::Key << "expose" << YAML::Value << p.Expose;
      texts(out, "params", p.Params);
      out << YAML::EndMap;
    }
    out << YAML::EndMap;
  }
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

}  // namespace velmo::config
