// Pieces of the reports routes shared between their files.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "http/server.h"
#include "server/frontend.h"

namespace velmo::reports {

// The tool documentation, each tool's part encoded once: connectors by id, tools by name.
struct MCPDocs {
  struct Connector {
    std::string Head;                                        // {"id":...,"path":...,"tools":[
    std::vector<std::pair<std::string, std::string>> Tools;  // name, encoded documentation
    mcp::ToolViewFn View;                                    // which tools a caller may call
  };
  std::vector<Connector> Connectors;
};
MCPDocs buildMCPDocs(const std::vector<server::MCPEndpoint>& endpoints);
// The documentation answer for one caller: only the tools it may call. Fails when the access
// rules cannot be read.
Result<std::string> MCPDocsFor(const MCPDocs& docs, const Context& ctx, const mcp::TokenInfo& caller);

struct PlaygroundConnector {
  std::string Path;
  std::map<std::string, mcp::ToolHandler> Tools;
};
using PlaygroundTools = std::map<std::string, PlaygroundConnector>;  // by connector id

PlaygroundTools buildPlaygroundTools(const std::vector<server::MCPEndpoint>& endpoints);
http::Response playgroundCall(const PlaygroundTools& tools, http::Request& req);

}  // namespace velmo::reports
