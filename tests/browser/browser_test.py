#!/usr/bin/python3
"""The browser extension in a real, headless Chromium (Debian's chromium and chromium-driver,
driven with python3-selenium).

The real DODUDir runs on a free loopback port with test lists; a local origin server answers
every request at once (as a site on a fast network does, the hardest case for holding a page
back) and counts the requests of every host; Chromium maps the test host names (*.test) to it
with --host-resolver-rules, loads the extension and is pointed at the service
through the extension's options. Screenshots of the block page and the popup, light and dark,
land in the output folder.

Usage: browser_test.py --bin BIN_DIR --extension DIR --out DIR [unittest options]
"""
import argparse
import hashlib
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from processes import free_port, stop_process, wait_port  # noqa: E402

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service as DriverService
from selenium.webdriver.common.by import By

BIN = EXTENSION = OUT = None
CHROMIUM = "/usr/lib/chromium/chromium"  # the program itself, without Debian's launcher
LAUNCHER = "/usr/bin/chromium"           # Debian's launcher, which reads /etc/chromium.d
CHROMEDRIVER = "/usr/bin/chromedriver"
# The extension's id, fixed by the public key in its manifest.
EXTENSION_ID = "bbihbgpaeebjnpphihnkhgldcdjidkei"
EXT = "chrome-extension://%s/" % EXTENSION_ID
PRODUCT_ID = "55274-640-2673064-23950"
POLL = 0.05
POLL_ROUNDS = 600   # 30 s at most for anything the browser does on its own


def wait_for(what, check, rounds=POLL_ROUNDS):
    """Polls check() until it returns something true; bounded."""
    for _ in range(rounds):
        value = check()
        if value:
            return value
        time.sleep(POLL)
    raise AssertionError("gave up waiting for " + what)


def proof(text, app=b"DODUDir"):
    return hashlib.sha1(bytes(c ^ app[i % len(app)] for i, c in enumerate(text))).hexdigest()


# ---------------------------------------------------------------------------------------------
# The service and two stand-ins


class Service:
    """The real DODUDir on a free port with scratch folders and the test lists."""

    def __init__(self, lists, product_id=None):
        self.dir = tempfile.mkdtemp(prefix="ql_browser_")
        includes = os.path.join(self.dir, "base", "Includes")
        os.makedirs(includes)
        for name in os.listdir(os.path.join(BIN, "Includes")):  # the brand table among them
            shutil.copy(os.path.join(BIN, "Includes", name), includes)
        for name, text in lists.items():
            plain = os.path.join(self.dir, name + ".txt")
            with open(plain, "w") as f:
                f.write(text)
            subprocess.run([os.path.join(BIN, "wqltool"), "encrypt", plain,
                            os.path.join(includes, name + ".wql")], check=True)
        self.registry = os.path.join(self.dir, "registry.db")
        if product_id is not None:
            subprocess.run([os.path.join(BIN, "qlreg"), "--registry", self.registry, "set",
                            "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion", "ProductId",
                            "REG_SZ", product_id], check=True, capture_output=True)
        self.port = free_port()
        self.address = "http://127.0.0.1:%d" % self.port
        self.proc = None

    def start(self):
        self.out = open(os.path.join(self.dir, "output.txt"), "wb")
        self.proc = subprocess.Popen(
            [os.path.join(BIN, "DODUDir"), "--port", str(self.port), "--base-dir",
             os.path.join(self.dir, "base") + os.sep, "--registry", self.registry,
             "--log-file", os.path.join(self.dir, "QLUpdate.log")],
            stdout=self.out, stderr=subprocess.STDOUT)

        wait_port(self.port, self.proc, "the service")
        return self

    def stop(self):
        stop_process(self.proc)
        self.proc = None
        if getattr(self, "out", None):
            self.out.close()
            self.out = None

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # the browser drops the answers of pages it left: a broken pipe is expected


class Origin(QuietServer):
    """Every test site: answers at once and remembers every request (host, path)."""

    def __init__(self):
        self.seen = []
        self.posts = []  # (host, path, body)
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), OriginHandler)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def url(self, host, path="/"):
        return "http://%s:%d%s" % (host, self.port, path)

    def requests(self, host=None, path_prefix=""):
        with self.lock:
            return [(h, p) for h, p in self.seen
                    if (host is None or h == host) and p.startswith(path_prefix)]

    def beacons(self, host):
        return self.requests(path_prefix="/beacon?from=" + host)


class OriginHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_POST(self):
        host = (self.headers.get("Host") or "").split(":")[0]
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0)).decode()
        with self.server.lock:
            self.server.posts.append((host, self.path, body))
        self.do_GET()

    def do_GET(self):
        host = (self.headers.get("Host") or "").split(":")[0]
        with self.server.lock:
            self.server.seen.append((host, self.path))
        headers = []
        if self.path.startswith("/redirect?to="):
            self.send_response(302)
            self.send_header("Location", urllib.parse.unquote(self.path[13:]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path.startswith("/beacon") or self.path == "/pixel.svg":
            body = b""
        elif self.path == "/favicon.ico":
            self.send_response(404)
            self.end_headers()
            return
        else:
            frame = ""
            if self.path.startswith("/framed?src="):
                frame = '<iframe src="%s"></iframe>' % urllib.parse.unquote(self.path[12:])
            if self.path.startswith("/setcookie"):
                headers.append(("Set-Cookie", "session=%s; Path=/; Max-Age=3600" % host))
            if self.path.startswith("/linkto?href="):
                frame = '<a id="link" href="%s">go</a>' % urllib.parse.unquote(self.path[13:])
            if self.path.startswith("/form?action="):
                frame = ('<form id="form" method="post" action="%s"><input name="secret" '
                         'value="s3cret"></form>' % urllib.parse.unquote(self.path[13:]))
            # The page's own script reports that it ran; its image is a resource it loads.
            body = ("<!doctype html><title>origin %s</title><h1>%s</h1>%s"
                    '<img src="/pixel.svg" alt=""><script>'
                    "fetch('/beacon?from=' + location.hostname, {keepalive: true});"
                    "</script>" % (host, host, frame)).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)


class Impostor(QuietServer):
    """Something else on a port: answers the identity route with a proof of another machine
    and finds nothing."""

    def __init__(self):
        super().__init__(("127.0.0.1", 0), ImpostorHandler)
        self.address = "http://127.0.0.1:%d" % self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()


class ImpostorHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/integrity-local":
            body = proof(b"00000-000-0000000-00000").encode()
            self.send_response(200)
        else:
            body = b"0"
            self.send_response(204)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


# ---------------------------------------------------------------------------------------------
# The browser


def chromium_options(binary, profile, extra=()):
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    for arg in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--user-data-dir=" + profile, "--no-first-run", "--no-default-browser-check",
                "--host-resolver-rules=MAP *.test 127.0.0.1",
                "--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable",
                "--window-size=1000,760"] + list(extra):
        options.add_argument(arg)
    return options


