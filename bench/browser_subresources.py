#!/usr/bin/python3
"""What the extension adds to a page that loads much, in Chromium, where the browser judges
every request by the extension's list rules: a page of IMAGES images from 10 hosts and 5
scripts, the service holding a Domains list of DOMAINS generated hosts (none of the page's), the
origin answering at once, every answer no-store.

Three headless Chromium side by side in the same run load the page in turns, LOADS times each
(after a warm-up): one without any extension, one with this extension, and one with an extension
that does nothing but hold the same hosts as one declarativeNetRequest rule (the least a browser's
own list rules cost). Each load is timed from the request to the end of the page's load event.
Prints the median and the 95th percentile of each and the added times.

Usage: bench/browser_subresources.py [BIN_DIR]   (default build/release/bin, else build/debug/bin)
       LOADS (default 30), DOMAINS (default 100000), IMAGES (default 100); EXTENSION (default
       clients/browser/extension): another build of the extension to measure
"""
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TOP, "tests", "browser"))
import browser_test as bt  # noqa: E402  the same service, origin and browser set-up as the tests

LOADS = int(os.environ.get("LOADS", "30"))
DOMAINS = int(os.environ.get("DOMAINS", "100000"))
IMAGES = int(os.environ.get("IMAGES", "100"))
WARM_UP = 3

RULE_ONLY_MANIFEST = {
    "manifest_version": 3, "name": "One rule", "version": "1.0",
    "permissions": ["declarativeNetRequest"], "host_permissions": ["http://*/*"],
    "background": {"service_worker": "worker.js"},
}
RULE_ONLY_WORKER = """
chrome.runtime.onInstalled.addListener(async () => {
  const hosts = await (await fetch(chrome.runtime.getURL('hosts.json'))).json();
  await chrome.declarativeNetRequest.updateDynamicRules({ removeRuleIds: [1], addRules: [{
    id: 1, priority: 1, action: { type: 'block' },
    condition: { requestDomains: hosts, resourceTypes: ['script', 'image', 'stylesheet', 'font',
      'media', 'xmlhttprequest', 'websocket', 'ping', 'other'] } }] });
});
"""


class HeavyHandler(bt.OriginHandler):
    def do_GET(self):
        if self.path == "/heavy":
            port = self.server.port
            body = "<!doctype html><title>origin heavy</title>" + "".join(
                '<img src="http://img%d.test:%d/i%d.png" alt="">' % (i % 10, port, i)
                for i in range(IMAGES)) + "".join(
                '<script src="http://scripts%d.test:%d/t%d.js"></script>' % (i, port, i)
                for i in range(5))
        elif self.path.endswith(".png") or self.path.endswith(".js"):
            body = ""
        else:
            return super().do_GET()
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html" if body else "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)
        return None


class HeavyOrigin(bt.Origin):
    def __init__(self):
        self.seen = []
        self.posts = []
        self.lock = bt.threading.Lock()
        bt.QuietServer.__init__(self, ("127.0.0.1", 0), HeavyHandler)
        self.port = self.server_address[1]
        bt.threading.Thread(target=self.serve_forever, daemon=True).start()


def load_ms(browser, url):
    start = time.time() * 1000
    browser.driver.get(url)
    end = bt.wait_for("the page", lambda: browser.driver.execute_script(
        "const e = performance.getEntriesByType('navigation')[0];"
        "return document.title === 'origin heavy' && e && e.loadEventEnd > 0 ?"
        " performance.timeOrigin + e.loadEventEnd : null;"))
    return end - start


def p95(values):
    return statistics.quantiles(values, n=20, method="inclusive")[-1]


def generated_hosts(count):
    s, hosts = 12345, []
    for i in range(count):
        s = (s * 1103515245 + 12345) % 2 ** 32
        hosts.append("h%x%d.example" % (s, i))
    return hosts


def main():
    if len(sys.argv) > 1:
        bin_dir = sys.argv[1]
    else:
        bin_dir = next((d for d in ("build/release/bin", "build/debug/bin")
                        if os.path.exists(os.path.join(TOP, d, "DODUDir"))), "build/release/bin")
        bin_dir = os.path.join(TOP, bin_dir)
    bt.BIN = os.path.abspath(bin_dir)
    bt.EXTENSION = os.environ.get("EXTENSION", os.path.join(TOP, "clients", "browser", "extension"))
    hosts = generated_hosts(DOMAINS)
    origin = HeavyOrigin()
    service = bt.Service({"Domains": "".join(h + "=Generated\n" for h in hosts)}).start()
    profiles = [tempfile.mkdtemp(prefix="ql_bench_profile_") for _ in range(3)]
    rule_only = tempfile.mkdtemp(prefix="ql_bench_rule_")
    with open(os.path.join(rule_only, "manifest.json"), "w") as f:
        json.dump(RULE_ONLY_MANIFEST, f)
    with open(os.path.join(rule_only, "worker.js"), "w") as f:
        f.write(RULE_ONLY_WORKER)
    with open(os.path.join(rule_only, "hosts.json"), "w") as f:
        json.dump(hosts, f)
    browsers = {}
    try:
        with_ext = bt.Browser(bt.chromium_options(
            bt.CHROMIUM, profiles[0],
            ["--load-extension=" + bt.EXTENSION, "--disable-extensions-except=" + bt.EXTENSION]))
        browsers["with"] = with_ext
        with_ext.configure(serviceAddress=service.address)
        with_ext.wait_badge("")
        bt.wait_for("the list rules", lambda: with_ext.in_extension(
            "const done = arguments[arguments.length - 1];"
            "chrome.declarativeNetRequest.getDynamicRules().then((r) => done(r.some("
            "(x) => (x.condition.requestDomains || []).length === arguments[0])));", DOMAINS),
            rounds=1200)
        with_ext.driver.switch_to.window(with_ext.ext)
        with_ext.driver.close()
        with_ext.driver.switch_to.window(with_ext.page)
        browsers["without"] = bt.Browser(bt.chromium_options(bt.CHROMIUM, profiles[1]),
                                         check_extension=False)
        browsers["one rule"] = bt.Browser(bt.chromium_options(
            bt.CHROMIUM, profiles[2], ["--load-extension=" + rule_only,
                                        "--disable-extensions-except=" + rule_only]),
            check_extension=False)
        time.sleep(3)  # the probe's rule is set as it installs; nothing to ask it about
        url = origin.url("page.test", "/heavy")
        times = {name: [] for name in browsers}
        for i in range(WARM_UP + LOADS):
            order = list(browsers.items())
            order = order[i % len(order):] + order[:i % len(order)]
            for name, browser in order:
                ms = load_ms(browser, url)
                if i >= WARM_UP:
                    times[name].append(ms)
        print("Chromium, a page of %d images from 10 hosts and 5 scripts, %d loads per browser in "
              "turns (after %d warm-up), %d listed hosts" % (IMAGES, LOADS, WARM_UP, DOMAINS))
        for label, stat in (("median", statistics.median), ("p95", p95)):
            wo, w, r = (stat(times[n]) for n in ("without", "with", "one rule"))
            print("%-6s without %6.1f ms, one rule %6.1f ms (+%.1f), with %6.1f ms (+%.1f; "
                  "%+.1f ms over one rule)" % (label, wo, r, r - wo, w, w - wo, w - r))
    finally:
        for browser in browsers.values():
            browser.quit()
        service.cleanup()
        origin.shutdown()
        origin.server_close()
        for p in profiles + [rule_only]:
            shutil.rmtree(p, ignore_errors=True)


if __name__ == "__main__":
    main()
