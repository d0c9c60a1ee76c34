#!/usr/bin/env python3
"""qlsquid inside a real Squid, asking the real service.

Squid runs in the foreground (-N) on a free loopback port with the sample configuration that the
package ships (clients/squid/qlfirewall.conf) and its block page, its logs, pid file and error
pages in a scratch folder; a hosts file sends every name to a local origin server. The service
is DODUDir on another free port with the sample lists.

Usage: squid_test.py --bin BIN_DIR [unittest options]
"""
import glob
import http.server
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
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from processes import free_port, run_test_module, stop_process, wait_port  # noqa: E402

BIN = None
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE = os.path.join(SOURCE, "clients", "squid")
SQUID = shutil.which("squid") or "/usr/sbin/squid"
TEMPLATES = "/usr/share/squid/errors/templates"
NAMES = ["www.evil-bank.example", "clean.example", "paypal.com.evil.test", "other.example",
         "search.example", "unknown.example"]
# How Squid 5 starts a line of cache.log: the local time, then "| ".
STAMP = r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\| "


class Origin(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"origin says hello to " + self.path.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Service:
    def __init__(self, folder):
        self.base = os.path.join(folder, "base") + os.sep
        os.makedirs(os.path.join(self.base, "Includes"))
        for name in os.listdir(os.path.join(BIN, "Includes")):
            shutil.copy(os.path.join(BIN, "Includes", name), os.path.join(self.base, "Includes"))
        self.port = free_port()
        self.out = open(os.path.join(folder, "service.txt"), "wb")
        self.proc = subprocess.Popen(
            [os.path.join(BIN, "DODUDir"), "--port", str(self.port), "--base-dir", self.base,
             "--registry", os.path.join(folder, "registry.db"),
             "--log-file", os.path.join(folder, "QLUpdate.log")],
            stdout=self.out, stderr=subprocess.STDOUT)
        try:
            wait_port(self.port, self.proc, "the service")
        except AssertionError:
            self.stop()
            raise

    def stop(self):
        stop_process(self.proc)
        self.out.close()


class Squid:
    def __init__(self, folder, service_port, origin_names, helper=None, cache_mgr=None,
                 fail_closed=False, helper_args="", extra=()):
        """Squid with the sample configuration; helper: a qlsquid to use instead of ours;
        fail_closed: with the sample's fail-closed line, qlsquid started without the shell;
        helper_args: more options for qlsquid; extra: more lines for squid.conf."""
        self.folder = folder
        os.chmod(folder, 0o777)  # Squid started as root works as its own user
        if helper is None:
            helper = os.path.join(folder, "qlsquid")
            shutil.copy(os.path.join(BIN, "qlsquid"), helper)
            os.chmod(helper, 0o755)
        self.helper = helper
        errors = os.path.join(folder, "errors")
        shutil.copytree(TEMPLATES, errors)
        shutil.copy(os.path.join(SAMPLE, "ERR_QLFIREWALL"), errors)
        with open(os.path.join(folder, "hosts"), "w") as f:
            f.write("127.0.0.1 %s\n" % " ".join(origin_names))
        with open(os.path.join(SAMPLE, "qlfirewall.conf")) as f:
            sample = f.read()
        assert "q=/usr/bin/qlsquid;" in sample and "$q --port 21322 --concurrency 64;" in sample
        if fail_closed:
            closed = [line[4:] for line in sample.splitlines() if "--fail-closed" in line and
                      line.startswith("#   external_acl_type")]
            assert len(closed) == 1 and "/usr/bin/qlsquid --port 21322 " in closed[0], sample
            sample = "\n".join(closed + [line for line in sample.splitlines()
                                         if line.startswith(("acl ", "http_access", "deny_info"))])
            sample = sample.replace("/usr/bin/qlsquid", helper)
        # The sample as shipped, with the helper and the service where this test has them: the
        # port changed where the sample says to change it.
        sample = sample.replace("q=/usr/bin/qlsquid;", "q=%s;" % helper).replace(
            "--port 21322 ", "--port %d %s" % (service_port, helper_args + " " if helper_args else ""))
        self.conf = os.path.join(folder, "squid.conf")
        self.port = free_port()
        with open(self.conf, "w") as f:
            f.write("\n".join([
                "http_port 127.0.0.1:%d" % self.port,
                "pid_filename %s/squid.pid" % folder,
                "cache_log %s/cache.log" % folder,
                "access_log %s/access.log" % folder,
                "cache_store_log none", "cache deny all", "cache_mem 8 MB",
                "coredump_dir %s" % folder, "netdb_filename none", "pinger_enable off",
                "shutdown_lifetime 0 seconds", "error_directory %s" % errors,
                "hosts_file %s/hosts" % folder, "dns_nameservers 127.0.0.1",
                "cache_mgr %s" % cache_mgr if cache_mgr else "",
                *extra,
                sample,
                "http_access allow localhost", "http_access deny all", ""]))
        for path in glob.glob(os.path.join(folder, "*")) + glob.glob(os.path.join(errors, "*")):
            if os.path.isfile(path) and path != helper:
                os.chmod(path, 0o644)
        os.chmod(errors, 0o755)
        self.out = open(os.path.join(folder, "squid-out.txt"), "wb")
        self.proc = subprocess.Popen([SQUID, "-N", "-f", self.conf], stdout=self.out,
                                     stderr=subprocess.STDOUT)
        try:
            wait_port(self.port, self.proc, "squid")
        except AssertionError:
            self.stop()
            with open(os.path.join(folder, "squid-out.txt"), encoding="latin-1") as f:
                raise AssertionError("squid did not start:\n" + f.read()[-3000:])

    def request(self, raw):
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
            s.sendall(raw)
            chunks = []
            while True:
                try:
                    data = s.recv(65536)
                except socket.timeout:
                    break
                if not data:
                    break
                chunks.append(data)
                if raw.startswith(b"CONNECT") and b"\r\n\r\n" in b"".join(chunks):
                    break  # a refused CONNECT: Squid may keep the connection open
        answer = b"".join(chunks)
        status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/") else 0
        return status, answer.decode("latin-1")

    def get(self, url):
        return self.request(b"GET %s HTTP/1.0\r\nConnection: close\r\n\r\n" % url.encode())

    def cache_log(self):
        with open(os.path.join(self.folder, "cache.log"), encoding="latin-1") as f:
            return f.read()

    def stop(self):
        stop_process(self.proc, seconds=60)
        self.out.close()


def wait_for_line(squid, words):
    """The first line of Squid's cache.log that holds words, once it is there (Squid writes its
    helpers' lines as they come)."""
    for _ in range(600):
        for line in squid.cache_log().splitlines():
            if words in line:
                return line
        time.sleep(0.05)
    raise AssertionError("cache.log never said %r:\n%s" % (words, squid.cache_log()[-3000:]))


def end_all(squid, service, origin, folder):
    """Ends what a test started, the proxy first: Squid and the service where they started, the
    origin, and the scratch folder."""
    if squid:
        squid.stop()
    if service:
        service.stop()
    origin.shutdown()
    origin.server_close()
    shutil.rmtree(folder, ignore_errors=True)


class ThroughSquid(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ql_squid_")
        os.chmod(cls.dir, 0o755)  # for Squid's own user
        cls.squid = cls.service = None
        cls.origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Origin)
        cls.origin_port = cls.origin.server_address[1]
        threading.Thread(target=cls.origin.serve_forever, daemon=True).start()
        try:
            cls.service = Service(os.path.join(cls.dir, "service"))
            os.makedirs(os.path.join(cls.dir, "squid"))
            cls.squid = Squid(os.path.join(cls.dir, "squid"), cls.service.port, NAMES,
                              cache_mgr="keeper@school.example")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        end_all(cls.squid, cls.service, cls.origin, cls.dir)

    def url(self, host, path="/"):
        return "http://%s:%d%s" % (host, self.origin_port, path)

    def test_1_verdicts(self):
        cases = [
            # (url, status, text the answer holds)
            (self.url("www.evil-bank.example", "/login"), 403,
             "filter says: <strong>Fake Bank, on the bad-domain list</strong>"),
            (self.url("paypal.com.evil.test"), 403,
             "<strong>a phishing trick: paypal.com is put in front of an unrelated domain"),
            (self.url("clean.example", "/page?x=1"), 200, "origin says hello to"),
            # A brand's address carried in another site's link imitates nothing: it passes.
            (self.url("search.example", "/url?q=https://www.paypal.com/"), 200,
             "origin says hello to"),
            # A brand's name in the path of an unknown host: a notice, which a proxy cannot
            # offer; it passes and cache.log says so.
            (self.url("unknown.example", "/paypal.com/help"), 200, "origin says hello to"),
        ]
        for url, status, text in cases:
            got, answer = self.squid.get(url)
            self.assertEqual(got, status, answer)
            self.assertIn(text, answer)
        notice = wait_for_line(self.squid, "let through with a notice")
        self.assertRegex(notice, STAMP + "qlsquid: let through with a notice: " +
                         re.escape(self.url("unknown.example", "/paypal.com/help")) +
                         " names paypal.com but leads to unknown.example: ")
        self.assertNotIn("search.example", self.squid.cache_log())
        # The service is asked about the address as Squid forwards it: escapes as they stand.
        status, _ = self.squid.get(self.url("www.evil-bank.example", "/p%41th?q=a%20b"))
        self.assertEqual(status, 403)
        with socket.create_connection(("127.0.0.1", self.service.port), timeout=30) as s:
            s.sendall(b"GET /log HTTP/1.0\r\n\r\n")
            log = b"".join(iter(lambda: s.recv(65536), b"")).decode("latin-1")
        self.assertIn("] verdict/url=%s" % self.url("www.evil-bank.example", "/p%41th?q=a%20b"),
                      log)
        # The block page is ours, names the address and the keeper squid.conf names. Where
        # cache_mgr is not set, %w is "webmaster", which the page's style sheet hides.
        _, answer = self.squid.get(self.url("www.evil-bank.example", "/other"))
        self.assertIn("<h1>This address is blocked</h1>", answer)
        self.assertIn("www.evil-bank.example", answer)
        self.assertIn('data-keeper="keeper@school.example"> (<a href="mailto:keeper@school.example">',
                      answer)
        with open(os.path.join(SAMPLE, "ERR_QLFIREWALL")) as f:
            page = f.read()
        self.assertIn('.keeper[data-keeper="webmaster"]{display:none}', page)
        # Squid fills in its codes everywhere: the style sheet must hold none.
        style = slice(page.index("<style>"), page.index("</style>"))
        self.assertEqual(answer[answer.index("<style>"):][:style.stop - style.start], page[style])
        self.assertIn('<span class="keeper"\ndata-keeper="%w">', page)

    def test_1_every_request_is_asked(self):
        # Squid keeps no answer: the service judges, and counts, each request, so that a list
        # change holds from the next request on.
        for _ in range(3):
            status, answer = self.squid.get(self.url("www.evil-bank.example", "/again"))
            self.assertEqual(status, 403, answer)
        with socket.create_connection(("127.0.0.1", self.service.port), timeout=30) as s:
            s.sendall(b"GET /log HTTP/1.0\r\n\r\n")
            log = b"".join(iter(lambda: s.recv(65536), b"")).decode("latin-1")
        self.assertEqual(log.count("www.evil-bank.example:%d/again" % self.origin_port), 3, log)

    def test_1_connect_to_a_listed_host_is_refused(self):
        status, answer = self.squid.request(
            b"CONNECT www.evil-bank.example:443 HTTP/1.1\r\nHost: www.evil-bank.example:443\r\n\r\n")
        self.assertEqual(status, 403, answer)
        self.assertIn("Fake Bank", answer)

    def test_2_service_stopped_requests_pass_and_the_helper_says_so_once(self):
        self.service.stop()
        for i in range(4):  # new addresses each time, so no answer comes from Squid's cache
            status, answer = self.squid.get(self.url("www.evil-bank.example", "/down/%d" % i))
            self.assertEqual(status, 200, answer)
            self.assertIn("origin says hello", answer)
        log = self.squid.cache_log()
        said = [line for line in log.splitlines() if "qlsquid: the service" in line]
        self.assertEqual(len(said), 1, log[-3000:])
        self.assertRegex(said[0], STAMP + "qlsquid: the service at .* gives no verdict")
        self.assertIn("requests pass (fail-open)", said[0])


def service_get(port, target):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(b"GET /%s HTTP/1.0\r\n\r\n" % target.encode())
        return b"".join(iter(lambda: s.recv(65536), b"")).decode("latin-1")


class HelperInProcess(unittest.TestCase):
    """qlsquid --in-process: the engine in the helper, from the service's list files, counting
    in the service's registry store; the service itself is not asked."""

    def test_same_verdicts_same_counters_no_question_to_the_service(self):
        folder = tempfile.mkdtemp(prefix="ql_squid_")
        os.chmod(folder, 0o755)
        origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Origin)
        threading.Thread(target=origin.serve_forever, daemon=True).start()
        url = lambda host, path="/": "http://%s:%d%s" % (host, origin.server_address[1], path)  # noqa: E731
        service = squid = None
        try:
            service = Service(os.path.join(folder, "service"))
            registry = os.path.join(folder, "service", "registry.db")
            counted = lambda: int(re.search(r"Domains=(\d+)", service_get(service.port, "stats")).group(1))  # noqa: E731
            before = counted()
            # The helper runs as Squid's user: the administrator lets it write the counters.
            for path in glob.glob(registry + "*"):
                os.chmod(path, 0o666)
            os.makedirs(os.path.join(folder, "squid"))
            squid = Squid(os.path.join(folder, "squid"), service.port, NAMES,
                          helper_args="--in-process --base-dir %s --registry %s" % (
                              service.base, registry))
            for target, status, text in [
                    (url("www.evil-bank.example", "/login"), 403,
                     "filter says: <strong>Fake Bank, on the bad-domain list</strong>"),
                    (url("unknown.example", "/paypal.com/help"), 200, "origin says hello to"),
                    (url("clean.example"), 200, "origin says hello to")]:
                got, answer = squid.get(target)
                self.assertEqual(got, status, answer)
                self.assertIn(text, answer)
            wait_for_line(squid, "let through with a notice: " + url("unknown.example"))
            self.assertEqual(counted(), before + 1)
            self.assertNotIn("evil-bank", service_get(service.port, "log"))
        finally:
            end_all(squid, service, origin, folder)


