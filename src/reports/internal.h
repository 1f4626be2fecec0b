// Pieces of the reports routes shared between their files.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "http/server.h"
#include "server/frontend.h"

namespace velmo::reports {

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