class Browser:
    """One Chromium with two tabs: 'page' for the navigations, 'ext' on an extension page from
    which the tests reach the extension's API."""

    def __init__(self, options, driver_command=CHROMEDRIVER, check_extension=True):
        # A browser that hangs while it starts (a renderer that never answers, seen now and then
        # on a loaded machine) is started again; three tries at most.
        for attempt in range(3):
            self.driver = None
            try:
                # The session itself may fail to start ("Timed out receiving message from
                # renderer").
                self.driver = webdriver.Chrome(service=DriverService(driver_command),
                                               options=options)
                self.driver.set_page_load_timeout(30)
                self.driver.set_script_timeout(30)
                self._open_tabs(check_extension)
                self.driver.set_page_load_timeout(120)
                return
            except WebDriverException as error:
                if self.driver:
                    self.driver.quit()
                if attempt == 2:
                    raise
                print("browser start failed, again: %s" % str(error).splitlines()[0],
                      file=sys.stderr)

    def _open_tabs(self, check_extension):
        self.driver.get("about:blank")
        self.page = self.driver.current_window_handle
        if not check_extension:
            return
        self.driver.switch_to.new_window("tab")
        self.ext = self.driver.current_window_handle
        # The worker may still be starting: the options page has the API once it runs.
        wait_for("the extension", self._extension_ready, rounds=200)
        self.driver.switch_to.window(self.page)

    def _extension_ready(self):
        try:
            self.driver.get(EXT + "options.html")
            return self.driver.execute_script("return typeof chrome.storage !== 'undefined'")
        except WebDriverException:
            return False

    def quit(self):
        self.driver.quit()

    def in_extension(self, script, *args):
        """Runs an async script (the last argument is its callback) on the extension page."""
        self.driver.switch_to.window(self.ext)
        try:
            return self.driver.execute_async_script(script, *args)
        finally:
            self.driver.switch_to.window(self.page)

    def configure(self, **settings):
        self.in_extension("const done = arguments[arguments.length - 1];"
                          "chrome.storage.local.set(arguments[0]).then(() => done(true));",
                          settings)

    def badge(self):
        return self.in_extension("const done = arguments[arguments.length - 1];"
                                 "chrome.action.getBadgeText({}).then(done);")

    def wait_badge(self, text):
        wait_for("the badge to say %r" % text, lambda: self.badge() == text)

    def popup(self):
        """Opens the popup page in the extension tab and returns its texts."""
        self.driver.switch_to.window(self.ext)
        try:
            self.driver.get(EXT + "popup.html")
            wait_for("the popup", lambda: self.driver.find_element(By.ID, "status-text").text
                     not in ("", "Asking the service…"))
            text = lambda i: self.driver.find_element(By.ID, i).text  # noqa: E731
            return {"status": text("status-text"), "detail": text("status-detail"),
                    "cookies": text("cookie-count"), "log": text("log"),
                    "removed": text("cookies"),
                    "chart": self.driver.find_element(By.CSS_SELECTOR, "#chart").get_attribute(
                        "innerHTML")}
        finally:
            self.driver.switch_to.window(self.page)

    def screenshot(self, name, handle=None, dark=False):
        if handle:
            self.driver.switch_to.window(handle)
        try:
            self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": [
                {"name": "prefers-color-scheme", "value": "dark" if dark else "light"}]})
            self.driver.save_screenshot(os.path.join(OUT, name))
            self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
        finally:
            self.driver.switch_to.window(self.page)

    def go(self, url):
        """Navigates the page tab; returns once the browser has settled on a page."""
        self.driver.get(url)
        return self.driver.current_url

    def wait_block_page(self):
        wait_for("the block page", lambda: self.driver.current_url.startswith(EXT + "block.html")
                 and self.driver.execute_script("return document.body.dataset.ready"))
        return block_page_texts(self.driver)

    def wait_notice_page(self):
        wait_for("the notice page", lambda: self.driver.current_url.startswith(
            EXT + "notice.html") and self.driver.execute_script(
                "return document.body.dataset.ready"))
        return {i: self.driver.find_element(By.ID, i).get_attribute("textContent").strip()
                for i in ("heading", "text", "address")}


def block_page_texts(driver):
    """The block page's texts, those in the closed "Details" too."""
    return {i: driver.find_element(By.ID, i).get_attribute("textContent").strip()
            for i in ("heading", "address", "product", "reasons", "kept")}


# ---------------------------------------------------------------------------------------------
# The tests


def test_lists(origin_port):
    return {
        "Domains": "bad-domain.test=Test Bad Domain\n",
        "URL-Blacklist": "Test Listed Page=listed.test:%d/landing\n"
                         "Test Listed Again=relisted.test:%d/landing\n"
                         "Test Listed Alone=alone.test:%d/landing\n" % ((origin_port,) * 3),
        "Cookies": "cookie-tracker.test=Test Cookie Tracker\n",
    }


