#!/usr/bin/python3
"""Everything a page loads, judged in a real, headless Chromium with the extension: a page on a
clean host loads a script, a stylesheet, an image, a font, media, a fetch, an XHR, a WebSocket,
a beacon, a prefetch and a frame from a listed host, from a listed address on a good host and
from a clean host. Nothing of the listed ones reaches the origin, all of the clean ones do; a
list changed while the browser runs reaches the browser's rules; a host found by a trick is
refused for everything it serves for the rest of the session; the rules survive a restart of
the browser, and a page loaded at once after it loads nothing of a listed host.

Usage: requests_chromium_test.py --bin BIN_DIR --extension DIR --out DIR [unittest options]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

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
        if cls.browser:
            cls.browser.quit()
        cls.service.cleanup()
        cls.origin.shutdown()
        cls.origin.server_close()
        shutil.rmtree(cls.profile, ignore_errors=True)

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
