#!/usr/bin/env bash
# `make run`: a scratch PostgreSQL with the shop that the tool tests also use, an SQLite admin
# store under data/, the demo policy applied, and `velmo serve` on port 8080 until Ctrl-C.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${VELMO_BIN:-$here/build/release/velmo}
data=$here/data/demo
export VELMO_TESTDB_STATE=$here/build/demo-testdb.state
mkdir -p "$data"

bash "$here/scripts/testdb.sh" start > "$data/testdb.env"
trap 'bash "$here/scripts/testdb.sh" stop' EXIT
# shellcheck disable=SC1091
source "$data/testdb.env"
server=${VELMO_TEST_PG_DSN%/postgres*}
psql "$VELMO_TEST_PG_DSN" -qAt -c 'CREATE DATABASE velmo_demo'
psql "$server/velmo_demo?sslmode=disable" -q -v ON_ERROR_STOP=1 -f "$here/tests/fixtures/tools/shop.sql"

cat > "$data/config.yaml" <<YAML
server: {port: ${VELMO_DEMO_PORT:-8080}}
store: {driver: sqlite, path: $data/admin.db}
connectors:
  - id: shop
    database: {driver: postgres, dsn: "$server/velmo_demo?sslmode=disable"}
audit: {sqlite_path: $data/audit.db}
YAML
rm -f "$data/admin.db" "$data/audit.db"
"$bin" policy apply --config "$data/config.yaml" --file "$here/examples/demo/policy.yaml" shop
port=${VELMO_DEMO_PORT:-8080}
echo
echo "velmo serves the demo shop at http://localhost:$port/mcp/shop (Ctrl-C stops it)"
echo "The Audit Portal: http://localhost:$port/portal/"
# Once velmo listens, a few sample calls give the portal something to show.
(
  for _ in $(seq 100); do
    curl -fsS -o /dev/null "http://127.0.0.1:$port/portal/" 2>/dev/null && break
    sleep 0.1
  done
  bash "$here/scripts/demo_calls.sh" "http://127.0.0.1:$port/mcp/shop" || echo "demo: the sample calls failed" >&2
) &
"$bin" serve --config "$data/config.yaml"
