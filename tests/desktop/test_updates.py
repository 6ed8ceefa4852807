import os
import subprocess
import time

from harness import BUILD_DIR, HOME_URL, SETTINGS, DesktopTestCase, wait_until
from test_deep_links import HOME_PROBE, HOME_QUERY, LINK, encoded

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KEY_DIR = os.path.join(BUILD_DIR, "update-keys")  # the local build's key pair; the program trusts its public half
VERSION = SETTINGS["KQ_VERSION"]  # the program's own
major, minor, patch = VERSION.split(".")
NEWER = f"{major}.{minor}.{int(patch) + 1}"


class Updates(DesktopTestCase):
    def release(self, version, remove_installer=False, notes="Faster start.", installer_text=None,
                page="<!doctype html><title>home</title>home"):
        """A signed release in the site's updates folder, made with the real minisign by make-release."""
        self.write_page("index.html", page)
        self.installer_args = os.path.join(self.workdir, "installer-args")
        installer = os.path.join(self.workdir, "kestovar-setup")
        with open(installer, "w") as f:
            f.write(installer_text or f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{self.installer_args}'\n")
        os.chmod(installer, 0o755)
        updates = os.path.join(self.workdir, "updates")
        subprocess.run([os.path.join(ROOT, "tools", "make-release"), "--key-dir", KEY_DIR, "--installer", installer,
                        "--version", version, "--out", updates, "--notes", notes,
                        "--base-url", f"{HOME_URL}updates/", "--platform", "linux-x86_64"],
                       check=True, capture_output=True)
        if remove_installer:
            os.remove(os.path.join(updates, "kestovar-setup"))
        self.start_site("--updates-dir", updates)

    def prompt(self):
        self.program = self.start_program()
        self.wait_for_window()
        return self.wait_for_window("Update available")

    def test_the_prompt_shows_its_text_and_buttons(self):
        self.start_accessibility_bus()
        self.release(NEWER)
        self.prompt()
        contents = wait_until(lambda: self.accessible_window("Information"), 20, "the prompt on the accessibility bus")
        self.assertEqual(contents, {
            "texts": [f"Kestovar Desktop {NEWER} is available (you have {VERSION}).\n\nFaster start.\n\n"
                      "Install it now? The app will restart."],
            "buttons": ["Later", "Install and restart"]})

    def test_the_longest_version_and_unbroken_notes_keep_the_prompt_on_screen(self):
        longest = f"{NEWER}-" + "a" * (128 - len(NEWER) - 1)
        self.release(longest, notes="n" * 5000)
        width, height = self.geometry(self.prompt())
        self.assertLessEqual(width, 1000)
        self.assertLessEqual(height, 1200)

    def press(self, dialog, side):
        """Clicks the dialog's left ("Later") or right ("Install and restart") button."""
        width, height = self.geometry(dialog)
        x = width // 4 if side == "left" else width * 3 // 4
        self.x.run("xdotool", "mousemove", "--window", dialog, str(x), str(height - 12), "click", "1", check=True)

    def downloads(self):
        return [r for r in self.site.requests() if r.startswith("GET /desktop/updates/kestovar-setup")]

    def assert_ends_quietly(self):
        wait_until(lambda: not self.windows("Update available"), 10, "the prompt to close")
        time.sleep(1)
        self.assertEqual(self.downloads(), [])
        self.assertFalse(os.path.exists(self.installer_args))
        self.assertEqual(self.windows("Update failed"), [])
        self.assertIsNone(self.program.poll(), "the program runs on")

    def test_later_ends_quietly(self):
        self.release(NEWER)
        self.press(self.prompt(), "left")
        self.assert_ends_quietly()

    def test_escape_ends_quietly(self):
        self.release(NEWER)
        dialog = self.prompt()
        self.x.run("xdotool", "windowactivate", "--sync", dialog)
        self.x.run("xdotool", "key", "Escape", check=True)
        self.assert_ends_quietly()

    def test_install_starts_the_installer_and_the_program_ends_with_zero(self):
        self.release(NEWER)
        self.press(self.prompt(), "right")
        self.assertEqual(self.program.wait(20), 0)
        wait_until(lambda: os.path.exists(self.installer_args), 10, "the installer to run")
        with open(self.installer_args) as f:
            self.assertEqual(f.read().splitlines(), ["/P", "/UPDATE", "/R", "/ARGS"])

    def test_a_download_answered_404_shows_update_failed(self):
        self.start_accessibility_bus()
        self.release(NEWER, remove_installer=True)
        self.press(self.prompt(), "right")
        self.wait_for_window("Update failed")
        contents = wait_until(lambda: self.accessible_window("Error"), 20, "the error on the accessibility bus")
        self.assertEqual(contents["texts"],
                         ["The update could not be installed: `Download request failed with status: 404 Not Found`"])
        self.assertEqual(len(contents["buttons"]), 1, "one OK button with the system's label")
        self.assertEqual(self.downloads(), ["GET /desktop/updates/kestovar-setup 404"])
        self.assertIsNone(self.program.poll())

    def test_an_installer_that_cannot_start_leaves_this_program_the_one_instance(self):
        self.release(NEWER, installer_text="#!/nonexistent/interpreter\n", page=HOME_PROBE)
        self.press(self.prompt(), "right")
        self.wait_for_window("Update failed")
        second = self.start_program(LINK)
        self.assertEqual(second.wait(20), 0, "a later launch hands its link over and ends")
        self.site.wait_for_request(r"^GET /desktop/probe\?query=" + encoded(HOME_QUERY) + " ")
        self.assertEqual(len(self.windows()), 1)
        self.assertIsNone(self.program.poll())

    def test_no_newer_version_shows_nothing(self):
        self.release(VERSION)
        self.program = self.start_program()
        self.wait_for_window()
        self.site.wait_for_request(r"^GET /desktop/updates/latest.json 200")
        time.sleep(2)
        self.assertEqual(self.windows("Update available"), [])
