// JSON text helpers for hand-built JSON on hot paths (result rows, MCP envelopes).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo {

// Appends s as a JSON string literal: quotes, backslash escapes, control characters as \u00XX,
// <, > and & as \u003c, \u003e, \u0026, U+2028/U+2029 escaped, and every invalid UTF-8 byte
// replaced by U+FFFD, so the output is always valid JSON.
void appendJSONString(std::string& out, std::string_view s);
std::string jsonString(std::string_view s);

// Nesting deeper than this is refused wherever JSON from outside the process enters: documents
// are parsed into trees, and trees that deep are copied and freed by recursion.
inline constexpr int kMaxJSONDepth = 64;

// Fails with "JSON nesting deeper than <max> levels" when text opens more than maxDepth arrays
// and objects inside each other. A linear scan that builds nothing, so it is safe to run on any
// input before a parser sees it; brackets inside strings are not counted. Says nothing about
// whether text is otherwise valid JSON.
Status CheckJSONDepth(std::string_view text, int maxDepth = kMaxJSONDepth);

// s with every byte that does not belong to well-formed UTF-8 replaced by U+FFFD.
std::string toValidUTF8(std::string_view s);

// s cut to at most maxBytes bytes without splitting a UTF-8 sequence.
std::string truncateUTF8(std::string_view s, size_t maxBytes);

// Standard Base64 with padding.
std::string base64Encode(std::string_view data);

}  // namespace velmo