class ExtensionInChromium(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = Origin()
        cls.service = Service(test_lists(cls.origin.port), product_id=PRODUCT_ID).start()
        cls.profile = tempfile.mkdtemp(prefix="ql_browser_profile_")
        cls.browser = None
        try:
            cls.browser = Browser(chromium_options(
                CHROMIUM, cls.profile,
                ["--load-extension=" + EXTENSION, "--disable-extensions-except=" + EXTENSION]))
            cls.browser.configure(serviceAddress=cls.service.address, productId=PRODUCT_ID,
                                  failClosed=False)
            cls.browser.wait_badge("")
        except BaseException:
            cls.tearDownClass()  # unittest does not when setUpClass fails
            raise

    @classmethod
    def tearDownClass(cls):
        end_all(cls.browser, cls.service, cls.origin, cls.profile)

    def setUp(self):
        # Every test starts with the real service answering, fail-open.
        if self.service.proc is None:
            self.service.start()
        self.browser.configure(serviceAddress=self.service.address, productId=PRODUCT_ID,
                               failClosed=False, holdFirstVisit=True)
        self.browser.wait_badge("")
        self.wait_hold(True)

    def wait_hold(self, on):
        """Waits until the first-visit hold's session rule is there (or gone)."""
        script = ("const done = arguments[arguments.length - 1];"
                  "chrome.declarativeNetRequest.getSessionRules().then("
                  "(rules) => done(rules.some((r) => r.id === 1)));")
        wait_for("the hold to be %s" % ("on" if on else "off"),
                 lambda: self.browser.in_extension(script) == on)

    @property
    def driver(self):
        return self.browser.driver

    def assert_loaded(self, host, path="/"):
        url = self.origin.url(host, path)
        self.browser.go(url)
        wait_for("the page of " + host, lambda: self.driver.title == "origin " + host)
        self.assertEqual(self.driver.current_url, url)
        wait_for("the beacon of " + host, lambda: self.origin.beacons(host))

    def assert_never_reached(self, host):
        """Nothing of the host's page reached the browser: the origin saw no request for it
        (its page, its image, its script's beacon)."""
        self.assert_loaded("marker-%d.test" % len(self.origin.requests()))  # all sent before
        self.assertEqual(self.origin.requests(host), [], host)
        self.assertEqual(self.origin.beacons(host), [], host)

    def test_found_pages_get_the_block_page_saying_what_was_found(self):
        cases = [
            # host, path, heading, product, words in the reasons
            ("www.bad-domain.test", "/login", "This site is listed as Test Bad Domain",
             "Test Bad Domain", "bad-domain list"),
            ("listed.test", "/landing", "This page is listed as Test Listed Page",
             "Test Listed Page", "URL blacklist"),
            ("paypal.com.evil.test", "/signin", "This address pretends to be paypal.com",
             "Possible URL Spoofing (Subdomain)", "paypal.com is put in front of an unrelated "
             "domain, to look like paypal.com (in the host name)"),
        ]
        for host, path, heading, product, words in cases:
            with self.subTest(host=host):
                url = self.origin.url(host, path)
                self.browser.go(url)
                page = self.browser.wait_block_page()
                self.assertEqual(page["heading"], heading)
                self.assertEqual(page["address"], url)
                self.assertEqual(page["product"], product)
                self.assertIn(words, page["reasons"])
                self.assertNotIn(host, self.driver.title.replace("Blocked: " + host, ""))
                self.assert_never_reached(host)
        self.browser.go(self.origin.url("www.bad-domain.test", "/login"))
        self.browser.wait_block_page()
        self.browser.screenshot("block-page-light.png")
        self.browser.screenshot("block-page-dark.png", dark=True)
        self.driver.find_element(By.TAG_NAME, "summary").click()
        self.browser.screenshot("block-page-details.png")

    def test_a_finding_keeps_away_what_it_concerns_and_no_more(self):
        # A brand's address carried in the query of another site's link (a search result) opens
        # directly, and so do the linking site's own pages.
        self.assert_loaded("search.test", "/url?q=https://www.paypal.com/&sa=U")
        self.assert_loaded("search.test", "/")
        # A brand's name in the path of an unknown host: a light notice naming where the link
        # leads; nothing of it loads until "Continue", which goes on in one click.
        url = self.origin.url("unknown.test", "/paypal.com/help")
        self.browser.go(url)
        notice = self.browser.wait_notice_page()
        self.assertEqual(notice["heading"], "This link leads to unknown.test, not to paypal.com")
        self.assertIn("names paypal.com in the path", notice["text"])
        self.assertEqual(notice["address"], url)
        self.assertEqual(self.origin.requests("unknown.test"), [])
        self.assertEqual(self.driver.switch_to.active_element.get_attribute("id"), "continue")
        self.browser.screenshot("notice-page.png")
        self.driver.find_element(By.ID, "continue").click()
        wait_for("the page", lambda: self.driver.title == "origin unknown.test")
        self.assertEqual(self.driver.current_url, url)
        # A listed address on a good host: that address alone is refused.
        listed = self.origin.url("alone.test", "/landing")
        for _ in range(2):
            self.browser.go(listed)
            page = self.browser.wait_block_page()
            self.assertEqual(page["kept"], "Only this address is kept away; the other pages of "
                             "alone.test open as usual.")
            self.assert_loaded("alone.test", "/elsewhere")
        self.assertEqual(self.origin.requests("alone.test", "/landing"), [])
        # A trick about the host itself: the whole host, for the session.
        for path in ("/signin", "/other"):
            self.browser.go(self.origin.url("host.paypal.com.evil.test", path))
            page = self.browser.wait_block_page()
            self.assertTrue(page["kept"].startswith(
                "Every page of host.paypal.com.evil.test, in a tab or a frame, is kept away"),
                page["kept"])
        self.assert_never_reached("host.paypal.com.evil.test")

    def test_a_clean_page_loads_unchanged(self):
        self.assert_loaded("clean.test", "/hello?x=1")
        self.assertEqual(self.origin.requests("clean.test", "/hello"), [("clean.test", "/hello?x=1")])
        # Found clean: the next visit goes straight through, still unchanged.
        self.assert_loaded("clean.test", "/again")

    def test_keyboard_go_back_and_continue(self):
        before = self.origin.url("start.test", "/")
        self.assert_loaded("start.test")
        bad = self.origin.url("a.bad-domain.test", "/page")
        self.browser.go(bad)
        self.browser.wait_block_page()
        # "Go back" has the focus: Enter takes it.
        focused = self.driver.switch_to.active_element
        self.assertEqual(focused.get_attribute("id"), "back")
        focused.send_keys("\n")
        wait_for("the page before", lambda: self.driver.current_url == before)
        # Again, and now "Continue to this site", behind "Details", reaches it.
        self.browser.go(bad)
        self.browser.wait_block_page()
        self.assertIsNone(self.driver.find_element(By.ID, "details").get_attribute("open"))
        self.driver.find_element(By.TAG_NAME, "summary").click()
        self.driver.find_element(By.ID, "continue").click()
        wait_for("the site", lambda: self.driver.current_url == bad
                 and self.driver.title == "origin a.bad-domain.test")
        wait_for("the site's beacon", lambda: self.origin.beacons("a.bad-domain.test"))
        self.assert_loaded("a.bad-domain.test", "/again")
        # The options list it; removed there, it is blocked again.
        self.driver.switch_to.window(self.browser.ext)
        try:
            self.driver.get(EXT + "options.html")
            remove = wait_for("the allowed site", lambda: self.driver.find_elements(
                By.CSS_SELECTOR, "#allowed button"))
            self.assertIn("a.bad-domain.test", self.driver.find_element(By.ID, "allowed").text)
            wait_for("the service's state", lambda: "genuine service answers" in
                     self.driver.find_element(By.ID, "serviceState").text)
            self.browser.screenshot("options.png", self.browser.ext)
            self.driver.switch_to.window(self.browser.ext)
            remove[0].click()
            wait_for("the list to empty", lambda: self.driver.find_element(
                By.ID, "allowed-empty").is_displayed())
        finally:
            self.driver.switch_to.window(self.browser.page)
        self.browser.go(self.origin.url("a.bad-domain.test", "/third"))
        self.browser.wait_block_page()
        self.assertEqual(self.origin.requests("a.bad-domain.test", "/third"), [])

    def test_back_never_shows_a_found_page(self):
        # A link from a clean page; Back from the block page lands on the clean page.
        bad = self.origin.url("back.bad-domain.test", "/signin")
        start = self.origin.url("back-start.test", "/linkto?href=" + urllib.parse.quote(bad, ""))
        self.browser.go(start)
        wait_for("the start page", lambda: self.driver.title == "origin back-start.test")
        self.driver.find_element(By.ID, "link").click()
        self.browser.wait_block_page()
        self.driver.back()
        wait_for("the page before", lambda: self.driver.current_url == start)
        self.driver.forward()
        self.browser.wait_block_page()
        # A listed address on a host already found clean loads unheld and is replaced in its
        # own history entry: Back goes to the page before it, never to it.
        self.assert_loaded("relisted.test", "/other")
        self.browser.go(self.origin.url("relisted.test", "/landing"))
        self.browser.wait_block_page()
        self.driver.back()

        wait_for("the page before", lambda: self.driver.current_url == self.origin.url(
            "relisted.test", "/other"))
        # A tab opened on a found address: "Go back" closes it.
        self.driver.switch_to.new_window("tab")
        lone = self.driver.current_window_handle
        self.driver.get(self.origin.url("lone.bad-domain.test", "/"))
        self.browser.wait_block_page()
        handles = len(self.driver.window_handles)
        self.driver.find_element(By.ID, "back").click()
        wait_for("the tab to close", lambda: len(self.driver.window_handles) == handles - 1
                 or self.driver.current_url in ("about:blank", "chrome://newtab/"))
        if lone in self.driver.window_handles:
            self.driver.close()
        self.driver.switch_to.window(self.browser.page)
        self.assert_never_reached("back.bad-domain.test")

    def test_posts_and_redirects(self):
        # A POST is never held (holding would make it a GET without its body): a clean one
        # arrives whole, a found one is replaced by the block page once it loads. A server's
        # redirect to a found host is held like any navigation: nothing reaches that host.
        cases = [
            # how, target host, found
            ("form", "post-clean.test", False),
            ("form", "post.bad-domain.test", True),
            ("redirect", "redirected.bad-domain.test", True),
        ]
        for how, host, found in cases:
            with self.subTest(how=how, host=host):
                target = self.origin.url(host, "/take")
                start = self.origin.url("%s-start-%s.test" % (how, host.split(".")[0]),
                                        "/%s?%s=%s" % (how, "action" if how == "form" else "to",
                                                       urllib.parse.quote(target, "")))
                self.browser.go(start)
                if how == "form":
                    wait_for("the form", lambda: self.driver.title.startswith("origin "))
                    self.driver.execute_script("document.getElementById('form').submit()")
                if not found:
                    wait_for("the answer", lambda: self.driver.title == "origin " + host)
                    self.assertEqual(self.origin.posts[-1], (host, "/take", "secret=s3cret"))
                    continue
                page = self.browser.wait_block_page()
                self.assertEqual(page["address"], target)
                if how == "redirect":
                    self.assert_never_reached(host)

    def test_without_the_first_visit_hold_a_found_page_is_replaced_in_its_own_entry(self):
        self.browser.configure(holdFirstVisit=False)
        self.wait_hold(False)
        start = self.origin.url("unheld-start.test", "/")
        self.assert_loaded("unheld-start.test")
        self.browser.go(self.origin.url("unheld.bad-domain.test", "/"))
        self.assertEqual(self.browser.wait_block_page()["product"], "Test Bad Domain")
        self.driver.back()
        wait_for("the page before", lambda: self.driver.current_url == start)

    def test_a_block_page_opened_by_anyone_else_shows_nothing(self):
        # Any page may open the block page with an address and a verdict of its choosing.
        forged = self.origin.url("forged.test", "/")
        for url in [EXT + "block.html?" + urllib.parse.urlencode({"u": forged, "r": "found"}),
                    EXT + "block.html#" + "0" * 36,
                    EXT + "block.html"]:
            with self.subTest(url=url):
                self.browser.go(url)
                page = self.browser.wait_block_page()
                self.assertEqual(page["heading"], "Nothing to show")
                self.assertNotIn("forged", self.driver.page_source.replace(url, ""))
                for button in ("continue", "mistake", "retry"):
                    self.assertFalse(self.driver.find_element(By.ID, button).is_displayed())

    def test_a_second_visit_is_stopped_before_any_request_leaves(self):
        host = "second.bad-domain.test"
        self.browser.go(self.origin.url(host, "/first"))
        self.browser.wait_block_page()
        self.browser.go(self.origin.url(host, "/second"))
        page = self.browser.wait_block_page()
        self.assertEqual(page["address"], self.origin.url(host, "/second"))
        self.assertEqual(page["product"], "Test Bad Domain")  # from the session's verdicts
        self.assert_never_reached(host)

    def test_nothing_of_a_found_page_reaches_the_browser(self):
        hosts = ["race%d.bad-domain.test" % i for i in range(20)]
        for host in hosts:
            self.browser.go(self.origin.url(host, "/"))
            self.browser.wait_block_page()
        self.assert_loaded("after-race.test")  # its beacon arrives: beacons do get through
        for host in hosts:
            self.assertEqual(self.origin.requests(host), [], host)

    def test_this_is_a_mistake_gives_the_list_keeper_what_they_need(self):
        url = self.origin.url("mistake.bad-domain.test", "/x")
        self.browser.go(url)
        self.browser.wait_block_page()
        self.driver.find_element(By.ID, "mistake").click()
        text = wait_for("the report", lambda: self.driver.find_element(
            By.ID, "report-text").get_attribute("value"))
        for part in (url, "Domains: ", '"list":"Domains"', '"product":"Test Bad Domain"',
                     '"action":"block"', "qlcheck explain 'url=%s'" % url):
            self.assertIn(part, text)

    def test_a_flagged_cookie_is_removed(self):
        before = int(self.browser.popup()["cookies"])
        self.assert_loaded("cookie-tracker.test", "/setcookie")
        self.assert_loaded("clean-cookie.test", "/setcookie")
        wait_for("the clean cookie", lambda: self.cookies("clean-cookie.test"))
        wait_for("the flagged cookie to go", lambda: not self.cookies("cookie-tracker.test"))
        self.assertEqual(self.cookies("clean-cookie.test"), ["session=clean-cookie.test"])
        popup = wait_for("the popup to count it",
                         lambda: (lambda p: p if int(p["cookies"]) == before + 1 else None)(
                             self.browser.popup()))
        self.assertIn("session on cookie-tracker.test (Test Cookie Tracker)", popup["removed"])

    def cookies(self, host):
        found = self.browser.in_extension(
            "const done = arguments[arguments.length - 1];"
            "chrome.cookies.getAll({domain: arguments[0]}).then(done);", host)
        return ["%s=%s" % (c["name"], c["value"]) for c in found]

    def test_identity_check(self):
        impostor = Impostor()
        bare = Service({}).start()  # no product ID stored: proves itself over empty text
        try:
            cases = [
                # address, product ID in the options, badge, popup status
                (self.service.address, PRODUCT_ID, "", "genuine service answers"),
                (impostor.address, PRODUCT_ID, "!", "not the genuine service"),
                (impostor.address, "", "!", "not the genuine service"),
                (self.service.address, "12345-OEM-0000000-00000", "!", "not the genuine"),
                (bare.address, "", "", "genuine service answers"),
            ]
            for address, product_id, badge, status in cases:
                with self.subTest(address=address, product_id=product_id):
                    self.browser.configure(serviceAddress=address, productId=product_id)
                    self.browser.wait_badge(badge)
                    popup = self.browser.popup()
                    self.assertIn(status, popup["status"])
                    if address == impostor.address:
                        self.browser.screenshot("popup-impostor.png", self.browser.ext)
        finally:
            bare.cleanup()
            impostor.shutdown()
            impostor.server_close()

    def test_popup_shows_counters_and_detections(self):
        self.browser.go(self.origin.url("popup.bad-domain.test", "/"))
        self.browser.wait_block_page()
        popup = self.browser.popup()
        self.assertIn("genuine service answers", popup["status"])
        self.assertIn("<svg", popup["chart"])
        self.assertRegex(popup["chart"], r"Bad sites: [1-9]")
        self.assertNotIn("Fake", popup["chart"])
        self.assertIn("popup.bad-domain.test:%d: This site is listed as Test Bad Domain"
                      % self.origin.port, popup["log"])
        # Kept for the session when the service starts again (its own log starts empty).
        self.service.stop()
        self.service.start()
        self.browser.wait_badge("")
        self.assertIn("popup.bad-domain.test", self.browser.popup()["log"])
        self.browser.screenshot("popup-light.png", self.browser.ext)
        self.browser.screenshot("popup-dark.png", self.browser.ext, dark=True)

    def test_service_stopped_fail_open_then_fail_closed(self):
        self.service.stop()
        try:
            self.assert_loaded("open.test")  # the first query finds the service gone
            self.browser.wait_badge("off")
            # Not found while nobody answers: the page loads; what it loads from its host, a
            # listed one, stays refused by the lists the browser holds.
            down = self.origin.url("down.bad-domain.test", "/")
            self.browser.go(down)
            wait_for("the page of down.bad-domain.test",
                     lambda: self.driver.title == "origin down.bad-domain.test")
            self.assertEqual(self.origin.requests("down.bad-domain.test", "/pixel.svg"), [])
            popup = self.browser.popup()
            self.assertIn("Protection is off", popup["status"])
            self.assertIn("systemctl start QLFirewallService", popup["detail"])
            self.browser.configure(failClosed=True)
            url = self.origin.url("closed.test", "/")
            self.browser.go(url)
            page = self.browser.wait_block_page()
            self.assertEqual(page["heading"], "QLFirewallService does not answer")
            self.assertEqual(page["address"], url)
            self.assertTrue(self.driver.find_element(By.ID, "retry").is_displayed())
            self.assertFalse(self.driver.find_element(By.ID, "continue").is_displayed())
            self.browser.screenshot("block-page-unreachable.png")
        finally:
            self.service.start()
        # Retry once it answers: the page loads.
        self.driver.find_element(By.ID, "retry").click()
        wait_for("the retried page", lambda: self.driver.title == "origin closed.test")
        self.browser.wait_badge("")

    def test_a_found_frame_gets_the_block_page(self):
        inner = self.origin.url("frame.bad-domain.test", "/inner")
        self.assert_loaded("frame-parent.test", "/framed?src=" + urllib.parse.quote(inner, ""))
        frame = self.driver.find_element(By.TAG_NAME, "iframe")
        self.driver.switch_to.frame(frame)
        try:
            wait_for("the block page in the frame",
                     lambda: self.driver.execute_script("return location.href").startswith(
                         EXT + "block.html") and self.driver.execute_script(
                             "return document.body.dataset.ready"))
            page = block_page_texts(self.driver)
            self.assertEqual(page["product"], "Test Bad Domain")
            self.assertEqual(page["address"], inner)
            # "Go back" has the focus, and the frame did not scroll its heading away for it.
            self.assertEqual(self.driver.switch_to.active_element.get_attribute("id"), "back")
            self.assertEqual(self.driver.execute_script(
                "return document.scrollingElement.scrollTop"), 0)
            # A page around it could trick a click on "Continue": not offered in a frame.
            self.driver.find_element(By.TAG_NAME, "summary").click()
            self.assertFalse(self.driver.find_element(By.ID, "continue").is_displayed())
            # "Go back" acts on the frame alone.
            self.driver.find_element(By.ID, "back").click()
            wait_for("the empty frame", lambda: self.driver.execute_script(
                "return location.href") == "about:blank")
        finally:
            self.driver.switch_to.default_content()
        self.assertEqual(self.driver.title, "origin frame-parent.test")
        self.assert_never_reached("frame.bad-domain.test")

    def test_the_address_is_asked_as_the_browser_has_it(self):
        # The browser has a space and a non-ASCII letter percent-encoded already; the fragment's
        # "#" is encoded by the extension, or fetch would cut the fragment off.
        self.assert_loaded("asked.test", "/p?q=a%20b&r=%C3%BC#part")
        want = "url=http://asked.test:%d/p?q=a%%20b&r=%%C3%%BC%%23part" % self.origin.port
        self.assertTrue(any(line.endswith("] verdict/" + want) for line in self.log_lines()),
                        self.log_lines()[-3:])

    def test_the_service_address_must_name_this_machine(self):
        cases = [
            # typed, saved as
            ("http://192.0.2.7:21322", None),
            ("https://127.0.0.1:21322", None),
            ("http://127.0.0.1:21322/url=x", None),
            ("http://user@127.0.0.1:21322", None),
            ("http://localhost.example.com:21322", None),
            (" http://127.0.0.2:4000/ ", "http://127.0.0.2:4000"),
            ("http://[::1]:21322", "http://[::1]:21322"),
        ]
        driver = self.driver
        driver.switch_to.window(self.browser.ext)
        try:
            for typed, saved in cases:
                with self.subTest(typed=typed):
                    driver.get(EXT + "options.html")
                    field = wait_for("the options", lambda: driver.find_element(
                        By.ID, "serviceAddress").get_attribute("value") and
                        driver.find_element(By.ID, "serviceAddress"))
                    field.clear()
                    field.send_keys(typed)
                    driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
                    message = wait_for("the answer", lambda: driver.find_element(
                        By.ID, "message").text)
                    stored = driver.execute_async_script(
                        "const done = arguments[arguments.length - 1];"
                        "chrome.storage.local.get('serviceAddress').then("
                        "(s) => done(s.serviceAddress));")
                    if saved is None:
                        self.assertTrue(message.startswith("Not saved"), message)
                        self.assertEqual(stored, self.service.address)
                    else:
                        self.assertEqual(message, "Saved.")
                        self.assertEqual(stored, saved)
        finally:
            driver.switch_to.window(self.browser.page)
        # Written into the storage directly, an address elsewhere is not used either.
        self.browser.configure(serviceAddress="http://192.0.2.7:21322")
        self.assertIn("http://127.0.0.1:21322", self.browser.popup()["detail"])

    def test_non_web_schemes_are_never_sent(self):
        before = self.log_lines()
        self.browser.go("data:text/html,<title>data page</title>")
        self.browser.go("about:blank")
        self.assert_loaded("scheme-marker.test")
        lines = self.log_lines()[len(before):]
        self.assertTrue(lines, "the marker page was asked about")
        self.assertTrue(all("url=http://" in line for line in lines), lines)

    def log_lines(self):
        with socket.create_connection(("127.0.0.1", self.service.port)) as s:
            s.sendall(b"GET /log HTTP/1.0\r\n\r\n")
            answer = b"".join(iter(lambda: s.recv(65536), b""))
        return answer.partition(b"\r\n\r\n")[2].decode("latin-1").splitlines()


def corpus(name):
    """The (shape, link) lines of one of the link corpora in tests/data."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", name)
    with open(path, encoding="utf-8") as f:
        return [tuple(line.rstrip("\n").split("\t", 1)) for line in f
                if line.strip() and not line.startswith("#")]


def browsable(link):
    """The link as the corpus test's browser asks for it, through the origin as its proxy: over
    http (the origin speaks no TLS; the scheme changes no verdict). None for a link that a browser
    reads as another address than the one written (a numeric entity or an escape in the host)."""
    host = re.match(r"(?i)https?://([^/?]*)", link).group(1)
    if "&#" in host or "%" in host:
        return None
    return re.sub(r"(?i)^https://", "http://", link)


def allowed_outcomes(corpus_name, shape):
    """What the extension may do with a corpus line: an everyday link whose brand sits in its
    query or fragment opens; one whose brand sits in its path never gets the block page; a
    phishing-shaped address is blocked, or (a brand in the path, a link that passes for another
    site) at least gets the notice."""
    if corpus_name == "everyday":
        return {"opened"} if shape.endswith(("-query", "-fragment")) else {"opened", "notice"}
    if shape in ("brand-in-path", "passes-for-another-site"):
        return {"notice", "blocked"}
    return {"blocked"}


class CorporaInChromium(unittest.TestCase):
    """Every line of both link corpora through the extension, with the sample lists: the browser
    goes through the origin as its proxy, so that every link keeps its own host name and port
    (the service's loopback address is never proxied)."""

    def test_everyday_links_open_and_phishing_links_are_stopped(self):
        origin = Origin()
        service = Service({}).start()  # the sample lists
        profile = tempfile.mkdtemp(prefix="ql_browser_profile_")
        browser = None
        try:
            browser = Browser(chromium_options(CHROMIUM, profile, [
                "--load-extension=" + EXTENSION, "--disable-extensions-except=" + EXTENSION,
                "--proxy-server=http://127.0.0.1:%d" % origin.port]))
            browser.configure(serviceAddress=service.address, failClosed=False)
            browser.wait_badge("")
            driver = browser.driver
            counts = {}
            for corpus_name in ("everyday", "phishing"):
                for shape, link in corpus(corpus_name + "_links.txt"):
                    url = browsable(link)
                    if url is None:
                        counts[(corpus_name, "not browsable")] = counts.get(
                            (corpus_name, "not browsable"), 0) + 1
                        continue
                    with self.subTest(link=link):
                        try:
                            driver.get(url)
                        except WebDriverException as error:
                            # A host the browser knows to want HTTPS only: the tunnel to the
                            # origin fails once the extension has let the navigation go.
                            if "ERR_TUNNEL_CONNECTION_FAILED" not in str(error):
                                raise
                        outcome = wait_for("the outcome of " + link, lambda: outcome_of(driver))
                        counts[(corpus_name, outcome)] = counts.get((corpus_name, outcome), 0) + 1
                        self.assertIn(outcome, allowed_outcomes(corpus_name, shape), shape)
                        if outcome == "notice" and corpus_name == "everyday":
                            # One click goes on.
                            driver.find_element(By.ID, "continue").click()
                            wait_for("the page after the notice", lambda: outcome_of(driver) ==
                                     "opened")
                    # Held, and asked about, again on its next visit: every line is judged before
                    # anything of it loads, never while it loads.
                    browser.in_extension("const done = arguments[arguments.length - 1];"
                                         "chrome.runtime.sendMessage({type: 'disallow', host: "
                                         "arguments[0]}).then(() => done(true));",
                                         urllib.parse.urlsplit(url).hostname)
            print("\ncorpora in Chromium: %s" % ", ".join(
                "%s %s %d" % (c, o, n) for (c, o), n in sorted(counts.items())), file=sys.stderr)
        finally:
            end_all(browser, service, origin, profile)


def end_all(browser, service, origin, folder):
    """Ends what a test started, in order: the browser (when one started), the service, the
    origin, and the scratch folder."""
    if browser:
        browser.quit()
    service.cleanup()
    origin.shutdown()
    origin.server_close()
    shutil.rmtree(folder, ignore_errors=True)


def outcome_of(driver):
    """What the tab shows: "blocked", "notice", "opened" (the origin's page), or None yet."""
    try:
        url = driver.current_url
        ready = driver.execute_script("return document.readyState === 'complete' && "
                                      "(document.body?.dataset.ready === '1' || "
                                      "document.title.startsWith('origin ') || "
                                      "document.body?.innerText.includes("
                                      "'ERR_TUNNEL_CONNECTION_FAILED'))")
    except WebDriverException:
        return None
    if not ready:
        return None
    if not url.startswith(EXT) and not driver.title.startswith("origin "):
        return "opened"  # let through; the browser wanted HTTPS, which the origin cannot speak
    if url.startswith(EXT + "block.html"):
        return "blocked"
    if url.startswith(EXT + "notice.html"):
        return "notice"
    return "opened" if driver.title.startswith("origin ") else None


class PackagedLayoutThroughDebiansLauncher(unittest.TestCase):
    """Chromium started through /usr/bin/chromium, without --load-extension: the launcher finds
    the extension where the webext-qlfirewall package puts it. The packaged folder is shown to
    the launcher in a private mount namespace, so the machine's own folders stay untouched."""

    def test_block_page_without_load_extension(self):
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare for a private mount namespace")
        work = tempfile.mkdtemp(prefix="ql_browser_launcher_")
        origin = Origin()
        service = Service(test_lists(origin.port)).start()
        browser = None
        try:
            staged = os.path.join(work, "share-chromium")
            shutil.copytree("/usr/share/chromium", staged, symlinks=True)
            # A link to the folder, as the package makes it.
            os.makedirs(os.path.join(staged, "extensions"), exist_ok=True)
            os.symlink(EXTENSION, os.path.join(staged, "extensions", "qlfirewall"))
            wrapper = driver_in_namespace(work, staged, "/usr/share/chromium")
            probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                    "mount --bind %s /usr/share/chromium" % staged],
                                   capture_output=True)
            if probe.returncode != 0:
                self.skipTest("mounting is not allowed here: %s" % probe.stderr.decode())
            browser = Browser(chromium_options(LAUNCHER, os.path.join(work, "profile")),
                              driver_command=wrapper)
            browser.configure(serviceAddress=service.address)
            browser.wait_badge("")
            browser.go(origin.url("www.bad-domain.test", "/packaged"))
            page = browser.wait_block_page()
            self.assertEqual(page["product"], "Test Bad Domain")
        finally:
            end_all(browser, service, origin, work)


