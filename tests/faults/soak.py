#!/usr/bin/env python3
"""Soak run (`make soak`, never part of `make test`): velmo serve under steady load for a long
time, with zero failed calls allowed and resident memory that must stay flat.

A scratch PostgreSQL (scripts/testdb.sh with a state of its own) gets a 100,000-row orders
table; velmo serves it with the audit store on; two load generators keep 32 clients busy (half
get-by-key, half searches) for --minutes. Resident memory is sampled every 10 seconds (more often
in runs shorter than five minutes, so that every run is judged); the curve is printed and written
to build/soak/rss.csv. Fails when any call failed, when a load generator made no call, when velmo
died, or when memory in the second half of the run (after a warm-up of a fifth of it, at most a
minute) grew past the first half's peak by more than 10% + 8 MiB. A run too short to sample
memory at least four times after its warm-up is refused.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))
from bench import free_port, rss_kb, threads_of  # noqa: E402  (the benchmark's process helpers)
ORDERS = 100_000
MIN_SECONDS = 30  # shorter runs leave too few memory samples to judge


def log(msg):
    print(f"[soak {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def sampling(seconds):
    """The seconds between memory samples and the warm-up left out of the memory check."""
    return max(1.0, min(10.0, seconds / 30)), min(60.0, seconds / 5)


def verdict(results, samples, warmup, velmo_status):
    """What failed: the load generators' results, the (seconds, rss_kb, threads) samples and the
    exit status of velmo (None while it runs)."""
    failures = []
    if velmo_status is not None:
        failures.append(f"velmo exited with status {velmo_status}")
    for res in results:
        if not res or res.get("errors"):
            failures.append(f"failed calls: {res.get('errors')} (first: {res.get('first_error')})")
        elif not res.get("calls"):
            failures.append("a load generator made no calls")
    warm = [s for s in samples if s[0] >= warmup and s[1]]
    if len(warm) < 4:
        failures.append(f"{len(warm)} memory samples after the warm-up, too few to tell whether memory stayed flat")
    else:
        mid = len(warm) // 2
        first, second = max(s[1] for s in warm[:mid]), max(s[1] for s in warm[mid:])
        log(f"peak RSS first half {first / 1024:.1f} MiB, second half {second / 1024:.1f} MiB")
        if second > first * 1.10 + 8 * 1024:
            failures.append(f"resident memory grew from {first} kB to {second} kB")
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--minutes", type=float, default=float(os.environ.get("SOAK_MINUTES", "10")))
    ap.add_argument("--clients", type=int, default=32)
    args = ap.parse_args()
    if args.minutes * 60 < MIN_SECONDS:
        ap.error(f"--minutes {args.minutes} is shorter than {MIN_SECONDS} s: too short to judge memory")
    build = Path(args.build).resolve()
    work = Path(tempfile.mkdtemp(prefix="velmo-soak-"))
    out_dir = ROOT / "build" / "soak"
    out_dir.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, VELMO_TESTDB_STATE=str(work / "testdb.state"))
    started = subprocess.run(["bash", str(ROOT / "scripts/testdb.sh"), "start"], env=env, capture_output=True,
                             text=True)
    if started.returncode != 0:
        sys.exit(f"soak: starting the scratch databases failed:\n{started.stderr}")
    velmo = None
    try:
        server = re.search(r"VELMO_TEST_PG_DSN='([^']+)'", started.stdout).group(1).split("/postgres?")[0]
        dsn = f"{server}/soak?sslmode=disable"
        psql = lambda db, sql: subprocess.run(["psql", f"{server}/{db}?sslmode=disable", "-qAt", "-v",
                                               "ON_ERROR_STOP=1", "-c", sql], check=True, capture_output=True)
        log(f"loading {ORDERS:,} orders")
        psql("postgres", "CREATE DATABASE soak")
        psql("soak", f"""CREATE TABLE orders (id bigserial PRIMARY KEY, customer_id integer NOT NULL,
            amount numeric(10,2) NOT NULL, status text NOT NULL, placed_at timestamptz NOT NULL, note text);
          INSERT INTO orders (customer_id, amount, status, placed_at, note)
            SELECT 1 + i % 5000, (i % 10000) / 100.0, (ARRAY['new','paid','shipped'])[1 + i % 3],
                   timestamptz '2024-01-01 00:00:00+00' + i * interval '1 minute', 'order ' || i
            FROM generate_series(1, {ORDERS}) AS i;
          CREATE INDEX orders_customer_id ON orders (customer_id); ANALYZE;""")
        port = free_port()
        config = work / "config.yaml"
        config.write_text(f"server: {{port: {port}}}\nstore: {{driver: sqlite, path: {work}/admin.db}}\n"
                          f"connectors:\n  - id: soak\n    database: {{driver: postgres, dsn: \"{dsn}\"}}\n"
                          f"audit: {{sqlite_path: {work}/audit.db}}\n")
        policy = work / "policy.yaml"
        policy.write_text("default_max_rows: 50\nquery_timeout: 5s\ntables:\n  orders: {expose: true}\n")
        subprocess.run([str(build / "velmo"), "policy", "apply", "--config", str(config), "--file", str(policy),
                        "soak"], check=True, capture_output=True)
        errlog = open(work / "velmo.log", "w")
        velmo = subprocess.Popen([str(build / "velmo"), "serve", "--config", str(config)],
                                 stdout=subprocess.DEVNULL, stderr=errlog)
        deadline = time.monotonic() + 60
        while "velmo listening" not in (work / "velmo.log").read_text():
            if velmo.poll() is not None or time.monotonic() > deadline:
                sys.exit(f"soak: velmo did not start:\n{(work / 'velmo.log').read_text()}")
            time.sleep(0.05)

        seconds = int(args.minutes * 60)
        url = f"http://127.0.0.1:{port}/mcp/soak"
        half = args.clients // 2
        loadgen = str(build / "bench" / "velmo-loadgen")
        gens = [subprocess.Popen([loadgen, "--url", url, "--clients", str(n), "--duration", f"{seconds}s",
                                  "--tool", tool, "--args", a, "--rand", r], stdout=subprocess.PIPE, text=True)
                for n, tool, a, r in [
                    (half, "get_orders_by_pk", '{"id":$RAND}', f"1:{ORDERS}"),
                    (args.clients - half, "search_orders",
                     '{"filters":[{"column":"customer_id","op":"eq","value":$RAND}],"limit":20}', "1:5000")]]
        log(f"{args.clients} clients for {seconds} s against {url}")
        every, warmup = sampling(seconds)
        samples = []
        t0 = time.monotonic()
        while any(g.poll() is None for g in gens):
            time.sleep(every)
            if velmo.poll() is not None:
                break
            samples.append((round(time.monotonic() - t0), rss_kb(velmo.pid), threads_of(velmo.pid)))
            log(f"t={samples[-1][0]:>4}s rss={samples[-1][1] / 1024:.1f} MiB threads={samples[-1][2]}")
        results = [json.loads(g.communicate()[0] or "{}") for g in gens]
        with open(out_dir / "rss.csv", "w") as f:
            f.write("seconds,rss_kb,threads\n")
            for s in samples:
                f.write(f"{s[0]},{s[1]},{s[2]}\n")
        failures = verdict(results, samples, warmup, velmo.poll())
        calls = sum(r.get("calls", 0) for r in results)
        log(f"{calls:,} calls, {sum(r.get('errors', 0) for r in results)} errors; RSS curve in {out_dir}/rss.csv")
        if failures:
            sys.exit("soak failed: " + "; ".join(failures))
    finally:
        if velmo and velmo.poll() is None:
            velmo.terminate()
            velmo.wait(timeout=20)
        subprocess.run(["bash", str(ROOT / "scripts/testdb.sh"), "stop"], env=env, capture_output=True)


if __name__ == "__main__":
    main()
