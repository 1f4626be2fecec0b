#!/usr/bin/env python3
"""The front door under load: two velmo binaries side by side in one run.

Both binaries serve the benchmark dataset (bench.py's) at the same time, each on its own port
with its own audit store; every measured cell runs the older one, then the newer one, --runs
times, so both meet the same machine. Measured:

- get-by-key and search at 8, 32 and 128 clients: calls/s and p99 (velmo-loadgen);
- 5,000 idle connections held open: resident memory and threads of each server, and the time of
  one tools/call made while they are open;
- the newer binary only: stateless (2026-07-28) calls against session calls, at 8 and 32 clients.

Writes the section "8. The front door" of bench/results.md (replacing an earlier one).

    bench/front_door.py --before /path/to/older/velmo --build build/release
"""
import argparse
import json
import resource
import socket
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench as B  # noqa: E402

CLIENTS = [8, 32, 128]
TOOLS = [("get_orders_by_pk", '{"id":$RAND}', f"1:{B.ORDERS}"),
         ("search_orders", '{"filters":[{"column":"customer_id","op":"eq","value":$RAND}],"limit":50}',
          f"1:{B.CUSTOMERS}")]
POLICY = "default_max_rows: 50\nquery_timeout: 5s\ntables:\n  orders: {expose: true}\n"
SECTION = "## 8. The front door"


def idle_connections(port, n):
    """Opens n TCP connections to the server and keeps them without sending a byte."""
    socks = []
    for _ in range(n):
        s = socket.socket()
        s.settimeout(5)
        try:
            s.connect(("127.0.0.1", port))
        except OSError:
            s.close()
            break
        socks.append(s)
    return socks


