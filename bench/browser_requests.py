#!/usr/bin/python3
"""What judging every request a page makes costs in Chromium (Debian's chromium): this extension
against no extension and against an extension that only holds the listed hosts as Chromium's own
rule.

Headless Chromium run side by side and load, in turns (A B C D, B C D A, ...), the same page of
100 images from 10 hosts and 5 tracker scripts from 5 others, from a local origin that answers at
once with `Cache-Control: no-store`:

- no extension;
- this extension (LOADS_EXTENSION, default clients/browser/extension), pointed at the real
  service running with a Domains list of LISTED hosts made by bench/make_lists.py;
- a probe extension (bench/probe-extensions/chromium-dnr) that holds the same hosts as one
  dynamic declarativeNetRequest rule with `requestDomains` (block), and does nothing else.

None of the page's hosts is listed. Before the timed loads, each browser is ready: the
extension's badge says the service answers; the probe has reported its rule in effect and no
longer lets an image from a listed host reach the origin (this extension too, when it judges
subresources: it is given READY_WAIT_S seconds to, and the output says whether it does). Every
load is timed from the navigation's start to the end of its load event (the page's own Navigation
Timing), and checked to have loaded its 100 images and run its 5 scripts. A fourth browser without
extension ("again") shows how far two browsers set up alike differ here: the floor under any
difference. After the loads, each browser's memory once it was told of critical memory pressure:
the unique (private) pages and the proportional set sizes (PSS), summed over its processes and
over its extension processes.

Prints each browser's median and 95th percentile, the time each adds over no extension (the
median and 95th percentile of the per-turn differences), and this extension's added time over
the probe's (the same, per turn).

Usage: bench/browser_requests.py [BIN_DIR]   (default build/release/bin, else build/debug/bin)
       LOADS (default 30), WARM_UP (default 5), LISTED (default 100000), READY_WAIT_S (30),
       LOADS_EXTENSION (the extension folder), CONTROL=0 (leave the second browser without
       extension out), CPUS (a CPU list such as 0,1: every browser runs on those alone, as on a
       machine of that many cores), TIMES_JSON (a file to write every load's time and the memory
       to)
"""
import base64
import http.server
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TOP, "tests", "browser"))
import browser_test as bt  # noqa: E402  the same service and browser set-up as the tests

LOADS = int(os.environ.get("LOADS", "30"))
WARM_UP = int(os.environ.get("WARM_UP", "5"))
LISTED = int(os.environ.get("LISTED", "100000"))
READY_WAIT_S = float(os.environ.get("READY_WAIT_S", "30"))
CONTROL = os.environ.get("CONTROL", "1") != "0"
CPUS = os.environ.get("CPUS", "")
EXTENSION = os.path.abspath(os.environ.get("LOADS_EXTENSION",
                                           os.path.join(TOP, "clients", "browser", "extension")))

PAGE_HOST = "page.reqbench.test"
IMAGE_HOSTS = ["img%d.images.test" % i for i in range(10)]
TRACKER_HOSTS = ["tracker%d.trackers.test" % i for i in range(5)]
GIF = base64.b64decode("R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7")


# ---------------------------------------------------------------------------------------------
# The origin: the page, its images and scripts, and the readiness checks


class Origin(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        self.seen = []   # (host, path) of the readiness checks' requests
        self.ready = []  # what the probe extension reported
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), OriginHandler)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def handle_error(self, request, client_address):
        pass  # a browser that leaves a page drops its answers: a broken pipe is expected

    def url(self, host, path):
        return "http://%s:%d%s" % (host, self.port, path)

    def page(self, n):
        scripts = "\n".join('<script async src="%s"></script>' % self.url(h, "/t.js?n=%s" % n)
                            for h in TRACKER_HOSTS)
        images = "\n".join('<img width="8" height="8" alt="" src="%s">' % self.url(
            IMAGE_HOSTS[i % 10], "/i/%d.gif?n=%s" % (i, n)) for i in range(100))
        return ('<!doctype html><meta charset="utf-8"><title>requests %s</title>\n'
                "<script>window.trackers = 0;</script>\n%s\n<p>%s</p>\n" % (n, scripts, images))


class OriginHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # connections kept open, as a browser expects of a server

    def log_message(self, *args):
        pass

    def do_GET(self):
        host = (self.headers.get("Host") or "").split(":")[0]
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        kind, body = "text/html; charset=utf-8", b""
        if url.path == "/page":
            body = self.server.page(query.get("n", "")).encode()
        elif url.path.startswith("/i/") or url.path == "/probe.gif":
            kind, body = "image/gif", GIF
        elif url.path == "/t.js":
            kind, body = "text/javascript", b"window.trackers += 1;\n"
        elif url.path == "/check":
            # One image from a listed host, one from a host that is not: the second one arriving
            # shows the first one had its chance.
            k = query.get("k", "")
            body = ("<!doctype html><title>check %s</title><img src=\"%s\"><img src=\"%s\">" % (
                k, self.server.url(query.get("listed", ""), "/probe.gif?k=" + k),
                self.server.url("clean.check.test", "/probe.gif?k=" + k))).encode()
        elif url.path == "/probe-ready":
            with self.server.lock:
                self.server.ready.append(query)
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            return
        if url.path == "/probe.gif":
            with self.server.lock:
                self.server.seen.append((host, self.path))
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)


# ---------------------------------------------------------------------------------------------
# The lists, the probe, the browsers


def listed_hosts(folder):
    subprocess.run([sys.executable, os.path.join(HERE, "make_lists.py"), folder, "--lines",
                    str(LISTED), "--domains-only"], check=True)
    with open(os.path.join(folder, "Domains.txt"), newline="") as f:
        text = f.read()
    hosts = list(dict.fromkeys(line.split("=")[0] for line in text.split("\r\n") if line))
    return text, hosts


def probe_folder(folder, hosts, origin):
    shutil.copytree(os.path.join(HERE, "probe-extensions", "chromium-dnr"), folder)
    with open(os.path.join(folder, "hosts.json"), "w") as f:
        json.dump(hosts, f)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump({"ready": origin.url("ready.check.test", "/probe-ready")}, f)
    return folder


def options(profile, listed, extension=None):
    """The tests' Chromium set-up; the listed host that the readiness check loads from resolves
    to the origin too, and the sandbox is left on unless this runs as root."""
    extra = ["--load-extension=" + extension,
             "--disable-extensions-except=" + extension] if extension else []
    opts = bt.chromium_options(bt.CHROMIUM, profile, extra)
    args = opts.arguments
    for i, arg in enumerate(args):
        if arg.startswith("--host-resolver-rules="):
            args[i] = arg + ", MAP %s 127.0.0.1" % listed
    if os.geteuid() != 0:
        args.remove("--no-sandbox")
    return opts


checks = 0


def stops_listed(browser, origin, listed):
    """Whether an image from a listed host stays away from the origin (the check page loaded
    whole)."""
    global checks
    checks += 1
    k = str(checks)
    browser.driver.get(origin.url("check.test", "/check?k=%s&listed=%s" % (k, listed)))

    def arrived(host):
        with origin.lock:
            return any(h == host and p.endswith("k=" + k) for h, p in origin.seen)
    bt.wait_for("the clean image of the check", lambda: arrived("clean.check.test"))
    return not arrived(listed)


def wait_stops(browser, origin, listed, seconds):
    until = time.monotonic() + seconds
    while True:
        if stops_listed(browser, origin, listed):
            return True
        if time.monotonic() > until:
            return False
        time.sleep(0.25)


def load_ms(browser, url):
    """From the navigation's start to the end of its load event, from the page's Navigation
    Timing; the page must have loaded every image and run every script."""
    browser.driver.get(url)
    got = bt.wait_for("the load event", lambda: browser.driver.execute_script(
        "const e = performance.getEntriesByType('navigation')[0];"
        "if (!e || !(e.loadEventEnd > 0)) return null;"
        "const images = [...document.images].filter((i) => i.complete && i.naturalWidth > 0);"
        "return {ms: e.loadEventEnd - e.startTime, images: images.length,"
        " trackers: window.trackers};"))
    if got["images"] != 100 or got["trackers"] != len(TRACKER_HOSTS):
        raise AssertionError("%s: %s images, %s scripts" % (url, got["images"], got["trackers"]))
    return got["ms"]


