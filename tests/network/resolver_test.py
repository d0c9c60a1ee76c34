#!/usr/bin/env python3
"""wqltool export against the service and against real resolvers.

What a resolver should refuse is what the service flags for a browser going to that name:
`qlcheck query url=http://NAME/` over a scratch Includes folder, with `domain=1` in its answer.
The resolvers are Unbound (with the response-policy zone, and with the local zones) and dnsmasq
(with its rules, and with the hosts file), each on a free loopback port in the foreground, with
a catch-all answer for every name they do not refuse, standing in for the internet.

Three views are held against each other for every name asked:
  - `covered`: the names a zone can say for the list, worked out here from the list's lines
    (a plain line: the name and every name below it; ".name": the names below it; "/name":
    the name alone); what each format writes is this, less what the format cannot say;
  - the service: it flags every covered name, and besides those only names holding a listed
    value followed by more of the name (evil.example.org for evil.example: no zone can say
    "begins with");
  - the resolver: it refuses exactly the names its format covers.

Usage: resolver_test.py --bin BIN_DIR [unittest options]
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dnsquery  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from processes import free_port, run_test_module, stop_process  # noqa: E402

BIN = None
UNBOUND = shutil.which("unbound") or "/usr/sbin/unbound"
UNBOUND_CHECKCONF = shutil.which("unbound-checkconf") or "/usr/sbin/unbound-checkconf"
NAMED_CHECKZONE = shutil.which("named-checkzone") or "/usr/bin/named-checkzone"
DNSMASQ = shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"
ZONE = "rpz.qlfirewall"  # the zone name the manual gives the response-policy zone
ELSEWHERE = "192.0.2.1"  # the catch-all answer: a name not refused
FORMATS = ("rpz", "unbound", "dnsmasq", "hosts")
NAME, BELOW = 1, 2

# A hand-made Domains list, each line with what it is there to show.
TABLE_LIST = [
    "evil.example=Evil",                 # a plain name: itself and every name below it
    "ads.example.com=Ads",               # a deeper name
    ".dot.example=Dot",                  # ".name": the names below it alone
    "/slash.example=Slash",              # "/name": the name alone
    "root.example/=Root",                # "name/": itself and below, nothing beginning with it
    "example.co=Partial",                # found inside example.com too
    "HTTP://http.example=Scheme",        # "HTTP://" is dropped on loading
    "path.example/x=Path",               # a path: in no name
    "port.example:8080=Port",            # a port: in no name
    "wild*.example=Wild",                # "*" is no wildcard to the service
    "under_score.example=Underscore",    # "_" is allowed in DNS names
    "Mixed.Case.Example=Case",           # matched without regard to case
    "sub.evil.example=Nested",           # inside an earlier entry
]

# (name, the service flags it, the response-policy zone refuses it)
TABLE_NAMES = [
    ("evil.example", True, True),         # the listed name itself
    ("www.evil.example", True, True),
    ("a.b.evil.example", True, True),
    ("WWW.EVIL.EXAMPLE", True, True),
    ("evil.example.", True, True),        # a final dot: the same name
    ("notevil.example", False, False),    # a longer label that ends in the name
    ("evil.org", False, False),           # another top level
    ("example.com", True, False),         # "example.co" begins it: no zone can say so
    ("x.evil.example.org", True, False),  # ".evil.example" inside
    ("evil.example.org", True, False),    # begins with the listed name
    ("ads.example.com", True, True),
    ("x.ads.example.com", True, True),
    ("dot.example", False, False),
    ("x.dot.example", True, True),
    ("slash.example", True, True),
    ("x.slash.example", False, False),
    ("root.example", True, True),
    ("x.root.example", True, True),
    ("root.example.org", False, False),
    ("example.co", True, True),
    ("x.example.co", True, True),
    ("http.example", True, True),
    ("path.example", False, False),
    ("x.port.example", False, False),
    ("wildcard.example", False, False),
    ("x.under_score.example", True, True),
    ("x.mixed.case.example", True, True),
]

# Entries no zone may hold as they stand, and names at the limits (the zone's name counted).
HOSTILE_LIST = [
    "x" * 63 + ".example=Longest label",
    "x" * 64 + ".example=Label over 63",
    ".".join(["a" * 63] * 4) + "=Name over 253",
    ".".join(["b" * 59] * 4) + "=Name of 239",           # too long for rpz.qlfirewall
    ".".join(["c" * 58] * 3 + ["c" * 61]) + "=Name of 238",  # fits, but "*." in front not
    ".".join(["d" * 58] * 3 + ["d" * 59]) + "=Name of 236",  # fits whole
    "trailing.example.=Trailing dot",
    "a\\.b.example=Escape",
    "a..b.example=Empty label",
    "*.star.example=Star",
    "spa ce.example=Space",
    "caf\xe9.example=Latin byte",
    "UPPER.Example=Upper",
    "-dash-.example=Dashes",
    "24.0.0.10.rpz-ip=Trigger",
    "in\"quote.example=Quote",
    "semi;colon.example=Semicolon",
    "new.example=New",
]


def tool(*args, **kw):
    return subprocess.run([os.path.join(BIN, args[0])] + list(args[1:]), check=True,
                          capture_output=True, **kw)


def service_flags(base, names, port=""):
    """Whether the service flags url=http://NAME/ (or http://NAME:PORT/) through the Domains
    list, by name."""
    text = "".join("url=http://%s%s/\n" % (n, port) for n in names)
    out = tool("qlcheck", "query", "--base-dir", base, "--no-count", input=text.encode()).stdout
    lines = out.decode("latin-1").splitlines()
    assert len(lines) == len(names), out
    return {n: line.startswith("200\t") and "domain=1" in line for n, line in zip(names, lines)}


class Covered:
    """What the list flags in terms a zone can say, read from its lines as the service reads
    them, and what each format can say of it."""

    def __init__(self, lines):
        self.rules = {}  # lower-case name -> parts
        for line in lines:
            if "=" not in line:
                continue
            value = line.split("=", 1)[0].upper()
            if value.startswith("HTTP://"):
                value = value[7:]
            if not value:
                continue
            parts = NAME | BELOW
            if value[0] in "./":
                parts = BELOW if value[0] == "." else NAME
                value = value[1:]
            if value.endswith("/"):
                value = value[:-1]
            self.rules[value.lower()] = self.rules.get(value.lower(), 0) | parts

    @staticmethod
    def writes(fmt, name, parts, part):
        """Whether the format's export says part (NAME or BELOW) of a listed name."""
        if fmt is None:
            return True
        if fmt == "hosts":  # the name, and www. for the names below
            return len(name) <= (253 if part == NAME else 249)
        if fmt == "rpz" and name.rsplit(".", 1)[-1].startswith("rpz-"):
            return False  # would be a trigger of another kind
        room = 253 - (len(ZONE) + 1 if fmt == "rpz" else 0)
        if fmt == "unbound":
            return parts == NAME | BELOW and len(name) <= room
        if fmt == "dnsmasq":  # "/name/" for the name and below, "/*.name/" for below alone
            return bool(parts & BELOW) and len(name) <= (room if parts & NAME else room - 2)
        return len(name) <= (room if part == NAME else room - 2)

    def refused(self, fmt, name):
        """Whether the export in fmt refuses name; fmt None: whether any zone could."""
        n = name.lower().rstrip(".")
        if fmt == "hosts":
            if n.startswith("www.") and self.rules.get(n[4:], 0) & BELOW and \
                    self.writes(fmt, n[4:], BELOW, BELOW):
                return True
            return bool(self.rules.get(n, 0) & NAME) and self.writes(fmt, n, NAME, NAME)
        labels = n.split(".")
        for i in range(len(labels)):
            v = ".".join(labels[i:])
            part = NAME if i == 0 else BELOW
            if self.rules.get(v, 0) & part and self.writes(fmt, v, self.rules[v], part):
                return True
        return False

    def inside(self, name):
        """A listed value found in http://NAME/ with more of the name after it."""
        text = "/" + name.lower().rstrip(".")
        for v in self.rules:
            at = text.find(v)
            while at > 0:
                if text[at - 1] in "./" and at + len(v) < len(text):
                    return True
                at = text.find(v, at + 1)
        return False


