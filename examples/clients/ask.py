#!/usr/bin/env python3
"""Asks the service about addresses, one connection per query, and prints each answer as
"STATUS BODY" (the body's CR LF shown as " | ").

    ask.py [--host H] [--port N] QUERY...     e.g. ask.py url=http://www.example.com/ /stats

A QUERY is what follows the "/" of the request target (kind=value, "stats", "log"); it is sent as
it stands, so it must not hold spaces or line ends (percent-encode them).

The service speaks HTTP/1.0 with one request per connection: the answer ends when the service
closes the connection. Its status line has no reason phrase ("HTTP/1.0 204"), and answers carry a
body even where HTTP says there is none: 204 ("nothing found") comes with the body "0". Reading up
to the close, as here, copes with all of that; general HTTP libraries may drop or stumble over
such a body.
"""
import socket
import sys


def ask(query, host="127.0.0.1", port=21322, timeout=10.0):
    """One query on a connection of its own: (status, body)."""
    target = query if query.startswith("/") else "/" + query
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(("GET %s HTTP/1.0\r\n\r\n" % target).encode("ascii"))
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:  # the service closes the connection after its answer
                break
            chunks.append(chunk)
    answer = b"".join(chunks)
    if not answer:
        raise ConnectionError("closed without an answer (malformed request or a limit passed)")
    head, _, body = answer.partition(b"\r\n\r\n")
    status_line = head.split(b"\r\n", 1)[0]  # "HTTP/1.0 200": no reason phrase
    return int(status_line.split(b" ")[1]), body.decode("utf-8", "replace")


def main(argv):
    host, port, queries = "127.0.0.1", 21322, []
    args = iter(argv)
    for a in args:
        if a == "--host":
            host = next(args)
        elif a == "--port":
            port = int(next(args))
        else:
            queries.append(a)
    for q in queries:
        status, body = ask(q, host, port)
        print(status, body.replace("\r\n", " | "))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
