/*
 * Produces the tool documentation and runs single tool calls for the reports routes. buildMCPDocs
 * and buildPlaygroundTools turn the endpoint list into lookup data; MCPDocsFor and playgroundCall
 * then answer requests from that data without changing it. Documentation is narrowed to the caller
 * through each connector's View, and a call hands the caller's token and headers to the tool's
 * handler. Answers are joined from pieces of JSON that are already encoded.
 */
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "mcp/server.h"
#include "reports/internal.h"
#include "reports/reports.h"

namespace velmo::reports {
namespace {

using ojson = nlohmann::ordered_json;

// An endpoint with ID "crm" and no path of its own gets "/mcp/crm".
std::string endpointPath(const server::MCPEndpoint& ep) { return ep.Path.empty() ? "/mcp/" + ep.ID : ep.Path; }

// Ignores case, parameters and surrounding blanks, so "Application/JSON ; charset=utf-8" passes.
// Without a semicolon the whole value is kept, and an empty header does not match.
bool isJSONContentType(const std::string& value) {
  std::string media = toLower(value.substr(0, value.find(';')));
  media.erase(0, media.find_first_not_of(" \t"));
  media.erase(media.find_last_not_of(" \t") + 1);
  return media == "application/json";
}

// Arguments starts as an empty object, so a request that omits them or sends null still gives the
// tool an object.
struct CallRequest {
  std::string ConnectorID, Tool;
  nlohmann::json Arguments = nlohmann::json::object();
};

Result<CallRequest> decodeCall(const std::string& body) {
  // The depth check works on the raw text and has to come before the parser builds a tree from it.
  if (auto st = CheckJSONDepth(body); !st) return Fail(st.error());
  // With exceptions turned off, a syntax error comes back as a discarded value, which the next
  // line tests.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Fail("the body is not valid JSON");
  if (!doc.is_object()) return Fail("the body must be a JSON object");
  CallRequest c;
  for (auto [key, field] : {std::pair{"connector_id", &c.ConnectorID}, std::pair{"tool", &c.Tool}}) {
    auto it = doc.find(key);
    // A missing or null name stays an empty string; it is not an error here, and playgroundCall
    // looks it up like any other.
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail("{} must be a string", key);
    *field = it->get<std::string>();
  }
  if (auto it = doc.find("arguments"); it != doc.end() && !it->is_null()) c.Arguments = std::move(*it);
  return c;
}

// Written by hand because StructuredJSON is already encoded and is spliced in as it stands, so it
// must be valid JSON. Escaping comes last so that it covers this piece too.
std::string callAnswer(const CallRequest& c, const std::string& path, const mcp::CallToolResult& r) {
  std::string out = "{\"connector_id\":" + jsonString(c.ConnectorID) + ",\"path\":" + jsonString(path) +
                    ",\"tool\":" + jsonString(c.Tool) + ",\"is_error\":" + (r.IsError ? "true" : "false") +
                    ",\"content\":[";
  for (size_t i = 0; i < r.Text.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"type\":\"text\",\"text\":" + jsonString(r.Text[i]) + "}";
  }
  out += "]";
  if (r.StructuredJSON) out += ",\"structured_content\":" + *r.StructuredJSON;
  out += "}\n";
  return EscapeMarkup(std::move(out));
}

}  // namespace

MCPDocs buildMCPDocs(const std::vector<server::MCPEndpoint>& endpoints) {
  std::vector<const server::MCPEndpoint*> eps;
  for (const auto& ep : endpoints) eps.push_back(&ep);
  // Sorting pointers leaves the caller's endpoints untouched and makes the order of the answer
  // independent of the order they were listed in.
  std::stable_sort(eps.begin(), eps.end(), [](auto* a, auto* b) { return a->ID < b->ID; });
  MCPDocs out;
  for (const auto* ep : eps) {
    std::vector<const mcp::Tool*> tools;
    for (const auto& d : ep->Defs) tools.push_back(&d.Tool);
    std::stable_sort(tools.begin(), tools.end(), [](auto* a, auto* b) { return a->Name < b->Name; });
    MCPDocs::Connector c;
    c.Head = "{\"id\":" + EncodeJSON(ep->ID) + ",\"path\":" + EncodeJSON(endpointPath(*ep)) + ",\"tools\":[";
    c.View = ep->View;
    for (const auto* t : tools) {
      ojson doc{{"name", t->Name}, {"description", t->Description}};
      // The schema as tools/list offers it (same key order).
      if (!t->InputSchema.is_null()) doc["input_schema"] = ojson::parse(t->InputSchema.dump());
      c.Tools.emplace_back(t->Name, EncodeJSON(doc));
    }
    out.Connectors.push_back(std::move(c));
  }
  return out;
}

Result<std::string> MCPDocsFor(const MCPDocs& docs, const Context& ctx, const mcp::TokenInfo& caller) {
  std::string out = "{\"connectors\":[";
  for (size_t i = 0; i < docs.Connectors.size(); ++i) {
    const auto& c = docs.Connectors[i];
    mcp::ToolFilter filter;
    // Without a View the filter stays empty and every tool of the connector is listed. A View that
    // fails ends the whole answer, so no unfiltered list goes out.
    if (c.View) {
      auto f = c.View(ctx, caller);
      if (!f) return Fail(f.error());
      filter = std::move(*f);
    }
    // Written before any tool is filtered, so a connector whose tools are all hidden still
    // appears, with an empty "tools" array.
    out += (i > 0 ? "," : "") + c.Head;
    bool first = true;
    for (const auto& [name, doc] : c.Tools) {
      if (filter && !filter(name)) continue;
      out += (first ? "" : ",") + doc;
      first = false;
    }
    out += "]}";
  }
  return out + "]}\n";
}

PlaygroundTools buildPlaygroundTools(const std::vector<server::MCPEndpoint>& endpoints) {
  PlaygroundTools out;
  for (const auto& ep : endpoints) {
    // Endpoints that share an ID fall into one entry: the later path wins, and a later handler
    // replaces an earlier one of the same name.
    auto& c = out[ep.ID];
    c.Path = endpointPath(ep);
    for (const auto& d : ep.Defs)
      if (d.Handler) c.Tools[d.Tool.Name] = d.Handler;
  }
  return out;
}

http::Response playgroundCall(const PlaygroundTools& tools, http::Request& req) {
  if (req.Method != "POST") {
    auto r = http::Response::Text(405, "method not allowed");
    r.Header.Set("Allow", "POST");
    return r;
  }
  // A browser form can post text/plain or form data across sites without asking first; JSON
  // cannot, so a page elsewhere cannot run a tool on this server.
  if (!isJSONContentType(req.Header.Get("Content-Type")))
    return http::Response::Text(415, "unsupported content type: the body must be application/json");
  auto call = decodeCall(req.Body);
  if (!call) return http::Response::Text(400, "invalid JSON body: " + call.error().message());
  auto conn = tools.find(call->ConnectorID);
  if (conn == tools.end()) return http::Response::Text(404, "unknown connector");
  auto tool = conn->second.Tools.find(call->Tool);
  if (tool == conn->second.Tools.end()) return http::Response::Text(404, "unknown tool");
  mcp::CallToolRequest creq;
  creq.Name = call->Tool;
  // Moving is possible because callAnswer later reads only the connector id and the tool name from
  // the call.
  creq.Arguments = std::move(call->Arguments);
  if (const auto* info = mcp::GetTokenInfo(req)) creq.Extra.Token = *info;
  creq.Extra.Header = req.Header;
  auto result = tool->second(req.Ctx, creq);
  // Only a handler that fails outright gives 500; a tool that ran and reported an error is
  // answered with 200 and "is_error" true.
  if (!result) return http::Response::Text(500, result.error().message());
  return http::Response::JSON(200, callAnswer(*call, conn->second.Path, *result));
}

}  // namespace velmo::reports
