import os
import subprocess
import time

from harness import FAULTS_PROGRAM, HOME_URL, PROGRAM, DesktopTestCase, wait_until

HOME_PROBE = """<!doctype html><html><head><title>home</title><script>
fetch('/desktop/probe?query=' + encodeURIComponent(location.search));
</script></head><body>home</body></html>"""
LINK = "kestovardesktop://auth-callback?code=abc&state=x%20y'z"
# The link's query on the home URL, re-encoded by the URL standard's rules for an https/http URL.
HOME_QUERY = "?code=abc&state=x%20y%27z"


def encoded(text):
    from urllib.parse import quote
    return quote(text, safe="")


class DeepLinks(DesktopTestCase):
    def setUp(self):
        super().setUp()
        self.write_page("index.html", HOME_PROBE)
        self.site = self.start_site()

    def query_probes(self):
        return [r for r in self.site.requests() if r.startswith("GET /desktop/probe?query=")]

    def wait_for_query(self, query):
        return self.site.wait_for_request(r"^GET /desktop/probe\?query=" + encoded(query) + " ")

    def active_window(self):
        return self.x.run("xdotool", "getactivewindow").stdout.strip()

    def test_cold_start_with_the_link_alone_ends_on_the_home_url_with_its_query_once(self):
        self.start_program(LINK)
        self.wait_for_window()
        self.wait_for_query(HOME_QUERY)
        time.sleep(1)
        self.assertEqual(self.query_probes().count(f"GET /desktop/probe?query={encoded(HOME_QUERY)} 404"), 1)

    def test_cold_start_with_the_link_and_one_more_argument_handles_nothing(self):
        self.start_program(LINK, "--extra")
        self.wait_for_window()
        self.wait_for_query("")
        time.sleep(1.5)
        self.assertEqual(self.query_probes(), ["GET /desktop/probe?query= 404"])

    def test_second_launch_with_the_link_restores_the_minimised_first_and_brings_it_to_the_front(self):
        first = self.start_program()
        window = self.wait_for_window()
        self.wait_for_query("")
        other = subprocess.Popen(["xmessage", "-name", "other", "in front"], env=dict(os.environ, DISPLAY=self.x.display))
        self.processes.append(other)
        wait_until(lambda: self.active_window() not in ("", window), 10, "another window in front")
        self.x.run("xdotool", "windowminimize", window, check=True)
        wait_until(lambda: self.minimised(window), 10, "the window minimised")

        second = self.run_program(LINK)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.wait_for_query(HOME_QUERY)
        wait_until(lambda: not self.minimised(window), 10, "the link restores the window")
        wait_until(lambda: self.active_window() == window, 10, "the first window in front")
        self.assertEqual(self.windows(), [window])
        self.assertIsNone(first.poll())
        checks = [r for r in self.site.requests() if r.startswith("GET /desktop/updates/latest.json")]
        self.assertEqual(len(checks), 1, "the second launch ends before its update check")

    def test_second_launch_without_a_display_hands_its_link_over(self):
        self.start_program()
        self.wait_for_window()
        self.wait_for_query("")
        second = self.run_program(LINK, DISPLAY="")
        self.assertEqual(second.returncode, 0, second.stderr)
        self.wait_for_query(HOME_QUERY)

    def test_second_launch_without_a_link_focuses_a_visible_window_and_leaves_a_minimised_one(self):
        self.start_program()
        window = self.wait_for_window()
        self.wait_for_query("")
        other = subprocess.Popen(["xmessage", "-name", "other", "in front"], env=dict(os.environ, DISPLAY=self.x.display))
        self.processes.append(other)
        wait_until(lambda: self.active_window() not in ("", window), 10, "another window in front")
        self.assertEqual(self.run_program().returncode, 0)
        wait_until(lambda: self.active_window() == window, 10, "the first window in front")

        self.x.run("xdotool", "windowminimize", window, check=True)
        wait_until(lambda: self.minimised(window), 10, "the window minimised")
        self.assertEqual(self.run_program().returncode, 0)
        time.sleep(1)
        self.assertTrue(self.minimised(window), "a launch without a link leaves it minimised")

        self.assertEqual(self.run_program(LINK).returncode, 0)
        wait_until(lambda: not self.minimised(window), 10, "a link restores the window")

    def minimised(self, window):
        return "_NET_WM_STATE_HIDDEN" in self.x.run("xprop", "-id", window, "_NET_WM_STATE").stdout

    def test_the_system_hands_the_scheme_to_the_running_program(self):
        self.start_program()
        self.wait_for_window()
        self.wait_for_query("")
        env = self.program_env()
        subprocess.run(["gio", "open", "kestovardesktop://auth-callback?code=x"], env=env, check=True, timeout=20)
        self.wait_for_query("?code=x")

        # Every start registers again; the user's files keep one entry each.
        self.close_window()
        self.start_program()
        self.wait_for_window()
        mimeapps = open(os.path.join(self.home, ".config", "mimeapps.list")).read()
        self.assertEqual(mimeapps.count("x-scheme-handler/kestovardesktop="), 1, mimeapps)
        entries = os.listdir(os.path.join(self.home, ".local", "share", "applications"))
        self.assertEqual([e for e in entries if "kestovardesktop" in e], ["com.kestovar.desktop-kestovardesktop-handler.desktop"])


class SecondLaunches(DesktopTestCase):
    def test_twenty_launches_at_once_are_all_handled_by_the_one_instance(self):
        self.write_page("index.html", HOME_PROBE)
        self.start_site()
        first = self.start_program(program=FAULTS_PROGRAM, KQ_FAULT_TRACE_LINKS="1")
        self.wait_for_window()
        env = self.program_env()
        launches = [subprocess.Popen([PROGRAM, f"kestovardesktop://auth-callback?code={i}"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) for i in range(20)]
        for p in launches:
            _, err = p.communicate(timeout=30)
            self.assertEqual(p.returncode, 0, err)
        self.assertEqual(self.windows(), [self.windows()[0]], "one window")
        self.assertIsNone(first.poll(), "the first instance runs on")
        self.close_window()
        _, err = first.communicate(timeout=15)
        home = f"{HOME_URL}?code="
        handled = [line.removeprefix("deep link handled: " + home) for line in err.splitlines()
                   if line.startswith("deep link handled: ")]
        # Each link is handled twice: by the event and by the argument loop.
        self.assertEqual(sorted(handled, key=int), sorted([str(i) for i in range(20)] * 2, key=int))

    def test_after_the_first_instance_is_killed_the_next_start_is_first_at_once(self):
        self.write_page("index.html", HOME_PROBE)
        self.start_site()
        first = self.start_program()
        self.wait_for_window()
        first.kill()
        first.wait()
        wait_until(lambda: not self.windows(), 10, "the window gone")
        # The lock went with the killed process: this start is the first instance, with a window of its own.
        second = self.start_program()
        self.wait_for_window()
        self.assertIsNone(second.poll())
