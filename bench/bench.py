#!/usr/bin/env python3
"""velmo's benchmark run: `make bench` calls this after a Release build.

One run on this machine: a scratch PostgreSQL loaded with a generated dataset, velmo in its
Release build, and the same work three ways -- through velmo's MCP tools, as raw SQL with
pgbench, and through a peer MCP database server. Every figure is repeated and reported as
min / median / max in bench/results.md.
"""
import argparse
import http.client
import json
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"
CLIENTS = [1, 8, 32]
ORDER_COLUMNS = '"id", "customer_id", "amount", "status", "placed_at", "note"'
ORDERS = 1_000_000
CUSTOMERS = 100_000
CATALOG_TABLES = 2000
SHIP_BACKLOG = 100_000


def log(msg):
    print(f"[bench {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(cmd, **kw):
    kw.setdefault("check", True)
    return subprocess.run(cmd, **kw)


def stats(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return {"min": min(values), "median": statistics.median(values), "max": max(values), "runs": len(values)}


def fmt_stats(s, unit="", digits=1):
    if s is None:
        return "n/a"
    f = f"{{:.{digits}f}}"
    return f"{f.format(s['median'])}{unit} ({f.format(s['min'])}\u2013{f.format(s['max'])})"


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def threads_of(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return None


CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User + system CPU seconds of a process so far (0 when it is gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK
    except (OSError, IndexError, ValueError):
        return 0.0


def children_of(ppid):
    out = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == ppid:
                        out.append(int(d))
            except (OSError, IndexError, ValueError):
                pass
    return out


class CostWindow:
    """What one measured interval costs: CPU seconds of velmo and of the PostgreSQL backends
    (/proc/<pid>/stat at the start and end of the interval), and velmo's system calls and context
    switches (perf stat on the process). Started together with a load generator run; the interval
    is the run's measured one (after its warm-up). The PostgreSQL figure sums the backends alive at
    both ends, which are the ones serving the run (pooled or held by the client)."""

    def __init__(self, warmup, duration, velmo_pid=None, postmaster=None):
        self.velmo_pid, self.postmaster = velmo_pid, postmaster
        self.warmup, self.duration = warmup, duration
        self.result = {}
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def backends(self):
        return {pid: cpu_seconds(pid) for pid in children_of(self.postmaster)} if self.postmaster else {}

    def run(self):
        time.sleep(self.warmup + 0.05)
        perf = None
        if self.velmo_pid and shutil.which("perf"):
            perf = subprocess.Popen(["perf", "stat", "-x", ",", "-e", "raw_syscalls:sys_enter,context-switches",
                                     "-p", str(self.velmo_pid)], stderr=subprocess.PIPE, text=True)
        v0, b0, t0 = cpu_seconds(self.velmo_pid) if self.velmo_pid else 0.0, self.backends(), time.monotonic()
        time.sleep(max(self.duration - 0.15, 0.1))
        v1, b1, t1 = cpu_seconds(self.velmo_pid) if self.velmo_pid else 0.0, self.backends(), time.monotonic()
        self.result = {"window_s": t1 - t0, "pg_cpu_s": sum(b1[p] - b0[p] for p in b1 if p in b0)}
        if self.velmo_pid:
            self.result["velmo_cpu_s"] = v1 - v0
        if perf:
            perf.send_signal(signal.SIGINT)
            _, err = perf.communicate(timeout=10)
            for line in err.splitlines():
                p = line.split(",")
                if len(p) > 2 and p[0].strip().isdigit():
                    self.result["syscalls" if p[2].startswith("raw_syscalls") else "cswitches"] = int(p[0])

    def per_call(self, run):
        """Adds the interval's figures per call to a load generator's result."""
        self.thread.join()
        calls = run["throughput"] * self.result.get("window_s", 0)
        if calls > 0:
            for k, name in [("velmo_cpu_s", "velmo_cpu_us"), ("pg_cpu_s", "pg_cpu_us")]:
                if k in self.result:
                    run[name] = self.result[k] * 1e6 / calls
            for k in ["syscalls", "cswitches"]:
                if k in self.result:
                    run[f"{k}_per_call"] = self.result[k] / calls
        return run


class Database:
    """The scratch PostgreSQL of scripts/testdb.sh, with the benchmark's databases."""

    def __init__(self, work):
        self.state = work / "testdb.state"
        self.env = dict(os.environ, VELMO_TESTDB_STATE=str(self.state))
        out = run(["bash", str(ROOT / "scripts/testdb.sh"), "start"], env=self.env, capture_output=True, text=True)
        dsn = re.search(r"VELMO_TEST_PG_DSN='([^']+)'", out.stdout).group(1)
        self.server = dsn.split("/postgres?")[0]
        m = re.match(r"postgres://(\w+):(\w+)@([\d.]+):(\d+)", dsn)
        self.user, self.password, self.host, self.port = m.groups()
        pid = re.search(r"^PG_PID=(\d+)", self.state.read_text(), re.M)
        self.postmaster = int(pid.group(1)) if pid else None

    def dsn(self, db):
        return f"{self.server}/{db}?sslmode=disable"

    def psql(self, db, sql):
        """Runs the statements one by one (as a script, so VACUUM may be among them)."""
        out = run(["psql", self.dsn(db), "-qAt", "-v", "ON_ERROR_STOP=1", "-f", "-"], input=sql,
                  capture_output=True, text=True, check=False)
        if out.returncode != 0:
            raise RuntimeError(f"psql on {db}: {out.stderr.strip()}")
        return out.stdout.strip()

    def stop(self):
        run(["bash", str(ROOT / "scripts/testdb.sh"), "stop"], env=self.env, check=False, capture_output=True)

    def load(self):
        log(f"generating {ORDERS:,} orders, a 1,000-row wide table and a {CATALOG_TABLES:,}-table schema")
        self.psql("postgres", "CREATE DATABASE bench")
        self.psql("postgres", "CREATE DATABASE catalog")
        self.psql("bench", f"""
            CREATE TABLE orders (
              id bigserial PRIMARY KEY,
              customer_id integer NOT NULL,
              amount numeric(10,2) NOT NULL,
              status text NOT NULL,
              placed_at timestamptz NOT NULL,
              note text);
            INSERT INTO orders (customer_id, amount, status, placed_at, note)
              SELECT 1 + (hashint4(i) & 2147483647) % {CUSTOMERS}, round((i % 100000) / 100.0, 2),
                     (ARRAY['new','paid','shipped'])[1 + i % 3],
                     timestamptz '2024-01-01 00:00:00+00' + i * interval '1 minute', 'order ' || i
              FROM generate_series(1, {ORDERS}) AS i;
            CREATE INDEX orders_customer_id ON orders (customer_id);
            CREATE TABLE wide (
              id integer PRIMARY KEY, big bigint, price numeric(12,4), ratio double precision,
              label text, code varchar(16), active boolean, created timestamptz, day date, doc jsonb);
            INSERT INTO wide SELECT i, i::bigint * 1000003, i * 1.2345, i / 7.0, 'label ' || i,
                     'C' || lpad(i::text, 6, '0'), i % 2 = 0,
                     timestamptz '2024-01-01 00:00:00+00' + i * interval '1 hour', date '2024-01-01' + i,
                     jsonb_build_object('n', i, 'tags', jsonb_build_array('a', 'b'))
              FROM generate_series(1, 1000) AS i;
            VACUUM ANALYZE;""")
        self.psql("catalog", f"""
            DO $$ BEGIN
              FOR i IN 1..{CATALOG_TABLES} LOOP
                EXECUTE format('CREATE TABLE t%s (id integer PRIMARY KEY, name text NOT NULL, qty integer,
                  price numeric(10,2), created timestamptz, parent_id integer %s)', i,
                  CASE WHEN i > 1 THEN format('REFERENCES t%s(id)', i - 1) ELSE '' END);
                EXECUTE format('COMMENT ON TABLE t%s IS %L', i, 'table number ' || i);
              END LOOP;
            END $$;""")


class Velmo:
    """velmo serve on a config of one connector. Its audit lines go to a file, as a deployment's
    standard output would (a journal or a log file), so their cost is part of every figure."""

    def __init__(self, binary, config, work, name):
        self.port = config["port"]
        self.url = f"http://127.0.0.1:{self.port}/mcp/{config['connector']}"
        self.log = open(work / f"{name}.log", "w")
        self.started = time.monotonic()
        self.audit_lines = open(work / f"{name}.audit.jsonl", "w")
        self.proc = subprocess.Popen([binary, "serve", "--config", str(config["path"])],
                                     stdout=self.audit_lines, stderr=self.log)

    def wait_ready(self, timeout=60):
        """Seconds from the start to the first tools/list that lists tools."""
        deadline = self.started + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"velmo exited with {self.proc.returncode}; see {self.log.name}")
            try:
                self.tools = mcp_tools_count(self.url)
                if self.tools > 0:
                    return time.monotonic() - self.started
            except (OSError, urllib.error.URLError, ValueError, KeyError):
                pass
            time.sleep(0.005)
        raise RuntimeError(f"velmo not ready after {timeout}s; see {self.log.name}")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        self.audit_lines.close()
        Path(self.audit_lines.name).unlink(missing_ok=True)


def mcp_post(url, body, session=None, timeout=10, headers=None, raw=None):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST", headers={
        "Content-Type": "application/json", "Accept": "application/json, text/event-stream",
        "Mcp-Protocol-Version": "2025-06-18", **({"Mcp-Session-Id": session} if session else {}), **(headers or {})})
    with urllib.request.urlopen(req, timeout=timeout) as res:
        text = res.read().decode()
        if raw is not None:
            raw.append(text)
        if res.headers.get("Content-Type", "").startswith("text/event-stream"):
            data = [l[5:].strip() for l in text.splitlines() if l.startswith("data:")]
            text = data[-1] if data else ""
        return res.headers.get("Mcp-Session-Id"), (json.loads(text) if text else None)


def mcp_session(url):
    session, _ = mcp_post(url, {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
        "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}})
    mcp_post(url, {"jsonrpc": "2.0", "method": "notifications/initialized"}, session)
    return session


def mcp_list_all(url, session):
    """Every tool, page after page."""
    tools, cursor = [], None
    while True:
        _, listed = mcp_post(url, {"jsonrpc": "2.0", "id": 2, "method": "tools/list",
                                   "params": {"cursor": cursor} if cursor else {}}, session, timeout=60)
        tools += listed["result"]["tools"]
        cursor = listed["result"].get("nextCursor")
        if not cursor:
            return tools


def list_all_raw(port, connector, session):
    """Milliseconds to receive every page of tools/list on one connection, read as bytes: the
    cursor is taken from the end of each answer, nothing else is decoded."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream",
               "Mcp-Protocol-Version": "2025-06-18", "Mcp-Session-Id": session}
    t0 = time.monotonic()
    cursor = None
    while True:
        body = {"jsonrpc": "2.0", "id": 2, "method": "tools/list", "params": {"cursor": cursor} if cursor else {}}
        conn.request("POST", f"/mcp/{connector}", json.dumps(body), headers)
        res = conn.getresponse()
        text = res.read()
        if res.status != 200:
            raise RuntimeError(f"tools/list: HTTP {res.status}")
        m = re.search(rb'"nextCursor":"([^"]*)"', text[-1024:])
        if not m:
            break
        cursor = m.group(1).decode()
    conn.close()
    return (time.monotonic() - t0) * 1000


def mcp_tools_count(url):
    return len(mcp_list_all(url, mcp_session(url)))


class Runner:
    def __init__(self, args):
        self.args = args
        self.build = Path(args.build)
        self.velmo = str(self.build / "velmo")
        self.loadgen = str(self.build / "bench" / "velmo-loadgen")
        self.work = Path(tempfile.mkdtemp(prefix="velmo-bench-"))
        self.results = {}
        self.notes = []
        self.db = None

    # ---- load generators -------------------------------------------------------------------

    def loadgen_run(self, url, clients, tool=None, args="{}", rand=None, method="tools/call", count=None, pid=None):
        """One load generator run; with pid (velmo's), the cost of the measured interval per call."""
        cmd = [self.loadgen, "--url", url, "--clients", str(clients), "--method", method]
        if count:
            cmd += ["--count", str(count)]
        else:
            cmd += ["--duration", f"{self.args.duration}s", "--warmup", f"{self.args.warmup}s"]
        if tool:
            cmd += ["--tool", tool, "--args", args]
        if rand:
            cmd += ["--rand", rand]
        cost = CostWindow(self.args.warmup, self.args.duration, pid, self.db.postmaster) if pid and not count else None
        out = run(cmd, capture_output=True, text=True, check=False)
        res = json.loads(out.stdout) if out.stdout.strip() else {}
        if out.returncode != 0 or res.get("errors"):
            raise RuntimeError(f"load generator failed ({' '.join(cmd)}): {res.get('first_error') or out.stderr}")
        return cost.per_call(res) if cost else res

    def pgbench_run(self, db, script, clients):
        logdir = self.work / "pgbench-log"
        shutil.rmtree(logdir, ignore_errors=True)
        logdir.mkdir()
        env = dict(os.environ, PGPASSWORD=db.password)
        cmd = ["pgbench", "-n", "-M", "prepared", "-c", str(clients), "-j", str(min(clients, 4)),
               "-T", str(int(self.args.duration + self.args.warmup)), "-f", str(script), "-l",
               "--log-prefix", str(logdir / "tx"), "-h", db.host, "-p", db.port, "-U", db.user, "bench"]
        cost = CostWindow(self.args.warmup, self.args.duration, None, db.postmaster)
        out = run(cmd, capture_output=True, text=True, env=env, cwd=self.work)
        tps = float(re.search(r"tps = ([\d.]+) \(without initial connection time\)", out.stdout).group(1))
        # Per-transaction log lines: client_id transaction_no time(us) script_no epoch epoch_us.
        # The first warm-up seconds are dropped like the load generator's warm-up.
        rows = []
        for f in logdir.iterdir():
            for line in f.read_text().splitlines():
                p = line.split()
                rows.append((int(p[4]) + int(p[5]) / 1e6, int(p[2])))
        start = min(r[0] for r in rows) + self.args.warmup
        lat = sorted(r[1] for r in rows if r[0] >= start)
        end = max(r[0] for r in rows)
        pct = lambda p: lat[min(len(lat) - 1, int(p * len(lat)))] / 1000.0
        return cost.per_call({"clients": clients, "throughput": len(lat) / max(end - start, 1e-9), "tps_pgbench": tps,
                              "p50_ms": pct(0.5), "p99_ms": pct(0.99), "mean_ms": sum(lat) / len(lat) / 1000.0})

    def repeat(self, fn):
        return [fn() for _ in range(self.args.runs)]

    # ---- velmo -----------------------------------------------------------------------------

    def velmo_config(self, db, connector, policy, audit, name, ship_to=None):
        port = free_port()
        path = self.work / f"{name}.yaml"
        lines = [f"server: {{port: {port}}}", f"store: {{driver: sqlite, path: {self.work}/admin.db}}",
                 "connectors:", f"  - id: {connector}",
                 f"    database: {{driver: postgres, dsn: \"{db.dsn(connector)}\"}}"]
        if audit and ship_to:
            lines.append(f"audit: {{sqlite_path: {self.work}/{name}-audit.db, "
                         f"shipper: {{endpoint: \"{ship_to}\", interval: 1s}}}}")
        elif audit:
            lines.append(f"audit: {{sqlite_path: {self.work}/{name}-audit.db}}")
        path.write_text("\n".join(lines) + "\n")
        policy_path = self.work / f"{connector}-policy.yaml"
        policy_path.write_text(policy)
        run([self.velmo, "policy", "apply", "--config", str(path), "--file", str(policy_path), connector],
            capture_output=True)
        return {"path": path, "port": port, "connector": connector}

    def tool_matrix(self, url, key, pid=None):
        """Both tools at every client count; samples velmo's memory during the 32-client runs."""
        out = {}
        for tool, args, rand in [("get_orders_by_pk", '{"id":$RAND}', f"1:{ORDERS}"),
                                 ("search_orders", '{"filters":[{"column":"customer_id","op":"eq","value":$RAND}],"limit":50}',
                                  f"1:{CUSTOMERS}")]:
            for c in CLIENTS:
                sampler = RSSSampler(pid) if key == "velmo-audit" and c == max(CLIENTS) else None
                runs = self.repeat(lambda: self.loadgen_run(url, c, tool, args, rand, pid=pid))
                if sampler:
                    self.results.setdefault("memory", {})[f"rss_load_{tool}_kb"] = sampler.stop()
                out[f"{tool}/{c}"] = runs
                log(f"{key} {tool} x{c}: {statistics.median(r['throughput'] for r in runs):.0f} calls/s")
        self.results[key] = out

    def run_velmo(self, db):
        policy = "default_max_rows: 50\nquery_timeout: 5s\ntables:\n  orders: {expose: true}\n" \
                 "  wide: {expose: true, max_rows: 1000}\n"
        for audit in [True, False]:
            name = "velmo-audit" if audit else "velmo-noaudit"
            cfg = self.velmo_config(db, "bench", policy, audit, name)
            v = Velmo(self.velmo, cfg, self.work, name)
            try:
                self.results.setdefault("startup_bench_s", []).append(v.wait_ready())
                if audit:
                    time.sleep(2)
                    self.results["memory"] = {"rss_idle_kb": rss_kb(v.proc.pid), "threads_idle": threads_of(v.proc.pid)}
                self.tool_matrix(v.url, name, v.proc.pid)
                if audit:
                    self.results["memory"]["threads_load"] = threads_of(v.proc.pid)
                    runs = self.repeat(lambda: self.loadgen_run(v.url, 1, "search_wide", '{"limit":1000}'))
                    self.results["encoding"] = runs
                    log(f"search_wide 1000 rows: {statistics.median(r['mean_ms'] for r in runs):.2f} ms/call")
            finally:
                v.stop()

    def run_catalog(self, db):
        tables = "".join(f"  t{i}: {{expose: true}}\n" for i in range(1, CATALOG_TABLES + 1))
        cfg = self.velmo_config(db, "catalog", "default_max_rows: 50\ntables:\n" + tables, False, "catalog")
        startups, rss, lists, list_all, raw, tools = [], [], [], [], [], 0
        for _ in range(self.args.runs):
            v = Velmo(self.velmo, cfg, self.work, "catalog")
            try:
                startups.append(v.wait_ready(timeout=120))
                tools = v.tools
                rss.append(rss_kb(v.proc.pid))
                lists.append(self.loadgen_run(v.url, 1, method="tools/list", count=10))
                session = mcp_session(v.url)
                for _ in range(5):
                    t0 = time.monotonic()
                    mcp_list_all(v.url, session)
                    list_all.append((time.monotonic() - t0) * 1000)
                for _ in range(10):
                    raw.append(list_all_raw(v.port, cfg["connector"], session))
            finally:
                v.stop()
        self.results["catalog"] = {"startup_s": startups, "rss_kb": rss, "tools_list": lists, "tools_list_raw_ms": raw,
                                   "tools_list_all_ms": list_all, "tools": tools}
        times = []
        for _ in range(self.args.runs):
            t0 = time.monotonic()
            run([self.velmo, "introspect", "--config", str(cfg["path"])], stdout=subprocess.DEVNULL)
            times.append(time.monotonic() - t0)
        self.results["catalog"]["introspect_s"] = times
        log(f"catalogue: start-up {statistics.median(startups):.2f}s, introspect {statistics.median(times):.2f}s")

    # ---- raw SQL and the peer -------------------------------------------------------------

    def run_pgbench(self, db):
        get = self.work / "get.sql"
        get.write_text(f"\\set id random(1, {ORDERS})\n"
                       f"SELECT {ORDER_COLUMNS} FROM \"orders\" WHERE \"id\" = :id LIMIT 1;\n")
        search = self.work / "search.sql"
        search.write_text(f"\\set c random(1, {CUSTOMERS})\n"
                          f"SELECT {ORDER_COLUMNS} FROM \"orders\" WHERE \"customer_id\" = :c LIMIT 50;\n")
        out = {}
        for tool, script in [("get_orders_by_pk", get), ("search_orders", search)]:
            for c in CLIENTS:
                out[f"{tool}/{c}"] = self.repeat(lambda: self.pgbench_run(db, script, c))
                log(f"pgbench {tool} x{c}: {statistics.median(r['throughput'] for r in out[f'{tool}/{c}']):.0f} tps")
        self.results["raw"] = out

    def run_peer(self, db):
        entry = BENCH / "peer/node_modules/@bytebase/dbhub/dist/index.js"
        if not entry.exists():
            self.notes.append("The peer was not installed (npm install in bench/peer failed); its figures are missing.")
            return
        version = json.loads((BENCH / "peer/node_modules/@bytebase/dbhub/package.json").read_text())["version"]
        self.results["peer_version"] = version
        port = free_port()
        logf = open(self.work / "peer.log", "w")
        proc = subprocess.Popen(["node", str(entry), "--transport", "http", "--port", str(port),
                                 "--dsn", db.dsn("bench")], stdout=logf, stderr=subprocess.STDOUT, cwd=self.work)
        url = f"http://127.0.0.1:{port}/mcp"
        try:
            deadline = time.monotonic() + 60
            while True:
                try:
                    tools = mcp_tools_count(url)
                    break
                except (OSError, urllib.error.URLError, ValueError, KeyError):
                    if time.monotonic() > deadline or proc.poll() is not None:
                        raise RuntimeError(f"peer did not start; see {logf.name}")
                    time.sleep(0.1)
            out = {}
            for tool, sql, rand in [
                    ("get_orders_by_pk", f'SELECT {ORDER_COLUMNS} FROM "orders" WHERE "id" = $RAND LIMIT 1', f"1:{ORDERS}"),
                    ("search_orders", f'SELECT {ORDER_COLUMNS} FROM "orders" WHERE "customer_id" = $RAND LIMIT 50',
                     f"1:{CUSTOMERS}")]:
                args = json.dumps({"sql": sql})
                for c in CLIENTS:
                    out[f"{tool}/{c}"] = self.repeat(lambda: self.loadgen_run(url, c, "execute_sql", args, rand))
                    log(f"peer {tool} x{c}: {statistics.median(r['throughput'] for r in out[f'{tool}/{c}']):.0f} calls/s")
            self.results["peer"] = out
            self.results["peer_tools"] = tools
        finally:
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
            logf.close()

    def run_shipping(self, db):
        """get-by-key at 8 clients with the store shipping to `velmo collector` every second, and the
        shipping rate from a backlog (bench/ship_bench)."""
        cport = free_port()
        clog = open(self.work / "collector.log", "w")
        collector = subprocess.Popen([self.velmo, "collector", "--addr", f"127.0.0.1:{cport}"],
                                     stdout=subprocess.DEVNULL, stderr=clog)
        policy = "default_max_rows: 50\nquery_timeout: 5s\ntables:\n  orders: {expose: true}\n"
        cfg = self.velmo_config(db, "bench", policy, True, "velmo-ship", f"http://127.0.0.1:{cport}/ingest")
        v = Velmo(self.velmo, cfg, self.work, "velmo-ship")
        try:
            v.wait_ready()
            runs = self.repeat(lambda: self.loadgen_run(v.url, 8, "get_orders_by_pk", '{"id":$RAND}', f"1:{ORDERS}"))
            self.results["velmo-ship"] = {"get_orders_by_pk/8": runs}
            log(f"velmo-ship get_orders_by_pk x8: {statistics.median(r['throughput'] for r in runs):.0f} calls/s")
        finally:
            v.stop()
            collector.send_signal(signal.SIGTERM)
            collector.wait(timeout=15)
            clog.close()
        out = run([str(self.build / "bench" / "ship_bench"), str(SHIP_BACKLOG)], capture_output=True, text=True)
        self.results["ship_backlog"] = [json.loads(line) for line in out.stdout.splitlines() if line.strip()]
        for r in self.results["ship_backlog"]:
            log(f"shipping backlog, batch {r['batch']}: {r['per_second']:.0f} entries/s")

    def run_tool_list_size(self, db):
        """The demo shop's tools/list as an unrestricted identity and as the seed's read-only
        support role sees it: bytes of the result, and tokens as a rough bytes/4."""
        db.psql("postgres", "CREATE DATABASE velmo_demo")
        out = run(["psql", db.dsn("velmo_demo"), "-q", "-v", "ON_ERROR_STOP=1", "-f",
                   str(ROOT / "tests/fixtures/tools/shop.sql")], capture_output=True, text=True, check=False)
        if out.returncode != 0:
            raise RuntimeError(f"loading the demo shop: {out.stderr.strip()}")
        port = free_port()
        path = self.work / "demo.yaml"
        path.write_text(f"server: {{port: {port}}}\nstore: {{driver: sqlite, path: {self.work}/demo-admin.db}}\n"
                        f"auth: {{enabled: true}}\nconnectors:\n  - id: shop\n"
                        f"    database: {{driver: postgres, dsn: \"{db.dsn('velmo_demo')}\"}}\n")
        support = "velmo_" + os.urandom(32).hex()
        env = dict(os.environ, SUPPORT_BOT_TOKEN=support)
        run([self.velmo, "auth", "seed", "--config", str(path), "--file", str(ROOT / "examples/seed.yaml")],
            env=env, capture_output=True)
        run([self.velmo, "auth", "identity", "create", "--config", str(path), "--kind", "api_key", "bench-admin"],
            capture_output=True)
        created = run([self.velmo, "auth", "apikey", "create", "--config", str(path), "bench-admin"],
                      capture_output=True, text=True)
        admin = re.search(r"velmo_[0-9a-f]{64}", created.stdout + created.stderr).group(0)
        v = Velmo(self.velmo, {"port": port, "connector": "shop", "path": path}, self.work, "demo")
        sizes = {}
        try:
            deadline = time.monotonic() + 30
            while True:
                try:
                    urllib.request.urlopen(f"http://127.0.0.1:{port}/auth/config", timeout=2).read()
                    break
                except (OSError, urllib.error.URLError):
                    if time.monotonic() > deadline:
                        raise RuntimeError(f"demo server did not start; see {v.log.name}")
                    time.sleep(0.05)
            for label, token in [("unrestricted (no role)", admin), ("support role (read-only, two tables)", support)]:
                auth = {"Authorization": f"Bearer {token}"}
                session, _ = mcp_post(v.url, {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
                    "protocolVersion": "2025-06-18", "capabilities": {},
                    "clientInfo": {"name": "bench", "version": "1"}}}, headers=auth)
                raw = []
                _, listed = mcp_post(v.url, {"jsonrpc": "2.0", "id": 2, "method": "tools/list", "params": {}},
                                     session, headers=auth, raw=raw)
                result = json.dumps(listed["result"], separators=(",", ":"))
                sizes[label] = {"tools": len(listed["result"]["tools"]), "bytes": len(result.encode())}
        finally:
            v.stop()
        self.results["tool_list_size"] = sizes
        for label, s in sizes.items():
            log(f"tools/list for {label}: {s['tools']} tools, {s['bytes']} bytes")

    def run_profiles(self, db):
        """The five hottest frames of velmo (perf, self time by symbol) during get-by-key at 8
        clients with the audit store on; with --before, of that binary too, in the same run."""
        if not shutil.which("perf"):
            self.notes.append("perf is not installed: no profiles.")
            return
        policy = "default_max_rows: 50\nquery_timeout: 5s\ntables:\n  orders: {expose: true}\n"
        out = {}
        for label, binary in [("before", self.args.before), ("after", self.velmo)]:
            if not binary:
                continue
            cfg = self.velmo_config(db, "bench", policy, True, f"profile-{label}")
            v = Velmo(binary, cfg, self.work, f"profile-{label}")
            data = self.work / f"perf-{label}.data"
            try:
                v.wait_ready()
                rec = subprocess.Popen(["perf", "record", "-q", "-F", "999", "-o", str(data), "-p", str(v.proc.pid),
                                        "--", "sleep", str(self.args.duration)],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self.loadgen_run(v.url, 8, "get_orders_by_pk", '{"id":$RAND}', f"1:{ORDERS}")
                rec.wait(timeout=60)
            finally:
                v.stop()
            report = run(["perf", "report", "-i", str(data), "--no-children", "--sort", "dso,symbol", "--stdio"],
                         capture_output=True, text=True, check=False).stdout
            frames = []
            for line in report.splitlines():
                m = re.match(r"\s+([\d.]+)%\s+(\S+)\s+\[.\]\s+(.*)", line)
                if m:
                    frames.append({"percent": float(m.group(1)), "dso": m.group(2), "symbol": re.split(r"\s{2,}", m.group(3).strip())[0][:100]})
                if len(frames) == 5:
                    break
            out[label] = {"binary": binary, "frames": frames}
        self.results["profiles"] = out

    def run_encode_micro(self):
        binary = self.build / "bench" / "encode_bench"
        out = run([str(binary), "--benchmark_format=json", f"--benchmark_repetitions={self.args.runs}",
                   "--benchmark_report_aggregates_only=false"], capture_output=True, text=True)
        runs = [b for b in json.loads(out.stdout)["benchmarks"] if b.get("run_type") == "iteration"]
        self.results["encode_micro_us"] = [b["real_time"] for b in runs]
        self.results["encode_micro_bytes"] = runs[0].get("json_bytes") if runs else None

    # ---- the whole run ---------------------------------------------------------------------

    def main(self):
        log(f"work directory {self.work}")
        db = self.db = Database(self.work)
        try:
            db.load()
            self.results["pg_version"] = db.psql("bench", "SHOW server_version")
            self.run_velmo(db)
            self.run_pgbench(db)
            if not self.args.skip_peer:
                self.run_peer(db)
            self.run_catalog(db)
            self.run_tool_list_size(db)
            self.run_shipping(db)
            self.run_profiles(db)
            self.run_encode_micro()
        finally:
            db.stop()
        (self.work / "results.json").write_text(json.dumps(self.results, indent=1))
        report = Report(self.results, self.args, self.notes, self.velmo).render()
        # Sections measured by other scripts (the front door, the reports API, the tunnel) stay.
        out = Path(self.args.out)
        old = out.read_text() if out.exists() else ""
        kept = [m.start() for m in re.finditer(r"^## (8|9|10|11)\. ", old, re.M)]
        if kept:
            report += "\n" + old[kept[0]:]
        out.write_text(report)
        log(f"wrote {self.args.out} (raw figures in {self.work}/results.json)")


class RSSSampler:
    """Samples a process's resident memory every 100 ms until stopped; keeps the peak."""

    def __init__(self, pid):
        self.pid, self.peak, self.samples = pid, 0, []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while not self.done.wait(0.1):
            v = rss_kb(self.pid)
            if v:
                self.samples.append(v)

    def stop(self):
        self.done.set()
        self.thread.join()
        return {"peak": max(self.samples, default=0), "median": statistics.median(self.samples) if self.samples else 0}


class Report:
    def __init__(self, results, args, notes, velmo):
        self.r, self.args, self.notes, self.velmo = results, args, notes, velmo

    def machine(self):
        cpu = "unknown"
        try:
            cpu = next(l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name"))
        except (OSError, StopIteration):
            pass
        mem = next((l.split()[1] for l in open("/proc/meminfo") if l.startswith("MemTotal")), "0")
        gxx = run(["g++", "--version"], capture_output=True, text=True, check=False).stdout.splitlines()[0]
        node = run(["node", "--version"], capture_output=True, text=True, check=False).stdout.strip()
        version = run([self.velmo, "version"], capture_output=True, text=True, check=False).stdout.strip()
        commit = run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                     check=False).stdout.strip() or "unknown"
        dirty = run(["git", "-C", str(ROOT), "status", "--porcelain", "--untracked-files=no"], capture_output=True,
                    text=True, check=False).stdout.strip()
        return [f"- Date: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}",
                f"- CPU: {cpu}, {os.cpu_count()} logical cores; memory {int(mem) // 1024} MiB",
                f"- Kernel: {platform.release()}; compiler: {gxx}",
                f"- velmo: {version.splitlines()[0] if version else 'unknown'} (Release build) of commit {commit}"
                f"{' with local changes' if dirty else ''}",
                f"- PostgreSQL {self.r.get('pg_version', '?')} (scratch server of scripts/testdb.sh, fsync off)",
                f"- Peer: @bytebase/dbhub {self.r.get('peer_version', 'not run')} on Node.js {node}",
                f"- Each figure: median (min\u2013max) over {self.args.runs} runs of {self.args.duration:g} s "
                f"after a {self.args.warmup:g} s warm-up (each run draws its own keys); load generator, database "
                "and server share the machine. velmo writes its audit lines to a file, as a deployment's standard "
                "output would go to a journal or a log."]

    @staticmethod
    def med(runs, field):
        return statistics.median(r[field] for r in runs)

    def table(self, key, label):
        rows = [f"| Tool | Clients | Runs | {label} calls/s | p50 ms | p99 ms |", "|---|---:|---:|---:|---:|---:|"]
        for k, runs in self.r.get(key, {}).items():
            tool, c = k.split("/")
            rows.append(f"| `{tool}` | {c} | {len(runs)} | {fmt_stats(stats([r['throughput'] for r in runs]), digits=0)} | "
                        f"{fmt_stats(stats([r['p50_ms'] for r in runs]), digits=2)} | "
                        f"{fmt_stats(stats([r['p99_ms'] for r in runs]), digits=2)} |")
        return rows

    def ratios(self, other, label):
        rows = [f"| Tool | Clients | velmo calls/s | {label} calls/s | velmo/{label} |", "|---|---:|---:|---:|---:|"]
        for k, runs in self.r.get("velmo-audit", {}).items():
            if k not in self.r.get(other, {}):
                continue
            tool, c = k.split("/")
            v, o = self.med(runs, "throughput"), self.med(self.r[other][k], "throughput")
            rows.append(f"| `{tool}` | {c} | {v:.0f} | {o:.0f} | {v / o:.2f} |")
        return rows

    def targets(self):
        out = ["| Target | Measured | Met |", "|---|---|---|"]
        va, raw, peer = self.r.get("velmo-audit", {}), self.r.get("raw", {}), self.r.get("peer", {})
        for tool, goal in [("get_orders_by_pk", 0.5), ("search_orders", 0.6)]:
            for c in [8, 32]:
                k = f"{tool}/{c}"
                if k in va and k in raw:
                    ratio = self.med(va[k], "throughput") / self.med(raw[k], "throughput")
                    out.append(f"| `{tool}` at {c} clients \u2265 {goal:.1f}\u00d7 raw PostgreSQL | {ratio:.2f}\u00d7 | "
                               f"{'yes' if ratio >= goal else 'no'} |")
                if k in va and k in peer:
                    ratio = self.med(va[k], "throughput") / self.med(peer[k], "throughput")
                    out.append(f"| `{tool}` at {c} clients \u2265 10\u00d7 the peer | {ratio:.1f}\u00d7 | "
                               f"{'yes' if ratio >= 10 else 'no'} |")
        vn = self.r.get("velmo-noaudit", {})
        for tool in ["get_orders_by_pk", "search_orders"]:
            for c in [1, 8]:
                k = f"{tool}/{c}"
                if k in va and k in vn:
                    ratio = self.med(va[k], "throughput") / self.med(vn[k], "throughput")
                    out.append(f"| `{tool}` at {c} clients with the audit store \u2265 0.85\u00d7 without | "
                               f"{ratio:.2f}\u00d7 | {'yes' if ratio >= 0.85 else 'no'} |")
        k = "get_orders_by_pk/8"
        if k in va and all("velmo_cpu_us" in x and "pg_cpu_us" in x for x in va[k]):
            vc, pc = self.med(va[k], "velmo_cpu_us"), self.med(va[k], "pg_cpu_us")
            out.append(f"| velmo CPU per `get_orders_by_pk` call (8 clients) \u2264 the PostgreSQL backend's | "
                       f"{vc:.0f} µs vs {pc:.0f} µs | {'yes' if vc <= pc else 'no'} |")
        if self.r.get("encode_micro_us") and self.r.get("encode_micro_bytes"):
            mbs = self.r["encode_micro_bytes"] / statistics.median(self.r["encode_micro_us"])  # bytes/µs = MB/s
            out.append(f"| Result encoding \u2265 500 MB/s | {mbs:.0f} MB/s | {'yes' if mbs >= 500 else 'no'} |")
        cat = self.r.get("catalog", {})
        if cat.get("tools_list_raw_ms"):
            # velmo's part: every page received, not decoded (decoding 5 MB of JSON is the client's).
            ms = statistics.median(cat["tools_list_raw_ms"])
            parsed = statistics.median(x["p50_ms"] for x in cat["tools_list"])
            out.append(f"| `tools/list` of {cat.get('tools')} tools (every page) \u2264 20 ms | {ms:.1f} ms received "
                       f"({parsed:.1f} ms with velmo-loadgen's JSON parse) | {'yes' if ms <= 20 else 'no'} |")
        if "get_orders_by_pk/8" in va:
            p99 = self.med(va["get_orders_by_pk/8"], "p99_ms")
            out.append(f"| `get_orders_by_pk` p99 at 8 clients < 5 ms | {p99:.2f} ms | {'yes' if p99 < 5 else 'no'} |")
        mem = self.r.get("memory", {})
        if mem.get("rss_idle_kb"):
            mb = mem["rss_idle_kb"] / 1024
            out.append(f"| Resident memory idle < 30 MB | {mb:.1f} MiB | {'yes' if mb < 30 else 'no'} |")
        ship = self.r.get("velmo-ship", {}).get("get_orders_by_pk/8")
        if ship and "get_orders_by_pk/8" in va:
            ratio = self.med(ship, "throughput") / self.med(va["get_orders_by_pk/8"], "throughput")
            out.append(f"| `get_orders_by_pk` at 8 clients with the shipper on \u2265 0.9\u00d7 store only | "
                       f"{ratio:.2f}\u00d7 | {'yes' if ratio >= 0.9 else 'no'} |")
        for b in self.r.get("ship_backlog", []):
            if b["batch"] == 200:
                out.append(f"| Shipping a backlog of {b['entries']:,} (batches of 200) \u2265 20,000 entries/s | "
                           f"{b['per_second']:,.0f}/s | {'yes' if b['per_second'] >= 20000 else 'no'} |")
        if cat.get("startup_s"):
            s = statistics.median(cat["startup_s"])
            out.append(f"| Start-up against {CATALOG_TABLES:,} tables \u2264 1 s | {s:.2f} s | {'yes' if s <= 1 else 'no'} |")
        return out

    def render(self):
        r = self.r
        lines = ["# Benchmark results", "",
                 "Written by `make bench` (bench/bench.py); numbers from one run on the machine below.", "",
                 "## Machine", ""] + self.machine()
        lines += ["", "## Dataset", "",
                  f"- `orders`: {ORDERS:,} rows, primary key `id`, index on `customer_id` ({CUSTOMERS:,} customers, "
                  "about 10 orders each); `search_orders` filters on `customer_id` with limit 50.",
                  "- `wide`: 1,000 rows of 10 columns (integer, bigint, numeric, double, text, varchar, boolean, "
                  "timestamptz, date, jsonb).",
                  f"- `catalog` database: {CATALOG_TABLES:,} tables of 6 columns, each with a foreign key to the previous one.",
                  "", "## 1. Tool calls through velmo (audit store on)", ""] + self.table("velmo-audit", "velmo")
        lines += ["", "## 2. The same statements as raw SQL (pgbench, prepared statements)", ""] + self.table("raw", "raw")
        lines += ["", "velmo against raw PostgreSQL:", ""] + self.ratios("raw", "raw")
        lines += ["", "## 3. The same statements through the peer's SQL tool", ""]
        if "peer" in r:
            lines += self.table("peer", "peer") + ["", "velmo against the peer:", ""] + self.ratios("peer", "peer")
        else:
            lines += ["Not run."]
        lines += ["", "## 4. Audit overhead (audit store off)", ""] + self.table("velmo-noaudit", "velmo, no store")
        lines += ["", "| Tool | Clients | with store / without |", "|---|---:|---:|"]
        for k, runs in r.get("velmo-audit", {}).items():
            if k in r.get("velmo-noaudit", {}):
                tool, c = k.split("/")
                ratio = self.med(runs, "throughput") / self.med(r["velmo-noaudit"][k], "throughput")
                lines.append(f"| `{tool}` | {c} | {ratio:.2f} |")
        lines += ["", "### Where the time of a call goes", "",
                  "CPU time per call of the velmo process and of the PostgreSQL backends serving it, from "
                  "/proc/<pid>/stat over each measured interval divided by the calls in it; velmo's system calls "
                  "and context switches from `perf stat` on the process over the same interval. Medians of the runs.",
                  "", "| Tool | Clients | Audit store | velmo CPU µs/call | PostgreSQL CPU µs/call | velmo/PostgreSQL | "
                  "system calls/call | context switches/call |", "|---|---:|---|---:|---:|---:|---:|---:|"]
        for key, label in [("velmo-audit", "on"), ("velmo-noaudit", "off"), ("raw", "pgbench")]:
            for k, runs in r.get(key, {}).items():
                tool, c = k.split("/")
                med = lambda f: statistics.median(x[f] for x in runs) if all(f in x for x in runs) else None
                vc, pc = med("velmo_cpu_us"), med("pg_cpu_us")
                cell = lambda v, d=1: "" if v is None else f"{v:.{d}f}"
                lines.append(f"| `{tool}` | {c} | {label} | {cell(vc)} | {cell(pc)} | "
                             f"{cell(vc / pc if vc and pc else None, 2)} | {cell(med('syscalls_per_call'))} | "
                             f"{cell(med('cswitches_per_call'))} |")
        mem, cat = r.get("memory", {}), r.get("catalog", {})
        lines += ["", "## 5. Memory, start-up and the catalogue", "",
                  "| Figure | Value |", "|---|---|"]
        if mem:
            lines.append(f"| Resident memory idle, one connector | {mem.get('rss_idle_kb', 0) / 1024:.1f} MiB "
                         f"({mem.get('threads_idle')} threads) |")
            for tool in ["get_orders_by_pk", "search_orders"]:
                s = mem.get(f"rss_load_{tool}_kb")
                if s:
                    lines.append(f"| Resident memory under 32 clients, `{tool}` | peak {s['peak'] / 1024:.1f} MiB, "
                                 f"median {s['median'] / 1024:.1f} MiB |")
        if r.get("startup_bench_s"):
            lines.append(f"| Start-up to first `tools/list`, one table connector | "
                         f"{fmt_stats(stats([s * 1000 for s in r['startup_bench_s']]), ' ms', 0)} |")
        if cat:
            lines.append(f"| Start-up to first `tools/list`, {CATALOG_TABLES:,} tables ({cat.get('tools')} tools) | "
                         f"{fmt_stats(stats(cat['startup_s']), ' s', 2)} |")
            lines.append(f"| `tools/list` of all {cat.get('tools')} tools, page after page, {CATALOG_TABLES:,} tables | "
                         f"{fmt_stats(stats([x['p50_ms'] for x in cat['tools_list']]), ' ms', 1)} (p50 of 10 lists, "
                         "velmo-loadgen, every page parsed) |")
            if cat.get("tools_list_raw_ms"):
                lines.append(f"| The same, pages read as bytes on one connection (Python http.client, 10 lists) | "
                             f"{fmt_stats(stats(cat['tools_list_raw_ms']), ' ms', 1)} |")
            if cat.get("tools_list_all_ms"):
                lines.append(f"| The same with a Python client (JSON decoding included) | "
                             f"{fmt_stats(stats(cat['tools_list_all_ms']), ' ms', 1)} |")
            lines.append(f"| Resident memory after start-up, {CATALOG_TABLES:,} tables | "
                         f"{fmt_stats(stats([x / 1024 for x in cat['rss_kb']]), ' MiB', 1)} |")
            lines.append(f"| `velmo introspect` of {CATALOG_TABLES:,} tables (whole command) | "
                         f"{fmt_stats(stats(cat['introspect_s']), ' s', 2)} |")
        if r.get("tool_list_size"):
            lines += ["", "`tools/list` of the demo shop (tests/fixtures/tools/shop.sql, examples/seed.yaml) per caller:",
                      "", "| Caller | Tools | Bytes | Tokens (bytes/4) |", "|---|---:|---:|---:|"]
            for label, s in r["tool_list_size"].items():
                lines.append(f"| {label} | {s['tools']} | {s['bytes']:,} | {s['bytes'] // 4:,} |")
        lines += ["", "Resident memory is VmRSS from /proc; the thread count is the process's task count.", "",
                  "## 6. Result encoding", ""]
        if "encoding" in r:
            runs = r["encoding"]
            lines += [f"`search_wide` returning 1,000 rows of 10 mixed-type columns, one client: "
                      f"{fmt_stats(stats([x['mean_ms'] for x in runs]), ' ms', 2)} per call end to end "
                      f"(p99 {fmt_stats(stats([x['p99_ms'] for x in runs]), ' ms', 2)})."]
        if r.get("encode_micro_us"):
            lines += ["", f"Encoding alone (bench/encode_bench, the same shape in memory, "
                      f"{int(r.get('encode_micro_bytes') or 0):,} bytes of JSON): "
                      f"{fmt_stats(stats(r['encode_micro_us']), ' µs', 0)} per 1,000 rows."]
        lines += ["", "## 7. Audit shipping", ""]
        ship, va, vn = r.get("velmo-ship", {}), r.get("velmo-audit", {}), r.get("velmo-noaudit", {})
        k = "get_orders_by_pk/8"
        if k in ship:
            lines += ["`get_orders_by_pk` at 8 clients while the store ships to `velmo collector` every second:", "",
                      "| Configuration | calls/s | p99 ms |", "|---|---:|---:|"]
            for label, runs in [("store + shipper", ship.get(k)), ("store only", va.get(k)), ("no store", vn.get(k))]:
                if runs:
                    lines.append(f"| {label} | {fmt_stats(stats([x['throughput'] for x in runs]), '', 0)} | "
                                 f"{fmt_stats(stats([x['p99_ms'] for x in runs]), '', 2)} |")
        if r.get("ship_backlog"):
            lines += ["", "A backlog in the audit store shipped to the collector (bench/ship_bench, one run):", ""]
        for b in r.get("ship_backlog", []):
            lines.append(f"- {b['entries']:,} entries in batches of {b['batch']}: {b['seconds']:.2f} s, "
                         f"{b['per_second']:,.0f} entries/s")
        if r.get("profiles"):
            lines += ["", "## Profiles", "",
                      "The five hottest frames of the velmo process (perf record at 999 Hz, self time by symbol) "
                      "during `get_orders_by_pk` at 8 clients with the audit store on. Kernel frames are the system "
                      "calls and, on this virtual machine, the hypervisor's interrupt path after task switches."]
            for label, p in r["profiles"].items():
                lines += ["", f"{label} (`{p['binary']}`):", "", "| Self % | Object | Frame |", "|---:|---|---|"]
                lines += [f"| {f['percent']:.1f} | {f['dso']} | `{f['symbol']}` |" for f in p["frames"]]
        lines += ["", "## Targets", ""] + self.targets()
        if self.notes:
            lines += ["", "## Notes", ""] + [f"- {n}" for n in self.notes]
        return "\n".join(lines) + "\n"


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=str(ROOT / "build/release"), help="build directory with velmo and the load generator")
    p.add_argument("--out", default=str(BENCH / "results.md"))
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--duration", type=float, default=5.0, help="measured seconds per run")
    p.add_argument("--warmup", type=float, default=1.0)
    p.add_argument("--skip-peer", action="store_true")
    p.add_argument("--before", help="an older velmo binary to profile beside this one")
    Runner(p.parse_args()).main()


if __name__ == "__main__":
    main()
