// JSON text helpers for hand-built JSON on hot paths (result rows, MCP envelopes).
#pragma once

#include <string>
#include <string_view>

namespace velmo {

// Appends s as a JSON string literal: quotes, backslash escapes, control characters as \u00XX,
// <, > and & as \u003c, \u003e, \u0026, U+2028/U+2029 escaped, and every invalid UTF-8 byte
// replaced by U+FFFD, so the output is always valid JSON.
void appendJSONString(std::string& out, std::string_view s);
std::string jsonString(std::string_view s);

// Standard Base64 with padding.
std::string base64Encode(std::string_view data);

}  // namespace velmo
