// The JSON form of a policy (control-plane documents): query_timeout in integer nanoseconds.
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "base/json.h"
#include "base/strings.h"
#include "config/policy.h"
#include "config/policy_fields.h"

namespace velmo::config {
namespace {

using json = nlohmann::json;

// Describes a value for error messages. Numbers are shown with their value, as in "the number
// 1.5"; strings, arrays and objects are named by kind only.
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

// An empty path stands for the document root, so the first key has no leading dot: "tables", then
// "tables.orders", then "tables.orders.max_rows".
std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

// Reads the members of one JSON object. Absent and null members leave the destination as it
// is (zero); members that no field knows are never looked at.
class ObjectReader {
 public:
  // Only a reference to the object is kept, so the JSON value must outlive the reader; the path is
  // owned.
  ObjectReader(const json& obj, std::string path) : obj_(obj), path_(std::move(path)) {}

  // The object itself must be an object or null.
  Status Check() const {
    // Null counts as an object without members, so "mutations": null decodes like a missing key.
    if (obj_.is_null() || obj_.is_object()) return {};
    return Fail("cannot decode {} into {}: expected an object", kindName(obj_), path_.empty() ? "a policy" : path_);
  }

  // Folds three cases into nullptr: not an object, key absent, and member null. The typed readers
  // below take that as "leave out unchanged" and report success. A pointer that is returned points
  // into the document.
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
      // The parser stores non-negative integers as unsigned, and is_number_integer() accepts those
      // too. Without this test 9223372036854775808, one above the int64_t maximum, would turn
      // negative in the conversion. A number written as 5.0 is a float and falls through to the
      // error below.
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
    // Cleared only once the value is known to be a list, so [] yields an empty vector while a
    // missing key leaves out as it was. A null inside the list is an error, unlike a null member.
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
    // The integer is taken as the count directly: 5000000000 is five seconds. Negative counts pass
    // here and are refused by Policy::Validate.
    out = Duration(v->get<int64_t>());
    return {};
  }

 private:
  const json& obj_;
  std::string path_;
};

// Gives absent and null members the same route as present ones: decodeRecord then finds no members
// and changes nothing, and decodeNamedMap returns at once. The null is static because a reference
// to it is returned.
const json& memberOrNull(const ObjectReader& r, std::string_view key) {
  static const json kNull;
  const json* v = r.Member(key);
  return v == nullptr ? kNull : *v;
}

// Declared ahead because decoding is mutually recursive: a record reaches its maps through
// decodeMember, and each map entry is a record again.
template <typename R>
Status decodeRecord(const json& v, const std::string& path, R& rec);

template <typename T>
Status decodeNamedMap(const json& v, const std::string& p, std::map<std::string, T, std::less<>>& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail("cannot decode {} into {}: expected an object", kindName(v), p);
  out.clear();
  // An entry whose value is null is still added, with every field at its initial value: {"orders":
  // null} gives a table "orders" that is not exposed.
  for (const auto& [name, item] : v.items()) {
    T value{};
    if (auto st = decodeRecord(item, join(p, name), value); !st) return st;
    out.emplace(name, std::move(value));
  }
  return {};
}

// Decodes the member `key` of the object that r reads, by the member's type.
template <typename T>
Status decodeMember(const ObjectReader& r, std::string_view key, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    return r.Bool(key, out);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return r.Int(key, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return r.Str(key, out);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return r.Strings(key, out);
  } else if constexpr (std::is_same_v<T, Duration>) {
    return r.Nanoseconds(key, out);
  } else if constexpr (fields::IsRecord<T>) {
    return decodeRecord(memberOrNull(r, key), r.Path(key), out);
  } else {
    // A field of a type that no branch handles stops the build here instead of being skipped at
    // run time.
    static_assert(fields::kIsNamedMap<T>);
    return decodeNamedMap(memberOrNull(r, key), r.Path(key), out);
  }
}

// Decodes the fields of a record in list order, stopping at the first failure.
template <typename R>
Status decodeRecord(const json& v, const std::string& path, R& rec) {
  ObjectReader r(v, path);
  Status st = r.Check();
  fields::ForEach(rec, [&](std::string_view key, auto& member) {
    // ForEach cannot be left early, so after a failure the remaining fields are still visited but
    // not decoded, and the first error is the one returned. A failed Check blocks all of them in
    // the same way.
    if (st) st = decodeMember(r, key, member);
  });
  return st;
}

// Declared ahead because encodeMember and encodeRecord call each other for nested records.
template <typename R>
nlohmann::ordered_json encodeRecord(const R& rec);

template <typename T>
nlohmann::ordered_json encodeMember(const T& v) {
  if constexpr (std::is_same_v<T, Duration>) {
    return v.count();
  } else if constexpr (fields::IsRecord<T>) {
    return encodeRecord(v);
  } else if constexpr (fields::kIsNamedMap<T>) {
    // Starting from object() makes an empty map come out as {} rather than null.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [name, item] : v) out[name] = encodeRecord(item);
    return out;
  } else {
    // Booleans, integers, strings and string lists convert to JSON directly.
    return v;
  }
}

// Every field of the record, in list order.
template <typename R>
nlohmann::ordered_json encodeRecord(const R& rec) {
  // ordered_json keeps insertion order, so the keys follow the field list instead of being sorted.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  fields::ForEach(rec, [&](std::string_view key, const auto& member) { out[std::string(key)] = encodeMember(member); });
  return out;
}

}  // namespace

Result<Policy> PolicyFromJSON(const nlohmann::json& doc) {
  // Decoding starts from a policy with zero limits and no entries, so what the document omits
  // stays that way, and a document of just null gives that same policy. Defaults are left to the
  // caller, through ApplyDefaults.
  Policy p;
  if (auto st = decodeRecord(doc, "", p); !st) return Fail(st.error());
  return p;
}

Result<Policy> DecodePolicyJSON(std::string_view text) {
  // Checked on the raw text, before the parser builds any nested values from it.
  if (auto depth = CheckJSONDepth(text); !depth) return Fail(depth.error());
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    // nlohmann prefixes its messages with "[json.exception.<kind>.<id>] ".
    std::string_view msg = e.what();
    if (auto end = msg.find("] "); msg.starts_with("[json.exception.") && end != std::string_view::npos)
      msg.remove_prefix(end + 2);
    // The message goes in as an argument, not as the format string, because it can quote braces
    // from the input.
    return Fail("{}", msg);
  }
  return PolicyFromJSON(doc);
}

nlohmann::ordered_json ToJSON(const Policy& policy) { return encodeRecord(policy); }

}  // namespace velmo::config
