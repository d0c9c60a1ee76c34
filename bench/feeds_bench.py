#!/usr/bin/env python3
"""Cost of the list feeds, side by side in one run, on loopback:

  import     wqltool import of a 1,000,000-line hosts file from the disk (the baseline)
  update     wqltool update of the same file as a feed served by nginx, from a fresh state:
             fetch, read, check, keep the copy, build, encipher and install the list
  unchanged  wqltool update again: one conditional request answered 304, nothing written
  file same  wqltool update again of the same file as a file:// feed: read whole and compared
             with the last good copy by its digest (a file's time proves nothing), nothing written
  curl 304   curl's own conditional request for the same file (the floor for one exchange)

The runs alternate, ROUNDS times (default 3); the ratios compare medians of the wall time, and
for the update also of the processor time (which the disk's and the machine's other work do
not stretch).

Usage: bench/feeds_bench.py [BIN_DIR]   (default build/release/bin; nginx on PATH or /usr/sbin)
"""
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

LINES = int(os.environ.get("LINES", "1000000"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


CPU = {}


def cpu_of_children():
    u = resource.getrusage(resource.RUSAGE_CHILDREN)
    return u.ru_utime + u.ru_stime


def timed(args, name=None):
    """Wall time; the processor time (user and system) goes to CPU[name]."""
    cpu = cpu_of_children()
    start = time.perf_counter()
    r = subprocess.run(args, capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if r.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(args), r.stderr))
    if name:
        CPU.setdefault(name, []).append(cpu_of_children() - cpu)
    return elapsed, r.stderr


NGINX_CONF = """worker_processes 1;
daemon off;
pid %(d)s/nginx.pid;
error_log %(d)s/nginx-error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path %(d)s/client_temp;
  proxy_temp_path %(d)s/proxy_temp;
  fastcgi_temp_path %(d)s/fastcgi_temp;
  uwsgi_temp_path %(d)s/uwsgi_temp;
  scgi_temp_path %(d)s/scgi_temp;
  server { listen 127.0.0.1:%(port)d; root %(www)s; default_type text/plain; }
}
"""


def write_hosts_feed(www):
    """The hosts feed of LINES lines that nginx serves; its path."""
    hosts = os.path.join(www, "hosts.txt")
    with open(hosts, "w") as f:
        f.write("# a hosts feed\n")
        for i in range(LINES):
            f.write("0.0.0.0 host%d.sub%d.feed-bench.example\n" % (i, i % 977))
    os.chmod(hosts, 0o644)
    # Published an hour ago: a copy changed within the second of its answer would not be trusted
    # by its date, and the unchanged update would fetch it whole.
    past = time.time() - 3600
    os.utime(hosts, (past, past))
    return hosts


def start_nginx(tmp, www, port):
    """nginx serving www on the loopback port, once it accepts connections."""
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    conf = os.path.join(tmp, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF % {"d": tmp, "port": port, "www": www})
    proc = subprocess.Popen([nginx, "-e", os.path.join(tmp, "nginx-error.log"), "-c", conf,
                             "-p", tmp], stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    for _ in range(300):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.1)
    return proc


def write_feeds(tmp, url, hosts):
    """The feeds file of the feed over HTTP, and the one of the same file read as file://."""
    feeds = os.path.join(tmp, "feeds.conf")
    with open(feeds, "w") as f:
        f.write("[bench]\nlist = Domains\nformat = hosts\nurl = %s\nproduct = Bench\n" % url)
    file_feeds = os.path.join(tmp, "file-feeds.conf")
    with open(file_feeds, "w") as f:
        f.write("[bench]\nlist = Domains\nformat = hosts\nurl = file://%s\nproduct = Bench\n"
                % hosts)
    return feeds, file_feeds


def one_round(r, tmp, wqltool, hosts, feeds, file_feeds, url, etag, times):
    """Import, first update, unchanged update, unchanged file:// update and curl's own 304."""
    out = os.path.join(tmp, "import-%d" % r)
    os.makedirs(out)
    t, _ = timed([wqltool, "import", "--kind", "domains", "--format", "hosts",
                  "--product", "Bench", os.path.join(out, "Domains.wql"), hosts], "import")
    times["import"].append(t)
    base = os.path.join(tmp, "base-%d" % r)
    os.makedirs(os.path.join(base, "Includes"))
    t, said = timed([wqltool, "update", "--feeds", feeds, "--base-dir", base], "update")
    assert "installed %d entries" % LINES in said, said
    times["update"].append(t)
    t, said = timed([wqltool, "update", "--feeds", feeds, "--base-dir", base], "unchanged")
    assert "unchanged (not modified" in said, said
    times["unchanged"].append(t)
    file_base = os.path.join(tmp, "file-base-%d" % r)
    os.makedirs(os.path.join(file_base, "Includes"))
    timed([wqltool, "update", "--feeds", file_feeds, "--base-dir", file_base])
    t, said = timed([wqltool, "update", "--feeds", file_feeds, "--base-dir", file_base])
    assert "unchanged (the same bytes" in said, said
    times["file same"].append(t)
    shutil.rmtree(file_base)
    t, _ = timed(["curl", "-s", "-o", "/dev/null", "-H", "If-None-Match: " + etag, url])
    times["curl 304"].append(t)
    shutil.rmtree(out)
    shutil.rmtree(base)


def report(times):
    med = {k: statistics.median(v) for k, v in times.items()}
    for k, v in times.items():
        print("%-10s " % k + "  ".join("%8.1f ms" % (x * 1000) for x in v) +
              "   median %8.1f ms" % (med[k] * 1000))
    cpu = {k: statistics.median(v) for k, v in CPU.items()}
    print("processor time (user+system), medians: " +
          ", ".join("%s %.1f ms" % (k, v * 1000) for k, v in cpu.items()))
    print("update of a %d-line hosts feed / import of the same file: %.2f (processor time %.2f)"
          % (LINES, med["update"] / med["import"], cpu["update"] / cpu["import"]))
    print("unchanged feed / import of the same file:                 %.4f"
          % (med["unchanged"] / med["import"]))
    print("unchanged feed / curl's own 304 exchange:                 %.2f"
          % (med["unchanged"] / med["curl 304"]))
    print("unchanged file:// feed / import of the same file:         %.4f"
          % (med["file same"] / med["import"]))


def main():
    bin_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release/bin")
    wqltool = os.path.join(bin_dir, "wqltool")
    tmp = tempfile.mkdtemp(prefix="ql_feeds_bench_")
    os.chmod(tmp, 0o755)
    www = os.path.join(tmp, "www")
    os.makedirs(www)
    os.chmod(www, 0o755)
    hosts = write_hosts_feed(www)
    port = free_port()
    proc = start_nginx(tmp, www, port)
    try:
        url = "http://127.0.0.1:%d/hosts.txt" % port
        feeds, file_feeds = write_feeds(tmp, url, hosts)
        etag = subprocess.run(["curl", "-sI", url], capture_output=True, text=True).stdout
        etag = [l.split(":", 1)[1].strip() for l in etag.splitlines()
                if l.lower().startswith("etag:")][0]
        times = {"import": [], "update": [], "unchanged": [], "file same": [], "curl 304": []}
        for r in range(ROUNDS):
            one_round(r, tmp, wqltool, hosts, feeds, file_feeds, url, etag, times)
        report(times)
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
