#!/usr/bin/env python3
"""Raw-socket client for two builds of the service side by side.

  answers.py compare PORT_A PORT_B   sends every request of REQUESTS to both servers in turn and
                                     fails unless the answers are the same bytes, the Date header
                                     and the daemon log's time stamps aside
  answers.py burst PORT COUNT        COUNT connections at once, each with one cookie query; fails
                                     unless every one is answered with a detection
  answers.py get PORT REQUEST_TEXT   one exchange, the answer's bytes on standard output (the
                                     request text may use \\r and \\n escapes)

Both servers must start with empty counters and the same lists and product identity: the
statistics and the daemon log are part of what is compared.
"""
import re
import socket
import sys

# Every route and framing, the verdicts of every list and of each kind of phishing heuristic,
# and requests the server closes without an answer.
QUERIES = [
    b"/", b"/stats", b"xstats", b"/stats?x", b"/log",
    b"/cookie=tracker.example.com", b"/cookie=ads.example.net", b"/cookie=nothing.example",
    b"/domain=evil-bank.example", b"/domain=www.evil.example", b"/domain=good.example",
    b"/url=no-scheme", b"/url=http://www.evil-bank.example/",
    b"/url=http://www.evil.example/mybank.example/", b"/bogus=x", b"/=", b"/url=",
    b"/url=http://paypal.com/go?to=http://example.org",
    b"/url=http://paypal.com.secure@192.168.0.1/login",
    b"/url=http://xn--pypal-4ve.com/", b"/url=http://p&#1072;ypal.com/",
    b"/url=http://p%26%231072;ypal.com/", b"/url=http://paypal.com.example.org/",
    b"/url=http://example.org/paypal.com/login", b"/url=http://example.org%2Fpaypal.com",
    b"/url=http://example.org/?a=%20onmouseover=alert(1)",
    b"/url=http://example.org/x?String.fromCharCode(88)",
    b"/url=http://example.org/cgi-bin/webscr?cmd=_login",
    b"/url=http://ebay.example.org/ws/eBayISAPI.dll?SignIn",
    b"/url=http://www.example.org/index.html", b"/url=HTTP://WWW.EXAMPLE.ORG/%41%2541",
    b"/url=http://example.org/" + b"a" * 3000,
]

REQUESTS = []
for q in QUERIES:
    REQUESTS.append(b"GET " + q + b" HTTP/1.0\r\n\r\n")
    REQUESTS.append(b"GET " + q + b"\r\n")
REQUESTS += [
    b"POST /cookie=tracker.example.com HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello",
    b"POST /url=http://x.example/ HTTP/1.0\r\nContent-Length: 0\r\nX-Other: y\r\n\r\n",
    b"DELETE /integrity-local HTTP/1.0\r\n\r\n",
    b"DELETE /url=http://x.example/ HTTP/1.0\r\n\r\n",
    b"HEAD / HTTP/1.0\r\n\r\n", b"get / HTTP/1.0\r\n\r\n",
    # Closed without an answer.
    b"\r\n", b"GET\r\n", b"GET \r\n", b"GET / FTP/1.0\r\n\r\n", b"GET / http/1.0\r\n\r\n",
    b"GET / HTTP/1.0\r\nContent-Length: 10\r\n\r\nabcd", b"GET / HTTP/1.0\r\nHost: x\r\n",
    b"GET /" + b"a" * 20000 + b" HTTP/1.0\r\n\r\n",
    # After everything else: the counters of all the detections above.
    b"GET /stats HTTP/1.0\r\n\r\n", b"GET /log HTTP/1.0\r\n\r\n",
]


def exchange(port, data, timeout=30.0):
    """Sends data, half-closes, reads until the server closes; the bytes received."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        if data:
            try:
                s.sendall(data)
            except OSError:
                return b""
        try:
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        chunks = []
        while True:
            try:
                b = s.recv(65536)
            except (ConnectionResetError, ConnectionAbortedError):
                break
            if not b:
                break
            chunks.append(b)
        return b"".join(chunks)


DATE = re.compile(rb"\r\nDate: [^\r]*\r\n")
STAMP = re.compile(rb"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]")


def normalised(answer):
    answer = DATE.sub(b"\r\nDate: <date>\r\n", answer, count=1)
    return STAMP.sub(b"[<stamp>]", answer)


def compare(port_a, port_b):
    differences = 0
    for request in REQUESTS:
        a = normalised(exchange(port_a, request))
        b = normalised(exchange(port_b, request))
        if a != b:
            differences += 1
            print("DIFFERENT for %r:\n  %d: %r\n  %d: %r" % (request[:120], port_a, a[:400],
                                                            port_b, b[:400]))
    print("%d requests, %d different answers" % (len(REQUESTS), differences))
    return 1 if differences else 0


def burst(port, count):
    import threading
    request = b"GET /cookie=tracker.example.com HTTP/1.0\r\n\r\n"
    results = []
    lock = threading.Lock()

    def one():
        try:
            ok = exchange(port, request, timeout=120).startswith(b"HTTP/1.0 200\r\n")
        except OSError:
            ok = False
        with lock:
            results.append(ok)

    threads = [threading.Thread(target=one) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("%d connections at once, %d answered" % (count, results.count(True)))
    return 0 if results.count(True) == count else 1


def main(argv):
    if len(argv) == 4 and argv[1] == "compare":
        return compare(int(argv[2]), int(argv[3]))
    if len(argv) == 4 and argv[1] == "burst":
        return burst(int(argv[2]), int(argv[3]))
    if len(argv) == 4 and argv[1] == "get":
        request = argv[3].encode("latin-1").replace(b"\\r", b"\r").replace(b"\\n", b"\n")
        sys.stdout.buffer.write(exchange(int(argv[2]), request, timeout=120))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
