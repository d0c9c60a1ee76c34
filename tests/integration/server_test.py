#!/usr/bin/env python3
"""Black-box tests of the running service: the real DODUDir program on a free loopback port with
a scratch base folder, registry store and log file, driven over raw sockets and with curl.

Usage: server_test.py --bin BIN_DIR [unittest options]
BIN_DIR holds DODUDir, qlreg and wqltool.
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from processes import free_port, stop_process, wait_port  # noqa: E402

from answers import exchange  # the raw-socket client both suites use

BIN = None

DATE_RE = (r"(Sun|Mon|Tue|Wed|Thu|Fri|Sat), ([1-9]|[12][0-9]|3[01]) "
           r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} "
           r"\d\d:\d\d:\d\d [+-]\d{4}")


def split_response(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    return lines, body


def run_tool(*args, check=True):
    return subprocess.run([os.path.join(BIN, args[0])] + list(args[1:]), check=check,
                          capture_output=True, text=True)


class Server:
    """One DODUDir process in the foreground with scratch folders."""

    def __init__(self, extra_args=(), port=None, product_id=None, lists=True):
        self.dir = tempfile.mkdtemp(prefix="ql_it_")
        self.base = os.path.join(self.dir, "base") + os.sep
        os.makedirs(os.path.join(self.base, "Includes"))
        if lists:
            for name in os.listdir(os.path.join(BIN, "Includes")):
                shutil.copy(os.path.join(BIN, "Includes", name),
                            os.path.join(self.base, "Includes", name))
        self.registry = os.path.join(self.dir, "registry.db")
        self.log_file = os.path.join(self.dir, "QLUpdate.log")
        if product_id is not None:
            run_tool("qlreg", "--registry", self.registry, "set",
                     "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion", "ProductId", "REG_SZ",
                     product_id)
        self.port = port or free_port()
        self.args = [os.path.join(BIN, "DODUDir"), "--port", str(self.port), "--base-dir",
                     self.base, "--registry", self.registry, "--log-file", self.log_file]
        self.args += list(extra_args)
        self.proc = None

    def start(self, wait=True):
        if getattr(self, "out", None):
            self.out.close()  # a restart
        self.out = open(os.path.join(self.dir, "stdout.txt"), "wb")
        self.proc = subprocess.Popen(self.args, stdout=self.out, stderr=subprocess.STDOUT)
        if wait:
            self.wait_listening()
        return self

    def wait_listening(self):
        try:
            wait_port(self.port, self.proc, "server")
        except AssertionError as e:
            raise AssertionError("%s: %s" % (e, self.output()))

    def output(self):
        with open(os.path.join(self.dir, "stdout.txt"), "rb") as f:
            return f.read().decode("latin-1")

    def log_text(self):
        try:
            with open(self.log_file, "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def stop(self):
        stop_process(self.proc)
        if getattr(self, "out", None):
            self.out.close()

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def get(self, target, protocol=b" HTTP/1.0", method=b"GET", headers=b"", body=b""):
        req = method + b" " + target + protocol + b"\r\n"
        if protocol:
            req += headers + b"\r\n"
        return exchange(self.port, req + body)

    def counters(self):
        out = run_tool("qlreg", "--registry", self.registry, "query",
                       "HKLM\\SOFTWARE\\Marrowick Limited\\Trevok - Quellor 2\\Stats\\Browser"
                       "\\Detected").stdout
        values = {}
        for line in out.splitlines():
            parts = line.split("\t")
            if len(parts) == 3:
                values[parts[0]] = parts[2]
        return values

    def thread_count(self):
        return len(os.listdir("/proc/%d/task" % self.proc.pid))


class Routes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(product_id="55274-640-2673064-23950").start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def check_framework_headers(self, lines, status, length, own=(b"Content-type: text/plain",)):
        self.assertEqual(lines[0], b"HTTP/1.0 %d" % status)
        n = len(own)
        self.assertEqual(lines[1:1 + n], list(own))
        self.assertEqual(lines[1 + n], b"Content-length: %d" % length)
        self.assertEqual(lines[2 + n], b"Connection: close")
        self.assertRegex(lines[3 + n].decode(), "^Date: " + DATE_RE + "$")
        self.assertEqual(lines[4 + n], b"Server: Trevok Quellor 2.0")
        self.assertEqual(len(lines), 5 + n)

    def test_status_query_of_the_root(self):
        raw = self.server.get(b"/")
        lines, body = split_response(raw)
        self.check_framework_headers(lines, 404, 1)
        self.assertEqual(body, b"0")

    def test_stats(self):
        lines, body = split_response(self.server.get(b"/stats"))
        self.check_framework_headers(lines, 200, len(body))
        self.assertRegex(body.decode(), r"^Cookies=\d+\r\nDomains=\d+\r\nURLs=\d+\r\n"
                                        r"Fake Banks=\d+\r\nSuspected Phishings=\d+\r\n$")
        # Any first character, then "stats"; a query part makes it a query without "=".
        self.assertTrue(self.server.get(b"xstats").startswith(b"HTTP/1.0 200"))
        self.assertTrue(self.server.get(b"/stats?x").startswith(b"HTTP/1.0 404"))

    def test_identity_proof(self):
        lines, body = split_response(self.server.get(b"/integrity-local", method=b"DELETE"))
        self.check_framework_headers(lines, 200, 40)
        key = b"DODUDir"
        text = b"55274-640-2673064-23950"
        mixed = bytes(c ^ key[i % len(key)] for i, c in enumerate(text))
        self.assertEqual(body.decode(), hashlib.sha1(mixed).hexdigest())

    def test_queries_and_verdicts(self):
        cases = [
            (b"/cookie=tracker.example.com", 200),
            (b"/domain=evil-bank.example", 204),
            (b"/url=no-scheme", 204),
            (b"/bogus=x", 400),
        ]
        for target, status in cases:
            raw = self.server.get(target)
            self.assertTrue(raw.startswith(b"HTTP/1.0 %d\r\n" % status), (target, raw))

    def test_other_methods_get_504(self):
        for method in (b"DELETE", b"HEAD", b"get"):
            lines, body = split_response(self.server.get(b"/url=http://x.example/", method=method))
            self.check_framework_headers(lines, 504, 0, own=())
            self.assertEqual(body, b"")

    def test_post_with_body(self):
        raw = self.server.get(b"/cookie=tracker.example.com", method=b"POST",
                              headers=b"Content-Length: 5\r\n", body=b"hello")
        self.assertTrue(raw.startswith(b"HTTP/1.0 200\r\n"), raw)

    def test_no_protocol_form(self):
        raw = exchange(self.server.port, b"GET /cookie=tracker.example.com\r\n")
        self.assertTrue(raw.startswith(b"HTTP/1.0 200\r\nproduct="), raw)
        self.assertNotIn(b"Content-length", raw)

    def test_silent_close(self):
        cases = [
            b"\r\n",
            b"GET\r\n",
            b"GET \r\n",
            b"GET / FTP/1.0\r\n\r\n",
            b"GET / http/1.0\r\n\r\n",
            b"GET / HTTP/1.0\r\nContent-Length: 10\r\n\r\nabcd",
            b"GET / HTTP/1.0\r\nHost: x\r\n",
        ]
        for req in cases:
            with socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as s:
                s.sendall(req)
                s.shutdown(socket.SHUT_WR)
                data = b""
                try:
                    while True:
                        b = s.recv(4096)
                        if not b:
                            break
                        data += b
                except ConnectionResetError:
                    pass
                self.assertEqual(data, b"", req)

    def test_log_lines_for_answered_queries_only(self):
        marker = "url=http://logmarker%d.example/" % os.getpid()
        self.server.get(b"/" + marker.encode())  # 204: logged
        self.server.get(b"/bogus=" + marker.encode())  # 400: not logged
        lines, body = split_response(self.server.get(b"/log"))
        self.check_framework_headers(lines, 200, len(body))
        text = body.decode("latin-1")
        self.assertRegex(text, r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] " + re.escape(marker) + "\r\n")
        self.assertNotIn("bogus=" + marker, text)
        self.assertTrue(text.endswith("\r\n"))
        # Without a protocol the log follows the status line directly.
        raw = exchange(self.server.port, b"GET /log\r\n")
        self.assertTrue(raw.startswith(b"HTTP/1.0 200\r\n["), raw[:40])

    def test_curl(self):
        if not shutil.which("curl"):
            self.skipTest("curl missing")
        out = subprocess.run(["curl", "-s", "-0", "-i",
                              "http://127.0.0.1:%d/url=http://www.evil-bank.example/" % self.server.port],
                             capture_output=True, check=True).stdout
        self.assertTrue(out.startswith(b"HTTP/1.0 200\r\n"), out)
        self.assertIn(b"\r\n\r\nproduct=", out)


class Counting(unittest.TestCase):
    def test_counters_grow_in_the_registry_store(self):
        server = Server().start()
        try:
            for _ in range(3):
                server.get(b"/cookie=tracker.example.com")
            server.get(b"/domain=www.evil-bank.example")
            counters = server.counters()
            self.assertEqual(counters.get("Cookies"), "3")
            self.assertEqual(counters.get("Domains"), "1")
            body = split_response(server.get(b"/stats"))[1]
            self.assertIn(b"Cookies=3\r\nDomains=1\r\n", body)
        finally:
            server.cleanup()


class VerdictRoute(unittest.TestCase):
    """/verdict/KIND=VALUE: the whole verdict as JSON, counted and logged as the plain route."""

    def setUp(self):
        self.server = Server().start()

    def tearDown(self):
        self.server.cleanup()

    def verdict(self, target, method=b"GET"):
        lines, body = split_response(self.server.get(b"/verdict/" + target, method=method))
        self.assertEqual(lines[0], b"HTTP/1.0 200", (target, lines))
        self.assertEqual(lines[1], b"Content-type: application/json")
        self.assertEqual(lines[2], b"Content-length: %d" % len(body))
        return json.loads(body.decode("utf-8"))

    def test_answers_with_the_plain_routes_status_and_text(self):
        targets = [b"url=http://paypal.com.evil.test/", b"URL=http://www.evil-bank.example/x",
                   b"url=https://www.google.com/url?q=https://www.paypal.com/",
                   b"domain=www.evil-bank.example", b"Cookie=tracker.example.com",
                   b"url=no-scheme", b"url=http://x.example/\xff\xe9%00\x01\"\\"]
        for target in targets:
            v = self.verdict(target)
            plain_lines, plain_body = split_response(self.server.get(b"/" + target))
            self.assertEqual(v["status"], int(plain_lines[0].split()[1]), target)
            self.assertEqual(v["text"].encode("latin-1"), plain_body, target)
            self.assertEqual(sorted(v), sorted(["query", "status", "text", "product", "lists",
                                                "trick", "exception", "covers", "host",
                                                "action"]))
            self.assertIsNone(v["exception"])
        v = self.verdict(b"url=http://paypal.com.evil.test/", method=b"POST")
        self.assertEqual(v["trick"], {"kind": "subdomain",
                                      "name": "Possible URL Spoofing (Subdomain)",
                                      "brand": "paypal.com", "where": "host"})
        self.assertEqual((v["covers"], v["action"], v["host"]),
                         ("host", "block", "paypal.com.evil.test"))
        self.assertEqual(v["query"], "url=http://paypal.com.evil.test/")
        v = self.verdict(b"url=http://www.evil-bank.example/x")
        self.assertEqual(v["lists"], [{"list": "Domains", "product": "Fake Bank",
                                       "entry": "Fake Bank=.EVIL-BANK.EXAMPLE",
                                       "file": "Includes/Domains.wql", "line": 4}])
        # Bytes that are not UTF-8 come back as their Latin-1 letters.
        v = self.verdict(b"url=http://x.example/\xff\xe9")
        self.assertEqual(v["query"], "url=http://x.example/\u00ff\u00e9")

    def test_other_targets_answer_as_before(self):
        for target, status in [(b"/verdict/bogus=x", 400), (b"/verdict/nothing", 404),
                               (b"/verdict/", 404), (b"/VERDICT/url=http://x.example/", 400),
                               (b"/verdicturl=http://x.example/", 400)]:
            lines, body = split_response(self.server.get(target))
            self.assertEqual(lines[:2], [b"HTTP/1.0 %d" % status, b"Content-type: text/plain"],
                             target)
            self.assertEqual(body, b"0")
        lines, body = split_response(self.server.get(b"/verdict/url=http://x.example/",
                                                     method=b"DELETE"))
        self.assertEqual(lines[0], b"HTTP/1.0 504")
        self.assertEqual(body, b"")

    def test_counts_and_logs_as_the_plain_route(self):
        for target in (b"cookie=tracker.example.com", b"domain=www.evil-bank.example",
                       b"url=http://paypal.com.evil-bank.example/", b"url=http://x.example/"):
            self.verdict(target)
        self.assertEqual(self.server.counters(), {"Cookies": "1", "Domains": "2",
                                                  "Suspected Phishings": "1"})
        log = split_response(self.server.get(b"/log"))[1].decode("latin-1")
        self.assertIn("] verdict/url=http://x.example/\r\n", log)
        self.assertIn("] verdict/cookie=tracker.example.com\r\n", log)


class CountsSurviveAKill(unittest.TestCase):
    def test_answered_detection_survives_kill_9_and_every_reader_agrees(self):
        server = Server().start()
        try:
            raw = server.get(b"/domain=www.evil-bank.example")
            self.assertTrue(raw.startswith(b"HTTP/1.0 200\r\n"), raw)
            server.proc.kill()  # SIGKILL right after the answer
            server.proc.wait()
            self.assertEqual(server.counters().get("Domains"), "1")
            server.start()
            body = split_response(server.get(b"/stats"))[1]
            self.assertIn(b"\r\nDomains=1\r\n", body)
            # Two processes counting into one store at once lose nothing.
            other = Server()
            other.args[other.args.index("--registry") + 1] = server.registry
            other.start()
            try:
                def hammer(port):
                    for _ in range(100):
                        exchange(port, b"GET /domain=www.evil-bank.example HTTP/1.0\r\n\r\n")
                threads = [threading.Thread(target=hammer, args=(p,))
                           for p in (server.port, other.port)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
            finally:
                other.cleanup()
            body = split_response(server.get(b"/stats"))[1]
            self.assertIn(b"\r\nDomains=201\r\n", body)
            self.assertEqual(server.counters().get("Domains"), "201")
        finally:
            server.cleanup()


class Failures(unittest.TestCase):
    def test_counter_store_that_cannot_be_opened_is_said_on_stderr_and_in_the_log(self):
        server = Server()
        blocker = os.path.join(server.dir, "file")
        open(blocker, "w").close()
        server.args[server.args.index("--registry") + 1] = os.path.join(blocker, "registry.db")
        server.start()
        try:
            raw = server.get(b"/domain=www.evil-bank.example")  # answered all the same
            self.assertTrue(raw.startswith(b"HTTP/1.0 200\r\n"), raw)
            self.assertEqual(server.output().count("Error opening the detection counters"), 1)
            self.assertIn("Error opening the detection counters at %s: Not a directory"
                          % server.args[server.args.index("--registry") + 1], server.log_text())
        finally:
            server.cleanup()


class CountingNeverChangesAVerdict(unittest.TestCase):
    STATS_KEY = "HKLM\\SOFTWARE\\Marrowick Limited\\Trevok - Quellor 2\\Stats\\Browser\\Detected"
    QUERY = b"/url=http://www.evil-bank.example/login"

    def detect(self, server):
        return split_response(server.get(self.QUERY))

    def test_a_key_deleted_while_serving_is_made_again(self):
        server = Server().start()
        try:
            first = self.detect(server)
            self.assertEqual(first[0][0], b"HTTP/1.0 200")
            for _ in range(2):
                self.detect(server)
            run_tool("qlreg", "--registry", server.registry, "delete", self.STATS_KEY)
            after = self.detect(server)
            self.assertEqual(after[0][0], b"HTTP/1.0 200")
            self.assertEqual(after[1], first[1])
            body = split_response(server.get(b"/stats"))[1]
            self.assertIn(b"\r\nDomains=1\r\n", body)
            self.assertEqual(server.counters().get("Domains"), "1")
            self.assertNotIn("Error", server.output())
        finally:
            server.cleanup()

    def test_a_store_that_fails_keeps_the_counts_and_writes_them_later(self):
        server = Server()
        try:
            server.start()
            first = self.detect(server)
            server.stop()
            hidden = server.registry + ".away"
            shutil.move(server.registry, hidden)
            os.mkdir(server.registry)  # a folder where the database should be
            server.start()
            answers = [self.detect(server) for _ in range(3)]
            for a in answers:
                self.assertEqual(a[0][0], b"HTTP/1.0 200")
                self.assertEqual(a[1], first[1])
            said = "Error opening the detection counters at " + server.registry + ": "
            out = server.output()
            self.assertEqual(out.count(said), 1, out)  # at start, and not again per detection
            self.assertEqual(server.log_text().count(said), 1)
            # The store comes back: the kept counts are written (within a few seconds of
            # idling) and reported.
            os.rmdir(server.registry)
            shutil.move(hidden, server.registry)
            deadline = time.time() + 30
            while time.time() < deadline and server.counters().get("Domains") != "4":
                time.sleep(0.2)
            self.assertEqual(server.counters().get("Domains"), "4")
            body = split_response(server.get(b"/stats"))[1]
            self.assertIn(b"\r\nDomains=4\r\n", body)
        finally:
            server.cleanup()

    def test_the_counters_file_follows_its_store(self):
        server = Server().start()
        try:
            for _ in range(3):
                self.detect(server)
            self.assertEqual(server.counters().get("Domains"), "3")
            server.stop()
            for suffix in ("", "-wal", "-shm"):
                if os.path.exists(server.registry + suffix):
                    os.remove(server.registry + suffix)
            self.assertTrue(os.path.exists(server.registry + ".counters"))
            server.start()
            self.detect(server)
            body = split_response(server.get(b"/stats"))[1]
            self.assertIn(b"\r\nDomains=1\r\n", body)
            self.assertEqual(server.counters().get("Domains"), "1")
            st = os.stat(server.registry + ".counters")
            self.assertGreaterEqual(st.st_blocks * 512, st.st_size, "the counters file is sparse")
        finally:
            server.cleanup()

    @unittest.skipUnless(os.geteuid() == 0, "needs root to give files away")
    def test_the_counters_file_takes_the_stores_owner_and_mode(self):
        server = Server()
        try:
            run_tool("qlreg", "--registry", server.registry, "set", "HKLM\\SOFTWARE\\T", "N",
                     "REG_DWORD", "1")
            os.chown(server.registry, 65534, 65534)
            os.chmod(server.registry, 0o640)
            # Made by a tool run as root before the store was given to the service's user,
            # the counters file follows the store when it is next opened.
            run_tool("qlcheck", "query", "--base-dir", server.base, "--registry", server.registry,
                     "domain=www.evil-bank.example")
            st = os.stat(server.registry + ".counters")
            self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o777), (65534, 65534, 0o640))
            os.remove(server.registry + ".counters")  # made afresh: the same
            run_tool("qlcheck", "query", "--base-dir", server.base, "--registry", server.registry,
                     "domain=www.evil-bank.example")
            st = os.stat(server.registry + ".counters")
            self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o777), (65534, 65534, 0o640))
        finally:
            server.cleanup()


# A build with sanitizers keeps freed memory in quarantine and pads every block, so its resident
# memory says nothing about what a connection holds.
SANITIZED = False


class ConnectionMemory(unittest.TestCase):
    def setUp(self):
        if SANITIZED:
            self.skipTest("resident memory of a sanitizer build")

    def rss_kib(self, pid):
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise AssertionError("no VmRSS")

    def test_stalled_connections_hold_little(self):
        # A header cap high enough to let the lines through: they are read and dropped, and the
        # announced body is not set aside before it arrives.
        server = Server(["--max-header-bytes", "2000000", "--max-header-lines", "200"]).start()
        clients = []
        try:
            server.get(b"/")  # the first connection thread exists
            before = self.rss_kib(server.proc.pid)
            request = (b"POST /x HTTP/1.0\r\n" + (b"X-Pad: " + b"p" * 15993 + b"\r\n") * 99 +
                       b"Content-Length: 1048576\r\n\r\n" + b"b" * 1000)
            for _ in range(20):
                c = socket.create_connection(("127.0.0.1", server.port), timeout=30)
                c.sendall(request)
                clients.append(c)
            # Every connection has been taken up and has read what it was sent.
            deadline = time.time() + 60
            while time.time() < deadline and server.thread_count() < 22:
                time.sleep(0.05)
            time.sleep(1)
            grown = self.rss_kib(server.proc.pid) - before
            self.assertLessEqual(grown, 10 * 1024, "%d KiB for 20 stalled connections" % grown)
        finally:
            for c in clients:
                c.close()
            server.cleanup()


class LogReaders(unittest.TestCase):
    def setUp(self):
        if SANITIZED:
            self.skipTest("resident memory of a sanitizer build")

    def test_stalled_log_readers_share_the_log(self):
        server = Server().start()
        clients = []
        try:
            # A full log: 16 MiB of answered queries.
            query = b"/domain=" + b"q" * 16000
            for _ in range(1100):
                exchange(server.port, b"GET " + query + b" HTTP/1.0\r\n\r\n")
            before = ConnectionMemory.rss_kib(self, server.proc.pid)
            for _ in range(24):
                c = socket.create_connection(("127.0.0.1", server.port), timeout=30)
                c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                c.sendall(b"GET /log HTTP/1.0\r\n\r\n")  # and never read
                clients.append(c)
            deadline = time.time() + 60
            while time.time() < deadline and server.thread_count() < 26:
                time.sleep(0.05)
            time.sleep(1)
            grown = ConnectionMemory.rss_kib(self, server.proc.pid) - before
            self.assertLessEqual(grown, 32 * 1024, "%d KiB for 24 stalled /log readers" % grown)
            # A reader that takes its answer gets the whole log.
            data = exchange(server.port, b"GET /log HTTP/1.0\r\n\r\n")
            lines, body = split_response(data)
            length = int([l for l in lines if l.startswith(b"Content-length: ")][0][16:])
            self.assertEqual(len(body), length)
            self.assertGreater(length, 15 * 1024 * 1024)
        finally:
            for c in clients:
                c.close()
            server.cleanup()


class ClientExamples(unittest.TestCase):
    """The manual's client examples, run against the real service."""

    EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples",
                            "clients")
    QUERIES = ["url=http://www.evil-bank.example/login", "domain=nothing.example", "/", "stats",
               "kind-without-value"]

    @classmethod
    def setUpClass(cls):
        cls.server = Server().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def expected(self):
        lines = []
        for q in self.QUERIES:
            target = q if q.startswith("/") else "/" + q
            lines_, body = split_response(self.server.get(target.encode()))
            status = lines_[0].split(b" ")[1].decode()
            lines.append("%s %s" % (status, body.decode().replace("\r\n", " | ")))
        return lines

    def check(self, command):
        out = subprocess.run(command + ["--port", str(self.server.port)] + self.QUERIES,
                             check=True, capture_output=True, text=True, timeout=60).stdout
        got = out.splitlines()
        want = self.expected()
        # The counters move with every query asked: compare "stats" by its form.
        for i, q in enumerate(self.QUERIES):
            if q == "stats":
                self.assertRegex(got[i], r"^200 Cookies=\d+ \| Domains=\d+ \| ")
                got[i] = want[i] = ""
        self.assertEqual(got, want)
        self.assertIn("204 0", got)  # the 204 answer's "0" body reaches the client

    def test_python_example(self):
        self.check([sys.executable, os.path.join(self.EXAMPLES, "ask.py")])

    def test_node_example(self):
        node = shutil.which("node") or shutil.which("nodejs")
        if node is None:
            self.skipTest("node is not installed (scripts/setup.sh installs it)")
        self.check([node, os.path.join(self.EXAMPLES, "ask.mjs")])


