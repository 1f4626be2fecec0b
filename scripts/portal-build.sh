#!/usr/bin/env bash
# Builds the Audit Portal into the directory given (the build tree): checks the Node.js it runs
# on (scripts/node.sh: the project's own, or VELMO_NODE), installs the packages of
# portal/package-lock.json when they changed since the last install, checks the types and runs
# Vite. Called by the build; one build at a time per checkout (the packages are shared).
set -euo pipefail
out=${1:?usage: portal-build.sh <output dir>}
scripts=$(cd "$(dirname "$0")" && pwd)
node=$(bash "$scripts/node.sh") || {
  echo "portal-build.sh: the Audit Portal is not built: no suitable Node.js (see above)" >&2
  exit 1
}
# npm, tsc and Vite start with `#!/usr/bin/env node`: this Node comes first on PATH for all of them.
PATH=$(dirname "$node"):$PATH
export PATH
cd "$scripts/../portal"

exec 9>.portal-build.lock
flock 9
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
node_modules/.bin/tsc --noEmit
VELMO_PORTAL_OUT_DIR=$out node_modules/.bin/vite build --logLevel warn
