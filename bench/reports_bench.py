#!/usr/bin/env python3
"""Cost of the reports API on a large audit store, and of scraping /metrics every second.

Fills an audit store with --rows entries (the server's own schema; the server adds its running
counts when it opens the file), starts `velmo serve` on it with one PostgreSQL connector (--dsn),
then times GET /reports/summary and GET /reports/recent?limit=1000 (min / median / max of
--runs requests) and the CPU the server spends while /metrics is scraped once a second for
--scrape-seconds, as a share of one core (from /proc/<pid>/stat).

    bench/reports_bench.py --velmo build/release/cmd/velmo/velmo --dsn "$VELMO_TEST_PG_DSN"
"""
import argparse
import os
import socket
import sqlite3
import statistics
import subprocess
import tempfile
import time
import urllib.request

SCHEMA = """
CREATE TABLE audit_entries (
  id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL, connector_id TEXT NOT NULL DEFAULT '',
  tool TEXT NOT NULL, table_name TEXT NOT NULL DEFAULT '', params TEXT NOT NULL DEFAULT '', verdict TEXT NOT NULL,
  message TEXT NOT NULL DEFAULT '', blocked_reason TEXT NOT NULL DEFAULT '', duration_ms INTEGER NOT NULL DEFAULT 0,
  row_count INTEGER NOT NULL DEFAULT 0, client_name TEXT NOT NULL DEFAULT '', client_version TEXT NOT NULL DEFAULT '',
  identity TEXT NOT NULL DEFAULT '', request_id TEXT NOT NULL DEFAULT '');
"""
TOOLS = ["search_orders", "get_orders_by_pk", "aggregate_orders", "search_customers", "schema_overview"]
VERDICTS = ["allowed"] * 8 + ["blocked", "error"]
IDENTITIES = ["", "alice", "bob", "carol"]


def fill(path, rows):
    db = sqlite3.connect(path)
    db.executescript("PRAGMA journal_mode=WAL;" + SCHEMA)
    params = '{"limit":5,"filters":[{"column":"status","op":"eq","value":"paid"}]}'
    db.executemany(
        "INSERT INTO audit_entries (timestamp, connector_id, tool, table_name, params, verdict, duration_ms, identity,"
        " request_id) VALUES (?,?,?,?,?,?,?,?,?)",
        ((f"2024-05-{1 + i * 30 // rows:02d}T10:00:{i % 60:02d}.{i % 1000:03d}Z", "shop", TOOLS[i % 5], "orders",
          params, VERDICTS[i % 10], i % 200, IDENTITIES[i % 4], f"req-{i}") for i in range(rows)))
    db.commit()
    db.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def timed_get(url):
    t = time.perf_counter()
    with urllib.request.urlopen(url, timeout=60) as r:
        r.read()
    return (time.perf_counter() - t) * 1000


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--velmo", required=True)
    p.add_argument("--dsn", required=True, help="a PostgreSQL database for the one connector")
    p.add_argument("--rows", type=int, default=1_000_000)
    p.add_argument("--runs", type=int, default=20)
    p.add_argument("--scrape-seconds", type=int, default=30)
    a = p.parse_args()
    with tempfile.TemporaryDirectory() as d:
        fill(f"{d}/audit.db", a.rows)
        port = free_port()
        with open(f"{d}/config.yaml", "w") as f:
            f.write(f"server: {{port: {port}}}\nstore: {{driver: sqlite, path: {d}/admin.db}}\n"
                    f"connectors:\n  - id: shop\n    database: {{driver: postgres, dsn: \"{a.dsn}\"}}\n"
                    f"audit: {{sqlite_path: {d}/audit.db}}\n")
        started = time.perf_counter()
        proc = subprocess.Popen([a.velmo, "serve", "--config", f"{d}/config.yaml"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        try:
            for line in proc.stderr:
                if "velmo listening" in line:
                    break
            print(f"start-up on {a.rows} rows (counts built once): {time.perf_counter() - started:.1f} s")
            base = f"http://127.0.0.1:{port}"
            for path in ["/reports/summary", "/reports/recent?limit=1000"]:
                ms = [timed_get(base + path) for _ in range(a.runs)]
                print(f"{path}: min {min(ms):.1f} ms, median {statistics.median(ms):.1f} ms, max {max(ms):.1f} ms")
            before, t0 = cpu_seconds(proc.pid), time.perf_counter()
            for _ in range(a.scrape_seconds):
                timed_get(base + "/metrics")
                time.sleep(1)
            share = (cpu_seconds(proc.pid) - before) / (time.perf_counter() - t0) * 100
            print(f"/metrics scraped every second: {share:.2f}% of one core (whole process, idle included)")
        finally:
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
