#!/usr/bin/env python3
"""wqltool export against the engine and against a real resolver.

The engine's verdict on a name is `qlcheck query domain=NAME` over a scratch Includes folder; the
resolver's is Unbound (or dnsmasq) on a free loopback port, started here in the foreground with
the exported zone and a root zone of its own (a catch-all rule) that answers every other name,
standing in for the internet.

Usage: resolver_test.py --bin BIN_DIR [unittest options]
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dnsquery  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from processes import free_port, program_folder_and_test_args, stop_process  # noqa: E402

BIN = None
UNBOUND = shutil.which("unbound") or "/usr/sbin/unbound"
DNSMASQ = shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"

# Entries of the hand-made Domains list, each with what it is there to show.
TABLE_LIST = [
    "evil.example=Evil",                 # a plain name: its sub-domains
    "ads.example.com=Ads",               # a deeper name
    ".dot.example=Dot",                  # a value with its own leading dot
    "example.co=Partial",                # its last label is a prefix of other labels
    "HTTP://http.example=Scheme",        # "HTTP://" is dropped on loading
    "/path.example=Path",                # found only in a path: skipped
    "port.example:8080=Port",            # a port: skipped
    "wild*.example=Wild",                # a wildcard: skipped
    "under_score.example=Underscore",    # "_" is allowed in DNS names
    "Mixed.Case.Example=Case",           # matched without regard to case
    "sub.evil.example=Nested",           # inside an earlier entry
]

# (name, engine flags it, resolver refuses it with the RPZ export)
TABLE_NAMES = [
    ("evil.example", False, False),      # the listed name itself: no "." in front
    ("www.evil.example", True, True),
    ("a.b.evil.example", True, True),
    ("WWW.EVIL.EXAMPLE", True, True),
    ("notevil.example", False, False),
    ("evil.example.org", False, False),
    ("x.ads.example.com", True, True),
    ("example.com", False, False),
    ("x.dot.example", True, True),
    ("dot.example", False, False),
    ("x.http.example", True, True),
    ("x.path.example", False, False),
    ("x.port.example", False, False),
    ("x.wildcard.example", False, False),
    ("x.under_score.example", True, True),
    ("x.mixed.case.example", True, True),
    ("sub.evil.example", True, True),
    ("x.example.co", True, True),
    # Flagged by a match inside the name, which no zone can state (the export's known limit):
    ("x.example.com", True, False),           # "example.co" is a prefix of "example.com"
    ("x.evil.example.org", True, False),      # ".evil.example" in the middle
    ("ads.example.com", True, False),         # ".example.co" again
]


def tool(*args, **kw):
    return subprocess.run([os.path.join(BIN, args[0])] + list(args[1:]), check=True,
                          capture_output=True, **kw)


def engine_flags(base, names):
    """The engine's verdict for domain=NAME, by name."""
    text = "".join("domain=%s\n" % n for n in names)
    out = tool("qlcheck", "query", "--base-dir", base, "--no-count", input=text.encode()).stdout
    lines = out.decode("latin-1").splitlines()
    assert len(lines) == len(names), out
    return {n: line.startswith("200\t") for n, line in zip(names, lines)}


def exported_names(text, fmt):
    """The names a text written by wqltool export names, and whether the apex is included."""
    names = []
    for line in text.splitlines():
        if fmt == "rpz" and line.startswith("*.") and line.endswith(" CNAME ."):
            names.append(line[2:-len(" CNAME .")])
        elif fmt == "unbound" and line.startswith('local-zone: "'):
            names.append(line.split('"')[1].rstrip("."))
        elif fmt == "dnsmasq" and line.startswith("address=/*."):
            names.append(line[len("address=/*."):].rstrip("/"))
        elif fmt == "hosts" and line and not line.startswith("#"):
            names.append(line.split()[1])
    return names


def refused_by(names, apex, name):
    name = name.lower().rstrip(".")
    for n in names:
        if name.endswith("." + n) or (apex and name == n):
            return True
    return False


