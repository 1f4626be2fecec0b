// The Playground's request preview: the MCP request that the call stands for.

// An object with the endpoint, "tools/call" and the tool's name and arguments, as indented
// JSON; arguments that are not valid JSON yet are shown as the text typed so far.
export function requestPreview(endpoint: string, tool: string, argumentsText: string): string {
  let args: unknown = argumentsText;
  try {
    args = JSON.parse(argumentsText);
  } catch {
    // Shown as typed.
  }
  return JSON.stringify({ endpoint, method: 'tools/call', params: { name: tool, arguments: args } }, null, 2);
}
