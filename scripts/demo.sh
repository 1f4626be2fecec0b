#!/usr/bin/env bash
# `make run`: a scratch PostgreSQL with the shop that the tool tests also use, an SQLite admin
# store under data/demo/, the demo policy applied, and `velmo serve` on 127.0.0.1:8080 until
# Ctrl-C, which also stops the database.
#   AUTH=1    authentication on: an identity "demo" with an API key, printed at start
#   FRESH=1   start from an empty admin store and audit store (otherwise both are kept, with
#             the identities and keys made in earlier runs)
# VELMO_BIN names the binary (default build/release/velmo), VELMO_DEMO_PORT the port,
# VELMO_DEMO_DIR the data directory (default data/demo).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${VELMO_BIN:-$here/build/release/velmo}
data=${VELMO_DEMO_DIR:-$here/data/demo}
port=${VELMO_DEMO_PORT:-8080}
auth=${AUTH:-0}
config=$data/config.yaml
keyfile=$data/demo-api-key
export VELMO_TESTDB_STATE=$data/testdb.state
mkdir -p "$data"

if [ "${FRESH:-0}" = 1 ]; then
  rm -f "$data"/admin.db* "$data"/audit.db* "$keyfile"
fi

bash "$here/scripts/testdb.sh" start pg > "$data/testdb.env"
trap 'bash "$here/scripts/testdb.sh" stop' EXIT
# shellcheck disable=SC1091
source "$data/testdb.env"
server=${VELMO_TEST_PG_DSN%/postgres*}
psql "$VELMO_TEST_PG_DSN" -qAt -c 'CREATE DATABASE velmo_demo'
psql "$server/velmo_demo?sslmode=disable" -q -v ON_ERROR_STOP=1 -f "$here/tests/fixtures/tools/shop.sql"

# Written on every run: the database's port changes from run to run.
auth_enabled=false
[ "$auth" = 1 ] && auth_enabled=true
cat > "$config" <<YAML
server: {host: 127.0.0.1, port: $port}
store: {driver: sqlite, path: $data/admin.db}
connectors:
  - id: shop
    database: {driver: postgres, dsn: "$server/velmo_demo?sslmode=disable"}
audit: {sqlite_path: $data/audit.db}
auth: {enabled: $auth_enabled}
YAML
"$bin" policy apply --config "$config" --file "$here/examples/demo/policy.yaml" shop

key=
if [ "$auth" = 1 ]; then
  if ! "$bin" auth identity list --config "$config" | grep '^demo ' >/dev/null; then
    "$bin" auth identity create --config "$config" demo >/dev/null
    rm -f "$keyfile"
  fi
  if [ ! -s "$keyfile" ]; then
    token=$("$bin" auth apikey create --config "$config" --label demo demo | awk '$1 ~ /^velmo_/ {print $1}')
    (umask 077 && printf '%s\n' "$token" > "$keyfile")
  fi
  key=$(cat "$keyfile")
fi

echo
echo "velmo serves the demo shop at http://localhost:$port/mcp/shop (Ctrl-C stops it and the database)"
echo "The Audit Portal: http://localhost:$port/portal/"
if [ -n "$key" ]; then
  echo "Authentication is on. The API key of identity \"demo\" (also in $keyfile):"
  echo
  echo "  $key"
fi
echo
# Once velmo listens, a few sample calls give the portal something to show.
(
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/auth/config" 2>/dev/null && break
    sleep 0.1
  done
  bash "$here/scripts/demo_calls.sh" "http://127.0.0.1:$port/mcp/shop" "$key" || echo "demo: the sample calls failed" >&2
) &
"$bin" serve --config "$config"