def one_call_ms(url):
    t0 = time.monotonic()
    session, _ = B.mcp_post(url, {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
        "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}})
    _, res = B.mcp_post(url, {"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {
        "name": "get_orders_by_pk", "arguments": {"id": 42}}}, session)
    if "result" not in res:
        raise RuntimeError(f"call during idle connections failed: {res}")
    return (time.monotonic() - t0) * 1000


class FrontDoor(B.Runner):
    def __init__(self, args):
        super().__init__(args)
        self.before = args.before

    def serve(self, db, binary, name):
        cfg = self.velmo_config(db, "bench", POLICY, True, name)
        v = B.Velmo(binary, cfg, self.work, name)
        v.wait_ready()
        return v

    def loadgen_stateless(self, url, clients, tool, args, rand):
        cmd = [self.loadgen, "--url", url, "--clients", str(clients), "--tool", tool, "--args", args, "--rand", rand,
               "--duration", f"{self.args.duration}s", "--warmup", f"{self.args.warmup}s", "--stateless"]
        out = B.run(cmd, capture_output=True, text=True, check=False)
        res = json.loads(out.stdout) if out.stdout.strip() else {}
        if out.returncode != 0 or res.get("errors"):
            raise RuntimeError(f"load generator failed ({' '.join(cmd)}): {res.get('first_error') or out.stderr}")
        return res

    def run_all(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        db = B.Database(self.work)
        try:
            db.load()
            old = self.serve(db, self.before, "before")
            new = self.serve(db, self.velmo, "after")
            try:
                self.matrix(old, new)
                self.idle(old, new)
                self.stateless(new)
            finally:
                old.stop()
                new.stop()
        finally:
            db.stop()

    def matrix(self, old, new):
        out = {}
        for tool, args, rand in TOOLS:
            for c in CLIENTS:
                cell = {"before": [], "after": []}
                for _ in range(self.args.runs):
                    cell["before"].append(self.loadgen_run(old.url, c, tool, args, rand))
                    cell["after"].append(self.loadgen_run(new.url, c, tool, args, rand))
                out[f"{tool}/{c}"] = cell
                med = {k: statistics.median(r["throughput"] for r in v) for k, v in cell.items()}
                B.log(f"{tool} x{c}: before {med['before']:.0f}/s, after {med['after']:.0f}/s")
        self.results["matrix"] = out

    def idle(self, old, new):
        # Handler threads started for the load above end after 30 s without work; the idle
        # figures are taken once they had the time to.
        time.sleep(35)
        out = {}
        for key, v in [("before", old), ("after", new)]:
            socks = idle_connections(v.port, self.args.idle)
            try:
                time.sleep(2)
                out[key] = {"open": len(socks), "rss_kb": B.rss_kb(v.proc.pid),
                            "threads": B.threads_of(v.proc.pid), "call_ms": one_call_ms(v.url)}
            except Exception as e:  # the older binary may not survive this; that is a result too
                out[key] = {"open": len(socks), "error": str(e)}
            finally:
                for s in socks:
                    s.close()
            B.log(f"{key} with {self.args.idle} idle connections: {out[key]}")
            time.sleep(2)
        self.results["idle"] = out

    def stateless(self, new):
        out = {}
        tool, args, rand = TOOLS[0]
        for c in [8, 32]:
            cell = {"session": [], "stateless": []}
            for _ in range(self.args.runs):
                cell["session"].append(self.loadgen_run(new.url, c, tool, args, rand))
                cell["stateless"].append(self.loadgen_stateless(new.url, c, tool, args, rand))
            out[f"{tool}/{c}"] = cell
            med = {k: statistics.median(r["throughput"] for r in v) for k, v in cell.items()}
            B.log(f"{tool} x{c}: session {med['session']:.0f}/s, stateless {med['stateless']:.0f}/s")
        self.results["stateless"] = out


def med(runs, field):
    return statistics.median(r[field] for r in runs)


def render(r, args):
    lines = [SECTION, "",
             f"Two binaries side by side in one run (`bench/front_door.py`, {args.runs} runs of "
             f"{args.duration:g} s per cell, medians): before = `{args.before_label}`, after = this tree. "
             "Both serve the dataset above with the audit store on; the load generator shares the machine.",
             "", "| Tool | Clients | Before calls/s | After calls/s | After/before | Before p99 ms | After p99 ms |",
             "|---|---|---|---|---|---|---|"]
    for key, cell in r["matrix"].items():
        tool, c = key.split("/")
        b, a = med(cell["before"], "throughput"), med(cell["after"], "throughput")
        lines.append(f"| {tool} | {c} | {b:.0f} | {a:.0f} | {a / b:.2f}\u00d7 | "
                     f"{med(cell['before'], 'p99_ms'):.2f} | {med(cell['after'], 'p99_ms'):.2f} |")
    lines += ["", f"{args.idle:,} idle connections held open (no byte sent), then one initialize + tools/call:", "",
              "| Binary | Connections open | Resident memory | Threads | Call while they are open |",
              "|---|---|---|---|---|"]
    for key, v in r["idle"].items():
        if "error" in v:
            lines.append(f"| {key} | {v['open']} | \u2013 | \u2013 | failed: {v['error']} |")
        else:
            lines.append(f"| {key} | {v['open']} | {v['rss_kb'] / 1024:.1f} MiB | {v['threads']} | "
                         f"{v['call_ms']:.1f} ms |")
    lines += ["", "Stateless 2026-07-28 calls (no session; `_meta` and the mirrored headers on every request) "
              "against session calls, after only:", "",
              "| Tool | Clients | Session calls/s | Stateless calls/s | Stateless/session | Session p99 ms | "
              "Stateless p99 ms |", "|---|---|---|---|---|---|---|"]
    for key, cell in r["stateless"].items():
        tool, c = key.split("/")
        s, st = med(cell["session"], "throughput"), med(cell["stateless"], "throughput")
        lines.append(f"| {tool} | {c} | {s:.0f} | {st:.0f} | {st / s:.2f}\u00d7 | "
                     f"{med(cell['session'], 'p99_ms'):.2f} | {med(cell['stateless'], 'p99_ms'):.2f} |")
    return "\n".join(lines) + "\n"


def write_section(path, text):
    old = path.read_text() if path.exists() else ""
    start = old.find(SECTION)
    if start < 0:
        path.write_text(old.rstrip("\n") + "\n\n" + text)
        return
    end = old.find("\n## ", start + len(SECTION))
    path.write_text(old[:start] + text + (old[end:] if end >= 0 else ""))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--before", required=True, help="the older velmo binary")
    p.add_argument("--before-label", default="the older binary", help="how the report names it")
    p.add_argument("--build", default=str(B.ROOT / "build/release"), help="build directory of the newer binary")
    p.add_argument("--out", default=str(B.BENCH / "results.md"))
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--duration", type=float, default=5.0)
    p.add_argument("--warmup", type=float, default=1.0)
    p.add_argument("--idle", type=int, default=5000)
    args = p.parse_args()
    runner = FrontDoor(args)
    runner.run_all()
    (runner.work / "front_door.json").write_text(json.dumps(runner.results, indent=1))
    write_section(Path(args.out), render(runner.results, args))
    B.log(f"wrote {args.out} (raw figures in {runner.work}/front_door.json)")


if __name__ == "__main__":
    main()