def corpus(name):
    """The (shape, link) lines of one of the link corpora in tests/data."""
    with open(os.path.join(SOURCE, "tests", "data", name), encoding="utf-8") as f:
        return [tuple(line.rstrip("\n").split("\t", 1)) for line in f
                if line.strip() and not line.startswith("#")]


def as_sent(link):
    """A corpus link as a browser hands it to a proxy: over http, with "\\" before the query
    read as "/", and without its fragment, which never leaves the browser (a "#" of a numeric
    character reference, "&#...;", is no fragment: the corpus writes hosts with them)."""
    link = re.split(r"(?<!&)#", re.sub(r"(?i)^https://", "http://", link), maxsplit=1)[0]
    head, mark, rest = link.partition("?")
    return head.replace("\\", "/") + mark + rest


class CorporaThroughSquid(unittest.TestCase):
    """Every line of both link corpora through Squid with the sample lists: Squid forwards to the
    origin as its parent, so that every link keeps its own host name and port. Over http: a
    CONNECT would show qlsquid the host alone, and the scheme changes no verdict."""

    def test_everyday_links_pass_and_phishing_links_are_refused_or_noted(self):
        folder = tempfile.mkdtemp(prefix="ql_squid_")
        os.chmod(folder, 0o755)
        origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Origin)
        threading.Thread(target=origin.serve_forever, daemon=True).start()
        service = squid = None
        lines = [("everyday", shape, as_sent(link))
                 for shape, link in corpus("everyday_links.txt")] + [
                     ("phishing", shape, as_sent(link))
                     for shape, link in corpus("phishing_links.txt")]
        try:
            service = Service(os.path.join(folder, "service"))
            os.makedirs(os.path.join(folder, "squid"))
            squid = Squid(os.path.join(folder, "squid"), service.port, NAMES, extra=[
                "cache_peer 127.0.0.1 parent %d 0 no-query originserver name=origin"
                % origin.server_address[1], "never_direct allow all"])
            counts = {}
            for corpus_name, shape, link in lines:
                authority = re.match(r"(?i)http://([^/?]*)", link).group(1)
                if "&#" in authority or "%" in authority:
                    # Squid, as a browser, reads another host than the one written.
                    counts[(corpus_name, "not forwardable")] = counts.get(
                        (corpus_name, "not forwardable"), 0) + 1
                    continue
                with self.subTest(link=link):
                    status, answer = squid.get(link)
                    refused = status == 403 and "This address is blocked" in answer
                    self.assertTrue(refused or status == 200, answer[:300])
                    got = "refused" if refused else "passed"
                    counts[(corpus_name, got)] = counts.get((corpus_name, got), 0) + 1
                    # A proxy lets through everyday links, and what a browser would give a
                    # notice; it refuses what a browser blocks.
                    if corpus_name == "everyday" or shape in ("brand-in-path",
                                                              "passes-for-another-site"):
                        self.assertEqual(got, "passed", shape)
                    elif shape != "name-before-at":
                        self.assertEqual(got, "refused", shape)
                    # A user name before "@" never reaches a proxy: a browser sends it as
                    # credentials, and Squid drops it from the address it hands its helpers.
            noted = [line for line in squid.cache_log().splitlines()
                     if "let through with a notice" in line]
            print("\ncorpora through Squid: %s; %d notices in cache.log" % (", ".join(
                "%s %s %d" % (c, o, n) for (c, o), n in sorted(counts.items())), len(noted)),
                file=sys.stderr)
        finally:
            end_all(squid, service, origin, folder)