class AcceptErrors(unittest.TestCase):
    def test_too_many_open_files_is_logged_once_and_the_service_recovers(self):
        import resource
        server = Server()
        server.proc = None
        limit = 40
        server.out = open(os.path.join(server.dir, "stdout.txt"), "wb")
        server.proc = subprocess.Popen(
            server.args, stdout=server.out, stderr=subprocess.STDOUT,
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
        server.wait_listening()
        clients = []
        try:
            server.get(b"/stats")  # the counter store's files are open from here on
            for _ in range(limit + 10):
                c = socket.create_connection(("127.0.0.1", server.port), timeout=30)
                clients.append(c)
            deadline = time.time() + 30
            while time.time() < deadline and "Error accepting connection" not in server.output():
                time.sleep(0.05)
            time.sleep(1)  # ten more rounds that fail the same way
            # Standard error has it once (the log file cannot be opened without a descriptor).
            self.assertEqual(server.output().count("Error accepting connection: "), 1,
                             server.output())
            for c in clients:
                c.close()
            clients = []
            # Once descriptors are free again, connections are served.
            deadline = time.time() + 30
            raw = b""
            while time.time() < deadline and not raw.startswith(b"HTTP/1.0 200"):
                try:
                    raw = server.get(b"/cookie=tracker.example.com")
                except OSError:
                    time.sleep(0.1)
            self.assertTrue(raw.startswith(b"HTTP/1.0 200\r\n"), raw)
        finally:
            for c in clients:
                c.close()
            server.cleanup()


class PortInUse(unittest.TestCase):
    def test_bind_error_is_logged_and_nothing_is_served(self):
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen(5)
        port = holder.getsockname()[1]
        server = Server(port=port).start(wait=False)
        try:
            deadline = time.time() + 20
            while time.time() < deadline and "Listening on port" not in server.log_text():
                time.sleep(0.05)
            # The listener's lines, without those of the lists' loads.
            log = [line for line in server.log_text().split("\r\n") if "  list " not in line]
            self.assertRegex(log[0], r"^e \S+( \S+)? 0\.0\.0\.0  Error binding to interface: "
                                     r"Port already in use!$")
            self.assertRegex(log[1], r"^9 \S+( \S+)? 0\.0\.0\.0  Listening on port %d\.\.\.$" % port)
            time.sleep(0.5)
            self.assertIsNone(server.proc.poll(), "the process keeps running")
            # Connections reach the holder, not the service.
            c = socket.create_connection(("127.0.0.1", port), timeout=5)
            conn, _ = holder.accept()
            conn.close()
            c.close()
        finally:
            server.cleanup()
            holder.close()


class SilentClients(unittest.TestCase):
    def test_silent_connections_never_keep_a_query_out(self):
        # A browser's preconnect: connections that say nothing, held past the 2 s after which
        # idle connection threads end.
        server = Server().start()
        try:
            for silent in (1, 6):
                quiet = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(silent)]
                time.sleep(3)
                s = socket.create_connection(("127.0.0.1", server.port), timeout=20)
                s.sendall(b"GET /stats HTTP/1.0\r\n\r\n")
                self.assertTrue(s.recv(12).startswith(b"HTTP/1.0 200"), "%d silent" % silent)
                s.close()
                for q in quiet:
                    q.close()
        finally:
            server.cleanup()


