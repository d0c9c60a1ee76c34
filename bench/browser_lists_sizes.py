#!/usr/bin/python3
"""Lists of the sizes real ones have, taken into Chromium's own rules (Debian's chromium): a
Domains list of DOMAINS hosts and a URL-Blacklist of URLS entries made by bench/make_lists.py.

- the service: how long it takes to answer "/lists/names" (the first time after the lists were
  loaded, when it builds the answer, and again), and how large the answer is;
- the browser: from pointing the extension at the service until an image from a listed host no
  longer reaches the origin (the worker has the names and the browser its rules in effect);
- a change of the Domains list on disk (one host added): from the written file until an image of
  the new host no longer reaches the origin, with the page of bench/browser_requests.py (100
  images from 10 hosts, 5 scripts) loaded over and over meanwhile: its load times before, while
  and after the browser takes the new rules in;
- memory: the extension's processes (its worker) and the whole browser, unique pages after a
  critical memory pressure notification, before the lists and after them, per entry.

Usage: bench/browser_lists_sizes.py [BIN_DIR]   (default build/release/bin, else build/debug/bin)
       DOMAINS (default 1000000), URLS (default 100000), LOADS (default 20: loads before and
       after the change)
"""
import itertools
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import browser_requests as br  # noqa: E402  the origin, the page and the browsers' set-up
from browser_requests import bt  # noqa: E402

DOMAINS = int(os.environ.get("DOMAINS", "1000000"))
URLS = int(os.environ.get("URLS", "100000"))
LOADS = int(os.environ.get("LOADS", "20"))


def make_lists(folder):
    subprocess.run([sys.executable, os.path.join(HERE, "make_lists.py"), folder, "--lines",
                    str(DOMAINS), "--urls", "0"], check=True)
    with open(os.path.join(folder, "Domains.txt"), newline="") as f:
        domains = f.read()
    with open(os.path.join(folder, "URL-Blacklist.txt"), newline="") as f:
        urls = "".join(f.readline() for _ in range(URLS))
    return domains, urls


def timed_get(url):
    started = time.monotonic()
    with urllib.request.urlopen(url) as answer:
        body = answer.read()
    return time.monotonic() - started, body


def extension_memory(browser):
    uss, pss, ext_uss, ext_pss, _ = br.browser_memory(browser)
    return uss, ext_uss


def summary(times):
    if not times:
        return "no loads"
    p95 = br.p95(times) if len(times) > 1 else times[0]
    return "median %.1f ms, p95 %.1f ms, max %.1f ms (%d loads)" % (
        statistics.median(times), p95, max(times), len(times))


def report_names(service):
    """How long "/lists/names" takes and how large it is; the entries it names."""
    first, body = timed_get(service.address + "/lists/names")
    again, _ = timed_get(service.address + "/lists/names")
    names = json.loads(body)
    print("/lists/names: %.2f s the first time, %.3f s again; %.1f MB; %d hosts, %d "
          "address texts, %d left" % (first, again, len(body) / 1e6, len(names["hosts"]),
                                      len(names["addresses"]), names["left"]))
    return len(names["hosts"]) + len(names["addresses"])


def without_lists(browser):
    """The extension pointed nowhere, its set-up tab closed; its memory then."""
    # The tab the set-up used is closed: the extension's processes are its worker alone.
    browser.configure(serviceAddress="http://127.0.0.1:9")
    browser.driver.switch_to.window(browser.ext)
    browser.driver.close()
    browser.driver.switch_to.window(browser.page)
    return extension_memory(browser)