class HelperThatCannotRun(unittest.TestCase):
    """The sample configuration with a qlsquid that Squid's user cannot run: Squid would refuse
    every request while no helper runs; the shell it starts qlsquid through answers instead."""

    def test_requests_pass_and_cache_log_says_why(self):
        folder = tempfile.mkdtemp(prefix="ql_squid_")
        os.chmod(folder, 0o755)
        origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Origin)
        threading.Thread(target=origin.serve_forever, daemon=True).start()
        squid = None
        try:
            helper = os.path.join(folder, "qlsquid-not-runnable")
            shutil.copy(os.path.join(BIN, "qlsquid"), helper)
            os.chmod(helper, 0o644)
            os.makedirs(os.path.join(folder, "squid"))
            # No service either: were qlsquid running, it would pass these too.
            squid = Squid(os.path.join(folder, "squid"), free_port(), NAMES, helper=helper)
            for i, host in enumerate(["clean.example", "www.evil-bank.example"]):
                status, answer = squid.get("http://%s:%d/%d" % (host, origin.server_address[1], i))
                self.assertEqual(status, 200, answer)
                self.assertIn("origin says hello", answer)
            log = squid.cache_log()
            squid.stop()
            squid = None
            said = [line for line in log.splitlines() if "qlsquid" in line and "cannot run" in line]
            self.assertTrue(said, log[-3000:])
            for line in said:
                self.assertRegex(line, STAMP + "qlsquid: .*qlsquid-not-runnable cannot run; "
                                 r"requests pass unchecked \(fail-open\)$")
            # Started without the shell (fail-closed), Squid refuses everything; the page says
            # the filter is not working, and names nothing as found.
            os.makedirs(os.path.join(folder, "closed"))
            squid = Squid(os.path.join(folder, "closed"), free_port(), NAMES, helper=helper,
                          fail_closed=True)
            status, answer = squid.get("http://clean.example:%d/" % origin.server_address[1])
            self.assertEqual(status, 403, answer)
            self.assertIn('<p class="found" data-found="">', answer)
            self.assertIn('.found[data-found=""]+.unchecked{display:block}', answer)
            self.assertIn("filter is not working", answer)
        finally:
            end_all(squid, None, origin, folder)


if __name__ == "__main__":
    run_test_module(sys.modules[__name__])