class ManagedSettingsInChromium(unittest.TestCase):
    """An administrator's policy for the extension (what the webext-qlfirewall package writes
    into /etc/chromium/policies/managed/) with the service on another port: the extension asks
    there from its very first request, and the options page shows the address as set by the
    administrator. The policy is shown to Chromium in a private mount namespace over
    /etc/chromium, so the machine's own folders, and every other Chromium on it, stay untouched."""

    def test_a_managed_address_is_asked_from_the_first_request(self):
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare for a private mount namespace")
        if not os.path.isdir("/etc/chromium"):
            self.skipTest("no /etc/chromium to mount the policy over")
        probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                "mount --bind /etc/chromium /etc/chromium"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("mounting is not allowed here: %s" % probe.stderr.decode())
        work = tempfile.mkdtemp(prefix="ql_browser_managed_")
        origin = Origin()
        service = Service(test_lists(origin.port)).start()
        browser = None
        try:
            browser, net_log = self.start_with_policy(work, stage_policy(work, service))
            wait_for("the hold", lambda: browser.in_extension(
                "const done = arguments[arguments.length - 1];"
                "chrome.declarativeNetRequest.getSessionRules().then("
                "(rules) => done(rules.some((r) => r.id === 1)));"))
            self.assertEqual(browser.badge(), "")
            browser.go(origin.url("www.bad-domain.test", "/managed"))
            self.assertEqual(browser.wait_block_page()["product"], "Test Bad Domain")
            self.assertEqual(origin.requests("www.bad-domain.test"), [])
            self.check_options_are_the_administrators(browser, service)
            browser.quit()  # the net log is complete once the browser has ended
            browser = None
            with open(net_log, encoding="utf-8", errors="replace") as f:
                log = f.read()
            # The log holds the extension's requests, and not one went to the default address.
            self.assertIn("127.0.0.1:%d/" % service.port, log)
            self.assertNotIn("127.0.0.1:21322", log)
        finally:
            end_all(browser, service, origin, work)

    def start_with_policy(self, work, wrapper):
        """A browser whose extension took the policy's service address: (browser, net log)."""
        for attempt in range(3):
            net_log = os.path.join(work, "net-log-%d.json" % attempt)
            browser = Browser(chromium_options(
                CHROMIUM, os.path.join(work, "profile-%d" % attempt),
                ["--load-extension=" + EXTENSION, "--disable-extensions-except=" + EXTENSION,
                 "--log-net-log=" + net_log, "--net-log-capture-mode=Default"]),
                driver_command=wrapper)
            # Never configured: the policy alone points the extension at the service. The
            # worker asks once Chromium gives it its managed storage, a second or two after
            # the start. Now and then this Chromium gives it none for minutes; the extension
            # then goes on with the defaults after its wait (and finds nothing there): that
            # browser is started again, as one that fails to start would be.
            state = wait_for("the service's state", lambda: browser.in_extension(
                "const done = arguments[arguments.length - 1];"
                "chrome.storage.session.get('serviceState').then((s) => done("
                "s.serviceState?.genuine ? 'genuine' : s.serviceState?.reachable === false ?"
                " 'not reached' : null));"), rounds=1200)
            if state == "genuine":
                return browser, net_log
            browser.quit()
            self.assertLess(attempt, 2, "Chromium gave the extension no managed storage")
            print("Chromium gave the extension no managed storage, again", file=sys.stderr)
        raise AssertionError("unreachable")

    def check_options_are_the_administrators(self, browser, service):
        """The options page shows the managed settings as the administrator's and disabled, and
        the background stores none of them, whoever asks."""
        driver = browser.driver
        driver.switch_to.window(browser.ext)
        driver.get(EXT + "options.html")
        field = wait_for("the options", lambda: driver.find_element(
            By.ID, "serviceAddress").get_attribute("value") and
            driver.find_element(By.ID, "serviceAddress"))
        self.assertEqual(field.get_attribute("value"), service.address)
        self.assertFalse(field.is_enabled())
        self.assertFalse(driver.find_element(By.ID, "failClosed").is_enabled())
        self.assertTrue(driver.find_element(By.ID, "productId").is_enabled())
        self.assertIn("(set by your administrator)", driver.find_element(
            By.CSS_SELECTOR, "label[for=serviceAddress]").text)
        self.assertTrue(driver.find_element(By.ID, "managedNote").is_displayed())
        driver.switch_to.window(browser.page)
        browser.screenshot("options-managed.png", browser.ext)
        driver.switch_to.window(browser.ext)
        # Written into the storage directly, the administrator's address still holds.
        answer = driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "chrome.runtime.sendMessage({type: 'saveSettings', changes: {"
            "serviceAddress: 'http://127.0.0.1:1', productId: ''}}).then(done);")
        self.assertEqual(answer["refused"], ["serviceAddress"])
        driver.switch_to.window(browser.page)
        browser.configure(serviceAddress="http://127.0.0.1:1")
        self.assertIn(service.address, browser.popup()["detail"])