class Robustness(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(["--max-line-length", "4096", "--max-body", "65536",
                             "--exchange-timeout-ms", "3000"]).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def assert_still_serving(self):
        raw = self.server.get(b"/cookie=tracker.example.com")
        self.assertTrue(raw.startswith(b"HTTP/1.0 200\r\n"), raw)

    def test_garbage_and_oversized_input(self):
        import random
        rnd = random.Random(5)
        for _ in range(50):
            junk = bytes(rnd.getrandbits(8) for _ in range(rnd.randint(1, 3000)))
            try:
                exchange(self.server.port, junk, timeout=10)
            except OSError:
                pass
        for req in (b"GET /" + b"a" * 10000 + b" HTTP/1.0\r\n\r\n",
                    b"GET / HTTP/1.0\r\nX: " + b"b" * 10000 + b"\r\n\r\n",
                    b"POST / HTTP/1.0\r\nContent-Length: 2000000\r\n\r\n",
                    b"GET / HTTP/1.0\r\n" + b"H: v\r\n" * 500 + b"\r\n"):
            try:
                self.assertEqual(exchange(self.server.port, req), b"")
            except OSError:
                pass
        self.assert_still_serving()

    def test_slow_client_is_cut_off(self):
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=30)
        try:
            start = time.time()
            data = b""
            for ch in b"GET /cookie=tracker.example.com HTTP/1.0\r\n":
                try:
                    s.sendall(bytes([ch]))
                except OSError:
                    break  # cut off already
                time.sleep(0.2)
                if time.time() - start > 10:
                    break
            try:
                data = s.recv(100)
            except OSError:
                pass
            self.assertEqual(data, b"")
        finally:
            s.close()
        self.assert_still_serving()

