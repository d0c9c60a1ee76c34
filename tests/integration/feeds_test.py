#!/usr/bin/env python3
"""List feeds against a real web server: nginx on a free loopback port with a scratch
configuration serves the feed files, `wqltool update` fetches them into the Includes folder of
the real DODUDir, started on another free port, and the service's answers show what was
installed.

Usage: feeds_test.py --bin BIN_DIR --data DATA_DIR [unittest options]
BIN_DIR holds DODUDir and wqltool; DATA_DIR is tests/data/published.
"""
import email.utils
import http.server
import os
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
DATA = None


def ask(port, query):
    """One HTTP/1.0 exchange with the service: (status, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET /" + query.encode() + b" HTTP/1.0\r\n\r\n")
        answer = b"".join(iter(lambda: s.recv(65536), b""))
    head, _, body = answer.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1].split(b"\r\n")[0]), body.decode("latin-1")


class LyingUpstream:
    """Announces more bytes than it sends, then closes: a download cut short on the way."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.stop = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        self.sock.settimeout(0.2)
        while not self.stop:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(5)
                try:
                    conn.recv(65536)
                    body = b"".join(b"0.0.0.0 cut%d.feed.example\n" % i for i in range(50))
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                 b"Content-Length: %d\r\nConnection: close\r\n\r\n"
                                 % (len(body) * 10) + body)
                except OSError:
                    pass

    def close(self):
        self.stop = True
        self.thread.join(timeout=5)
        self.sock.close()


