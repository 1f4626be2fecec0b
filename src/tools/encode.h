// JSON encoding of result rows: each row an object keyed by column name (keys in ascending byte
// order; with duplicate names the later column wins), values written from driver cells.
#pragma once

#include <string>
#include <vector>

#include "driver/driver.h"

namespace velmo::tools {

// Appends one cell: null, true/false, integers, floats (NaN and infinities as the strings
// "NaN", "Infinity", "-Infinity"), exact decimals as numbers, text, times as RFC 3339 text,
// JSON documents as themselves, bytes as Base64 text.
void appendCell(std::string& out, const driver::Cell& cell);

// Appends the rows as a JSON array of objects.
void appendRows(std::string& out, const std::vector<std::string>& columns,
                const std::vector<std::vector<driver::Cell>>& rows);

}  // namespace velmo::tools
