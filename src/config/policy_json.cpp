// The JSON form of a policy (control-plane documents): query_timeout in integer nanoseconds.
#include <limits>

#include "base/json.h"
#include "base/strings.h"
#include "config/policy.h"

namespace velmo::config {
namespace {

using json = nlohmann::json;

std::string kindName(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "a string";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return fmt::format("the number {}", v.dump());
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    default:
      return "null";
  }
}

std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

// Reads the members of one JSON object. Absent and null members leave the destination as it
// is (zero); members that no field knows are never looked at.
class ObjectReader {
 public:
  ObjectReader(const json& obj, std::string path) : obj_(obj), path_(std::move(path)) {}

  // The object itself must be an object or null.
  Status Check() const {
    if (obj_.is_null() || obj_.is_object()) return {};
    return Fail("cannot decode {} into {}: expected an object", kindName(obj_), path_.empty() ? "a policy" : path_);
  }

  const json* Member(std::string_view key) const {
    if (!obj_.is_object()) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  std::string Path(std::string_view key) const { return join(path_, key); }

  Status Int(std::string_view key, int64_t& out) const {
    const json* v = Member(key);
    if (v == nullptr) return {};
    if (v->is_number_integer()) {
      if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return Fail("{} is out of range for key {}", kindName(*v), Path(key));
      out = v->get<int64_t>();
      return {};
    }
    return Fail("cannot decode {} into an integer for key {}", kindName(*v), Path(key));
  }
  Status Bool(std::string_view key, bool& out) const {
    const json* v = Member(key);
    if (v == nullptr) return {};
    if (!v->is_boolean()) return Fail("cannot decode {} into a boolean for key {}", kindName(*v), Path(key));
    out = v->get<bool>();
    return {};
  }
  Status Str(std::string_view key, std::string& out) const {
    const json* v = Member(key);
    if (v == nullptr) return {};
    if (!v->is_string()) return Fail("cannot decode {} into text for key {}", kindName(*v), Path(key));
    out = v->get<std::string>();
    return {};
  }
  Status Strings(std::string_view key, std::vector<std::string>& out) const {
    const json* v = Member(key);
    if (v == nullptr) return {};
    if (!v->is_array()) return Fail("cannot decode {} into a list for key {}", kindName(*v), Path(key));
    out.clear();
    for (size_t i = 0; i < v->size(); ++i) {
      const json& item = (*v)[i];
      if (!item.is_string()) return Fail("cannot decode {} into text for key {}[{}]", kindName(item), Path(key), i);
      out.push_back(item.get<std::string>());
    }
    return {};
  }
  Status Nanoseconds(std::string_view key, Duration& out) const {
    const json* v = Member(key);
    if (v == nullptr) return {};
    if (!v->is_number_integer() ||
        (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())))
      return Fail("cannot decode {} into a duration for key {}: expected an integer number of nanoseconds",
                  kindName(*v), Path(key));
    out = Duration(v->get<int64_t>());
    return {};
  }

 private:
  const json& obj_;
  std::string path_;
};

const json& memberOrNull(const ObjectReader& r, std::string_view key) {
  static const json kNull;
  const json* v = r.Member(key);
  return v == nullptr ? kNull : *v;
}

// Chains decoding steps, stopping at the first failure.
#define VELMO_TRY(expr)          \
  if (auto st_ = (expr); !st_) { \
    return st_;                  \
  }

Status decodeMutations(const json& v, const std::string& p, MutationsPolicy& m) {
  ObjectReader r(v, p);
  VELMO_TRY(r.Check());
  ObjectReader c(memberOrNull(r, "create"), r.Path("create"));
  VELMO_TRY(c.Check());
  VELMO_TRY(c.Bool("enabled", m.Create.Enabled));
  VELMO_TRY(c.Strings("allowed_columns", m.Create.AllowedColumns));
  VELMO_TRY(c.Strings("required_columns", m.Create.RequiredColumns));
  VELMO_TRY(c.Strings("returning", m.Create.Returning));
  ObjectReader u(memberOrNull(r, "update"), r.Path("update"));
  VELMO_TRY(u.Check());
  VELMO_TRY(u.Bool("enabled", m.Update.Enabled));
  VELMO_TRY(u.Strings("allowed_columns", m.Update.AllowedColumns));
  VELMO_TRY(u.Bool("require_pk", m.Update.RequirePK));
  VELMO_TRY(u.Int("max_affected_rows", m.Update.MaxAffectedRows));
  VELMO_TRY(u.Strings("returning", m.Update.Returning));
  ObjectReader d(memberOrNull(r, "delete"), r.Path("delete"));
  VELMO_TRY(d.Check());
  VELMO_TRY(d.Bool("enabled", m.Delete.Enabled));
  VELMO_TRY(d.Str("mode", m.Delete.Mode));
  VELMO_TRY(d.Str("soft_delete_column", m.Delete.SoftDeleteColumn));
  VELMO_TRY(d.Bool("require_pk", m.Delete.RequirePK));
  VELMO_TRY(d.Int("max_affected_rows", m.Delete.MaxAffectedRows));
  return d.Strings("returning", m.Delete.Returning);
}

Status decodeTable(const json& v, const std::string& p, TablePolicy& t) {
  ObjectReader r(v, p);
  VELMO_TRY(r.Check());
  VELMO_TRY(r.Bool("expose", t.Expose));
  VELMO_TRY(r.Strings("mask_columns", t.MaskColumns));
  VELMO_TRY(r.Int("max_rows", t.MaxRows));
  return decodeMutations(memberOrNull(r, "mutations"), r.Path("mutations"), t.Mutations);
}

Status decodeProcedure(const json& v, const std::string& p, ProcedurePolicy& pp) {
  ObjectReader r(v, p);
  VELMO_TRY(r.Check());
  VELMO_TRY(r.Bool("expose", pp.Expose));
  return r.Strings("params", pp.Params);
}

template <typename T, typename DecodeFn>
Status decodeNamedMap(const json& v, const std::string& p, std::map<std::string, T, std::less<>>& out,
                      DecodeFn decode) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail("cannot decode {} into {}: expected an object", kindName(v), p);
  out.clear();
  for (const auto& [name, item] : v.items()) {
    T value{};
    VELMO_TRY(decode(item, join(p, name), value));
    out.emplace(name, std::move(value));
  }
  return {};
}