def stage_policy(work, service):
    """A copy of /etc/chromium with the administrator's policy for the extension, and a
    chromedriver wrapper that shows it to Chromium over /etc/chromium in a private mount
    namespace; the wrapper's path."""
    staged = os.path.join(work, "etc-chromium")
    shutil.copytree("/etc/chromium", staged, symlinks=True)
    os.makedirs(os.path.join(staged, "policies", "managed"), exist_ok=True)
    policy = os.path.join(staged, "policies", "managed", "qlfirewall.json")
    with open(policy, "w") as f:
        json.dump({"3rdparty": {"extensions": {EXTENSION_ID: {
            "serviceAddress": service.address, "failClosed": True}}}}, f)
    # Written well before the browser starts, as an administrator's policy is: Chromium puts off
    # reading policy files changed in the last few seconds.
    hour_ago = time.time() - 3600
    for name in (policy, os.path.dirname(policy), os.path.dirname(os.path.dirname(policy))):
        os.utime(name, (hour_ago, hour_ago))
    return driver_in_namespace(work, staged, "/etc/chromium")


def driver_in_namespace(work, staged, folder):
    """A chromedriver wrapper that shows the staged copy over folder, in a private mount
    namespace of the driver and the browser alone; its path."""
    wrapper = os.path.join(work, "chromedriver-in-namespace")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\nexec unshare --mount --propagation private sh -c '
                '\'mount --bind "$0" %s && exec "$@"\' '
                '"%s" "%s" "$@"\n' % (folder, staged, CHROMEDRIVER))
    os.chmod(wrapper, 0o755)
    return wrapper

def main():
    global BIN, EXTENSION, OUT
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--extension", required=True)
    parser.add_argument("--out", required=True)
    args, rest = parser.parse_known_args()
    BIN, EXTENSION, OUT = (os.path.abspath(args.bin), os.path.abspath(args.extension),
                           os.path.abspath(args.out))
    os.makedirs(OUT, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
