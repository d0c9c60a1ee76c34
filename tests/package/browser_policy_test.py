#!/usr/bin/python3
"""qlfirewall-browser-policy on a scratch root: the policies it writes for Chromium and Firefox
from browser.conf, an administrator's own Firefox policies kept through a write and a removal,
the distribution folder's policies taken over, files it cannot use left alone, and settings
files it refuses before it changes anything.

Usage: browser_policy_test.py [unittest options]
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
TOOL = os.path.join(TOP, "packaging", "debian", "qlfirewall-browser-policy")
EXTENSION = os.path.join(TOP, "clients", "browser", "extension")
PACKAGED_CONF = os.path.join(TOP, "packaging", "debian", "browser.conf")
GECKO_ID = "qlfirewall@example.org"
CHROMIUM_ID = "bbihbgpaeebjnpphihnkhgldcdjidkei"  # from the manifest's key
CHROMIUM = "etc/chromium/policies/managed/qlfirewall.json"
FIREFOX = "etc/firefox/policies/policies.json"
DISTRIBUTION = "usr/lib/firefox-esr/distribution/policies.json"


class BrowserPolicy(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="ql_policy_")
        self.conf = os.path.join(self.root, "browser.conf")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def run_tool(self, conf_text=None, *extra, status=0):
        if conf_text is not None:
            with open(self.conf, "w") as f:
                f.write(conf_text)
        done = subprocess.run([sys.executable, TOOL, "--root", self.root, "--config", self.conf,
                               "--extension", EXTENSION, *extra], capture_output=True, text=True)
        self.assertEqual(done.returncode, status, done.stdout + done.stderr)
        return done

    def path(self, name):
        return os.path.join(self.root, name)

    def read(self, name):
        with open(self.path(name)) as f:
            return json.load(f)

    def write(self, name, document, mode=0o644):
        os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
        with open(self.path(name), "w") as f:
            f.write(document if isinstance(document, str) else json.dumps(document))
        os.chmod(self.path(name), mode)

    def files(self):
        """Every file under the root but the settings file, and the folders the tool may make
        that are there."""
        made = [name for name in ("etc/chromium", "etc/firefox", "var/lib/webext-qlfirewall")
                if os.path.isdir(self.path(name))]
        return sorted(made + [os.path.relpath(os.path.join(d, n), self.root)
                              for d, _, names in os.walk(self.root) for n in names
                              if os.path.join(d, n) != self.conf])

    def test_both_browsers_get_the_settings_and_lose_them_again(self):
        self.run_tool("# the administrator's\nserviceAddress = http://127.0.0.1:4000/\n"
                      "failClosed = TRUE\n  holdFirstVisit=false  \nproductId = 55274-640\n")
        settings = {"serviceAddress": "http://127.0.0.1:4000", "failClosed": True,
                    "holdFirstVisit": False, "productId": "55274-640"}
        self.assertEqual(self.read(CHROMIUM), {"3rdparty": {"extensions": {CHROMIUM_ID: settings}}})
        self.assertEqual(self.read(FIREFOX),
                         {"policies": {"3rdparty": {"Extensions": {GECKO_ID: settings}}}})
        for name in (CHROMIUM, FIREFOX):
            self.assertEqual(os.stat(self.path(name)).st_mode & 0o777, 0o644, name)
        # Changed, then nothing set (the packaged file): every file and folder it made is gone.
        self.run_tool("serviceAddress = http://[::1]:5000\n")
        self.assertEqual(self.read(FIREFOX)["policies"]["3rdparty"]["Extensions"][GECKO_ID],
                         {"serviceAddress": "http://[::1]:5000"})
        with open(PACKAGED_CONF) as f:
            self.run_tool(f.read())
        self.assertEqual(self.files(), [])

    def test_an_administrators_firefox_policies_are_kept(self):
        theirs = {"policies": {"DisableTelemetry": True, "3rdparty": {"Extensions": {
            "other@example.org": {"a": 1}}}}, "comment": "kept too"}
        self.write(FIREFOX, theirs, mode=0o640)
        self.run_tool("serviceAddress = http://127.0.0.1:4000\n")
        merged = self.read(FIREFOX)
        self.assertEqual(merged["policies"]["3rdparty"]["Extensions"],
                         {"other@example.org": {"a": 1},
                          GECKO_ID: {"serviceAddress": "http://127.0.0.1:4000"}})
        self.assertEqual(merged["policies"]["DisableTelemetry"], True)
        self.assertEqual(merged["comment"], "kept too")
        self.assertEqual(os.stat(self.path(FIREFOX)).st_mode & 0o777, 0o640)
        # Taken out again: the file is theirs as it was; only Chromium's file of its own goes.
        self.run_tool(None, "--remove")
        self.assertEqual(self.read(FIREFOX), theirs)
        self.assertFalse(os.path.exists(self.path(CHROMIUM)))
        # Their file without 3rdparty: the parts made for the extension go with it.
        self.write(FIREFOX, {"policies": {"DisableTelemetry": True}})
        self.run_tool("failClosed = true\n")
        self.run_tool("")
        self.assertEqual(self.read(FIREFOX), {"policies": {"DisableTelemetry": True}})
        # A link to a file kept elsewhere stays a link; that file is the one changed.
        os.rename(self.path(FIREFOX), self.path("elsewhere.json"))
        os.symlink(self.path("elsewhere.json"), self.path(FIREFOX))
        self.run_tool("failClosed = true\n")
        self.assertTrue(os.path.islink(self.path(FIREFOX)))
        self.assertEqual(self.read("elsewhere.json")["policies"]["3rdparty"]["Extensions"],
                         {GECKO_ID: {"failClosed": True}})

    def test_the_distribution_folders_policies_are_taken_over(self):
        # Firefox reads them only while /etc has no policies file: the one made starts with them.
        distribution = {"policies": {"DisableAppUpdate": True}}
        self.write(DISTRIBUTION, distribution)
        self.run_tool("failClosed = true\n")
        self.assertEqual(self.read(FIREFOX), {"policies": {"DisableAppUpdate": True, "3rdparty": {
            "Extensions": {GECKO_ID: {"failClosed": True}}}}})
        self.run_tool(None, "--remove")
        self.assertEqual(self.files(), [DISTRIBUTION])
        # Made by the tool, then given more by the administrator: the file stays theirs.
        self.run_tool("failClosed = true\n")
        added = self.read(FIREFOX)
        added["policies"]["DisableTelemetry"] = True
        self.write(FIREFOX, added)
        self.run_tool(None, "--remove")
        self.assertEqual(self.read(FIREFOX), {"policies": {"DisableAppUpdate": True,
                                                           "DisableTelemetry": True}})

    def test_a_firefox_file_it_cannot_use_is_left_alone(self):
        cases = ['{"policies": {"DisableTelemetry": true,', '["policies"]',
                 '{"policies": []}', '{"policies": {"3rdparty": "x"}}',
                 '{"policies": {"3rdparty": {"Extensions": []}}}']
        for text in cases:
            with self.subTest(text=text):
                self.write(FIREFOX, text)
                done = self.run_tool("serviceAddress = http://127.0.0.1:4000\n", status=1)
                self.assertIn("left as it is", done.stderr)
                with open(self.path(FIREFOX)) as f:
                    self.assertEqual(f.read(), text)
                # Chromium's file of its own is written all the same.
                self.assertTrue(os.path.exists(self.path(CHROMIUM)))

    def test_a_settings_file_with_a_mistake_changes_nothing(self):
        self.run_tool("serviceAddress = http://127.0.0.1:4000\n")
        before = {name: self.read(name) for name in (CHROMIUM, FIREFOX)}
        cases = [
            # browser.conf, words of the message
            ("serviceAddress = http://192.0.2.7:21322\n", "browser.conf:1: serviceAddress"),
            ("serviceAddress = https://127.0.0.1:1\n", "plain http"),
            ("serviceAddress = http://127.0.0.1:1/path\n", "no path"),
            ("serviceAddress = http://127.0.0.1:99999\n", "write it as"),
            ("\nfailClosed = yes\n", "browser.conf:2: failClosed is true or false"),
            ("serviceaddress = http://127.0.0.1:1\n", "no setting 'serviceaddress'"),
            ("failClosed = true\nfailClosed = false\n", "failClosed is set twice"),
            ("serviceAddress\n", "not a setting"),
        ]
        for text, words in cases:
            with self.subTest(conf=text):
                done = self.run_tool(text, status=1)
                self.assertIn(words, done.stderr)
                self.assertEqual({name: self.read(name) for name in (CHROMIUM, FIREFOX)}, before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
