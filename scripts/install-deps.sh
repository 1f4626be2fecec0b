#!/usr/bin/env bash
# Installs every Debian package velmo needs to build, test and run. Idempotent: packages
# already present are left alone and apt is not touched at all when nothing is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libboost-dev libboost-system-dev libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev
  libpq-dev libmariadb-dev freetds-dev tdsodbc unixodbc-dev libsqlite3-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler libssl-dev zlib1g-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev ccache clang libclang-rt-14-dev
  postgresql postgresql-contrib mariadb-server mariadb-client
  python3 prometheus
  chromium fonts-liberation
)
# npm installs the project's own Node.js (tools/node, see scripts/node.sh), which builds the
# Audit Portal and drives the end-to-end tests (Chromium runs the portal's browser tests).
# Debian's nodejs is only npm's interpreter here, so it may be older than the portal needs; it
# is pulled in only where npm is missing (some machines ship Node with its own npm).
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

# Not root: the install goes through sudo when there is one.
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps: missing packages: ${missing[*]} (run as root, or install them by hand)" >&2
    exit 1
  fi
  as_root=(sudo)
fi

echo "install-deps: installing ${missing[*]}" >&2
# A freshly installed server package must not start a system-wide instance: the tests start
# their own throwaway servers.
policy=/usr/sbin/policy-rc.d
created_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${as_root[@]}" tee "$policy" >/dev/null
  "${as_root[@]}" chmod 755 "$policy"
  created_policy=1
fi
trap '[ "$created_policy" = 1 ] && "${as_root[@]}" rm -f "$policy"' EXIT
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
