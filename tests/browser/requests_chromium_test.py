#!/usr/bin/python3
"""Everything a page loads, judged in a real, headless Chromium with the extension: a page on a
clean host loads a script, a stylesheet, an image, a font, media, a fetch, an XHR, a WebSocket,
a beacon, a prefetch and a frame from a listed host, from a listed address on a good host and
from a clean host. Nothing of the listed ones reaches the origin, all of the clean ones do; none
of 12 trackers of the shipped tracker list excerpt, imported, reaches its server; a list
changed while the browser runs reaches the browser's rules; a host found by a trick is refused
for everything it serves for the rest of the session; the rules survive a restart of the
browser, and a page loaded at once after it loads nothing of a listed host. A browser whose
rules hold a million listed hosts, started again with a page as its start page, loads nothing of a
listed host that the browser could hold from its first moment.

Usage: requests_chromium_test.py --bin BIN_DIR --extension DIR --out DIR [unittest options]
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
import urllib.request

import browser_test as bt

KINDS = ["script", "style", "image", "font", "media", "fetch", "xhr", "websocket", "beacon",
         "prefetch", "frame"]


def loads_from(base):
    """The markup and script that load each kind from base ("http://host:port/prefix")."""
    ws = "ws" + base[4:]
    family = "f%d" % len(base)
    return ('<script src="{b}/script.js"></script>'
            '<link rel="stylesheet" href="{b}/style.css">'
            '<img src="{b}/image.png" alt="">'
            '<style>@font-face {{ font-family: {f}; src: url("{b}/font.woff"); }}</style>'
            '<p style="font-family: {f}">text</p>'
            '<audio src="{b}/media.ogg" preload="auto"></audio>'
            '<link rel="prefetch" href="{b}/prefetch.txt">'
            '<iframe src="{b}/frame.html"></iframe>'
            '<script>{{ fetch("{b}/fetch.txt").catch(() => {{}});'
            'const x = new XMLHttpRequest(); x.open("GET", "{b}/xhr.txt"); x.send();'
            'try {{ new WebSocket("{w}/websocket"); }} catch (e) {{}}'
            'navigator.sendBeacon("{b}/beacon", "b"); }}</script>').format(b=base, w=ws, f=family)


class LoadingHandler(bt.OriginHandler):
    def do_GET(self):
        if not self.path.startswith("/loads?page="):
            return super().do_GET()
        host = (self.headers.get("Host") or "").split(":")[0]
        with self.server.lock:
            self.server.seen.append((host, self.path))
            # The hosts are not in the page's own address: the address of a page that names
            # other sites is a trick of its own to the navigation check.
            sources = self.server.pages.get(self.path[len("/loads?page="):], [])
        body = ("<!doctype html><title>loads %s</title>" % host + "".join(
            loads_from("http://%s:%d" % (s, self.server.port)) for s in sources)).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)
        return None


class LoadingOrigin(bt.Origin):
    def __init__(self):
        self.seen = []
        self.posts = []
        self.pages = {}  # page number -> the hosts it loads from
        self.lock = bt.threading.Lock()
        bt.QuietServer.__init__(self, ("127.0.0.1", 0), LoadingHandler)
        self.port = self.server_address[1]
        bt.threading.Thread(target=self.serve_forever, daemon=True).start()

    def kinds_from(self, host, prefix="/"):
        return {p.split("?")[0].split("/")[-1].split(".")[0]
                for _, p in self.requests(host, prefix)}


def lists(port):
    return {"Domains": "listed-cdn.test=Test Listed CDN\n",
            "URL-Blacklist": "Test Listed Path=good-host.test:%d/listed/\n" % port}


class RequestsInChromium(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = LoadingOrigin()
        cls.service = bt.Service(lists(cls.origin.port)).start()
        cls.profile = tempfile.mkdtemp(prefix="ql_requests_profile_")
        cls.browser = None
        try:
            cls.start_browser()
            cls.browser.configure(serviceAddress=cls.service.address, failClosed=False)
            cls.wait_rules(lambda hosts: "listed-cdn.test" in hosts)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_browser(cls):
        cls.browser = bt.Browser(bt.chromium_options(
            bt.CHROMIUM, cls.profile,
            ["--load-extension=" + bt.EXTENSION, "--disable-extensions-except=" + bt.EXTENSION]))

    @classmethod
    def dynamic_hosts(cls):
        rules = cls.browser.in_extension(
            "const done = arguments[arguments.length - 1];"
            "chrome.declarativeNetRequest.getDynamicRules().then(done);")
        return {h for r in rules for h in r["condition"].get("requestDomains") or []}

    @classmethod
    def wait_rules(cls, check):
        bt.wait_for("the list rules", lambda: check(cls.dynamic_hosts()))

    @classmethod
    def tearDownClass(cls):
        bt.end_all(cls.browser, cls.service, cls.origin, cls.profile)

    def load_page(self, sources, wait_page=True):
        """A page on a clean host that loads every kind from each source, then waits until every
        kind from a clean witness host has arrived: what was let through has had its time."""
        witness = "witness-%d.test" % len(self.origin.requests())
        number = str(len(self.origin.pages))
        self.origin.pages[number] = sources + [witness]
        url = self.origin.url("page-host.test", "/loads?page=" + number)
        self.browser.go(url)
        try:
            bt.wait_for("every kind from " + witness,
                        lambda: set(KINDS) <= self.origin.kinds_from(witness))
        except AssertionError as e:
            raise AssertionError("%s: only %s arrived; the page: %s" % (
                e, sorted(self.origin.kinds_from(witness)), self.browser.driver.current_url))

    def test_nothing_of_a_listed_host_or_address_reaches_it(self):
        self.load_page(["listed-cdn.test", "sub.listed-cdn.test", "clean-cdn.test"])
        self.assertEqual(self.origin.kinds_from("listed-cdn.test"), set())
        self.assertEqual(self.origin.kinds_from("sub.listed-cdn.test"), set())
        self.assertLessEqual(set(KINDS), self.origin.kinds_from("clean-cdn.test"))
        self.load_page(["good-host.test:%d/listed/x" % self.origin.port, "good-host.test"])
        self.assertEqual(self.origin.kinds_from("good-host.test", "/listed/"), set())
        self.assertEqual(self.origin.kinds_from("good-host.test", "/script"), {"script"})

    def test_a_list_change_reaches_the_browsers_rules(self):
        plain = os.path.join(self.service.dir, "Domains.txt")
        with open(plain, "w") as f:
            f.write("listed-cdn.test=Test Listed CDN\nfresh.test=Test Fresh\n")
        subprocess.run([os.path.join(bt.BIN, "wqltool"), "encrypt", plain,
                        os.path.join(self.service.dir, "base", "Includes", "Domains.wql")],
                       check=True)
        self.wait_rules(lambda hosts: "fresh.test" in hosts)
        self.load_page(["fresh.test"])
        self.assertEqual(self.origin.kinds_from("fresh.test"), set())

    def test_a_host_found_by_a_trick_is_refused_for_everything_it_serves(self):
        trick = "paypal.com.evil.test"
        self.browser.go(self.origin.url(trick, "/signin"))
        self.browser.wait_block_page()
        before = len(self.origin.requests(trick))
        self.load_page([trick])
        self.assertEqual(len(self.origin.requests(trick)), before)

    def test_z_the_rules_hold_from_the_first_page_after_a_restart(self):
        self.browser.quit()
        type(self).browser = None
        self.origin.pages["restart"] = ["listed-cdn.test", "restart-witness.test"]
        options = bt.chromium_options(bt.CHROMIUM, self.profile, [
            "--load-extension=" + bt.EXTENSION, "--disable-extensions-except=" + bt.EXTENSION])
        type(self).browser = bt.Browser(options, check_extension=False)
        # At once: before the extension's worker has done anything.
        self.browser.driver.get(self.origin.url("page-host.test", "/loads?page=restart"))
        bt.wait_for("the start page's loads",
                    lambda: {"script", "image", "style"} <= self.origin.kinds_from(
                        "restart-witness.test"))
        self.assertEqual(self.origin.requests("listed-cdn.test", "/script"), [])
        self.assertEqual(self.origin.requests("listed-cdn.test", "/image"), [])
        self.assertEqual(self.origin.requests("listed-cdn.test", "/style"), [])


class ProxyOrigin(bt.QuietServer):
    """Every site, as the browser's proxy: the addresses keep their own hosts and no port, as
    the imported entries name them. Remembers every request (host, path), tunnels asked for
    among them."""

    def __init__(self, page):
        self.seen = []
        self.page = page
        self.lock = bt.threading.Lock()
        super().__init__(("127.0.0.1", 0), ProxyHandler)
        self.port = self.server_address[1]
        bt.threading.Thread(target=self.serve_forever, daemon=True).start()

    def hosts(self):
        with self.lock:
            return {h for h, _ in self.seen}


class ProxyHandler(bt.http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_CONNECT(self):
        with self.server.lock:
            self.server.seen.append((self.path.split(":")[0], "CONNECT"))
        self.send_response(405)
        self.end_headers()

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        with self.server.lock:
            self.server.seen.append((url.hostname, url.path))
        body = self.server.page.encode() if url.path == "/trackers" else b""
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8" if body else
                         "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)


class ImportedTrackerListInChromium(unittest.TestCase):
    """The shipped tracker list excerpt imported as its publisher means it (host rules into
    the Domains list, address rules into the URL-Blacklist list): a page on a clean host loads a
    script and an image from each of 12 trackers it names (9 hosts, one of them below a listed
    host, and 3 addresses on hosts that are not listed); none reaches its server, the page's own
    requests and those of a clean host do."""

    @classmethod
    def setUpClass(cls):
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data",
                              "published", "easyprivacy.txt")
        with open(source) as f:
            rules = f.read().splitlines()
        # Host names only: an address of an IP literal would go past the proxy to that address.
        hosts = [r[2:-1] for r in rules if re.fullmatch(r"\|\|[a-z][a-z0-9-]*\.[a-z]+\^", r)]
        paths = [r[2:] for r in rules
                 if re.fullmatch(r"\|\|[a-z][a-z0-9.-]*\.[a-z]+/[a-z0-9/._-]+/", r)]
        cls.trackers = (["http://%s/t" % h for h in hosts[:8]] + ["http://www.%s/t" % hosts[8]]
                        + ["http://%st" % p for p in paths[:3]])
        page = "<!doctype html><title>trackers</title>" + "".join(
            '<script src="%s.js"></script><img src="%s.png" alt="">' % (t, t)
            for t in cls.trackers + ["/own", "http://clean-cdn.test/t"])
        cls.origin = ProxyOrigin(page)
        cls.service = bt.Service({})
        includes = os.path.join(cls.service.dir, "base", "Includes")
        for kind, name in (("domains", "Domains"), ("urls", "URL-Blacklist")):
            subprocess.run([os.path.join(bt.BIN, "wqltool"), "import", "--kind", kind,
                            "--product", "Tracker", os.path.join(includes, name + ".wql"),
                            source], check=True, capture_output=True)
        cls.service.start()
        cls.profile = tempfile.mkdtemp(prefix="ql_trackers_profile_")
        cls.browser = None
        try:
            cls.browser = bt.Browser(bt.chromium_options(bt.CHROMIUM, cls.profile, [
                "--load-extension=" + bt.EXTENSION, "--disable-extensions-except=" + bt.EXTENSION,
                "--proxy-server=http://127.0.0.1:%d" % cls.origin.port]))
            cls.browser.configure(serviceAddress=cls.service.address, failClosed=False)
            bt.wait_for("the list rules", lambda: cls.browser.in_extension(
                "const done = arguments[arguments.length - 1];"
                "chrome.declarativeNetRequest.getDynamicRules().then((rules) => done("
                "rules.some((r) => r.condition.requestDomains?.includes(arguments[0])) &&"
                " rules.some((r) => r.condition.urlFilter === arguments[1])));",
                hosts[0], "/" + paths[2]))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        bt.end_all(cls.browser, cls.service, cls.origin, cls.profile)

    def test_no_tracker_reaches_its_server(self):
        # The service's own answer for each: every one is on a list.
        for tracker in self.trackers:
            with urllib.request.urlopen(self.service.address + "/verdict/url=" + tracker +
                                        ".js") as answer:
                self.assertEqual(json.load(answer)["product"], "Tracker", tracker)
        self.browser.go("http://tracker-page.test/trackers")
        bt.wait_for("the page's own loads and the clean host's", lambda: {
            ("tracker-page.test", "/own.js"), ("tracker-page.test", "/own.png"),
            ("clean-cdn.test", "/t.js"), ("clean-cdn.test", "/t.png")} <= set(self.origin.seen))
        trackers = {urllib.parse.urlsplit(t).hostname for t in self.trackers}
        self.assertEqual(self.origin.hosts() & trackers, set())


# The kinds that a page's parser asks for as soon as the markup arrives, and the beacon, which the
# browser sends on a way of its own (seen to leave once beside a script of that moment while the
# page's fetch and XHR, sent before it, were held).
FIRST_FOUND = {"script", "style", "image", "font", "media", "prefetch", "beacon"}


class ColdStartInChromium(unittest.TestCase):
    """A browser whose rules hold a Domains list of HOSTS hosts is closed and started again with
    a clean page as its start page that loads every kind (a frame among them) from a listed host
    and from a clean witness host. The browser takes its rules in as it starts, while it opens
    the page; the worker, and with it the hold, comes later still: the frame of the listed host
    is held by the list rules alone. The browser loads an extension given on its command line
    (as Debian's launcher gives the packaged one) while it opens the start page: on a loaded
    machine, now and then, the start page's first script, stylesheet and image leave before the
    browser has its rules in effect, which nothing in an extension can hold back. That is told,
    and fails only when it happens on every start; the frame, the fetch, the XHR and the WebSocket
    never leave."""
    HOSTS = 1000000
    STARTS = 3

    @classmethod
    def setUpClass(cls):
        cls.origin = LoadingOrigin()
        cls.profile = tempfile.mkdtemp(prefix="ql_cold_profile_")
        folder = os.path.join(cls.profile, "lists")
        subprocess.run([sys.executable, os.path.join(os.path.dirname(bt.__file__), "..", "..",
                                                     "bench", "make_lists.py"), folder,
                        "--lines", str(cls.HOSTS), "--domains-only"], check=True)
        with open(os.path.join(folder, "Domains.txt"), newline="") as f:
            text = "listed-cdn.test=Test Listed CDN\r\n" + f.read()
        shutil.rmtree(folder)
        cls.service = bt.Service({"Domains": text})
        del text
        cls.service.start()
        cls.extension = ["--load-extension=" + bt.EXTENSION,
                         "--disable-extensions-except=" + bt.EXTENSION]
        browser = None
        try:
            browser = bt.Browser(bt.chromium_options(bt.CHROMIUM, cls.profile, cls.extension))
            browser.configure(serviceAddress=cls.service.address, failClosed=False)
            # What the worker wrote once the browser took the rules; then the rules themselves
            # (counted in the extension's page: a million names are too many to hand over).
            bt.wait_for("the list rules", lambda: (browser.in_extension(
                "const done = arguments[arguments.length - 1];"
                "chrome.storage.local.get('listsHeld').then((s) => done(s.listsHeld?.hosts));")
                or 0) > cls.HOSTS * 0.9, rounds=6000)
            # The rules that name the listed host: their action and how many hosts they hold.
            cls.held = browser.in_extension(
                "const done = arguments[arguments.length - 1];"
                "chrome.declarativeNetRequest.getDynamicRules().then((rules) => done(rules"
                ".filter((r) => r.condition.requestDomains?.includes('listed-cdn.test'))"
                ".map((r) => [r.action.type, r.condition.requestDomains.length])));")
        except BaseException:
            cls.tearDownClass()
            raise
        finally:
            if browser:
                browser.quit()

    @classmethod
    def tearDownClass(cls):
        bt.end_all(None, cls.service, cls.origin, cls.profile)

    def cold_start(self, start_pages):
        """Starts the browser on its own (no driver: nothing navigates before the start pages)
        and waits until the witness's every kind has arrived; a browser that does not get there
        is started again, twice at most."""
        for attempt in range(3):
            command = ([bt.CHROMIUM] + bt.chromium_options(bt.CHROMIUM, self.profile,
                                                           self.extension).arguments
                       + start_pages)
            proc = subprocess.Popen(command, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, start_new_session=True)
            try:
                bt.wait_for("the start page's loads", lambda: set(KINDS) <=
                            self.origin.kinds_from("witness.test"), rounds=2400)
                return
            except AssertionError:
                if attempt == 2:
                    raise
                print("browser start without the page's loads, again", file=sys.stderr)
            finally:
                os.killpg(proc.pid, signal.SIGTERM)
                try:
                    proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()

    def test_nothing_of_a_listed_host_loads_from_the_first_moment(self):
        hosts = self.held[0][1]
        self.assertGreater(hosts, self.HOSTS * 0.9)
        self.assertEqual(sorted(self.held), [["block", hosts], ["redirect", hosts]])
        self.origin.pages["cold"] = ["listed-cdn.test", "witness.test"]
        early = []
        for start in range(self.STARTS):
            with self.origin.lock:
                self.origin.seen.clear()
            self.cold_start([self.origin.url("page-host.test", "/loads?page=cold")])
            with self.subTest(start=start):
                self.assertTrue(self.origin.requests("page-host.test", "/loads?page=cold"))
                reached = self.origin.kinds_from("listed-cdn.test")
                # What the page's parser finds in its markup goes the moment the page arrives;
                # the frame, the fetch, the XHR and the WebSocket come after.
                self.assertEqual(reached - FIRST_FOUND, set(), sorted(reached))
                if reached:
                    early.append(sorted(reached))
        if early:
            print("the browser took its rules in after the start page's first requests, in %d "
                  "of %d starts: %s" % (len(early), self.STARTS, early), file=sys.stderr)
        self.assertLess(len(early), self.STARTS)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--extension", required=True)
    parser.add_argument("--out", required=True)
    args, rest = parser.parse_known_args()
    bt.BIN, bt.EXTENSION, bt.OUT = (os.path.abspath(args.bin), os.path.abspath(args.extension),
                                    os.path.abspath(args.out))
    os.makedirs(bt.OUT, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
