/*
 * Turns the JSON arguments of a tool call into typed records, and those records back into JSON.
 * Each decoder first checks that the arguments are an object, then fetches keys with field and
 * passes them to a reader for the expected type, stopping at the first error. Readers leave the
 * target untouched for an absent key, so defaults stand, and the path built on the way down names
 * the culprit, as in filters[2].column. Optional lists and maps keep absent apart from empty
 * through to toJSON.
 */
#include "tools/args.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace velmo::tools {
namespace {

using Obj = nlohmann::json;

// Gives for example "limit: expected an integer, got string".
Error typeError(const std::string& path, const char* want, const Obj& got) {
  return Error(fmt::format("{}: expected {}, got {}", path, want, got.type_name()));
}

Status requireObject(const std::optional<Obj>& args) {
  // Absent and null arguments pass and decode to a record of defaults.
  if (args && !args->is_null() && !args->is_object()) return Fail(typeError("arguments", "an object", *args));
  return {};
}

// Looks a key up in an object; null counts as absent.
const Obj* field(const std::optional<Obj>& args, const char* key) {
  if (!args || !args->is_object()) return nullptr;
  auto it = args->find(key);
  if (it == args->end() || it->is_null()) return nullptr;
  // Points into args, so it is valid as long as args is neither changed nor destroyed.
  return &*it;
}

Status readString(const Obj* v, const std::string& path, std::string& out) {
  // The null test matters for list items, which do not pass through field: a null in group_by
  // becomes an empty string.
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Fail(typeError(path, "a string", *v));
  out = v->get<std::string>();
  return {};
}

Status readInt(const Obj* v, const std::string& path, int64_t& out) {
  if (v == nullptr) return {};
  // The parser stores non-negative integers as unsigned and negative ones as signed: -3 is taken
  // here, 10 by the next branch. The bound there keeps 9223372036854775808, one above the int64_t
  // maximum, from wrapping to a negative number.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  // Floats, 5.0 included, and integers too large end here; the message shows the value, since its
  // type name would just say number.
  if (v->is_number()) return Fail("{}: expected an integer, got {}", path, v->dump());
  return Fail(typeError(path, "an integer", *v));
}

Status readBool(const Obj* v, const std::string& path, bool& out) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return Fail(typeError(path, "a boolean", *v));
  out = v->get<bool>();
  return {};
}

// Reads each element with item and passes it an indexed path such as group_by[1]. An error leaves
// out partly filled, and the decoders then return the error without the record.
template <typename T, typename ItemFn>
Status readList(const Obj* v, const std::string& path, std::optional<std::vector<T>>& out, ItemFn item) {
  if (v == nullptr) return {};
  if (!v->is_array()) return Fail(typeError(path, "an array", *v));
  // An empty array yields a present, empty list, which listJSON writes as [] and not null.
  out.emplace();
  for (size_t i = 0; i < v->size(); ++i) {
    T value{};
    if (auto st = item((*v)[i], fmt::format("{}[{}]", path, i), value); !st) return st;
    out->push_back(std::move(value));
  }
  return {};
}

Status readFilter(const Obj& v, const std::string& path, query::FilterInput& f) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(typeError(path, "an object", v));
  auto get = [&](const char* k) -> const Obj* {
    auto it = v.find(k);
    return it == v.end() || it->is_null() ? nullptr : &*it;
  };
  if (auto st = readString(get("column"), path + ".column", f.Column); !st) return st;
  if (auto st = readString(get("op"), path + ".op", f.Op); !st) return st;
  // Copied without a type check, explicit null included; an absent value keeps the default.
  if (auto it = v.find("value"); it != v.end()) f.Value = *it;
  return {};
}

Status readOrder(const Obj& v, const std::string& path, query::OrderInput& o) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(typeError(path, "an object", v));
  auto get = [&](const char* k) -> const Obj* {
    auto it = v.find(k);
    return it == v.end() || it->is_null() ? nullptr : &*it;
  };
  if (auto st = readString(get("column"), path + ".column", o.Column); !st) return st;
  return readBool(get("desc"), path + ".desc", o.Desc);
}

// Adapts readString to the reference that readList passes to its item reader.
Status readStringItem(const Obj& v, const std::string& path, std::string& out) { return readString(&v, path, out); }