def process_tree(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue  # ended meanwhile
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def memory_mb(pids):
    """The sum over the processes of the pages each holds alone (unique: private clean and dirty)
    and of their proportional set sizes (PSS: shared pages split among their holders), in MB."""
    uss = pss = 0
    for p in pids:
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith(("Private_Clean:", "Private_Dirty:")):
                        uss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass  # ended meanwhile
    return uss / 1024, pss / 1024


def browser_pids(browser):
    """The browser's processes: everything below its driver, the driver left out."""
    driver_pid = browser.driver.service.process.pid
    return [p for p in process_tree(driver_pid) if p != driver_pid]


def browser_memory(browser):
    """After every process of the browser was told of critical memory pressure (what it does
    when the system runs short: collect garbage, drop caches), as about:memory's "Minimize memory
    usage" does in Firefox."""
    browser.driver.execute_cdp_cmd("Memory.simulatePressureNotification", {"level": "critical"})
    time.sleep(3)
    pids = browser_pids(browser)

    def extension_process(pid):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                return b"--extension-process" in f.read()
        except OSError:
            return False
    return memory_mb(pids) + memory_mb([p for p in pids if extension_process(p)]) + (len(pids),)


def pin(browser, cpus):
    """Keeps every thread of the browser's processes, and so every process it starts later, on
    cpus."""
    for p in browser_pids(browser):
        subprocess.run(["taskset", "--all-tasks", "--cpu-list", "--pid", cpus, str(p)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def p95(values):
    return statistics.quantiles(values, n=20, method="inclusive")[-1]


def signed(value, digits=1):
    return "%+.*f" % (digits, value)


# ---------------------------------------------------------------------------------------------


def use_bin_dir():
    """The service's programs: the folder given, else the release build's, else the debug's."""
    if len(sys.argv) > 1:
        bin_dir = sys.argv[1]
    else:
        bin_dir = next((d for d in ("build/release/bin", "build/debug/bin")
                        if os.path.exists(os.path.join(TOP, d, "DODUDir"))), "build/release/bin")
        bin_dir = os.path.join(TOP, bin_dir)
    bt.BIN = os.path.abspath(bin_dir)


def launch_ours(scratch, listed, service, browsers):
    """This extension, pointed at the service and showing that it answers."""
    ours = bt.Browser(options(os.path.join(scratch, "profile-ours"), listed, EXTENSION))
    browsers["ours"] = ("this extension", ours)
    ours.configure(serviceAddress=service.address)
    ours.wait_badge("")
    # The tab the set-up used is closed: every browser holds one tab while measured.
    ours.driver.switch_to.window(ours.ext)
    ours.driver.close()
    ours.driver.switch_to.window(ours.page)


def launch_probe(scratch, listed, hosts, origin, browsers, notes):
    """The probe extension, once it has reported its rule in effect with every listed host."""
    probe = probe_folder(os.path.join(scratch, "probe"), hosts, origin)
    browsers["probe"] = ("probe: requestDomains", bt.Browser(
        options(os.path.join(scratch, "profile-probe"), listed, probe),
        check_extension=False))
    report = bt.wait_for("the probe's rule", lambda: next(
        (r for r in origin.ready if r.get("probe") == "dnr"), None), rounds=2400)
    if int(report["hosts"]) != len(hosts):
        raise AssertionError("the probe's rule holds %s of %d hosts" % (report["hosts"],
                                                                       len(hosts)))
    notes.append("the probe's rule update took %s ms" % report["ms"])


def launch(scratch, listed, hosts, origin, service, browsers, notes):
    """Starts the browsers into browsers (name -> (label, Browser)), each as soon as it is up, so
    that those started are quit even when a later one fails."""
    browsers["none"] = ("no extension", bt.Browser(
        options(os.path.join(scratch, "profile-none"), listed), check_extension=False))
    launch_ours(scratch, listed, service, browsers)
    launch_probe(scratch, listed, hosts, origin, browsers, notes)
    if CONTROL:
        browsers["again"] = ("no extension, again", bt.Browser(
            options(os.path.join(scratch, "profile-again"), listed), check_extension=False))


def wait_ready(browsers, origin, listed, notes):
    """Ready when a listed host's image no longer reaches the origin; this extension may not
    judge images at all, which the wait finds out."""
    if not wait_stops(browsers["probe"][1], origin, listed, 60):
        raise AssertionError("the probe lets a listed host's image through")
    ours_stops = wait_stops(browsers["ours"][1], origin, listed, READY_WAIT_S)
    if stops_listed(browsers["none"][1], origin, listed):
        raise AssertionError("a listed host's image does not reach the origin without an "
                             "extension")
    notes.append("this extension stops an image from a listed host: it judges subresources"
                 if ours_stops else
                 "this extension lets an image from a listed host through (waited %g s): it "
                 "judges navigations only, so its figure is the cost of judging navigations"
                 % READY_WAIT_S)


def pin_all(browsers, notes):
    if CPUS:
        for _, browser in browsers.values():
            pin(browser, CPUS)
        notes.append("every browser ran on CPUs %s alone" % CPUS)


def timed_loads(browsers, origin):
    """Every browser's load times after the warm-up, name -> [ms]."""
    names = list(browsers)
    times = {name: [] for name in names}
    for i in range(WARM_UP + LOADS):
        # In turns, each first as often, so that whatever else the machine does touches all
        # alike.
        order = names[i % len(names):] + names[:i % len(names)]
        for name in order:
            ms = load_ms(browsers[name][1], origin.url(PAGE_HOST, "/page?n=%d-%s" % (i, name)))
            if i >= WARM_UP:
                times[name].append(ms)
    return times


def measure_memory(browsers, times, service):
    """Every browser's memory after the loads (written to TIMES_JSON with the times), and the
    service's, which must still run."""
    memory = {name: browser_memory(browsers[name][1]) for name in browsers}
    if os.environ.get("TIMES_JSON"):
        with open(os.environ["TIMES_JSON"], "w") as f:
            json.dump({"times": times, "memory": memory}, f, indent=1)
    if service.proc.poll() is not None:
        raise AssertionError("the service ended during the loads (%s): this extension's "
                             "figures would be those of an extension without its service"
                             % service.proc.returncode)
    return memory, memory_mb([service.proc.pid])


def report_times(browsers, times, hosts):
    version = browsers["none"][1].driver.capabilities.get("browserVersion", "?")
    print("Chromium %s: a page of 100 images from 10 hosts and %d tracker scripts, no-store, "
          "origin answering at once; %d loads per browser in turns (after %d warm-up); %d "
          "listed hosts" % (version, len(TRACKER_HOSTS), LOADS, WARM_UP, len(hosts)))
    print("load: navigation start to the end of the load event, ms; added: the median and "
          "p95 of the per-turn differences to no extension")
    print("%-26s %8s %8s  %12s %10s" % ("browser", "median", "p95", "added median",
                                        "added p95"))
    for name in browsers:
        t = times[name]
        if name == "none":
            added = ["", ""]
        else:
            diffs = [a - b for a, b in zip(t, times["none"])]
            added = [signed(statistics.median(diffs)), signed(p95(diffs))]
        print("%-26s %8.1f %8.1f  %12s %10s" % (browsers[name][0], statistics.median(t),
                                              p95(t), added[0], added[1]))


def report_memory(browsers, memory):
    print("memory after the loads, MB, after a critical memory pressure notification: "
          "unique (private) pages and PSS, summed over the browser's processes and over its "
          "extension processes")
    print("%-26s %-35s %s" % ("", "all processes", "extension processes"))
    print("%-26s %7s %7s %9s %7s   %7s %7s %9s %7s" % (
        "browser", "unique", "added", "PSS", "added", "unique", "added", "PSS", "added"))
    for name in browsers:
        m, n = memory[name], memory["none"]
        plus = [""] * 4 if name == "none" else [signed(m[i] - n[i]) for i in range(4)]
        print("%-26s %7.1f %7s %9.1f %7s   %7.1f %7s %9.1f %7s" % (
            browsers[name][0], m[0], plus[0], m[1], plus[1], m[2], plus[2], m[3], plus[3]))
    print("processes: " + ", ".join("%s %d" % (browsers[n][0], memory[n][4]) for n in browsers))


def report(browsers, times, memory, service_memory, hosts, notes):
    report_times(browsers, times, hosts)
    report_memory(browsers, memory)
    over = [a - b for a, b in zip(times["ours"], times["probe"])]
    print("this extension over the probe, per turn: median %s ms, p95 %s ms (goal: at most "
          "2 ms); memory of all processes: unique %s MB, PSS %s MB" % (
              signed(statistics.median(over)), signed(p95(over)),
              signed(memory["ours"][0] - memory["probe"][0], 0),
              signed(memory["ours"][1] - memory["probe"][1], 0)))
    print("the service (outside the browser): unique %.0f MB, PSS %.0f MB" % service_memory)
    for note in notes:
        print(note)


def main():
    use_bin_dir()
    scratch = tempfile.mkdtemp(prefix="ql_bench_requests_")
    origin = Origin()
    text, hosts = listed_hosts(os.path.join(scratch, "lists"))
    listed = hosts[0]
    service = bt.Service({"Domains": text}).start()
    browsers = {}  # name -> (label, Browser)
    notes = []
    try:
        launch(scratch, listed, hosts, origin, service, browsers, notes)
        wait_ready(browsers, origin, listed, notes)
        pin_all(browsers, notes)
        times = timed_loads(browsers, origin)
        memory, service_memory = measure_memory(browsers, times, service)
        report(browsers, times, memory, service_memory, hosts, notes)
    finally:
        for _, browser in browsers.values():
            browser.quit()
        bt.end_all(None, service, origin, scratch)


if __name__ == "__main__":
    main()
