// Pieces of the reports routes shared between their files.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "http/server.h"
#include "server/frontend.h"

namespace velmo::reports {

// 403 for a plain-HTTP request that names this server by a DNS name other than localhost (in
// Host or Origin); nothing for requests that may go on.
std::optional<http::Response> refuseRebinding(const http::Request& req);

// The documentation answer, encoded once: connectors by id, tools by name.
std::string buildMCPDocs(const std::vector<server::MCPEndpoint>& endpoints);

struct PlaygroundConnector {
  std::string Path;
  std::map<std::string, mcp::ToolHandler> Tools;
};
using PlaygroundTools = std::map<std::string, PlaygroundConnector>;  // by connector id

PlaygroundTools buildPlaygroundTools(const std::vector<server::MCPEndpoint>& endpoints);
http::Response playgroundCall(const PlaygroundTools& tools, http::Request& req);

}  // namespace velmo::reports
