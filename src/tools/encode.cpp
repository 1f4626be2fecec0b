#include "tools/encode.h"

#include <charconv>
#include <cmath>

#include "base/json.h"

namespace velmo::tools {
namespace {

void appendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  // Plain notation in the usual range, exponent notation for very small or large values.
  auto fmt = (a == 0 || (a >= 1e-6 && a < 1e21)) ? std::chars_format::fixed : std::chars_format::scientific;
  auto res = std::to_chars(buf, buf + sizeof buf, v, fmt);
  out.append(buf, res.ptr);
}

// A decimal as the database printed it is a JSON number unless it is a special value.
void appendDecimal(std::string& out, const std::string& digits) {
  bool numeric = !digits.empty();
  for (char c : digits) {
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) numeric = false;
  }
  if (numeric && digits != "-" && digits != ".") {
    out += digits;
  } else {
    appendJSONString(out, digits);
  }
}

}  // namespace

void appendCell(std::string& out, const driver::Cell& cell) {
  struct Visitor {
    std::string& out;
    void operator()(std::monostate) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(int64_t i) const {
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, i);
      out.append(buf, res.ptr);
    }
    void operator()(double d) const { appendDouble(out, d); }
    void operator()(const driver::Decimal& d) const { appendDecimal(out, d.Digits); }
    void operator()(const std::string& s) const { appendJSONString(out, s); }
    void operator()(const Time& t) const {
      out.push_back('"');
      appendRFC3339(out, t);  // digits and punctuation only: nothing to escape
      out.push_back('"');
    }
    void operator()(const driver::JsonText& j) const { out += j.Text.empty() ? "null" : j.Text; }
    void operator()(const driver::Bytes& b) const { appendJSONString(out, base64Encode(b.Data)); }
  };
  std::visit(Visitor{out}, cell);
}

void appendRows(std::string& out, const std::vector<std::string>& columns,
                const std::vector<std::vector<driver::Cell>>& rows) {
  auto keys = driver::RowKeys(columns);
  std::vector<std::string> quotedKeys;
  quotedKeys.reserve(keys.size());
  for (const auto& k : keys) quotedKeys.push_back(jsonString(k.first));
  out.push_back('[');
  size_t begin = out.size();
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) out.push_back(',');
    // Room for the rest, estimated from the first row, so the text is not copied as it grows.
    if (r == 1) out.reserve(out.size() + (out.size() - begin) * (rows.size() - 1) * 9 / 8 + 64);
    out.push_back('{');
    for (size_t k = 0; k < keys.size(); ++k) {
      if (k > 0) out.push_back(',');
      out += quotedKeys[k];
      out.push_back(':');
      size_t idx = keys[k].second;
      if (idx < rows[r].size()) {
        appendCell(out, rows[r][idx]);
      } else {
        out += "null";
      }
    }
    out.push_back('}');
  }
  out.push_back(']');
}

}  // namespace velmo::tools
