// One JSON-RPC message as the transport's request paths see it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "mcp/server.h"

namespace velmo::mcp {

struct StreamableHTTP::Message {
  bool HasID = false;  // a request (or a response), not a notification
  std::string IDJSON = "null";
  std::string Method;  // empty for a response
  nlohmann::json Params = nlohmann::json::object();
};

}  // namespace velmo::mcp
