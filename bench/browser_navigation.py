#!/usr/bin/python3
"""What the browser extension adds to a clean page's navigation in Chromium.

Two headless Chromium side by side in the same run, one with the extension (pointed at the real
service on a free port) and one without, navigate in turns to clean pages of a local origin
server that answers at once. Each navigation is timed from the harness's request to the end of
the origin page's load event (the page's own time origin and Navigation Timing on the same
system clock), so a navigation held at the extension's gate page counts whole. Two kinds of navigation:

- first visit: each to a host new to the browser, which the extension holds until the service
  has answered;
- host found clean: each to a new address on one host found clean before, which goes unheld.

Prints, for each kind, the median and the 95th percentile of each browser's times over
NAVIGATIONS navigations and the added time (with minus without, the same statistic).

A third Chromium runs beside them, with an extension that does nothing but hold the permission to
redirect requests (declarativeNetRequest, which a hold before any request leaves needs): the
browser then routes every request of every page through its own main process, whatever the
extension does. Its added time is the floor under any extension that can hold a navigation.

Usage: bench/browser_navigation.py [BIN_DIR]   (default build/release/bin, else build/debug/bin)
       NAVIGATIONS (default 50)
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
import browser_requests as br  # noqa: E402  its choice of the programs' folder

NAVIGATIONS = int(os.environ.get("NAVIGATIONS", "50"))
WARM_UP = 5


def navigation_ms(browser, url):
    """From the request to the end of the origin page's load event, read from the page's own
    clock (the driver's get returns at the gate page's load already)."""
    start = time.time() * 1000
    browser.driver.get(url)
    end = bt.wait_for("the origin's page", lambda: browser.driver.execute_script(
        "const e = performance.getEntriesByType('navigation')[0];"
        "return location.href === arguments[0] && e && e.loadEventEnd > 0 ?"
        " performance.timeOrigin + e.loadEventEnd : null;", url))
    return end - start


def p95(values):
    return statistics.quantiles(values, n=20, method="inclusive")[-1]


def measure(kind, browsers, address):
    times = {name: [] for name in browsers}
    for i in range(WARM_UP + NAVIGATIONS):
        # In turns, each first as often, so that whatever else the machine does touches all
        # alike.
        order = list(browsers.items())
        order = order[i % len(order):] + order[:i % len(order)]
        for name, browser in order:
            ms = navigation_ms(browser, address(name, i))
            if i >= WARM_UP:
                times[name].append(ms)
    for label, stat in (("median", statistics.median), ("p95", p95)):
        w, wo, f = stat(times["with"]), stat(times["without"]), stat(times["floor"])
        print("%-12s %-6s without %7.2f ms, with %7.2f ms: added %6.2f ms (ratio %.3f);"
              " floor %7.2f ms: added %6.2f ms" % (kind, label, wo, w, w - wo, w / wo, f, f - wo))


FLOOR_MANIFEST = {
    "manifest_version": 3,
    "name": "Floor",
    "version": "1.0",
    "permissions": ["declarativeNetRequest"],
    "host_permissions": ["http://*/*", "https://*/*"],
}


def main():
    br.use_bin_dir()
    bt.EXTENSION = os.path.join(TOP, "clients", "browser", "extension")
    origin = bt.Origin()
    service = bt.Service(bt.test_lists(origin.port)).start()
    profiles = [tempfile.mkdtemp(prefix="ql_bench_profile_") for _ in range(3)]
    floor_extension = tempfile.mkdtemp(prefix="ql_bench_floor_")
    with open(os.path.join(floor_extension, "manifest.json"), "w") as f:
        json.dump(FLOOR_MANIFEST, f)
    browsers = {}
    try:
        with_ext = bt.Browser(bt.chromium_options(
            bt.CHROMIUM, profiles[0],
            ["--load-extension=" + bt.EXTENSION, "--disable-extensions-except=" + bt.EXTENSION]))
        browsers["with"] = with_ext
        with_ext.configure(serviceAddress=service.address)
        with_ext.wait_badge("")
        # The tab the set-up used is closed: both browsers hold one tab while measured.
        with_ext.driver.switch_to.window(with_ext.ext)
        with_ext.driver.close()
        with_ext.driver.switch_to.window(with_ext.page)
        browsers["without"] = bt.Browser(bt.chromium_options(bt.CHROMIUM, profiles[1]),
                                         check_extension=False)
        browsers["floor"] = bt.Browser(bt.chromium_options(
            bt.CHROMIUM, profiles[2],
            ["--load-extension=" + floor_extension,
             "--disable-extensions-except=" + floor_extension]), check_extension=False)
        print("Chromium, %d navigations of each kind per browser (after %d warm-up), origin "
              "answering at once" % (NAVIGATIONS, WARM_UP))
        measure("first visit", browsers,
                lambda name, i: origin.url("first%d-%s.test" % (i, name), "/page"))
        for browser in browsers.values():
            navigation_ms(browser, origin.url("known.test", "/"))
        measure("found clean", browsers,
                lambda name, i: origin.url("known.test", "/page?n=%d-%s" % (i, name)))
    finally:
        for browser in browsers.values():
            browser.quit()
        service.cleanup()
        origin.shutdown()
        origin.server_close()
        for p in profiles + [floor_extension]:
            shutil.rmtree(p, ignore_errors=True)


if __name__ == "__main__":
    main()
