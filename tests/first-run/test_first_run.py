"""The README's first command as a user runs it: scripts/run on a fresh data folder under Xvfb, signing the
demo account in through the real window and reading the desktop as a screen reader does.

Its data and the user's XDG folders are temporary, so the developer's own build/run-site is left alone."""

import json
import os
import signal
import socket
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "desktop"))
from harness import SITE_PORT, TITLE, DesktopTestCase, wait_until  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
EMAIL, PASSWORD = "demo@kestovar.test", "kestovar-demo"
# The desktop's icons for the demo Drive: My Drive, a stack for every kind of file, the top folders.
DESKTOP_ICONS = [r"My Drive", *(rf"{stack}, [1-9]\d* files" for stack in
                                 ("Documents", "Pictures", "Movies", "Music", "Archives", "Other")),
                 r"Holiday 2026", r"Household", r"Letters", r"Projects"]
# My Drive in the Finder: the top folders and a file of every kind.
MY_DRIVE = ["Holiday 2026", "Household", "Letters", "Projects", "Welcome.txt", "Data.bin", "Sunset.png", "Chime.wav",
            "Clip.mp4", "Letter.docx", "Guide.pdf", "Budget.xlsx", "Pitch.pptx", "Photos.zip"]


class FirstRun(DesktopTestCase):
    def setUp(self):
        super().setUp()
        self.data = os.path.join(self.workdir, "run-site")
        self.start_accessibility_bus()
        self.runs = []

    def tearDown(self):
        for p, _ in self.runs:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        for pid in self.sites():
            os.kill(pid, signal.SIGKILL)
        super().tearDown()

    def run_command(self, cwd, command, **env):
        """scripts/run started as from a terminal; its output goes to a file of its own."""
        out_path = os.path.join(self.workdir, f"run-{len(self.runs)}.out")
        out = open(out_path, "w")
        p = subprocess.Popen(command, cwd=cwd, env=self.program_env(KQ_RUN_DATA_DIR=self.data, **env), stdout=out,
                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        out.close()
        self.runs.append((p, out_path))
        return p

    def output(self, index=-1):
        with open(self.runs[index][1]) as f:
            return f.read()

    def sites(self):
        """The ids of the site processes serving this test's data folder."""
        pids = []
        for entry in os.listdir("/proc"):
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    args = f.read().split(b"\0")
            except (FileNotFoundError, ProcessLookupError, PermissionError, NotADirectoryError):
                continue
            if args and args[0].endswith(b"kq-site") and b"serve" in args and os.fsencode(self.data) in args:
                pids.append(int(entry))
        return pids

    def site_answers(self):
        try:
            socket.create_connection(("127.0.0.1", SITE_PORT), timeout=1).close()
            return True
        except OSError:
            return False

    def names(self):
        env = dict(os.environ, DISPLAY=self.x.display, DBUS_SESSION_BUS_ADDRESS=self.bus_address)
        result = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "accessible_names.py"), TITLE], env=env,
                                capture_output=True, text=True, timeout=30)
        return json.loads(result.stdout) if result.returncode == 0 else []

    def buttons(self):
        return [n["name"] for n in self.names() if n["role"] == "button"]

    def double_click(self, role, name):
        """A double click with the mouse in the middle of the page's element with this role and name."""
        x, y, width, height = next(n["box"] for n in self.names() if n["role"] == role and n["name"] == name)
        self.x.run("xdotool", "mousemove", "--sync", str(x + width // 2), str(y + height // 2), check=True)
        self.x.run("xdotool", "click", "--repeat", "2", "--delay", "80", "1", check=True)

    def wait_for_program(self, run, timeout):
        """The window, once the run has built, seeded and started the program (or the run's output)."""
        wait_until(lambda: self.windows() or run.poll() is not None, timeout, "the program's window")
        self.assertIsNone(run.poll(), f"scripts/run ended before the window opened:\n{self.output()}")
        return self.wait_for_window()

    def close_and_check_the_end(self, run):
        self.close_window()
        self.assertEqual(run.wait(60), 0, self.output())
        self.assertEqual(self.sites(), [], "ending the program ends the site")
        self.assertFalse(self.site_answers())

    def test_scripts_run_on_a_fresh_clone_then_again_from_another_folder(self):
        self.assertFalse(self.site_answers(), f"something else listens on port {SITE_PORT}")

        # A seed that cannot start (no temporary folder) fails the run and leaves nothing that a
        # later run takes as done.
        failed = self.run_command(ROOT, ["scripts/run"], TMPDIR=os.path.join(self.workdir, "missing"))
        self.assertNotEqual(failed.wait(900), 0)
        self.assertIn("mktemp", self.output())
        self.assertFalse(os.path.exists(os.path.join(self.data, "demo-drive")))
        self.assertEqual(self.sites(), [])

        # The README's command, from the top of the clone.
        run = self.run_command(ROOT, ["scripts/run"])
        window = self.wait_for_program(run, 900)
        self.assertIn(f"Demo account: {EMAIL} / {PASSWORD}", self.output())
        self.assertEqual(len(self.sites()), 1)

        # The sign-in card, signed into from the keyboard: the email field has the focus.
        wait_until(lambda: "Sign in" in self.buttons(), 60, "the sign-in card")
        self.x.run("xdotool", "windowactivate", "--sync", window, check=True)
        self.x.run("xdotool", "type", "--delay", "20", EMAIL, check=True)
        self.x.run("xdotool", "key", "Tab", check=True)
        self.x.run("xdotool", "type", "--delay", "20", PASSWORD, check=True)
        self.x.run("xdotool", "key", "Return", check=True)

        def icons():
            labels = self.buttons()
            start = labels.index("My Drive") if "My Drive" in labels else len(labels)
            icons = labels[start:start + len(DESKTOP_ICONS)]
            return icons if len(icons) == len(DESKTOP_ICONS) else None

        shown = wait_until(icons, 60, f"the demo Drive on the desktop; buttons: {self.buttons()}")
        for pattern, label in zip(DESKTOP_ICONS, shown):
            self.assertRegex(label, f"^{pattern}$")

        # My Drive in the Finder: the folders and a file of every kind.
        self.double_click("button", "My Drive")

        def entries():
            return [n["name"] for n in self.names() if n["role"] == "item" and n["name"]]

        wait_until(lambda: set(MY_DRIVE) <= set(entries()), 60, f"My Drive in the Finder; it shows {entries()}")
        self.close_and_check_the_end(run)

        # Again, from another folder: the demo account is not made twice.
        again = self.run_command(self.workdir, [os.path.join(ROOT, "scripts", "run")])
        self.wait_for_program(again, 600)
        self.assertNotIn("demo Drive:", self.output())
        self.assertIn(f"Demo account: {EMAIL}", self.output())
        self.close_and_check_the_end(again)


if __name__ == "__main__":
    unittest.main(verbosity=2)
