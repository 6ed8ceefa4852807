import os
import subprocess
import time

from harness import DesktopTestCase, FAULTS_PROGRAM, PROGRAM, wait_until

PROBE_PAGE = """<!doctype html><html><head><script>
fetch('/desktop/probe?where=top&flag=' + (window.__KQ_DESKTOP_APP === true) + '&page=' + location.pathname);
</script></head><body><iframe src="frame.html"></iframe>
<script>if (location.pathname.endsWith('/desktop/')) setTimeout(() => location.assign('next.html'), 300);</script>
</body></html>"""
FRAME_PAGE = """<!doctype html><script>
fetch('/desktop/probe?where=frame&flag=' + (window.__KQ_DESKTOP_APP === true));
</script>"""


class MainWindow(DesktopTestCase):
    def test_one_window_of_the_right_size_with_the_flag_on_every_page_and_a_clean_exit(self):
        self.write_page("index.html", PROBE_PAGE)
        self.write_page("next.html", PROBE_PAGE)
        self.write_page("frame.html", FRAME_PAGE)
        site = self.start_site()
        program = self.start_program()

        window = self.wait_for_window()
        self.assertEqual(self.windows(), [window], "exactly one window")
        self.assertEqual(self.geometry(window), (1440, 900))
        hints = self.x.run("xprop", "-id", window, "WM_NORMAL_HINTS").stdout
        self.assertIn("program specified minimum size: 900 by 600", hints)

        site.wait_for_request(r"^GET /desktop/probe\?where=top&flag=true&page=/desktop/ ")
        site.wait_for_request(r"^GET /desktop/probe\?where=frame&flag=false ")
        site.wait_for_request(r"^GET /desktop/probe\?where=top&flag=true&page=/desktop/next.html ")
        self.assertFalse([r for r in site.requests() if "where=top&flag=false" in r])

        # The window manager keeps the program's minimum when asked for less.
        self.x.run("xdotool", "windowsize", window, "400", "300", check=True)
        time.sleep(0.5)
        width, height = self.geometry(window)
        self.assertGreaterEqual(width, 900)
        self.assertGreaterEqual(height, 600)

        self.close_window()
        self.assertEqual(program.wait(15), 0)


class StartFailures(DesktopTestCase):
    """Start-up faults end with 101 and their report on standard error (fault switches of the test build)."""

    def test_start_up_faults(self):
        cases = [
            ({"KQ_FAULT_HOME_URL": "http://[not-a-host/desktop/"}, ["url: "]),
            ({"KQ_FAULT_WINDOW": "the web view could not be made"},
             ["Failed to setup app: error encountered during setup hook: the web view could not be made"]),
            ({"KQ_FAULT_PACKAGE_VERSION": "0.1"},
             ["thread 'build-app-context'", "invalid package version",
              "The generated application context failed while it was being created."]),
            ({"KQ_FAULT_THREAD": "1"}, ["unable to create thread with 8MiB stack: "]),
        ]
        self.start_site()
        for env, expected in cases:
            with self.subTest(env=env):
                result = self.run_program(program=FAULTS_PROGRAM, **env)
                self.assertEqual(result.returncode, 101, result.stderr)
                for text in expected:
                    self.assertIn(text, result.stderr)
                self.assertEqual(self.windows(), [], "no window stays open")
        self.assertFalse([r for r in self.site.requests() if "updates" in r], "no update check started")

    def test_no_display_is_an_application_build_failure(self):
        result = self.run_program(DISPLAY="")
        self.assertEqual(result.returncode, 101)
        self.assertIn("error while running Kestovar Desktop: ", result.stderr)

    def test_the_shipped_program_ignores_the_fault_switches(self):
        self.write_page("index.html", "<!doctype html><title>home</title>")
        self.start_site()
        program = self.start_program(KQ_FAULT_WINDOW="x", KQ_FAULT_HOME_URL="http://[")
        self.wait_for_window()
        self.close_window()
        self.assertEqual(program.wait(15), 0)
