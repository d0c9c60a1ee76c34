#!/usr/bin/python3
"""What the browser extension adds to a clean page's navigation.

Two headless Chromium side by side in the same run, one with the extension (pointed at the real
service on a free port) and one without, navigate in turns to clean pages of a local origin
server (each address new, so every navigation asks the service). Each navigation's time is read
from the page's own Navigation Timing entry (start to the end of the load event). Prints, for
each of ROUNDS rounds, the medians over NAVIGATIONS navigations each, their difference and their
ratio, and the median of the rounds' differences (a shared machine's noise moves single rounds).

Usage: bench/browser_navigation.py [BIN_DIR]   (default build/release/bin, else build/debug/bin)
       NAVIGATIONS (default 50), ROUNDS (default 3)
"""
import os
import shutil
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TOP, "tests", "browser"))
import browser_test as bt  # noqa: E402  the same service, origin and browser set-up as the tests

NAVIGATIONS = int(os.environ.get("NAVIGATIONS", "50"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))
WARM_UP = 5


def navigation_ms(browser, url):
    browser.driver.get(url)  # returns after the load event
    entry = browser.driver.execute_script(
        "const e = performance.getEntriesByType('navigation')[0];"
        "return e ? [e.loadEventEnd - e.startTime, document.title] : null;")
    if not entry or not entry[1].startswith("origin "):
        raise SystemExit("not the origin's page: %r at %s" % (entry, browser.driver.current_url))
    return entry[0]


def main():
    if len(sys.argv) > 1:
        bin_dir = sys.argv[1]
    else:
        bin_dir = next((d for d in ("build/release/bin", "build/debug/bin")
                        if os.path.exists(os.path.join(TOP, d, "DODUDir"))), "build/release/bin")
        bin_dir = os.path.join(TOP, bin_dir)
    bt.BIN = os.path.abspath(bin_dir)
    bt.EXTENSION = os.path.join(TOP, "clients", "browser", "extension")
    bt.ORIGIN_DELAY = 0.0  # the origin answers at once: only the browser's own time is measured
    origin = bt.Origin()
    service = bt.Service(bt.test_lists(origin.port)).start()
    profiles = [tempfile.mkdtemp(prefix="ql_bench_profile_") for _ in range(2)]
    browsers = []
    try:
        with_ext = bt.Browser(bt.chromium_options(
            bt.CHROMIUM, profiles[0],
            ["--load-extension=" + bt.EXTENSION, "--disable-extensions-except=" + bt.EXTENSION]))
        browsers.append(with_ext)
        with_ext.configure(serviceAddress=service.address)
        with_ext.wait_badge("")
        # The tab the set-up used is closed: both browsers hold one tab while measured.
        with_ext.driver.switch_to.window(with_ext.ext)
        with_ext.driver.close()
        with_ext.driver.switch_to.window(with_ext.page)
        without = bt.Browser(bt.chromium_options(bt.CHROMIUM, profiles[1]), check_extension=False)
        browsers.append(without)
        print("navigations: %d each per round (after %d warm-up), clean pages, each address new"
              % (NAVIGATIONS, WARM_UP))
        added = []
        n = 0
        for r in range(ROUNDS):
            times = {"with": [], "without": []}
            for i in range(WARM_UP + NAVIGATIONS):
                n += 1
                # In turns, so that whatever else the machine does touches both alike.
                pair = [("with", with_ext), ("without", without)]
                if i % 2:
                    pair.reverse()
                for name, browser in pair:
                    ms = navigation_ms(browser, origin.url("clean%d.test" % n, "/page?n=%d" % n))
                    if i >= WARM_UP:
                        times[name].append(ms)
            med_with = statistics.median(times["with"])
            med_without = statistics.median(times["without"])
            added.append(med_with - med_without)
            print("round %d: median without %6.2f ms, with %6.2f ms: added %5.2f ms (ratio %.3f)"
                  % (r + 1, med_without, med_with, med_with - med_without,
                     med_with / med_without))
        print("added by the extension, median of the rounds: %.2f ms" % statistics.median(added))
        asked = len([line for line in service_log(service) if "url=http://clean" in line])
        if asked < n:
            raise SystemExit("the extension asked the service only %d of %d times" % (asked, n))
    finally:
        for browser in browsers:
            browser.quit()
        service.cleanup()
        origin.shutdown()
        origin.server_close()
        for p in profiles:
            shutil.rmtree(p, ignore_errors=True)


def service_log(service):
    import socket
    with socket.create_connection(("127.0.0.1", service.port)) as s:
        s.sendall(b"GET /log HTTP/1.0\r\n\r\n")
        answer = b"".join(iter(lambda: s.recv(65536), b""))
    return answer.partition(b"\r\n\r\n")[2].decode("latin-1").splitlines()


if __name__ == "__main__":
    main()
