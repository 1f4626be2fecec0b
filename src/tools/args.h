// Decoding of tool arguments: a key of the wrong JSON type is an error naming the key, absent or
// null keys keep their zero values. Keys the tool's schema does not list, and integers below its
// minimum, are refused before decoding (see GenerateForConnector).
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "query/plan.h"

namespace velmo::tools {

struct searchArgs {
  std::optional<std::vector<query::FilterInput>> Filters;  // absent: null in the audit record
  std::optional<std::vector<query::OrderInput>> OrderBy;
  int64_t Limit = 0;
  int64_t Offset = 0;
};

struct aggregateArgs {
  std::string Function;
  std::string Column;
  std::optional<std::vector<std::string>> GroupBy;
  std::optional<std::vector<query::FilterInput>> Filters;
  std::optional<std::vector<query::OrderInput>> OrderBy;
  int64_t Limit = 0;
  int64_t Offset = 0;
};

struct updateByPKArgs {
  std::optional<std::map<std::string, nlohmann::json>> PK;
  std::optional<std::map<std::string, nlohmann::json>> Values;
};

Result<searchArgs> decodeSearchArgs(const std::optional<nlohmann::json>& args);
Result<aggregateArgs> decodeAggregateArgs(const std::optional<nlohmann::json>& args);
Result<updateByPKArgs> decodeUpdateByPKArgs(const std::optional<nlohmann::json>& args);

// The records as the audit trail stores them (every field, zero values included).
nlohmann::ordered_json toJSON(const searchArgs& a);
nlohmann::ordered_json toJSON(const aggregateArgs& a);
nlohmann::ordered_json toJSON(const updateByPKArgs& a);
nlohmann::ordered_json toJSON(const std::map<std::string, nlohmann::json>& m);

}  // namespace velmo::tools