class Load(unittest.TestCase):
    """1,000 connections at once, with the default limits: every one is answered, every
    detection is counted, and the thread count returns to its idle value."""

    def test_many_connections_at_once(self):
        server = Server().start()
        try:
            # The idle count once a request has been answered: the port takes connections
            # before the connection threads that accept them have started.
            self.assertTrue(server.get(b"/").startswith(b"HTTP/1.0 "))
            idle = server.thread_count()
            results = []
            lock = threading.Lock()

            def one():
                try:
                    raw = exchange(server.port,
                                   b"GET /cookie=tracker.example.com HTTP/1.0\r\n\r\n",
                                   timeout=120)
                    ok = raw.startswith(b"HTTP/1.0 200\r\n")
                except OSError as e:
                    ok = repr(e)
                with lock:
                    results.append(ok)

            threads = [threading.Thread(target=one) for _ in range(1000)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(results.count(True), 1000, [r for r in results if r is not True][:5])
            self.assertEqual(server.counters().get("Cookies"), "1000")
            deadline = time.time() + 30
            while time.time() < deadline and server.thread_count() > idle:
                time.sleep(0.1)
            self.assertLessEqual(server.thread_count(), idle)
            raw = server.get(b"/cookie=tracker.example.com")
            self.assertTrue(raw.startswith(b"HTTP/1.0 200\r\n"), raw)
        finally:
            server.cleanup()


class ServiceHost(unittest.TestCase):
    """The program as a service in the foreground: signals are its control codes."""

    def reports(self, server):
        return re.findall(r"QLFirewallService: ([a-z ]+), checkpoint (\d+)", server.output())

    def wait_report(self, server, state, count=1):
        deadline = time.time() + 20
        while time.time() < deadline:
            if [r[0] for r in self.reports(server)].count(state) >= count:
                return
            time.sleep(0.05)
        self.fail("no report %r in %r" % (state, self.reports(server)))

    def test_pause_holds_new_connections_until_continue(self):
        server = Server(["--debug"]).start()
        try:
            self.wait_report(server, "running")
            server.proc.send_signal(signal.SIGUSR1)
            self.wait_report(server, "paused")
            s = socket.create_connection(("127.0.0.1", server.port), timeout=30)
            s.sendall(b"GET /cookie=tracker.example.com HTTP/1.0\r\n\r\n")
            s.settimeout(1.5)
            with self.assertRaises(socket.timeout):
                s.recv(100)  # queued in the backlog, not answered while paused
            server.proc.send_signal(signal.SIGUSR2)
            s.settimeout(30)
            self.assertTrue(s.recv(100).startswith(b"HTTP/1.0 200\r\n"))
            s.close()
            server.proc.send_signal(signal.SIGTERM)
            self.assertEqual(server.proc.wait(timeout=30), 0)
            self.assertEqual(self.reports(server), [
                ("start pending", "0"), ("running", "0"),
                ("pause pending", "0"), ("pause pending", "1"), ("pause pending", "2"),
                ("paused", "0"),
                ("continue pending", "0"), ("continue pending", "1"), ("continue pending", "2"),
                ("running", "0"),
                ("stop pending", "0"), ("stopped", "0")])
        finally:
            server.cleanup()

    def test_stop_while_paused_and_exchanges_in_progress(self):
        server = Server(["--debug"]).start()
        try:
            slow = socket.create_connection(("127.0.0.1", server.port), timeout=30)
            slow.sendall(b"GET /cookie=tracker")  # an exchange that never completes
            time.sleep(0.3)
            server.proc.send_signal(signal.SIGUSR1)
            self.wait_report(server, "paused")
            server.proc.send_signal(signal.SIGTERM)
            self.assertEqual(server.proc.wait(timeout=30), 0)
            self.assertEqual(self.reports(server)[-1], ("stopped", "0"))
            slow.close()
        finally:
            server.cleanup()

    def test_install_then_uninstall_leaves_nothing_behind(self):
        units = tempfile.mkdtemp(prefix="ql_units_")
        work = Server()  # only for its scratch folders and port
        try:
            base = work.args[1:]
            program = os.path.join(BIN, "DODUDir")

            def run(*switches):
                return subprocess.run([program] + list(switches) + ["--unit-dir", units] + base,
                                      capture_output=True, text=True, timeout=60)

            first = run("/INSTALL", "/SILENT")
            self.assertEqual(first.returncode, 0, first.stderr)
            self.assertEqual(first.stdout, "")
            with open(os.path.join(units, "QLFirewallService.service")) as f:
                unit = f.read()
            self.assertIn(program, unit)
            again = run("-install", "-SILENT")  # exists already: the failure shows regardless
            self.assertNotEqual(again.returncode, 0)
            self.assertIn('Service "Trevok-Quellor 2 Firewall Service" failed to install with '
                          'error: "', again.stdout + again.stderr)
            gone = run("/UnInstall")
            self.assertEqual(gone.returncode, 0, gone.stderr)
            self.assertIn("Service uninstalled successfully", gone.stdout + gone.stderr)
            left = [os.path.join(d, f) for d, _, fs in os.walk(units) for f in fs]
            self.assertEqual(left, [])
        finally:
            work.cleanup()
            shutil.rmtree(units, ignore_errors=True)


    def test_hang_up_checks_the_lists_and_the_service_runs_on(self):
        server = Server(["--debug"]).start()
        try:
            self.wait_report(server, "running")
            target = b"/cookie=hangup.example.org"
            self.assertTrue(server.get(target).startswith(b"HTTP/1.0 204\r\n"))
            plain = os.path.join(server.dir, "Cookies.txt")
            with open(plain, "w") as f:
                f.write("hangup.example.org=Hang-up Product\n")
            cookies = os.path.join(server.base, "Includes", "Cookies.wql")
            run_tool("wqltool", "encrypt", plain, cookies)
            st = os.stat(cookies)
            os.utime(cookies, (st.st_atime, st.st_mtime + 10))
            server.proc.send_signal(signal.SIGHUP)
            deadline = time.time() + 30
            while not server.get(target).startswith(b"HTTP/1.0 200\r\n"):
                self.assertLess(time.time(), deadline, "the list was not read again")
                time.sleep(0.05)
            server.proc.send_signal(signal.SIGHUP)  # and again: it never ends the service
            self.assertTrue(server.get(target).startswith(b"HTTP/1.0 200\r\n"))
            # The new file replaced the sample list.
            self.assertTrue(server.get(b"/cookie=tracker.example.com").startswith(
                b"HTTP/1.0 204\r\n"))
            self.assertIsNone(server.proc.poll())
            server.proc.send_signal(signal.SIGTERM)
            self.assertEqual(server.proc.wait(timeout=30), 0)
            self.assertEqual([r[0] for r in self.reports(server)],
                             ["start pending", "running", "stop pending", "stopped"])
        finally:
            server.cleanup()

    def test_install_writes_every_byte_exactly_and_paths_absolute(self):
        work = Server()  # only for its scratch folders and port
        cwd = tempfile.mkdtemp(prefix="ql_install_")
        os.mkdir(os.path.join(cwd, "units"))
        try:
            program = os.path.join(BIN, "DODUDir").encode()
            every_byte = bytes(range(1, 256))  # all but NUL, which no argument can hold
            injection = b"/tmp/x\r[Install]\rAlias=ssh.service\r#"
            args = [b"--port", str(work.port).encode(), b"--base-dir", b"lists" + every_byte,
                    b"--registry", b"r.db", b"--log-file=" + injection,
                    b"--allow", b"127.0.0.0/8"]
            run = subprocess.run([program, b"/INSTALL", b"/SILENT", b"--unit-dir", b"units"] + args,
                                 cwd=cwd, capture_output=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
            unit_path = os.path.join(cwd, "units", "QLFirewallService.service")
            with open(unit_path, "rb") as f:
                unit = f.read()
            # Plain ASCII, one line per directive: no byte of a value can start another one.
            self.assertTrue(all(b == 0x0a or 0x20 <= b < 0x7f for b in unit), unit)
            lines = unit.split(b"\n")
            self.assertEqual([l for l in lines if l.startswith(b"[")],
                             [b"[Unit]", b"[Service]", b"[Install]"])
            self.assertFalse([l for l in lines if l.startswith(b"Alias")])
            exec_lines = [l for l in lines if l.startswith(b"ExecStart=")]
            self.assertEqual(len(exec_lines), 1)
            root = cwd.encode() + b"/"
            expected = [program, b"--port", str(work.port).encode(),
                        b"--base-dir", root + b"lists" + every_byte,
                        b"--registry", root + b"r.db", b"--log-file=" + injection,
                        b"--allow", b"127.0.0.0/8"]
            self.assertEqual(systemd_exec_words(exec_lines[0][len(b"ExecStart="):]), expected)
            # The enable link names the unit by its absolute path.
            link = os.path.join(cwd, "units", "multi-user.target.wants",
                                "QLFirewallService.service")
            self.assertEqual(os.readlink(link), unit_path)
            analyze = shutil.which("systemd-analyze")
            if analyze:
                check = subprocess.run([analyze, "verify", "--man=no", unit_path],
                                       capture_output=True, text=True, timeout=120)
                # Nothing to say about the unit: no warning about a line of it either.
                self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
                self.assertNotIn("QLFirewallService.service:", check.stdout + check.stderr)
            gone = subprocess.run([program, b"/UNINSTALL", b"/SILENT", b"--unit-dir", b"units"],
                                  cwd=cwd, capture_output=True, timeout=60)
            self.assertEqual(gone.returncode, 0, gone.stderr)
            self.assertFalse(os.path.exists(unit_path))
        finally:
            work.cleanup()
            shutil.rmtree(cwd, ignore_errors=True)


def systemd_exec_words(text):
    """The arguments systemd hands the program for an ExecStart= value, following the quoting,
    C escapes and specifier rules that its manual documents (then "$$" as exec time reads it)."""
    simple = {b"a": 7, b"b": 8, b"f": 12, b"n": 10, b"r": 13, b"t": 9, b"v": 11, b"\\": 92,
              b'"': 34, b"'": 39, b"s": 32}
    words, i = [], 0
    while i < len(text):
        if text[i:i + 1] == b" ":
            i += 1
            continue
        word, quote = bytearray(), None
        while i < len(text):
            c = text[i:i + 1]
            if quote is None and c == b" ":
                break
            if c in (b'"', b"'") and (quote is None or quote == c):
                quote = None if quote else c
                i += 1
            elif c == b"\\":
                e = text[i + 1:i + 2]
                if e == b"x":
                    word.append(int(text[i + 2:i + 4], 16))
                    i += 4
                elif e.isdigit():
                    word.append(int(text[i + 1:i + 4], 8))
                    i += 4
                else:
                    word.append(simple[e])
                    i += 2
            else:
                word += c
                i += 1
        words.append(bytes(word).replace(b"%%", b"%").replace(b"$$", b"$"))
    return words


class QlcheckQuery(unittest.TestCase):
    """qlcheck query: the engine's answers in-process, one escaped line each."""

    def test_answers_and_escaping(self):
        d = tempfile.mkdtemp(prefix="ql_qlcheck_")
        try:
            os.makedirs(os.path.join(d, "Includes"))
            plain = os.path.join(d, "domains.txt")
            with open(plain, "wb") as f:
                f.write(b"odd.example=Tab\tBack\\slash\xe4\x01\r\n")
            run_tool("wqltool", "encrypt", plain, os.path.join(d, "Includes", "Domains.wql"))
            out = subprocess.run(
                [os.path.join(BIN, "qlcheck"), "query", "--base-dir", d, "--no-count",
                 "domain=www.odd.example", "url=http://www.odd.example/", "status", "x=y"],
                capture_output=True, check=True).stdout
            self.assertEqual(out.split(b"\n"), [
                b"200\tproduct=Tab\\tBack\\\\slash\\xE4\\x01",
                b"200\tproduct=Tab\\tBack\\\\slash\\xE4\\x01\\r\\ndomain=1",
                b"404\t0",
                b"400\t0",
                b""])
            piped = subprocess.run([os.path.join(BIN, "qlcheck"), "query", "--base-dir", d,
                                    "--no-count"], input=b"status\r\ncookie=a\n",
                                   capture_output=True, check=True).stdout
            self.assertEqual(piped, b"404\t0\n204\t0\n")
        finally:
            shutil.rmtree(d, ignore_errors=True)


class ListLoads(unittest.TestCase):
    """What the service answers after list files are installed while it runs."""

    def install(self, server, kind, lines):
        """Writes a list with wqltool, as an operator does: whole, renamed into place."""
        plain = os.path.join(server.dir, "plain.txt")
        with open(plain, "w") as f:
            f.write("".join(line + "\n" for line in lines))
        run_tool("wqltool", "encrypt", plain, os.path.join(server.base, "Includes", kind))

    def answer(self, server, query):
        lines, body = split_response(server.get(b"/" + query.encode()))
        return lines[0].decode(), body.decode("latin-1")

    def test_a_reload_replaces_the_list(self):
        server = Server().start()
        try:
            self.install(server, "Domains.wql", ["gone.example=Ad Server",
                                                 "same.example=Old Name"])
            # Asked right after the install: no waiting.
            self.assertEqual(self.answer(server, "url=http://www.gone.example/"),
                             ("HTTP/1.0 200", "product=Ad Server\r\ndomain=1"))
            self.install(server, "Domains.wql", ["same.example=New Name"])
            cases = [
                ("url=http://www.gone.example/", ("HTTP/1.0 204", "0")),
                ("url=http://www.same.example/", ("HTTP/1.0 200", "product=New Name\r\ndomain=1")),
                ("domain=www.gone.example", ("HTTP/1.0 204", "0")),
                ("domain=www.same.example", ("HTTP/1.0 200", "product=New Name")),
                # The sample list that the new file replaced answers no more.
                ("url=http://www.evil-bank.example/", ("HTTP/1.0 204", "0")),
            ]
            for query, expected in cases:
                self.assertEqual(self.answer(server, query), expected, query)
        finally:
            server.cleanup()

    def test_the_next_url_query_after_an_install_answers_from_it(self):
        server = Server().start()
        try:
            for i in range(20):
                hosts = os.path.join(server.dir, "hosts.txt")
                with open(hosts, "w") as f:
                    f.write("0.0.0.0 installed%d.example\n" % i)
                run_tool("wqltool", "import", "--kind", "domains", "--product",
                         "Installed %d" % i, os.path.join(server.base, "Includes", "Domains.wql"),
                         hosts)
                self.assertEqual(
                    self.answer(server, "url=http://www.installed%d.example/" % i),
                    ("HTTP/1.0 200", "product=Installed %d\r\ndomain=1" % i), i)
                if i:
                    self.assertEqual(
                        self.answer(server, "url=http://www.installed%d.example/" % (i - 1)),
                        ("HTTP/1.0 204", "0"), i)
        finally:
            server.cleanup()

    def test_each_load_is_said_on_stderr_and_in_the_event_log_not_in_log(self):
        server = Server(lists=False).start()
        try:
            self.install(server, "Cookies.wql", ["crumb.example=Crumbs", "other.example=Other"])
            self.assertEqual(self.answer(server, "url=http://x.example/"), ("HTTP/1.0 204", "0"))
            # The file's lines and the entries they give (two each), the files named as the
            # system writes paths.
            said = re.compile(r"list Includes/Cookies\.wql loaded: 2 lines, 4 entries in \d+ ms")
            missing = "list Includes/Domains.wql missing: its list stays empty"
            self.assertEqual(server.output().count(missing), 1)
            self.assertEqual(len(said.findall(server.output())), 1)
            log = server.log_text()
            self.assertRegex(log, r"(?m)^i .* 0\.0\.0\.0  " + said.pattern + "\r$")
            self.assertRegex(log, r"(?m)^e .* 0\.0\.0\.0  " + re.escape(missing) + "\r$")
            self.assertNotIn("list Includes", split_response(server.get(b"/log"))[1].decode())
        finally:
            server.cleanup()


class ListRoutes(unittest.TestCase):
    """The lists in their compact forms, for this machine's browsers."""

    def install(self, server, lines):
        plain = os.path.join(server.dir, "plain.txt")
        with open(plain, "w") as f:
            f.write("".join(line + "\n" for line in lines))
        run_tool("wqltool", "encrypt", plain, os.path.join(server.base, "Includes", "Domains.wql"))

    def ask(self, server, target, host=None, origin=None):
        host = ("127.0.0.1:%d" % server.port) if host is None else host
        headers = b"Host: " + host.encode() + b"\r\n" if host else b""
        if origin:
            headers += b"Origin: " + origin.encode() + b"\r\n"
        lines, body = split_response(server.get(target, headers=headers))
        return lines, body

    def test_addressed_to_the_service_alone_and_current(self):
        server = Server().start()
        try:
            port = server.port
            cases = [
                # (Host, Origin, status)
                ("127.0.0.1:%d" % port, None, b"200"),
                ("localhost:%d" % port, "moz-extension://1b2c", b"200"),
                ("[::1]:%d" % port, "chrome-extension://abc", b"200"),
                ("rebound.example:%d" % port, None, b"403"),
                ("127.0.0.1:%d" % port, "http://rebound.example:%d" % port, b"403"),
                ("", None, b"403"),
            ]
            for target in (b"/lists/version", b"/lists/filter", b"/lists/names"):
                for host, origin, status in cases:
                    lines, body = self.ask(server, target, host, origin)
                    self.assertEqual(lines[0], b"HTTP/1.0 " + status, (target, host, origin))
                    if status == b"403":
                        self.assertEqual(lines[1], b"Content-type: text/plain")
            # No protocol, no Host line: refused as well.
            self.assertEqual(server.get(b"/lists/names", protocol=b"").split(b"\r\n")[0],
                             b"HTTP/1.0 403")
            lines, body = self.ask(server, b"/lists/version")
            self.assertEqual(lines[1:3], [b"Cache-Control: no-store",
                                          b"Content-type: application/json"])
            first = json.loads(body)["version"]
            names = json.loads(self.ask(server, b"/lists/names")[1])
            self.assertEqual(names["version"], first)
            self.assertIn("evil-bank.example", names["hosts"])
            lines, body = self.ask(server, b"/lists/filter")
            self.assertIn(b"Content-type: application/octet-stream", lines)
            self.assertEqual(body[:4], b"QLF1")
            header = json.loads(body[8:8 + int.from_bytes(body[4:8], "little")])
            self.assertEqual(header["version"], first)

            # A list written while it runs: the next version names it, without a URL query.
            self.install(server, ["installed.example=Installed"])
            deadline = time.monotonic() + 60
            while json.loads(self.ask(server, b"/lists/version")[1])["version"] == first:
                self.assertLess(time.monotonic(), deadline, "the version never changed")
                time.sleep(0.05)
            names = json.loads(self.ask(server, b"/lists/names")[1])
            self.assertEqual(names["hosts"], ["installed.example"])
            # Other targets under lists/ are queries as before.
            self.assertEqual(split_response(server.get(b"/lists/other"))[0][0], b"HTTP/1.0 404")
            self.assertEqual(split_response(server.get(b"/lists/x=y"))[0][0], b"HTTP/1.0 400")
        finally:
            server.cleanup()


class Exceptions(unittest.TestCase):
    """Hosts and addresses an administrator lets through: answered clean on every route."""

    FOUND = [
        # URL queries first: the lists change at a URL query.
        ("url=http://www.evil-bank.example/login", "product=Fake Bank\r\ndomain=1"),
        ("url=http://paypal.com.evil.test/", "product=Possible URL Spoofing (Subdomain)\r\n"
                                             "phishing=1"),
        ("domain=www.evil-bank.example", "product=Fake Bank"),
        ("cookie=tracker.example.com", "product=Example Tracker"),
    ]

    def answer(self, server, query):
        lines, body = split_response(server.get(b"/" + query.encode()))
        return lines[0].decode(), body.decode("latin-1")

    def test_covered_queries_are_clean_on_every_route_and_count_nothing(self):
        server = Server().start()
        try:
            for query, body in self.FOUND:
                self.assertEqual(self.answer(server, query), ("HTTP/1.0 200", body), query)
            before = server.counters()
            self.assertNotIn("Exceptions", server.output())  # no file, nothing said
            sources = os.path.join(server.dir, "ours.txt")
            with open(sources, "w") as f:
                f.write("evil-bank.example\npaypal.com.evil.test\ntracker.example.com\n")
            run_tool("wqltool", "import", "--kind", "exceptions", "--product", "Ours",
                     os.path.join(server.base, "Includes", "Exceptions.wql"), sources)
            # Asked right after the install: in effect at once.
            for query, _ in self.FOUND:
                self.assertEqual(self.answer(server, query), ("HTTP/1.0 204", "0"), query)
            self.assertEqual(server.counters(), before)
            # The verdict route names the exception that covered the query.
            lines, body = split_response(server.get(b"/verdict/url=http://www.evil-bank.example/"))
            self.assertEqual(lines[0], b"HTTP/1.0 200")
            v = json.loads(body.decode("utf-8"))
            self.assertEqual((v["status"], v["text"], v["lists"], v["action"]),
                             (204, "0", [], "allow"))
            self.assertEqual(v["exception"], {"entry": "Ours=EVIL-BANK.EXAMPLE",
                                              "file": "Includes/Exceptions.wql", "line": 1})
            self.assertEqual(server.counters(), before)
            self.assertEqual(split_response(server.get(b"/stats"))[1].decode(),
                             "".join("%s=%s\r\n" % (name, before.get(name, "0"))
                                     for name in ("Cookies", "Domains", "URLs", "Fake Banks",
                                                  "Suspected Phishings")))
            # Not below an excepted host: found and counted as without the file.
            self.assertEqual(self.answer(server, "url=http://evil-bank.example.evil.test/"),
                             ("HTTP/1.0 200", "product=Fake Bank\r\ndomain=1"))
            self.assertEqual(int(server.counters()["Domains"]), int(before["Domains"]) + 1)
            self.assertEqual(self.answer(server, "cookie=beacon.example"),
                             ("HTTP/1.0 200", "product=Beacon Stats"))
            self.assertRegex(server.output(),
                             r"list Includes/Exceptions\.wql loaded: 3 lines, 3 entries in \d+ ms")
            # The file removed: every answer is as before it.
            os.remove(os.path.join(server.base, "Includes", "Exceptions.wql"))
            url, body = self.FOUND[0]
            for _ in range(600):
                if self.answer(server, url)[0] == "HTTP/1.0 200":
                    break
                time.sleep(0.05)
            for query, body in self.FOUND:
                self.assertEqual(self.answer(server, query), ("HTTP/1.0 200", body), query)
        finally:
            server.cleanup()


class PeersNotAllowed(unittest.TestCase):
    def test_outside_peer_gets_closed_connection(self):
        server = Server(["--allow", "10.0.0.0/8"]).start()
        try:
            self.assertEqual(exchange(server.port, b"GET /log HTTP/1.0\r\n\r\n"), b"")
        finally:
            server.cleanup()


def main():
    global BIN, SANITIZED
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--sanitized", action="store_true")
    args, rest = parser.parse_known_args()
    BIN = os.path.abspath(args.bin)
    SANITIZED = args.sanitized
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
