#!/usr/bin/env bash
# Throwaway PostgreSQL 15 and MariaDB servers for the tests, on loopback ports and unix sockets
# under a temporary directory.
#   testdb.sh start   start both, wait until they accept connections, print the DSNs as
#                     `export NAME=value` lines; `start pg` starts PostgreSQL alone
#   testdb.sh env     print the same lines for servers already started
#   testdb.sh stop    stop exactly the processes that `start` started and remove their files
# The state (directory, ports, pids) lives in $VELMO_TESTDB_STATE (default build/testdb.state).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
state=${VELMO_TESTDB_STATE:-$here/build/testdb.state}

pg_bin() {
  local d
  for d in /usr/lib/postgresql/15/bin /usr/lib/postgresql/*/bin; do
    if [ -x "$d/initdb" ]; then echo "$d"; return; fi
  done
  echo "testdb: PostgreSQL server binaries not found (run scripts/install-deps.sh)" >&2
  exit 1
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Runs a command as the postgres system user when we are root (PostgreSQL refuses root).
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

print_env() {
  # shellcheck disable=SC1090
  source "$state"
  echo "export VELMO_TEST_PG_DSN='postgres://velmo:velmo@127.0.0.1:${PG_PORT}/postgres?sslmode=disable'"
  echo "export VELMO_TEST_PG_SOCKET_DIR='${DIR}/pg'"
  echo "export VELMO_TEST_PG_CA='${DIR}/pg/tls/ca.crt'"
  [ -n "${MY_PID:-}" ] || return 0
  echo "export VELMO_TEST_MYSQL_DSN='velmo:velmo@tcp(127.0.0.1:${MY_PORT})/'"
  echo "export VELMO_TEST_MYSQL_SOCKET='${DIR}/mysql/mysqld.sock'"
}

start_pg() {
  local bin; bin=$(pg_bin)
  mkdir -p "$DIR/pg/data"
  [ "$(id -u)" -eq 0 ] && chown -R postgres:postgres "$DIR/pg"
  printf 'velmo\n' > "$DIR/pg.pw"
  chmod 644 "$DIR/pg.pw"
  as_pg "$bin/initdb" -D "$DIR/pg/data" -U velmo --pwfile="$DIR/pg.pw" -A scram-sha-256 \
    --auth-local=trust --no-sync >"$DIR/pg-init.log" 2>&1 || { cat "$DIR/pg-init.log" >&2; exit 1; }
  # TLS on the TCP port, with a certificate authority of its own, so clients can be tested with
  # sslmode=verify-full; connections that ask for sslmode=disable stay plain.
  local tls="$DIR/pg/tls"
  mkdir -p "$tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=velmo test CA" -keyout "$tls/ca.key" -out "$tls/ca.crt" >/dev/null 2>&1
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$tls/server.key" -out "$tls/server.csr" >/dev/null 2>&1
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > "$tls/san.ext"
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" -CAcreateserial \
    -days 2 -extfile "$tls/san.ext" -out "$tls/server.crt" >/dev/null 2>&1
  chmod 600 "$tls/server.key"
  [ "$(id -u)" -eq 0 ] && chown -R postgres:postgres "$tls"
  as_pg "$bin/pg_ctl" -D "$DIR/pg/data" -l "$DIR/pg/server.log" -w -t 60 \
    -o "-p $PG_PORT -k $DIR/pg -c listen_addresses=127.0.0.1 -F -c max_connections=200 -c ssl=on -c ssl_cert_file=$tls/server.crt -c ssl_key_file=$tls/server.key" start \
    >/dev/null || { cat "$DIR/pg/server.log" >&2; exit 1; }
  PG_PID=$(head -1 "$DIR/pg/data/postmaster.pid")
}

start_mysql() {
  mkdir -p "$DIR/mysql"
  local user_flag=()
  [ "$(id -u)" -eq 0 ] && user_flag=(--user=root)
  mariadb-install-db --no-defaults --datadir="$DIR/mysql/data" "${user_flag[@]}" \
    --auth-root-authentication-method=socket --skip-test-db >"$DIR/mysql-init.log" 2>&1 \
    || { cat "$DIR/mysql-init.log" >&2; exit 1; }
  mariadbd --no-defaults --datadir="$DIR/mysql/data" "${user_flag[@]}" --port="$MY_PORT" \
    --bind-address=127.0.0.1 --socket="$DIR/mysql/mysqld.sock" --pid-file="$DIR/mysql/mysqld.pid" \
    --skip-log-bin --innodb-flush-log-at-trx-commit=0 --innodb-buffer-pool-size=64M \
    --max-connections=300 --log-error="$DIR/mysql/error.log" >/dev/null 2>&1 &
  MY_PID=$!
  local i
  for i in $(seq 1 120); do
    if mariadb-admin --no-defaults --socket="$DIR/mysql/mysqld.sock" -uroot ping >/dev/null 2>&1; then
      break
    fi
    if ! kill -0 "$MY_PID" 2>/dev/null; then cat "$DIR/mysql/error.log" >&2; exit 1; fi
    sleep 0.5
  done
  mariadb --no-defaults --socket="$DIR/mysql/mysqld.sock" -uroot -e "
    CREATE USER 'velmo'@'%' IDENTIFIED BY 'velmo';
    CREATE USER 'velmo'@'localhost' IDENTIFIED BY 'velmo';
    GRANT ALL PRIVILEGES ON *.* TO 'velmo'@'%' WITH GRANT OPTION;
    GRANT ALL PRIVILEGES ON *.* TO 'velmo'@'localhost' WITH GRANT OPTION;
    FLUSH PRIVILEGES;" || { cat "$DIR/mysql/error.log" >&2; exit 1; }
}

wait_pg() {
  local bin i; bin=$(pg_bin)
  for i in $(seq 1 120); do
    if PGPASSWORD=velmo "$bin/psql" -h 127.0.0.1 -p "$PG_PORT" -U velmo -d postgres -Atc 'select 1' >/dev/null 2>&1; then
      return
    fi
    sleep 0.5
  done
  echo "testdb: PostgreSQL did not accept connections" >&2
  exit 1
}

stop() {
  [ -f "$state" ] || return 0
  # shellcheck disable=SC1090
  source "$state"
  if [ -n "${PG_PID:-}" ] && kill -0 "$PG_PID" 2>/dev/null; then
    as_pg "$(pg_bin)/pg_ctl" -D "$DIR/pg/data" -m immediate -w stop >/dev/null 2>&1 || kill "$PG_PID" 2>/dev/null || true
  fi
  if [ -n "${MY_PID:-}" ] && kill -0 "$MY_PID" 2>/dev/null; then
    kill "$MY_PID" 2>/dev/null || true
    for _ in $(seq 1 60); do kill -0 "$MY_PID" 2>/dev/null || break; sleep 0.25; done
    kill -9 "$MY_PID" 2>/dev/null || true
  fi
  [ -n "${DIR:-}" ] && rm -rf "$DIR"
  rm -f "$state"
}

case "${1:-}" in
  start)
    stop
    mkdir -p "$(dirname "$state")"
    DIR=$(mktemp -d /tmp/velmo-testdb.XXXXXX)
    chmod 755 "$DIR"
    PG_PORT=$(free_port); MY_PORT=$(free_port)
    PG_PID=""; MY_PID=""
    write_state() {
      printf 'DIR=%q\nPG_PORT=%q\nMY_PORT=%q\nPG_PID=%q\nMY_PID=%q\n' "$DIR" "$PG_PORT" "$MY_PORT" "$PG_PID" "$MY_PID" >"$state"
    }
    write_state
    start_pg; write_state
    if [ "${2:-}" != pg ]; then start_mysql; write_state; fi
    wait_pg
    print_env
    ;;
  env) print_env ;;
  stop) stop ;;
  *) echo "usage: $0 start [pg]|stop|env" >&2; exit 2 ;;
esac