class Scratch:
    def __init__(self, list_lines):
        self.dir = tempfile.mkdtemp(prefix="ql_dns_")
        self.base = os.path.join(self.dir, "base") + os.sep
        os.makedirs(os.path.join(self.base, "Includes"))
        plain = os.path.join(self.dir, "Domains.txt")
        with open(plain, "wb") as f:
            f.write(("\n".join(list_lines) + "\n").encode("latin-1"))
        self.list = os.path.join(self.base, "Includes", "Domains.wql")
        tool("wqltool", "encrypt", plain, self.list)
        self.lines = list_lines

    def export(self, fmt):
        """The export's file name and what wqltool said."""
        path = os.path.join(self.dir, "export." + fmt)
        r = tool("wqltool", "export", "--format", fmt, "--serial", "42", self.list, path)
        return path, r.stderr.decode()

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Resolver:
    """A resolver in the foreground on a free loopback port, its files in a scratch folder."""

    def __init__(self, folder, fmt, export):
        self.folder, self.fmt, self.export = folder, fmt, export
        self.log = os.path.join(folder, "resolver-%s.log" % fmt)
        self.proc = None

    def start(self):
        for _ in range(5):  # the free port may be taken between the probe and the bind
            self.port = free_port()
            self.proc = subprocess.Popen(self.command(), stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            if self.answering():
                return self
            self.stop()
        raise AssertionError("%s did not start: %s" % (self.fmt, self.log_text()[-3000:]))

    def answering(self):
        """Waits until the resolver answers a probe; False when it ends first."""
        while self.proc.poll() is None:
            try:
                dnsquery.lookup("probe.example", self.port, timeout=0.5, attempts=1)
                return True
            except (TimeoutError, OSError):
                pass
        return False

    def log_text(self):
        try:
            with open(self.log, encoding="latin-1") as f:
                return f.read()
        except OSError:
            return ""

    def refused(self, name):
        rcode, found = dnsquery.lookup(name, self.port)
        if rcode == dnsquery.NXDOMAIN and not found:
            return True
        if rcode == dnsquery.NOERROR and found in (["0.0.0.0"], [ELSEWHERE]):
            return found == ["0.0.0.0"]  # a hosts file's answer
        raise AssertionError("%s: rcode %d, answer %s" % (name, rcode, found))

    def stop(self):
        stop_process(self.proc)


class Unbound(Resolver):
    def config(self):
        root = os.path.join(self.folder, "root.zone")
        with open(root, "w") as f:
            f.write("$TTL 300\n. IN SOA localhost. hostmaster.localhost. 1 3600 600 604800 300\n"
                    ". IN NS localhost.\n*. IN A %s\n" % ELSEWHERE)
        c = ["server:",
             "  interface: 127.0.0.1", "  port: %d" % self.port, "  do-daemonize: no",
             '  username: ""', '  chroot: ""', '  directory: "%s"' % self.folder,
             '  pidfile: ""', "  use-syslog: no", '  logfile: "%s"' % self.log,
             "  do-ip6: no", "  do-tcp: no", "  num-threads: 1",
             '  module-config: "respip iterator"',
             "  # the export alone decides; no cached answers between queries",
             "  msg-cache-size: 0", "  rrset-cache-size: 0"]
        if self.fmt == "unbound":
            c.append('  include: "%s"' % self.export)
        c += ["auth-zone:", '  name: "."', '  zonefile: "%s"' % root,
              "  for-upstream: yes", "  for-downstream: no"]
        if self.fmt == "rpz":
            c += ["rpz:", '  name: "%s"' % ZONE, '  zonefile: "%s"' % self.export]
        conf = os.path.join(self.folder, "unbound-%s.conf" % self.fmt)
        with open(conf, "w") as f:
            f.write("\n".join(c) + "\n")
        return conf

    def command(self):
        return [UNBOUND, "-d", "-c", self.config()]

    def config_for_check(self):
        """A configuration for unbound-checkconf that includes the local zones."""
        conf = os.path.join(self.folder, "unbound-check.conf")
        with open(conf, "w") as f:
            f.write('server:\n  username: ""\n  chroot: ""\n  directory: "%s"\n  include: "%s"\n'
                    % (self.folder, self.export))
        return conf


class Dnsmasq(Resolver):
    """dnsmasq with the rules (or the hosts file); every other name has the catch-all answer."""

    def command(self):
        rules = ["--conf-file=" + self.export] if self.fmt == "dnsmasq" else \
            ["--addn-hosts=" + self.export]
        return ([DNSMASQ, "-k", "--port=%d" % self.port, "--listen-address=127.0.0.1",
                 "--bind-interfaces", "--no-resolv", "--no-hosts", "--cache-size=0",
                 "--address=/#/" + ELSEWHERE, "--pid-file=", "--log-facility=" + self.log]
                + rules + (["--user=root"] if os.geteuid() == 0 else [])
                + getattr(self, "upstream", []))


def resolver_for(folder, fmt, export):
    return (Unbound if fmt in ("rpz", "unbound") else Dnsmasq)(folder, fmt, export)


def generated(seed, list_size, name_count):
    """A Domains list of random names (some written ".name", "/name" or "name/"), and names
    around them: the listed names, names below them, their parents and siblings, look-alikes
    (a longer first label, another top level, more after the name) and strangers."""
    rnd = random.Random(seed)
    tlds = ["com", "net", "org", "example"]

    def label():
        return "".join(rnd.choice("abcdefghijklmnopqrstuvwxyz0123456789-_")
                       for _ in range(rnd.randint(3, 9))).strip("-") or "q"

    listed = [".".join([label() for _ in range(rnd.randint(1, 3))] + [rnd.choice(tlds)])
              for _ in range(list_size)]
    lines = []
    for i, d in enumerate(listed):
        form = rnd.random()
        text = d.upper() if rnd.random() < .2 else d
        text = "." + text if form < .1 else "/" + text if form < .15 else \
            text + "/" if form < .2 else text
        lines.append("%s=Product %d" % (text, i))
    names = set()
    while len(names) < name_count:
        d = rnd.choice(listed)
        parent = d.split(".", 1)[1]
        n = rnd.choice([
            ".".join([label() for _ in range(rnd.randint(1, 3))] + [d]),  # below
            d,                                                              # itself
            parent,                                                         # above
            label() + "." + parent,                                         # a sibling
            label() + d,                                                    # a longer label
            d.rsplit(".", 1)[0] + "." + rnd.choice(tlds),                   # another top level
            d + "." + rnd.choice(tlds),                                     # more after it
            ".".join([label() for _ in range(rnd.randint(1, 3))] + [rnd.choice(tlds)]),
        ])
        names.add(n)
    return lines, sorted(names)


class ExportTest(unittest.TestCase):
    def check_three_ways(self, s, names, fmts=FORMATS, flags=None):
        """Every format's resolver refuses exactly what it covers; the service flags every
        name a zone covers and, besides, only names it finds a listed value inside."""
        covered = Covered(s.lines)
        flags = flags or service_flags(s.base, names)
        for n in names:
            self.assertFalse(covered.refused(None, n) and not flags[n], ("not flagged", n))
            self.assertFalse(flags[n] and not covered.refused(None, n) and not covered.inside(n),
                             ("flagged, not covered", n))
        for fmt in fmts:
            export, _ = s.export(fmt)
            self.assert_accepted(s, fmt, export)
            server = resolver_for(s.dir, fmt, export).start()
            try:
                wrong = [n for n in names if server.refused(n) != covered.refused(fmt, n)]
            finally:
                server.stop()
            self.assertEqual(wrong[:10], [], fmt)
        return flags

    def assert_accepted(self, s, fmt, export):
        """The resolvers' own checkers accept the export, and no name in it breaks a limit."""
        command = {
            "rpz": [NAMED_CHECKZONE, "-k", "fail", "-i", "full", ZONE, export],
            "unbound": [UNBOUND_CHECKCONF, Unbound(s.dir, "unbound", export).config_for_check()],
            "dnsmasq": [DNSMASQ, "--test", "--conf-file=" + export],
        }.get(fmt)
        if command:
            r = subprocess.run(command, capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, (command, r.stdout[-2000:], r.stderr[-2000:]))
        for name in written_names(export, fmt):
            wire = len(name) + 2 + (len(ZONE) + 1 if fmt == "rpz" else 0)
            self.assertLessEqual(wire, 255, (fmt, name))
            self.assertTrue(all(0 < len(x) <= 63 for x in name.split(".")), (fmt, name))

    def test_table(self):
        s = Scratch(TABLE_LIST)
        try:
            names = [n for n, _, _ in TABLE_NAMES]
            flags = service_flags(s.base, names)
            covered = Covered(TABLE_LIST)
            for name, flagged, refused in TABLE_NAMES:
                self.assertEqual((flags[name], covered.refused(None, name)), (flagged, refused),
                                 name)
            # A resolver never sees ports. To the service a port matters to lines naming one
            # ("port.example:8080", flagged on that port alone, so left out) and to lines ending
            # in "/" ("root.example/", flagged without a port alone); no other verdict changes.
            on_port = service_flags(s.base, names, ":8080")
            self.assertEqual([n for n in names if on_port[n] != flags[n]],
                             ["root.example", "x.root.example", "x.port.example"])
            self.check_three_ways(s, names, flags=flags)
            said = {fmt: s.export(fmt)[1] for fmt in FORMATS}
            self.assertIn("exported 18 names from 13 entries (0 repeats, 3 left out: path 1, "
                          "port 1, wildcard 1)", said["rpz"])
            self.assertIn("exported 8 names from 13 entries (0 repeats, 5 left out: path 1, "
                          "port 1, wildcard 1, the name alone 1, sub-domains alone 1)",
                          said["unbound"])
            self.assertIn("exported 9 names from 13 entries (0 repeats, 4 left out: path 1, "
                          "port 1, wildcard 1, the name alone 1)", said["dnsmasq"])
            self.assertIn("exported 18 names from 13 entries (0 repeats, 3 left out: path 1, "
                          "port 1, wildcard 1; 9 in part: other sub-domains 9)", said["hosts"])
            with open(s.export("rpz")[0]) as f:
                self.assertIn("@ IN SOA localhost. hostmaster.localhost. 42 ", f.read())
        finally:
            s.cleanup()

    def test_generated_lists(self):
        for seed in range(2):
            lines, names = generated(seed, 300, 2500)
            s = Scratch(lines)
            try:
                flags = self.check_three_ways(s, names)
                self.assertGreater(sum(flags.values()), len(names) // 5)
            finally:
                s.cleanup()

    def test_hostile_entries_never_break_a_zone(self):
        """Every export of a list with hostile entries loads (check_three_ways runs the
        resolvers' checkers, then the resolvers), and refuses what it covers."""
        s = Scratch(HOSTILE_LIST)
        try:
            _, said = s.export("rpz")
            self.assertIn("left out: wildcard 1, not a name 8, too long 3; 1 in part: too long 1",
                          said)
            names = [line.split("=")[0].strip(".").lower() for line in HOSTILE_LIST]
            names = [n for n in names if n and len(n) <= 251 and
                     all(0 < len(x) <= 63 and x.replace("-", "").replace("_", "").isalnum()
                         and x.isascii() for x in n.split("."))]
            self.check_three_ways(s, names + ["www." + n for n in names if len(n) <= 247])
        finally:
            s.cleanup()

    def test_exceptions_pass_through_every_resolver(self):
        """With --exceptions, a name an exception covers is answered by no format as refused,
        not even below a listed name or listed itself; the service lets it through as well."""
        s = Scratch(["example.org=Wide", "blocked.intranet.example.org=Inside",
                     "evil.example=Evil", "www.partner.example=Partner"])
        try:
            plain = os.path.join(s.dir, "Exceptions.txt")
            with open(plain, "w") as f:
                f.write("// ours\nIntranet=intranet.example.org\nPartner=www.partner.example\n"
                        "Port=port.example.org:8080\nDocs=docs.example.org/public/\n")
            exceptions = os.path.join(s.base, "Includes", "Exceptions.wql")
            tool("wqltool", "encrypt", plain, exceptions)
            passing = ["intranet.example.org", "a.intranet.example.org",
                       "blocked.intranet.example.org", "x.blocked.intranet.example.org",
                       "www.partner.example"]
            refused = ["example.org", "www.example.org", "evilintranet.example.org",
                       "port.example.org", "docs.example.org", "evil.example", "a.evil.example"]
            flags = service_flags(s.base, passing + refused)
            self.assertEqual([n for n in passing + refused if flags[n]], refused)
            for fmt in FORMATS:
                path = os.path.join(s.dir, "excepted." + fmt)
                r = tool("wqltool", "export", "--format", fmt, "--exceptions", exceptions,
                         s.list, path)
                self.assertIn("exceptions: 2 entries left out, %d excepted hosts written to pass"
                              % (0 if fmt == "hosts" else 2), r.stderr.decode())
                self.assert_accepted(s, fmt, path)
                server = resolver_for(s.dir, fmt, path)
                upstream = None
                if fmt == "dnsmasq":
                    # dnsmasq passes an excepted name to its own servers: one that answers every
                    # name with the catch-all, as the internet would.
                    empty = os.path.join(s.dir, "empty.hosts")
                    open(empty, "w").close()
                    upstream = Dnsmasq(s.dir, "upstream", empty).start()
                    server.upstream = ["--server=127.0.0.1#%d" % upstream.port]
                server.start()
                try:
                    answers = {n: server.refused(n) for n in passing + refused}
                finally:
                    server.stop()
                    if upstream:
                        upstream.stop()
                self.assertEqual([n for n in passing if answers[n]], [], fmt)
                # A hosts file names the listed names and their www. names alone.
                expected = refused if fmt != "hosts" else \
                    ["example.org", "www.example.org", "evil.example"]
                self.assertEqual([n for n in refused if answers[n]], expected, fmt)
        finally:
            s.cleanup()

    def test_bad_input(self):
        s = Scratch(["ok.example=Ok"])
        try:
            for args, status in [(["--format", "bind"], 2), (["--format", "rpz", "--origin", "a..b"], 2),
                                 (["--format", "rpz", "--origin", "x" * 201], 2),
                                 (["--format", "rpz", os.path.join(s.dir, "missing.wql")], 1)]:
                r = subprocess.run([os.path.join(BIN, "wqltool"), "export"] + args +
                                   ([s.list] if status == 2 else []), capture_output=True)
                self.assertEqual(r.returncode, status, (args, r.stderr))
            # A longer zone name leaves less room for the names in it.
            long_name = ".".join(["e" * 59] * 4)  # 239 characters
            s2 = Scratch([long_name + "=P"])
            try:
                out = tool("wqltool", "export", "--format", "rpz", "--origin",
                           "Longer.Zone.Name.Example.", s2.list, "-")
                self.assertNotIn(long_name, out.stdout.decode())
                self.assertIn("too long 1", out.stderr.decode())
                self.assertIn("such as longer.zone.name.example ", out.stdout.decode())
            finally:
                s2.cleanup()
        finally:
            s.cleanup()


def written_names(path, fmt):
    """The names an export writes, without "*." and the format's own words."""
    names = []
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line[0] in "#;$@" or line == "server:":
                continue
            if fmt == "rpz":
                names.append(line.split()[0].removeprefix("*."))
            elif fmt == "unbound":
                names.append(line.split('"')[1].rstrip("."))
            elif fmt == "dnsmasq":
                names.append(line.split("/")[1].removeprefix("*."))
            else:
                names.append(line.split()[1])
    return names


if __name__ == "__main__":
    run_test_module(sys.modules[__name__])