#undef VELMO_TRY

nlohmann::ordered_json mutationsJSON(const MutationsPolicy& m) {
  return {{"create",
           {{"enabled", m.Create.Enabled},
            {"allowed_columns", m.Create.AllowedColumns},
            {"required_columns", m.Create.RequiredColumns},
            {"returning", m.Create.Returning}}},
          {"update",
           {{"enabled", m.Update.Enabled},
            {"allowed_columns", m.Update.AllowedColumns},
            {"require_pk", m.Update.RequirePK},
            {"max_affected_rows", m.Update.MaxAffectedRows},
            {"returning", m.Update.Returning}}},
          {"delete",
           {{"enabled", m.Delete.Enabled},
            {"mode", m.Delete.Mode},
            {"soft_delete_column", m.Delete.SoftDeleteColumn},
            {"require_pk", m.Delete.RequirePK},
            {"max_affected_rows", m.Delete.MaxAffectedRows},
            {"returning", m.Delete.Returning}}}};
}

}  // namespace

Result<Policy> PolicyFromJSON(const nlohmann::json& doc) {
  ObjectReader r(doc, "");
  Policy p;
  Status st = r.Check();
  if (st) st = r.Int("default_max_rows", p.DefaultMaxRows);
  if (st) st = r.Nanoseconds("query_timeout", p.QueryTimeout);
  if (st) st = decodeNamedMap(memberOrNull(r, "tables"), "tables", p.Tables, decodeTable);
  if (st) st = decodeNamedMap(memberOrNull(r, "procedures"), "procedures", p.Procedures, decodeProcedure);
  if (!st) return Fail(st.error());
  return p;
}

Result<Policy> DecodePolicyJSON(std::string_view text) {
  if (auto depth = CheckJSONDepth(text); !depth) return Fail(depth.error());
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    // nlohmann prefixes its messages with "[json.exception.<kind>.<id>] ".
    std::string_view msg = e.what();
    if (auto end = msg.find("] "); msg.starts_with("[json.exception.") && end != std::string_view::npos)
      msg.remove_prefix(end + 2);
    return Fail("{}", msg);
  }
  return PolicyFromJSON(doc);
}

nlohmann::ordered_json ToJSON(const Policy& policy) {
  nlohmann::ordered_json tables = nlohmann::ordered_json::object();
  for (const auto& [name, t] : policy.Tables)
    tables[name] = {{"expose", t.Expose},
                    {"mask_columns", t.MaskColumns},
                    {"max_rows", t.MaxRows},
                    {"mutations", mutationsJSON(t.Mutations)}};
  nlohmann::ordered_json procedures = nlohmann::ordered_json::object();
  for (const auto& [name, p] : policy.Procedures) procedures[name] = {{"expose", p.Expose}, {"params", p.Params}};
  return {{"default_max_rows", policy.DefaultMaxRows},
          {"query_timeout", policy.QueryTimeout.count()},
          {"tables", std::move(tables)},
          {"procedures", std::move(procedures)}};
}

}  // namespace velmo::config