class Scratch:
    def __init__(self, list_lines):
        self.dir = tempfile.mkdtemp(prefix="ql_dns_")
        self.base = os.path.join(self.dir, "base") + os.sep
        os.makedirs(os.path.join(self.base, "Includes"))
        plain = os.path.join(self.dir, "Domains.txt")
        with open(plain, "w") as f:
            f.write("\n".join(list_lines) + "\n")
        self.list = os.path.join(self.base, "Includes", "Domains.wql")
        tool("wqltool", "encrypt", plain, self.list)

    def export(self, fmt):
        r = tool("wqltool", "export", "--format", fmt, "--serial", "42", self.list, "-")
        return r.stdout.decode(), r.stderr.decode()

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Unbound:
    """Unbound in the foreground on a free loopback port, with its files in a scratch folder."""

    def __init__(self, folder, zone_text, fmt):
        self.folder = folder
        root = os.path.join(folder, "root.zone")
        with open(root, "w") as f:
            f.write("$TTL 300\n. IN SOA localhost. hostmaster.localhost. 1 3600 600 604800 300\n"
                    ". IN NS localhost.\n*. IN A 192.0.2.1\n")
        zone = os.path.join(folder, "export." + fmt)
        with open(zone, "w") as f:
            f.write(zone_text)
        self.zone = zone
        self.fmt = fmt
        self.proc = None
        self.log = os.path.join(folder, "unbound-%s.log" % fmt)

    def config(self, port):
        c = ["server:",
             "  interface: 127.0.0.1", "  port: %d" % port, "  do-daemonize: no",
             '  username: ""', '  chroot: ""', '  directory: "%s"' % self.folder,
             '  pidfile: ""', "  use-syslog: no", '  logfile: "%s"' % self.log,
             "  do-ip6: no", "  do-tcp: no", "  num-threads: 1",
             '  module-config: "respip iterator"',
             "  # the exported zone alone decides; no cached answers between queries",
             "  msg-cache-size: 0", "  rrset-cache-size: 0",
             "  include: \"%s\"" % self.zone if self.fmt == "unbound" else "",
             "auth-zone:", '  name: "."', '  zonefile: "%s"' % os.path.join(self.folder, "root.zone"),
             "  for-upstream: yes", "  for-downstream: no"]
        if self.fmt == "rpz":
            c += ["rpz:", '  name: "rpz.qlfirewall"', '  zonefile: "%s"' % self.zone]
        return "\n".join(c) + "\n"

    def start(self):
        for _ in range(5):  # the free port may be taken between the probe and the bind
            self.port = free_port()
            conf = os.path.join(self.folder, "unbound-%s.conf" % self.fmt)
            with open(conf, "w") as f:
                f.write(self.config(self.port))
            self.proc = subprocess.Popen([UNBOUND, "-d", "-c", conf],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if self.answering():
                return self
            self.stop()
        raise AssertionError("unbound did not start: %s" % self.log_text())

    def answering(self):
        """Waits until the resolver answers a probe; False when it ended or never did."""
        deadline = time.time() + 60
        while time.time() < deadline and self.proc.poll() is None:
            try:
                dnsquery.query("probe.example", self.port, timeout=0.5, attempts=1)
                return True
            except (TimeoutError, OSError):
                pass
        return False

    def log_text(self):
        try:
            with open(self.log) as f:
                return f.read()
        except OSError:
            return ""

    def refused(self, name):
        rcode, answers = dnsquery.query(name, self.port)
        self.assert_known(name, rcode, answers)
        return rcode == dnsquery.NXDOMAIN

    @staticmethod
    def assert_known(name, rcode, answers):
        if not ((rcode == dnsquery.NXDOMAIN and answers == 0) or
                (rcode == dnsquery.NOERROR and answers == 1)):
            raise AssertionError("%s: rcode %d with %d answers" % (name, rcode, answers))

    def stop(self):
        stop_process(self.proc)


class Dnsmasq(Unbound):
    """dnsmasq in the foreground with the export, every other name answered by a catch-all."""

    def start(self):
        with open(self.zone, "a") as f:
            f.write("address=/#/192.0.2.1\n")  # the least specific rule: names not refused
        for _ in range(5):
            self.port = free_port()
            self.proc = subprocess.Popen(
                [DNSMASQ, "-k", "--port=%d" % self.port, "--listen-address=127.0.0.1",
                 "--bind-interfaces", "--no-resolv", "--no-hosts", "--cache-size=0",
                 "--conf-file=" + self.zone, "--pid-file=", "--log-facility=" + self.log]
                + (["--user=root"] if os.geteuid() == 0 else []),
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if self.answering():
                return self
            self.stop()
        raise AssertionError("dnsmasq did not start: %s" % self.log_text())


def generated(seed, list_size, name_count):
    """A Domains list of random names and names around them: sub-domains of listed names (at
    several depths), the listed names themselves, their parents and siblings, and strangers."""
    rnd = random.Random(seed)
    tlds = ["com", "net", "org", "example"]

    def label():
        return "".join(rnd.choice("abcdefghijklmnopqrstuvwxyz0123456789-"[:36 if rnd.random() < .8 else 37])
                       for _ in range(rnd.randint(5, 10))).strip("-") or "q"

    listed = []
    for _ in range(list_size):
        listed.append(".".join([label() for _ in range(rnd.randint(1, 3))] + [rnd.choice(tlds)]))
    lines = ["%s=Product %d" % (d.upper() if rnd.random() < .2 else d, i) for i, d in enumerate(listed)]
    names = set()
    while len(names) < name_count:
        d = rnd.choice(listed)
        k = rnd.random()
        if k < .35:
            n = ".".join([label() for _ in range(rnd.randint(1, 3))] + [d])
        elif k < .5:
            n = d
        elif k < .65:
            n = d.split(".", 1)[1] if "." in d else d
        elif k < .8:
            n = label() + "." + d.split(".", 1)[1]
        else:
            n = ".".join([label() for _ in range(rnd.randint(1, 3))] + [rnd.choice(tlds)])
        names.add(n)
    return lines, sorted(names)


class ExportAgainstEngine(unittest.TestCase):
    """The exported text, read back, refuses a name exactly when the engine flags it."""

    def test_table(self):
        s = Scratch(TABLE_LIST)
        try:
            names = [n for n, _, _ in TABLE_NAMES]
            flags = engine_flags(s.base, names)
            for name, flagged, refused in TABLE_NAMES:
                self.assertEqual(flags[name], flagged, name)
            for fmt in ("rpz", "unbound", "dnsmasq"):
                text, err = s.export(fmt)
                exported = exported_names(text, fmt)
                for name, _, refused in TABLE_NAMES:
                    listed_itself = name.lower() in exported
                    expect = refused or (fmt == "unbound" and listed_itself)
                    self.assertEqual(refused_by(exported, fmt == "unbound", name), expect,
                                     (fmt, name))
                self.assertIn("exported 8 names of 11 entries (0 repeats, 3 skipped, path: 1, "
                              "port: 1, wildcard: 1)", err)
            text, err = s.export("hosts")
            self.assertEqual(exported_names(text, "hosts"), [])  # every entry needs a wildcard
            self.assertIn("wildcard: 9", err)
            rpz, _ = s.export("rpz")
            self.assertIn("@ IN SOA localhost. hostmaster.localhost. 42 ", rpz)
        finally:
            s.cleanup()

    def test_generated_lists(self):
        for seed in range(3):
            lines, names = generated(seed, 400, 4000)
            s = Scratch(lines)
            try:
                flags = engine_flags(s.base, names)
                for fmt in ("rpz", "unbound", "dnsmasq"):
                    exported = exported_names(s.export(fmt)[0], fmt)
                    listed = set(exported)
                    wrong = [n for n in names
                             if refused_by(exported, fmt == "unbound", n)
                             != (flags[n] or (fmt == "unbound" and n in listed))]
                    self.assertEqual(wrong[:10], [], (seed, fmt))
                self.assertGreater(sum(flags.values()), len(names) // 5)
            finally:
                s.cleanup()

    def test_bad_input(self):
        s = Scratch(["x" * 64 + ".example=Long label", "a..b=Empty label", "end.example.=Dot",
                     "\xe9t\xe9.example=Latin", "=", "noequals", "ok.example=Ok"])
        try:
            text, err = s.export("rpz")
            self.assertEqual(exported_names(text, "rpz"), ["ok.example"])
            self.assertIn("not a name: 4", err)
            bad = subprocess.run([os.path.join(BIN, "wqltool"), "export", "--format", "bind",
                                  s.list], capture_output=True)
            self.assertEqual(bad.returncode, 2)
            bad = subprocess.run([os.path.join(BIN, "wqltool"), "export", "--format", "rpz",
                                  os.path.join(s.dir, "missing.wql")], capture_output=True)
            self.assertEqual(bad.returncode, 1)
        finally:
            s.cleanup()


class ExportThroughResolvers(unittest.TestCase):
    """Unbound (with the response-policy zone, and with the local zones) and dnsmasq with the
    export: NXDOMAIN exactly where the engine flags the name."""

    def run_resolver(self, fmt, lines, names, expect):
        s = Scratch(lines)
        server = None
        try:
            text, _ = s.export(fmt)
            server = (Dnsmasq if fmt == "dnsmasq" else Unbound)(s.dir, text, fmt).start()
            wrong = [n for n in names if server.refused(n) != expect(s, text, n)]
            self.assertEqual(wrong[:10], [], fmt)
        finally:
            if server:
                server.stop()
            s.cleanup()

    def test_table_and_generated_names(self):
        lines, names = generated(7, 300, 2500)
        for fmt in ("rpz", "unbound", "dnsmasq"):
            # The table: RPZ and dnsmasq refuse as the table says; Unbound's zones also refuse
            # their apex.
            def table_expect(s, text, n, fmt=fmt):
                refused = dict((m, r) for m, _, r in TABLE_NAMES)[n]
                return refused or (fmt == "unbound" and n.lower() in exported_names(text, fmt))
            self.run_resolver(fmt, TABLE_LIST, [n for n, _, _ in TABLE_NAMES], table_expect)

            flags_cache = {}

            def generated_expect(s, text, n, fmt=fmt):
                if not flags_cache:
                    flags_cache.update(engine_flags(s.base, names))
                    flags_cache["listed"] = set(exported_names(text, fmt))
                return flags_cache[n] or (fmt == "unbound" and n in flags_cache["listed"])
            self.run_resolver(fmt, lines, names, generated_expect)


def main():
    global BIN
    BIN, argv = program_folder_and_test_args()
    unittest.main(argv=argv, verbosity=2)


if __name__ == "__main__":
    main()
