"""The access-authority generator refuses permission lists and capabilities it cannot turn into grants."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
GENERATOR = os.path.join(ROOT, "tools", "gen-access-authority")

WINDOW = 'name = "core:window"\ncommands = ["title", "close"]\ndefault = ["allow-title"]\n'
CORE = 'name = "core"\ncommands = []\ndefault = ["core:window:default"]\n'
CAPABILITY = 'windows = ["main"]\nwebviews = []\nlocal = true\nremote = []\npermissions = ["core:default"]\n'


class Generator(unittest.TestCase):
    def generate(self, files):
        with tempfile.TemporaryDirectory() as work:
            for name, text in files.items():
                with open(os.path.join(work, name), "w") as f:
                    f.write(text)
            out = os.path.join(work, "out", "authority.cpp")
            result = subprocess.run([sys.executable, GENERATOR, work, out], capture_output=True, text=True)
            if not os.path.exists(out):
                return result, None
            with open(out) as f:
                return result, f.read()

    def tables(self, text):
        """What the generated tables say: the granted and denied command keys, and each manifest's
        permissions as id -> (allowed commands, denied commands)."""
        body = re.search(r"constexpr char names\[\] =\n(.*?);\n", text, re.S).group(1)
        blob = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', body)).replace("\\0", "\0")
        name = lambda at: blob[at:blob.index("\0", at)]

        def numbers(pattern):
            return [int(n) for n in re.findall(r"\d+", re.search(pattern, text).group(1))]

        lists = numbers(r"constexpr std::uint16_t lists\[\] = \{([^}]*)\}")
        none = int(re.search(r"constexpr std::uint16_t none = (\d+);", text).group(1))

        def names_of(at):
            out = []
            while lists[at] != none:
                out.append(name(lists[at]))
                at += 1
            return out

        keys = {table: [name(k) for k in numbers(rf"constexpr std::uint16_t {table}\[\] = \{{([^}}]*)\}}") if k != none]
                for table in ("allowed_commands", "denied_commands")}
        manifests = [name(int(m)) for m, _ in re.findall(r"\{(\d+), (\d+)\},", text.split("manifest_rows[] = {")[1].split("};")[0])]
        permissions = {}
        for m, pid, allowed, denied in re.findall(r"\{(\d+), (\d+), (\d+), (\d+)\},",
                                                   text.split("permission_rows[] = {")[1].split("};")[0]):
            permissions.setdefault(manifests[int(m)], {})[name(int(pid))] = (names_of(int(allowed)), names_of(int(denied)))
        return keys, permissions

    def test_a_small_set_becomes_one_grant_per_granted_command(self):
        result, text = self.generate({"core.toml": CORE, "core-window.toml": WINDOW, "capability.toml": CAPABILITY})
        self.assertEqual(result.returncode, 0, result.stderr)
        keys, permissions = self.tables(text)
        self.assertEqual(keys, {"allowed_commands": ["plugin:window|title"], "denied_commands": []})
        self.assertEqual(permissions["core:window"], {"allow-close": (["close"], []), "allow-title": (["title"], []),
                                                      "deny-close": ([], ["close"]), "deny-title": ([], ["title"])})
        self.assertEqual(permissions.get("core"), None, "the core set holds no permission of its own")

    def test_a_deny_permission_in_the_capability_becomes_a_denied_command(self):
        capability = CAPABILITY.replace('["core:default"]', '["core:default", "core:window:deny-close"]')
        result, text = self.generate({"core.toml": CORE, "core-window.toml": WINDOW, "capability.toml": capability})
        self.assertEqual(result.returncode, 0, result.stderr)
        keys, _ = self.tables(text)
        self.assertEqual(keys, {"allowed_commands": ["plugin:window|title"], "denied_commands": ["plugin:window|close"]})

    def test_refuses_what_it_cannot_grant(self):
        cases = [
            ("remote URL patterns", {"capability.toml": CAPABILITY.replace("remote = []", 'remote = ["https://*"]')},
             "remote URL patterns are not supported"),
            ("no local origin", {"capability.toml": CAPABILITY.replace("local = true", "local = false")},
             "without local origin"),
            ("a bad label pattern", {"capability.toml": CAPABILITY.replace('["main"]', '["ma in"]')},
             "not a valid name"),
            ("an unknown set", {"capability.toml": CAPABILITY.replace("core:default", "nothing:default")},
             "no facility nothing"),
            ("an unknown member", {"core-window.toml": WINDOW.replace('["allow-title"]', '["allow-titel"]')},
             "has no permission allow-titel"),
            ("sets in a cycle", {"core-window.toml": WINDOW.replace('["allow-title"]', '["core:default"]')},
             "cycle"),
            ("commands with a scope", {"core-window.toml": WINDOW + '[[permission]]\nid = "x"\nallow = ["title"]\n'
                                       'scope.allow = [{ url = "*" }]\n'}, "command scopes are not supported"),
            ("a permission of another facility's command", {"core-window.toml": WINDOW + '[[permission]]\nid = "x"\n'
                                                           'allow = ["exit"]\n'}, "not a command of core:window"),
            ("a name defined twice", {"core-window.toml": WINDOW + '[[permission]]\nid = "allow-title"\n'
                                      'allow = ["title"]\n'}, "defined twice"),
            ("an unknown key", {"core-window.toml": WINDOW + 'extra = 1\n'}, "unknown key"),
            ("broken TOML", {"core-window.toml": WINDOW + "[[permission\n"}, "core-window.toml"),
        ]
        for what, changes, message in cases:
            with self.subTest(what):
                files = {"core.toml": CORE, "core-window.toml": WINDOW, "capability.toml": CAPABILITY, **changes}
                result, text = self.generate(files)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)
                self.assertIsNone(text, "nothing is written")


if __name__ == "__main__":
    unittest.main()