class FeedsAgainstNginx(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ql_feeds_")
        os.chmod(cls.dir, 0o755)  # nginx's workers may run as another user
        cls.www = os.path.join(cls.dir, "www")
        os.makedirs(cls.www)
        os.chmod(cls.www, 0o755)
        cls.upstream = LyingUpstream()
        cls.web_port = free_port()
        conf = os.path.join(cls.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""
worker_processes 1;
daemon off;
pid %(d)s/nginx.pid;
error_log %(d)s/nginx-error.log;
events { worker_connections 64; }
http {
  access_log %(d)s/access.log;
  client_body_temp_path %(d)s/client_temp;
  proxy_temp_path %(d)s/proxy_temp;
  fastcgi_temp_path %(d)s/fastcgi_temp;
  uwsgi_temp_path %(d)s/uwsgi_temp;
  scgi_temp_path %(d)s/scgi_temp;
  server {
    listen 127.0.0.1:%(port)d;
    root %(www)s;
    default_type text/plain;
    location = /fail.txt { return 500; }
    location = /moved.txt { return 301 /hosts.txt; }
    location = /loop.txt { return 302 /loop.txt; }
    location = /to-file.txt { return 302 file:///etc/hostname; }
    location /cut/ { proxy_pass http://127.0.0.1:%(up)d/; }
  }
}
""" % {"d": cls.dir, "port": cls.web_port, "www": cls.www, "up": cls.upstream.port})
        cls.nginx = subprocess.Popen(["nginx", "-e", os.path.join(cls.dir, "nginx-error.log"),
                                      "-c", conf, "-p", cls.dir],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        wait_port(cls.web_port, cls.nginx, "nginx")

        cls.base = os.path.join(cls.dir, "base") + os.sep
        os.makedirs(os.path.join(cls.base, "Includes"))
        for name in os.listdir(os.path.join(BIN, "Includes")):
            shutil.copy(os.path.join(BIN, "Includes", name), os.path.join(cls.base, "Includes"))
        cls.port = free_port()
        cls.service_out = open(os.path.join(cls.dir, "service.txt"), "wb")
        cls.service = subprocess.Popen(
            [os.path.join(BIN, "DODUDir"), "--port", str(cls.port), "--base-dir", cls.base,
             "--registry", os.path.join(cls.dir, "registry.db"),
             "--log-file", os.path.join(cls.dir, "QLUpdate.log")],
            stdout=cls.service_out, stderr=subprocess.STDOUT)
        wait_port(cls.port, cls.service, "the service")

        cls.key = os.path.join(cls.dir, "publisher.key")
        cls.tool("keygen", cls.key)
        with open(cls.key + ".pub") as f:
            cls.public = f.read().strip()

    @classmethod
    def tearDownClass(cls):
        for proc in (cls.service, cls.nginx):
            stop_process(proc)
        cls.service_out.close()
        cls.upstream.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    # -- helpers

    @classmethod
    def tool(cls, *args, check=True):
        r = subprocess.run([os.path.join(BIN, "wqltool")] + list(args), capture_output=True,
                           text=True, timeout=300)
        if check and r.returncode != 0:
            raise AssertionError("wqltool %s: %d\n%s" % (args, r.returncode, r.stderr))
        return r

    published = time.time() - 86400

    def publish(self, name, text, sign=False, mtime=None):
        """Publishes a file dated, unless told otherwise, a second after the one before and long
        before any answer's Date: its Last-Modified and nginx's ETag (made of that time and the
        size) are strong validators."""
        path = os.path.join(self.www, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o644)
        if mtime is None:
            FeedsAgainstNginx.published += 1
            mtime = FeedsAgainstNginx.published
        os.utime(path, (mtime, mtime))
        if sign:
            self.tool("sign", self.key, path)
            os.chmod(path + ".sig", 0o644)

    def feeds(self, hosts_path="/hosts.txt", hosts_format="hosts"):
        url = "http://127.0.0.1:%d" % self.web_port
        text = ("# feeds of the test\n"
                "[hosts]\nlist = Domains\nformat = %s\nurl = %s%s\nproduct = Feed Ads\n\n"
                "[signed]\nlist = Domains\nformat = domains\nurl = %s/signed.txt\n"
                "product = Signed Feed\nkey = %s\n\n"
                "[haus]\nlist = Domains URL-Blacklist\nurl = %s/urlhaus.txt\nproduct = Malware\n"
                % (hosts_format, url, hosts_path, url, self.public, url))
        path = os.path.join(self.dir, "feeds.conf")
        with open(path, "w") as f:
            f.write(text)
        return path

    def update(self, feeds=None, *extra):
        return self.tool("update", "--feeds", feeds or self.feeds(), "--base-dir", self.base,
                         *extra, check=False)

    def list_text(self, name):
        r = self.tool("decrypt", os.path.join(self.base, "Includes", name + ".wql"), "-")
        return r.stdout

    def stat(self, name):
        st = os.stat(os.path.join(self.base, "Includes", name + ".wql"))
        return (st.st_ino, st.st_mtime_ns, st.st_size)

    def answers(self, query, status, product=None):
        """Polls until the service gives the answer: it takes a list once the file is still,
        and cookie and domain queries see it after the next URL query."""
        got = None
        for _ in range(100):  # 20 s at most
            ask(self.port, "url=http://poke.example/")
            got = ask(self.port, query)
            if got[0] == status and (product is None or got[1].startswith("product=" + product)):
                return
            time.sleep(0.2)
        self.fail("%s: %r, expected %d %s" % (query, got, status, product))

    def access_log(self):
        with open(os.path.join(self.dir, "access.log")) as f:
            return f.read().splitlines()

    def test_a_change_within_the_second_of_its_date(self):
        """nginx makes its ETag of the file's time and size: a file changed within the same
        second, to the same size, keeps its ETag and its Last-Modified. Where the Last-Modified
        is not a second older than the Date (here: later than it), neither is sent back, and
        the change is taken by its bytes."""
        base = os.path.join(self.dir, "same-second")
        os.makedirs(os.path.join(base, "Includes"))
        feeds = os.path.join(self.dir, "same-second.conf")
        with open(feeds, "w") as f:
            f.write("[f]\nlist = Domains\nformat = domains\nurl = http://127.0.0.1:%d/same.txt\n"
                    "product = P\n" % self.web_port)
        logged = len(self.access_log())
        stamp = time.time() + 86400
        self.publish("same.txt", "one.example\ntwo.example\n", mtime=stamp)
        r = self.tool("update", "--feeds", feeds, "--base-dir", base, check=False)
        self.assertIn("feed f: updated: 2 entries", r.stderr)
        self.publish("same.txt", "one.example\nsix.example\n", mtime=stamp)  # the same size
        r = self.tool("update", "--feeds", feeds, "--base-dir", base, check=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("feed f: updated: 2 entries", r.stderr)
        listed = self.tool("decrypt", os.path.join(base, "Includes", "Domains.wql"), "-").stdout
        self.assertIn("six.example=P", listed)
        self.assertNotIn("two.example=P", listed)
        r = self.tool("update", "--feeds", feeds, "--base-dir", base, check=False)
        self.assertIn("feed f: unchanged (the same bytes as the last good copy)", r.stderr)
        self.assertEqual([line for line in self.access_log()[logged:] if '" 304 ' in line], [])

    # -- the story, in order: each step starts from what the one before installed

    SIGNED_GOOD = "signed1.feed.example\nad1.feed.example\n"  # the signed feed's first copy

    def test_feeds(self):
        hosts = self.publish_the_feeds()
        self.a_first_fetch_installs()
        self.unchanged_feeds_change_nothing()
        self.a_changed_feed_is_installed(hosts)
        self.a_failing_feed_keeps_the_old_list()
        self.a_signed_feed_signed_again_is_taken()

    def publish_the_feeds(self):
        """The three feeds of feeds(); the hosts feed's lines."""
        hosts = "".join("0.0.0.0 ad%d.feed.example\n" % i for i in range(400))
        self.publish("hosts.txt", "# a hosts feed\n127.0.0.1 localhost\n" + hosts)
        # "ad1.feed.example" is in both feeds: the first feed in the file names it.
        self.publish("signed.txt", "signed1.feed.example\nad1.feed.example\n", sign=True)
        shutil.copy(os.path.join(DATA, "urlhaus-filter-online.txt"),
                    os.path.join(self.www, "urlhaus.txt"))
        os.chmod(os.path.join(self.www, "urlhaus.txt"), 0o644)
        FeedsAgainstNginx.published += 1
        os.utime(os.path.join(self.www, "urlhaus.txt"), (self.published, self.published))
        return hosts

    def a_first_fetch_installs(self):
        with self.subTest("a first fetch installs"):
            r = self.update()
            self.assertEqual(r.returncode, 0, r.stderr)
            for says in ("feed hosts: updated: 400 entries", "feed signed: updated: 2 entries",
                         # 11 rules for a folder's own address are skipped
                         "feed haus: updated: 2489 entries (adblock, 0 unreadable lines, "
                         "11 rules skipped)",
                         "list Domains: installed 1601 entries",
                         "list URL-Blacklist: installed 1289 entries"):
                self.assertIn(says, r.stderr)
            self.answers("url=http://ad7.feed.example/", 200, "Feed Ads")
            self.answers("url=http://signed1.feed.example/", 200, "Signed Feed")
            self.answers("url=http://2024.sci-hub.se/2294/7a43bb4cf6c57229b02a9604a1f4614e/"
                         "skidmore1966.pdf", 200, "Malware")

        with self.subTest("two feeds merge in the order of the file"):
            lines = self.list_text("Domains").split("\n")
            self.assertEqual(lines[:2], ["ad0.feed.example=Feed Ads", "ad1.feed.example=Feed Ads"])
            self.assertEqual(lines[400], "signed1.feed.example=Signed Feed")
            self.assertEqual(lines[401], "1.1.104.12=Malware")
            self.assertNotIn("ad1.feed.example=Signed Feed", lines)

    def unchanged_feeds_change_nothing(self):
        with self.subTest("a second fetch is answered 304 and changes nothing"):
            before = {n: self.stat(n) for n in ("Domains", "URL-Blacklist")}
            logged = len(self.access_log())
            r = self.update()
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stderr.count("unchanged (not modified since the last fetch)"), 3,
                             r.stderr)
            self.assertIn("list Domains: unchanged", r.stderr)
            new = self.access_log()[logged:]
            self.assertEqual(len(new), 3, new)  # no signature fetched for an unchanged feed
            for line in new:
                self.assertIn('" 304 ', line)
            self.assertEqual({n: self.stat(n) for n in before}, before)

        with self.subTest("a redirect is followed"):
            # Another address, the same bytes: the list built from them is not written again.
            before = self.stat("Domains")
            r = self.update(self.feeds(hosts_path="/moved.txt"))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("feed hosts: updated: 400 entries", r.stderr)
            self.assertIn("list Domains: unchanged", r.stderr)
            self.assertEqual(self.stat("Domains"), before)

    def a_changed_feed_is_installed(self, hosts):
        with self.subTest("a changed feed is installed"):
            self.publish("hosts.txt", hosts + "0.0.0.0 added.feed.example\n")
            r = self.update()
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("feed hosts: updated: 401 entries", r.stderr)
            self.assertIn("feed signed: unchanged", r.stderr)
            self.answers("url=http://added.feed.example/", 200, "Feed Ads")

    def a_failing_feed_keeps_the_old_list(self):
        installed = self.stat("Domains")
        content = self.list_text("Domains")
        cases = [
            ("a truncated download", dict(hosts_path="/cut/hosts.txt"), None, (),
             "feed hosts: fetch failed: transfer closed with"),
            ("an HTTP 500", dict(hosts_path="/fail.txt"), None, (),
             "feed hosts: fetch failed: HTTP status 500"),
            ("an HTML error page", dict(hosts_path="/error.html"), None, (),
             "feed hosts: refused: 7 of 7 lines cannot be read"),
            ("too many redirects", dict(hosts_path="/loop.txt"), None, ("--max-redirects", "3"),
             "feed hosts: fetch failed: Maximum (3) redirects followed"),
            ("a redirect to a local file", dict(hosts_path="/to-file.txt"), None, (),
             "feed hosts: fetch failed: Protocol \"file\" not supported"),
            # Through the redirect, so that the request is not conditional.
            ("a feed over the size limit", dict(hosts_path="/moved.txt"), None,
             ("--max-size", "4096"), "feed hosts: fetch failed: larger than the limit of 4096"),
            ("a bad signature", {},
             lambda: self.publish("signed.txt", self.SIGNED_GOOD + "attacker.example\n"),
             (), "feed signed: refused: the signature does not match"),
            ("a feed shrunk to a tenth", {}, lambda: self.publish(
                "hosts.txt", "".join("0.0.0.0 ad%d.feed.example\n" % i for i in range(40))),
             (), "feed hosts: refused: it shrank from 401 to 40 entries"),
        ]
        self.publish("error.html", "<html>\n<head><title>500 Internal Server Error</title>"
                     "</head>\n<body>\n<center><h1>500 Internal Server Error</h1></center>\n"
                     "<hr><center>nginx</center>\n</body>\n</html>\n")
        for name, feed_args, change, extra, says in cases:
            with self.subTest(name + " keeps the old list and says why"):
                if change:
                    change()
                r = self.update(self.feeds(**feed_args), *extra)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(says, r.stderr)
                self.assertIn("its last good copy is kept", r.stderr)
                self.assertEqual(self.stat("Domains"), installed, r.stderr)
                self.assertEqual(self.list_text("Domains"), content)
                self.answers("url=http://added.feed.example/", 200, "Feed Ads")
                self.answers("url=http://attacker.example/", 204)

    def a_signed_feed_signed_again_is_taken(self):
        with self.subTest("a signed feed signed again is taken"):
            self.publish("signed.txt", self.SIGNED_GOOD + "resigned.feed.example\n", sign=True)
            r = self.update()
            self.assertIn("feed signed: updated: 3 entries", r.stderr)
            self.answers("url=http://resigned.feed.example/", 200, "Signed Feed")

class ScriptedServer:
    """A loopback HTTP server whose answers a test writes per path: routes[path] is a function
    of the request's headers giving (status, headers, body), or "hold" to keep the connection
    open without a word until the server is closed. Every request is kept in `requests` as
    (path, headers)."""

    def __init__(self):
        self.routes = {}
        self.requests = []
        self.release = threading.Event()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                server.requests.append((self.path, {k.lower(): v for k, v in self.headers.items()}))
                route = server.routes.get(self.path)
                if route is None:
                    return self.answer(404, {}, b"not here\n")
                if route == "hold":
                    server.release.wait()
                    return
                status, headers, body = route(self.headers)
                if headers.get("Content-Length") is not None:
                    # Announced larger than what follows: sent, then the client's close awaited,
                    # so that a client that reads on waits for a body that never comes.
                    self.send_response(status)
                    for k, v in headers.items():
                        self.send_header(k, v)
                    self.end_headers()
                    self.wfile.write(body)
                    self.wfile.flush()
                    self.connection.recv(1)
                    self.close_connection = True
                    return
                self.answer(status, headers, body)

            def answer(self, status, headers, body):
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                if status != 304:
                    self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if status != 304:
                    self.wfile.write(body)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def close(self):
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()


def http_date(seconds):
    return email.utils.formatdate(seconds, usegmt=True)


def honest(versions, last_modified=None, etags=True):
    """A route that serves versions[-1] (the list may grow), with an ETag per version and a
    Last-Modified of last_modified(number of versions), and answers 304 where the validators
    sent match."""
    def route(headers):
        body = versions[-1].encode()
        tag = '"v%d"' % len(versions)
        out = {}
        if etags:
            out["ETag"] = tag
        if last_modified is not None:
            out["Last-Modified"] = http_date(last_modified(len(versions)))
        if etags and headers.get("If-None-Match") == tag:
            return 304, out, b""
        if not etags and last_modified is not None and \
                headers.get("If-Modified-Since") == out["Last-Modified"]:
            return 304, out, b""
        return 200, out, body
    return route


class MisbehavingServers(unittest.TestCase):
    """Servers that misbehave as real ones do, one row each: what they send over two runs and
    what the second run must say and install."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ql_feeds_servers_")
        self.base = os.path.join(self.dir, "base")
        os.makedirs(os.path.join(self.base, "Includes"))
        self.server = ScriptedServer()

    def tearDown(self):
        self.server.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def update(self, feed_extra="", *options):
        feeds = os.path.join(self.dir, "feeds.conf")
        with open(feeds, "w") as f:
            f.write("[f]\nlist = Domains\nformat = domains\nurl = %s\nproduct = P\n%s"
                    % (self.server.url("/list.txt"), feed_extra))
        return FeedsAgainstNginx.tool("update", "--feeds", feeds, "--base-dir", self.base,
                                      *options, check=False)

    def domains(self):
        r = FeedsAgainstNginx.tool("decrypt", os.path.join(self.base, "Includes", "Domains.wql"),
                                   "-")
        return r.stdout

    def test_changes_are_never_taken_for_unchanged(self):
        future = time.time() + 365 * 86400
        past = time.time() - 86400
        v1, v2 = "one.example\ntwo.example\n", "one.example\nthree.example\n"
        rows = [
            # name, route over the versions, whether the second request carries an ETag and a
            # date, what a third run with nothing changed says
            ("a Last-Modified after the Date: no date sent back",
             lambda vs: lambda h: (200, {"Last-Modified": http_date(future)}, vs[-1].encode()),
             False, False, "unchanged (the same bytes as the last good copy)"),
            ("a new body and a new ETag under the same Last-Modified",
             lambda vs: honest(vs, last_modified=lambda n: past), True, False,
             "unchanged (not modified since the last fetch)"),
            ("no ETag: the date alone is sent",
             lambda vs: honest(vs, last_modified=lambda n: past + n, etags=False), False, True,
             "unchanged (not modified since the last fetch)"),
        ]
        for name, make, etag_sent, date_sent, third in rows:
            with self.subTest(name):
                shutil.rmtree(os.path.join(self.base, "feeds"), ignore_errors=True)
                versions = [v1]
                self.server.routes["/list.txt"] = make(versions)
                r = self.update()
                self.assertEqual(r.returncode, 0, r.stderr)
                versions.append(v2)
                self.server.requests.clear()
                r = self.update()
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("feed f: updated: 2 entries", r.stderr)
                self.assertIn("three.example=P", self.domains())
                headers = self.server.requests[0][1]
                self.assertEqual("if-none-match" in headers, etag_sent, headers)
                self.assertEqual("if-modified-since" in headers, date_sent, headers)
                r = self.update()
                self.assertIn("feed f: " + third, r.stderr)

    def test_refusals(self):
        rows = [
            # name, route, options, what must be said
            ("a 304 to a request without validators",
             lambda h: (304, {}, b""), (), "feed f: fetch failed: HTTP status 304"),
            ("a body announced larger than --max-size",
             lambda h: (200, {"Content-Length": str(1 << 30)}, b"x.example\n" * 10),
             ("--max-size", "4096", "--timeout", "120"),
             "feed f: fetch failed: larger than the limit of 4096 bytes"),
            ("a body announced one byte over the default limit",
             lambda h: (200, {"Content-Length": str(134217729)}, b"x.example\n"),
             ("--timeout", "120"), "feed f: fetch failed: larger than the limit of 134217728"),
            ("a server that never answers",
             "hold", ("--timeout", "1"), "feed f: fetch failed: Operation timed out"),
        ]
        for name, route, options, says in rows:
            with self.subTest(name):
                shutil.rmtree(os.path.join(self.base, "feeds"), ignore_errors=True)
                self.server.routes["/list.txt"] = route
                r = self.update("", *options)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(says, r.stderr)

    def test_a_key_added_fetches_whole_again(self):
        key = os.path.join(self.dir, "publisher.key")
        public = FeedsAgainstNginx.tool("keygen", key).stdout.strip()
        versions = ["one.example\n"]
        self.server.routes["/list.txt"] = honest(versions)
        r = self.update()
        self.assertEqual(r.returncode, 0, r.stderr)
        # The publisher now signs; the server would answer 304 to the copy's ETag.
        listing = os.path.join(self.dir, "list.txt")
        with open(listing, "w") as f:
            f.write(versions[-1])
        FeedsAgainstNginx.tool("sign", key, listing)
        with open(listing + ".sig", "rb") as f:
            sig = f.read()
        self.server.routes["/list.txt.sig"] = lambda h: (200, {}, sig)
        self.server.requests.clear()
        r = self.update("key = %s\n" % public)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("feed f: updated: 1 entries", r.stderr)
        self.assertNotIn("if-none-match", self.server.requests[0][1])
        self.assertEqual([p for p, _ in self.server.requests], ["/list.txt", "/list.txt.sig"])
        # Another key's signature is named as such.
        other = os.path.join(self.dir, "other.key")
        FeedsAgainstNginx.tool("keygen", other)
        FeedsAgainstNginx.tool("sign", other, listing)
        with open(listing + ".sig", "rb") as f:
            sig = f.read()
        versions.append("one.example\ntwo.example\n")
        r = self.update("key = %s\n" % public)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("feed f: refused: the list is signed with another key", r.stderr)


class PythonFileServer(unittest.TestCase):
    """Python's own file server (http.server), which gives no ETag and answers 304 to an
    If-Modified-Since not older than the file's time. A file changed within the second of its
    answer's Date keeps its Last-Modified: that date is never sent back, and the change is
    taken by its bytes. A date a second or more before the Date still is."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ql_feeds_pyserver_")
        self.base = os.path.join(self.dir, "base")
        self.www = os.path.join(self.dir, "www")
        os.makedirs(os.path.join(self.base, "Includes"))
        os.makedirs(self.www)
        self.requests = []
        test = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            same_second = False

            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=test.www, **kwargs)

            def log_message(self, *args):
                pass

            def send_head(self):
                test.requests.append({k.lower(): v for k, v in self.headers.items()})
                return super().send_head()

            def date_time_string(self, timestamp=None):
                # The Date: with same_second, the answer is made within the second the file
                # was last changed, however busy the machine is.
                if timestamp is None and Handler.same_second:
                    timestamp = os.stat(self.translate_path(self.path)).st_mtime
                return super().date_time_string(timestamp)

        self.handler = Handler
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def tearDown(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def publish(self, text, mtime):
        path = os.path.join(self.www, "list.txt")
        with open(path, "w") as f:
            f.write(text)
        os.utime(path, (mtime, mtime))

    def update(self):
        feeds = os.path.join(self.dir, "feeds.conf")
        with open(feeds, "w") as f:
            f.write("[f]\nlist = Domains\nformat = domains\nurl = http://127.0.0.1:%d/list.txt\n"
                    "product = P\n" % self.httpd.server_address[1])
        self.requests.clear()
        return FeedsAgainstNginx.tool("update", "--feeds", feeds, "--base-dir", self.base,
                                      check=False)

    def domains(self):
        return FeedsAgainstNginx.tool(
            "decrypt", os.path.join(self.base, "Includes", "Domains.wql"), "-").stdout

    def test_a_change_within_the_second_of_its_date_is_taken(self):
        rows = [
            # name, Date within the file's second, what the second request sends, what a
            # third run with nothing changed says
            ("changed within the second of its date", True, False,
             "unchanged (the same bytes as the last good copy)"),
            ("a date a second before its Date", False, True,
             "unchanged (not modified since the last fetch)"),
        ]
        changed = int(time.time()) - 3600
        for name, same_second, date_sent, third in rows:
            with self.subTest(name):
                shutil.rmtree(os.path.join(self.base, "feeds"), ignore_errors=True)
                self.handler.same_second = same_second
                self.publish("one.example\ntwo.example\n", changed)
                r = self.update()
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("feed f: updated: 2 entries", r.stderr)
                # Rewritten in the same second: the same Last-Modified; otherwise a later one.
                self.publish("one.example\nthree.example\n",
                             changed if same_second else changed + 1)
                r = self.update()
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("feed f: updated: 2 entries", r.stderr)
                self.assertIn("three.example=P", self.domains())
                self.assertNotIn("if-none-match", self.requests[0])
                self.assertEqual("if-modified-since" in self.requests[0], date_sent,
                                 self.requests[0])
                r = self.update()
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("feed f: " + third, r.stderr)
                self.assertIn("three.example=P", self.domains())


class Commands(unittest.TestCase):
    """What the feed commands refuse, and the words they say it with."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ql_feeds_commands_")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_refusals(self):
        feeds = self.path("feeds.conf")
        with open(feeds, "w") as f:
            f.write("[f]\nlist = Domains\nformat = domains\nurl = file:///nowhere\nproduct = P\n")
        os.mkfifo(self.path("fifo"))
        os.symlink(self.path("planted"), self.path("linked.pub"))
        open(self.path("taken.key"), "w").close()
        FeedsAgainstNginx.tool("keygen", self.path("open.key"))
        os.chmod(self.path("open.key"), 0o644)
        FeedsAgainstNginx.tool("keygen", self.path("good.key"))
        with open(self.path("list.txt"), "w") as f:
            f.write("a.example\n")
        rows = [
            # name, arguments, exit status, what must be said
            ("a base folder without Includes/",
             ("update", "--feeds", feeds, "--base-dir", self.path("typo")), 2,
             "there is no folder '%s/Includes/'" % self.path("typo")),
            ("a feeds file that is not there",
             ("update", "--feeds", self.path("none.conf")), 2,
             "cannot read the feeds file '%s': No such file or directory" % self.path("none.conf")),
            ("a feeds file that is a FIFO",
             ("update", "--feeds", self.path("fifo")), 2,
             "cannot read the feeds file '%s': not a regular file" % self.path("fifo")),
            ("a secret key others may read",
             ("sign", self.path("open.key"), self.path("list.txt")), 1,
             "will not sign with '%s': its group or others may read or change it (mode 0644); "
             "make it private with chmod 600" % self.path("open.key")),
            ("a file to sign over --max-size",
             ("sign", "--max-size", "4", self.path("good.key"), self.path("list.txt")), 1,
             "cannot read '%s': larger than the limit of 4 bytes" % self.path("list.txt")),
            ("keygen over an existing file",
             ("keygen", self.path("taken.key")), 1,
             "cannot make '%s': File exists" % self.path("taken.key")),
            ("keygen through a planted link",
             ("keygen", self.path("linked")), 1,
             "cannot make '%s.pub': File exists; no key was made" % self.path("linked")),
        ]
        for name, args, code, says in rows:
            with self.subTest(name):
                r = FeedsAgainstNginx.tool(*args, check=False)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(says, r.stderr)
        self.assertFalse(os.path.exists(self.path("typo")))
        self.assertFalse(os.path.lexists(self.path("planted")))
        self.assertFalse(os.path.exists(self.path("linked")))
        self.assertFalse(os.path.exists(self.path("list.txt.sig")))


if __name__ == "__main__":
    run_test_module(sys.modules[__name__], "data")
