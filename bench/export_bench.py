#!/usr/bin/env python3
"""wqltool export against wqltool decrypt of the same 1,000,000-line Domains list, in paired
runs of the whole process (wall time and peak memory of each), and Unbound's start-up time and
resident memory with the exported zone against Unbound with an empty one.

    bench/export_bench.py [BIN_DIR] [--lines N] [--pairs N]

Everything runs in a scratch folder; Unbound listens on a free loopback port and is stopped
after each measurement.
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "network"))
import dnsquery  # noqa: E402


def timed(args):
    """(wall seconds, peak resident KiB) of one run of args."""
    start = time.perf_counter()
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit("failed: %s" % " ".join(args))
    return wall, usage.ru_maxrss


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def unbound_start(folder, name, zone_lines):
    """Seconds from start to the first answer, and resident KiB then."""
    conf = os.path.join(folder, name + ".conf")
    port = free_port()
    lines = ["server:", "  interface: 127.0.0.1", "  port: %d" % port, "  do-daemonize: no",
             '  username: ""', '  chroot: ""', '  directory: "%s"' % folder, '  pidfile: ""',
             "  use-syslog: no", "  do-ip6: no", "  num-threads: 1",
             '  module-config: "respip iterator"'] + zone_lines
    with open(conf, "w") as f:
        f.write("\n".join(lines) + "\n")
    start = time.perf_counter()
    proc = subprocess.Popen(["unbound", "-d", "-c", conf], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        deadline = start + 600
        while time.perf_counter() < deadline:
            if proc.poll() is not None:
                raise SystemExit("unbound ended early with %s" % name)
            try:
                dnsquery.query("probe.example", port, timeout=0.2, attempts=1)
                break
            except (TimeoutError, OSError):
                pass
        took = time.perf_counter() - start
        with open("/proc/%d/status" % proc.pid) as f:
            rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
        return took, rss
    finally:
        proc.terminate()
        proc.wait(timeout=60)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin", nargs="?", default="build/release/bin")
    ap.add_argument("--lines", type=int, default=1000000)
    ap.add_argument("--pairs", type=int, default=5)
    a = ap.parse_args()
    wqltool = os.path.join(os.path.abspath(a.bin), "wqltool")
    tmp = tempfile.mkdtemp(prefix="ql_export_bench_")
    try:
        subprocess.run([sys.executable, os.path.join(HERE, "make_lists.py"), tmp, "--lines",
                        str(a.lines), "--domains-only"], check=True)
        wql = os.path.join(tmp, "Domains.wql")
        subprocess.run([wqltool, "encrypt", os.path.join(tmp, "Domains.txt"), wql], check=True)
        out = os.path.join(tmp, "out")
        commands = {"decrypt": [wqltool, "decrypt", wql, out]}
        for fmt in ("rpz", "unbound", "dnsmasq", "hosts"):
            commands["export " + fmt] = [wqltool, "export", "--format", fmt, wql, out]
        runs = {name: [] for name in commands}
        for _ in range(a.pairs):  # interleaved, so that both see the same machine
            for name, args in commands.items():
                runs[name].append(timed(args))
        base = statistics.median(w for w, _ in runs["decrypt"])
        print("%d lines, %d runs each (median wall time, peak memory)" % (a.lines, a.pairs))
        for name, r in runs.items():
            wall = statistics.median(w for w, _ in r)
            print("  %-15s %6.3f s  %7.1f MiB  %.2fx decrypt" %
                  (name, wall, max(m for _, m in r) / 1024, wall / base))

        for fmt in ("rpz", "unbound"):
            subprocess.run(commands["export " + fmt][:-1] + [os.path.join(tmp, "zone." + fmt)],
                           check=True, stderr=subprocess.DEVNULL)
        empty = os.path.join(tmp, "empty.rpz")
        with open(empty, "w") as f:
            f.write("$TTL 300\n@ IN SOA localhost. hostmaster.localhost. 1 3600 600 604800 300\n"
                    "@ IN NS localhost.\n")
        cases = [
            ("empty zone", ["rpz:", '  name: "rpz.qlfirewall"', '  zonefile: "%s"' % empty]),
            ("rpz zone", ["rpz:", '  name: "rpz.qlfirewall"',
                          '  zonefile: "%s"' % os.path.join(tmp, "zone.rpz")]),
            ("local zones", ['  include: "%s"' % os.path.join(tmp, "zone.unbound")]),
        ]
        results = {}
        for name, lines in cases:
            results[name] = unbound_start(tmp, name.replace(" ", "_"), lines)
        base_t, base_m = results["empty zone"]
        print("Unbound start-up to the first answer, and resident memory then")
        for name, (t, m) in results.items():
            print("  %-12s %7.2f s  %7.1f MiB  (%.1fx the time, %.1fx the memory of an empty zone)"
                  % (name, t, m / 1024, t / base_t, m / base_m))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