def take_lists_in(browser, service, origin, listed, before, entries):
    """Points the extension at the service and waits for its rules; what it holds and costs."""
    pointed = time.monotonic()
    browser.driver.switch_to.new_window("tab")
    browser.ext = browser.driver.current_window_handle
    browser.driver.get(bt.EXT + "options.html")
    browser.driver.switch_to.window(browser.page)
    browser.configure(serviceAddress=service.address)
    if not br.wait_stops(browser, origin, listed, 120):
        raise AssertionError("a listed host's image still reaches the origin")
    print("browser: rules in effect %.1f s after the extension was pointed at the service"
          % (time.monotonic() - pointed))
    held = browser.in_extension("const done = arguments[arguments.length - 1];"
                                "chrome.storage.local.get('listsHeld').then(done);")
    print("the extension holds: %s" % held.get("listsHeld"))
    browser.driver.switch_to.window(browser.ext)
    browser.driver.close()
    browser.driver.switch_to.window(browser.page)
    after = extension_memory(browser)
    print("memory, unique pages: extension processes %.1f -> %.1f MB (%+.1f bytes an entry), "
          "the whole browser %.1f -> %.1f MB (%+.1f bytes an entry)" % (
              before[1], after[1], (after[1] - before[1]) * 2**20 / entries,
              before[0], after[0], (after[0] - before[0]) * 2**20 / entries))


def load(browser, origin, pages):
    """One load of the page, a new one each time, in ms."""
    return br.load_ms(browser, origin.url(br.PAGE_HOST, "/page?n=sizes-%d" % next(pages)))


def change_list(browser, service, origin, domains):
    """One host added to the Domains list on disk, with the page loaded before, while and after
    the browser takes the change in."""
    pages = itertools.count(1)
    for _ in range(3):
        load(browser, origin, pages)
    steady = [load(browser, origin, pages) for _ in range(LOADS)]

    fresh = "fresh.sizes.test"
    plain = os.path.join(service.dir, "Domains.txt")
    with open(plain, "w", newline="") as f:
        f.write("%s=Fresh\r\n%s" % (fresh, domains))
    written_at = time.monotonic()
    subprocess.run([os.path.join(bt.BIN, "wqltool"), "encrypt", plain,
                    os.path.join(service.dir, "base", "Includes", "Domains.wql")],
                   check=True, capture_output=True)
    during = []
    while not br.stops_listed(browser, origin, fresh):
        if time.monotonic() - written_at > 120:
            raise AssertionError("the changed list never reached the browser's rules")
        during.append(load(browser, origin, pages))
    took = time.monotonic() - written_at
    settled = [load(browser, origin, pages) for _ in range(LOADS)]
    print("a change of the Domains list (one host added): in effect in the browser %.1f s "
          "after the list was written" % took)
    print("page loads before: %s" % summary(steady))
    print("page loads while the change was taken in: %s" % summary(during))
    print("page loads after: %s" % summary(settled))


def report_end(browser, service, before, entries):
    """The memory at the end, the browser's and the service's, which must still run."""
    time.sleep(10)
    end = extension_memory(browser)
    print("memory at the end (after the change, the loads and 10 s more), unique pages: "
          "extension processes %.1f MB (%+.1f bytes an entry over none held), the whole "
          "browser %.1f MB (%+.1f bytes an entry)" % (
              end[1], (end[1] - before[1]) * 2**20 / entries, end[0],
              (end[0] - before[0]) * 2**20 / entries))
    if service.proc.poll() is not None:
        raise AssertionError("the service ended")
    print("the service: unique %.0f MB, PSS %.0f MB" % br.memory_mb([service.proc.pid]))


def main():
    br.use_bin_dir()
    scratch = tempfile.mkdtemp(prefix="ql_bench_sizes_")
    origin = br.Origin()
    domains, urls = make_lists(os.path.join(scratch, "lists"))
    listed = domains.split("=", 1)[0]
    started = time.monotonic()
    service = bt.Service({"Domains": domains, "URL-Blacklist": urls}).start()
    print("%s: %d Domains lines, %d URL-Blacklist lines" % (bt.BIN, DOMAINS, URLS))
    print("service: listening %.1f s after its start" % (time.monotonic() - started))
    browser = None
    try:
        entries = report_names(service)
        browser = bt.Browser(br.options(os.path.join(scratch, "profile"), listed, br.EXTENSION))
        before = without_lists(browser)
        take_lists_in(browser, service, origin, listed, before, entries)
        change_list(browser, service, origin, domains)
        report_end(browser, service, before, entries)
    finally:
        bt.end_all(browser, service, origin, scratch)


if __name__ == "__main__":
    main()