Status readMap(const Obj* v, const std::string& path, std::optional<std::map<std::string, Obj>>& out) {
  if (v == nullptr) return {};
  if (!v->is_object()) return Fail(typeError(path, "an object", *v));
  out.emplace();
  // Unlike the keys looked up by field, null members are kept, so {"note": null} under values
  // gives an entry holding null.
  for (const auto& [k, val] : v->items()) (*out)[k] = val;
  return {};
}

template <typename T>
nlohmann::ordered_json listJSON(const std::optional<std::vector<T>>& list) {
  if (!list) return nullptr;
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& item : *list) {
    if constexpr (std::is_same_v<T, query::FilterInput>) {
      // Braced key and value pairs become a JSON object, and ordered_json keeps them in the order
      // written.
      arr.push_back({{"column", item.Column}, {"op", item.Op}, {"value", item.Value}});
    } else if constexpr (std::is_same_v<T, query::OrderInput>) {
      arr.push_back({{"column", item.Column}, {"desc", item.Desc}});
    } else {
      arr.push_back(item);
    }
  }
  return arr;
}

}  // namespace

Result<searchArgs> decodeSearchArgs(const std::optional<nlohmann::json>& args) {
  searchArgs a;
  // Must come first: field treats an array or string as having no keys, so the wrong type would
  // decode as defaults.
  if (auto st = requireObject(args); !st) return Fail(st.error());
  Status st;
  if (st = readList(field(args, "filters"), "filters", a.Filters, readFilter); !st) return Fail(st.error());
  if (st = readList(field(args, "order_by"), "order_by", a.OrderBy, readOrder); !st) return Fail(st.error());
  if (st = readInt(field(args, "limit"), "limit", a.Limit); !st) return Fail(st.error());
  if (st = readInt(field(args, "offset"), "offset", a.Offset); !st) return Fail(st.error());
  return a;
}

Result<aggregateArgs> decodeAggregateArgs(const std::optional<nlohmann::json>& args) {
  aggregateArgs a;
  if (auto st = requireObject(args); !st) return Fail(st.error());
  Status st;
  if (st = readString(field(args, "function"), "function", a.Function); !st) return Fail(st.error());
  if (st = readString(field(args, "column"), "column", a.Column); !st) return Fail(st.error());
  if (st = readList(field(args, "group_by"), "group_by", a.GroupBy, readStringItem); !st) return Fail(st.error());
  if (st = readList(field(args, "filters"), "filters", a.Filters, readFilter); !st) return Fail(st.error());
  if (st = readList(field(args, "order_by"), "order_by", a.OrderBy, readOrder); !st) return Fail(st.error());
  if (st = readInt(field(args, "limit"), "limit", a.Limit); !st) return Fail(st.error());
  if (st = readInt(field(args, "offset"), "offset", a.Offset); !st) return Fail(st.error());
  return a;
}

Result<updateByPKArgs> decodeUpdateByPKArgs(const std::optional<nlohmann::json>& args) {
  updateByPKArgs a;
  // A missing pk or values is no error here; the field stays unset and toJSON writes it as null.
  if (auto st = requireObject(args); !st) return Fail(st.error());
  if (auto st = readMap(field(args, "pk"), "pk", a.PK); !st) return Fail(st.error());
  if (auto st = readMap(field(args, "values"), "values", a.Values); !st) return Fail(st.error());
  return a;
}

nlohmann::ordered_json toJSON(const searchArgs& a) {
  return {
      {"filters", listJSON(a.Filters)}, {"order_by", listJSON(a.OrderBy)}, {"limit", a.Limit}, {"offset", a.Offset}};
}

nlohmann::ordered_json toJSON(const aggregateArgs& a) {
  return {{"function", a.Function},
          {"column", a.Column},
          {"group_by", listJSON(a.GroupBy)},
          {"filters", listJSON(a.Filters)},
          {"order_by", listJSON(a.OrderBy)},
          {"limit", a.Limit},
          {"offset", a.Offset}};
}

nlohmann::ordered_json toJSON(const std::map<std::string, nlohmann::json>& m) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  // std::map iterates in key order, so the output is sorted by key whatever order the caller sent.
  for (const auto& [k, v] : m) o[k] = nlohmann::ordered_json(v);
  return o;
}

nlohmann::ordered_json toJSON(const updateByPKArgs& a) {
  return {{"pk", a.PK ? toJSON(*a.PK) : nlohmann::ordered_json(nullptr)},
          {"values", a.Values ? toJSON(*a.Values) : nlohmann::ordered_json(nullptr)}};
}

}  // namespace velmo::tools
