#!/usr/bin/env bash
# A few tool calls against the demo, so that the Audit Portal has something to show: an MCP
# session over streamable HTTP with curl, then reads, a refused argument and a create.
# Usage: demo_calls.sh http://127.0.0.1:8080/mcp/shop [api key]
set -euo pipefail
url=${1:?usage: demo_calls.sh <mcp endpoint url> [api key]}
accept='Accept: application/json, text/event-stream'
json='Content-Type: application/json'
bearer=()
[ -z "${2:-}" ] || bearer=(-H "Authorization: Bearer $2")

headers=$(mktemp)
trap 'rm -f "$headers"' EXIT
curl -fsS -D "$headers" -o /dev/null -H "$accept" -H "$json" "${bearer[@]}" "$url" -d \
  '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"velmo-demo","version":"1.0.0"}}}'
session=$(tr -d '\r' <"$headers" | awk -F': ' 'tolower($1)=="mcp-session-id"{print $2}')
sid="Mcp-Session-Id: $session"
post() { curl -fsS -o /dev/null -H "$accept" -H "$json" "${bearer[@]}" -H "$sid" -H 'Mcp-Protocol-Version: 2025-06-18' "$url" -d "$1"; }
post '{"jsonrpc":"2.0","method":"notifications/initialized"}'
call() { post "{\"jsonrpc\":\"2.0\",\"id\":$1,\"method\":\"tools/call\",\"params\":{\"name\":\"$2\",\"arguments\":$3}}"; }
call 2 schema_overview '{}'
call 3 get_customers_by_pk '{"id":1}'
call 4 search_customers '{"limit":5}'
call 5 search_orders '{"limit":10}'
call 6 get_orders_by_pk '{"id":"not-a-number"}'
call 7 create_customers "{\"email\":\"demo-$(date +%s)@example.com\",\"name\":\"Demo\"}"
curl -fsS -o /dev/null -X DELETE "${bearer[@]}" -H "$sid" "$url" || true
