/*
 * Serialises a tool call's result into one string, escaping each text item but copying structured
 * content verbatim, so that must already be valid JSON.
 */
#include "mcp/types.h"

#include "base/json.h"
#include "base/strings.h"

namespace velmo::mcp {

std::string CallToolResult::ToJSON() const {
  // Only an estimate for reserve; if escapes need more, the string grows.
  size_t size = 64 + (StructuredJSON ? StructuredJSON->size() : 0);
  for (const auto& t : Text) size += t.size() + t.size() / 8 + 32;  // room for some escapes
  std::string out;
  out.reserve(size);
  out += "{\"content\":[";
  for (size_t i = 0; i < Text.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += "{\"type\":\"text\",\"text\":";
    appendJSONString(out, Text[i]);
    out.push_back('}');
  }
  out.push_back(']');
  if (StructuredJSON) {
    out += ",\"structuredContent\":";
    out += *StructuredJSON;
  }
  out += IsError ? ",\"isError\":true}" : ",\"isError\":false}";
  return out;
}

}  // namespace velmo::mcp
