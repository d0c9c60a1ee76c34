"""What the black-box test scripts share about the processes they start: a free loopback port,
waiting until a process listens on it, and ending a process (asked first, killed if it must)."""
import argparse
import os
import signal
import socket
import subprocess
import sys
import time
import unittest


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listens(port):
    """Whether something accepts connections on the loopback port now."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def wait_port(port, proc, what, seconds=30):
    """Waits until proc listens on port; raises AssertionError when it ends first or never does."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        if proc.poll() is not None:
            raise AssertionError("%s ended early" % what)
        if listens(port):
            return
        time.sleep(0.05)
    raise AssertionError("%s did not listen" % what)


def stop_process(proc, signum=signal.SIGTERM, seconds=30):
    """Asks proc to end (signum) and waits; kills it when it has not ended within seconds."""
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signum)
    try:
        proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def run_test_module(module, *folders):
    """Runs a test script's unittest cases, with the --bin folder in the module's BIN and each
    other folder named (such as "data" for --data) in its upper-case name (DATA), all made
    absolute; the other arguments go to unittest."""
    parser = argparse.ArgumentParser()
    for name in ("bin",) + folders:
        parser.add_argument("--" + name, required=True)
    args, rest = parser.parse_known_args()
    for name in ("bin",) + folders:
        setattr(module, name.upper(), os.path.abspath(getattr(args, name)))
    unittest.main(module=module, argv=[sys.argv[0]] + rest, verbosity=2)
