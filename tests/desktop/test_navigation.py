import http.server
import os
import re
import threading
import time
from urllib.parse import quote, urlsplit

from harness import AUTH_BASE_URL, FAULTS_PROGRAM, HOME_URL, SITE_PORT, DesktopTestCase, wait_until

# The local build's maker domain is "localhost"; 127.0.0.1 is a host outside the allow-list that still
# reaches the local site, so frames on it load for real.
OUTSIDE_FRAME = f"http://127.0.0.1:{SITE_PORT}/desktop/frame.html"
AUTHORIZE = f"{AUTH_BASE_URL}/authorize?provider=google&redirect_to=kestovardesktop%3A%2F%2Fauth-callback"


def page(action):
    """A page that does one thing after it has loaded, then reports that it is still there."""
    return f"""<!doctype html><html><body>
<iframe id="frame" src="about:blank"></iframe>
<script>
if (!sessionStorage.getItem('done')) {{
  sessionStorage.setItem('done', '1');
  setTimeout(() => {{ {action} }}, 200);
}}
setTimeout(() => fetch('/desktop/probe?still-here=' + encodeURIComponent(location.href)), 1500);
</script></body></html>"""


FRAME = "<!doctype html><script>fetch('/desktop/probe?frame-loaded=' + location.host);</script>"


class NavigationPolicy(DesktopTestCase):
    def run_page(self, action):
        self.install_url_recorder()
        self.write_page("index.html", page(action))
        self.write_page("frame.html", FRAME)
        site = self.start_site()
        self.program = self.start_program()
        self.wait_for_window()
        site.wait_for_request(r"^GET /desktop/probe\?still-here=" + re.escape(quote(HOME_URL, safe="")))
        return site

    def assert_recorded(self, urls):
        wait_until(lambda: self.recorded_urls() == urls, 10, f"{urls} to be opened; got {self.recorded_urls()}")

    def assert_nothing_recorded(self):
        time.sleep(0.5)
        self.assertEqual(self.recorded_urls(), [])

    def test_outside_link_opens_outside_and_the_page_stays(self):
        self.run_page("const a = document.createElement('a'); a.href = 'https://outside.example/page?x=1';"
                      "document.body.append(a); a.click();")
        self.assert_recorded(["https://outside.example/page?x=1"])

    def test_authorize_url_opens_outside_without_being_requested(self):
        site = self.run_page(f"location.assign('{AUTHORIZE}');")
        self.assert_recorded([AUTHORIZE])
        self.assertFalse([r for r in site.requests() if "/auth/v1/authorize" in r], "the window never asked for it")

    def test_window_open_of_https_opens_outside_and_no_window(self):
        self.run_page("window.open('https://outside.example/popup');")
        self.assert_recorded(["https://outside.example/popup"])
        self.assertEqual(len(self.windows()), 1)
        self.assertEqual(self.x.run("xdotool", "search", "--pid", str(self.program.pid), "--onlyvisible").stdout.split(),
                         self.windows())

    def test_window_open_of_blob_opens_nothing(self):
        self.run_page("window.open(URL.createObjectURL(new Blob(['hi'], {type: 'text/html'})));")
        self.assert_nothing_recorded()
        self.assertEqual(len(self.windows()), 1)

    def test_frame_on_an_outside_host_loads_in_its_frame(self):
        site = self.run_page(f"document.getElementById('frame').src = '{OUTSIDE_FRAME}';")
        site.wait_for_request(r"^GET /desktop/probe\?frame-loaded=127\.0\.0\.1")
        self.assert_nothing_recorded()

    def test_tel_link_does_nothing(self):
        self.run_page("location.href = 'tel:+15551234';")
        self.assert_nothing_recorded()

    def test_program_scheme_in_the_window_does_nothing(self):
        self.run_page("location.href = 'kestovardesktop://auth-callback?code=abc';")
        self.assert_nothing_recorded()

    def test_mailto_opens_outside(self):
        self.run_page("location.href = 'mailto:support@kestovar.example?subject=Hi';")
        self.assert_recorded(["mailto:support@kestovar.example?subject=Hi"])


# Goes to another page of the site (which the window may show), then reports where it is, long after the web
# process has stopped waiting for the answer.
LATE_ANSWER_PAGE = """<!doctype html><script>
setTimeout(() => {
  location.assign('elsewhere.html');
  setTimeout(() => fetch('/desktop/probe?still-here=' + encodeURIComponent(location.href)), 8000);
}, 200);
</script>"""


class LateAnswers(DesktopTestCase):
    def test_an_answer_after_the_limit_counts_as_no_and_the_page_stays(self):
        # The program's judge would let the page go, but answers half a second after the web process's 5 s.
        self.write_page("index.html", LATE_ANSWER_PAGE)
        self.write_page("elsewhere.html", "<!doctype html><script>fetch('/desktop/probe?arrived')</script>")
        site = self.start_site()
        self.program = self.start_program(program=FAULTS_PROGRAM, KQ_FAULT_SLOW_NAVIGATION=f"5500 {HOME_URL}elsewhere.html")
        self.wait_for_window()
        seen = site.wait_for_request(r"^GET /desktop/probe\?(arrived|still-here=)", timeout=60)
        self.assertFalse([r for r in site.requests() if "elsewhere" in r or "arrived" in r], "the window went on")
        self.assertTrue(seen.startswith("GET /desktop/probe?still-here=" + quote(HOME_URL, safe="") + " "), seen)


class SlowServer:
    """A loopback server of the test's own: /slow answers after three seconds, /redirect sends the window to an
    outside host."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                if self.path == "/slow":
                    time.sleep(3)
                    self.answer(200, b"slow-answer", [("Access-Control-Allow-Origin", "*")])
                else:
                    self.answer(302, b"", [("Location", "https://outside.example/redirected")])

            def answer(self, status, body, headers):
                self.send_response(status)
                for name, value in headers + [("Content-Length", str(len(body)))]:
                    self.send_header(name, value)
                self.end_headers()
                try:
                    self.wfile.write(body)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the page's load was stopped

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def slow_fetch_page(slow_url, action):
    """A page that starts a slow fetch, does one thing while it is under way, and reports how the fetch ended."""
    return f"""<!doctype html><html><body>
<iframe id="frame" src="frame.html"></iframe>
<script>
const report = (what) => fetch('/desktop/probe?' + what);
if (!sessionStorage.getItem('done')) {{
  sessionStorage.setItem('done', '1');
  fetch('{slow_url}').then((r) => r.text()).then((t) => report('fetch=' + t), () => report('fetch=failed'));
  setTimeout(() => {{ {action} }}, 300);
}}
setTimeout(() => report('still-here=' + encodeURIComponent(location.href)), 1500);
</script></body></html>"""


class CancelledNavigationsLeaveThePageAlone(DesktopTestCase):
    """The page's own loads go on when the window cancels a navigation of the page."""

    def setUp(self):
        super().setUp()
        self.slow = SlowServer()

    def tearDown(self):
        self.slow.stop()
        super().tearDown()

    def run_page(self, action, frame="<!doctype html>"):
        """Starts the program (and the site, the first time) on a page that does the action."""
        self.install_url_recorder()
        self.write_page("index.html", slow_fetch_page(f"http://127.0.0.1:{self.slow.port}/slow", action))
        self.write_page("frame.html", frame)
        site = self.site or self.start_site()
        seen = len(site.requests())
        self.program = self.start_program()
        self.wait_for_window()
        site.wait_for_request(r"^GET /desktop/probe\?still-here=" + re.escape(quote(HOME_URL, safe="")))
        return site, seen

    def test_a_slow_fetch_survives_each_cancelled_navigation(self):
        link_click = "const a = document.createElement('a'); a.href = '{}'; document.body.append(a); a.click();"
        cases = [
            ("an outside link", link_click.format("https://outside.example/page?x=1"), ["https://outside.example/page?x=1"]),
            ("the authorize URL", f"location.assign('{AUTHORIZE}');", [AUTHORIZE]),
            ("a form sent outside", "const f = document.createElement('form'); f.method = 'post';"
             "f.action = 'https://outside.example/form'; document.body.append(f); f.submit();",
             ["https://outside.example/form"]),
            ("mailto:", "location.href = 'mailto:support@kestovar.example?subject=Hi';",
             ["mailto:support@kestovar.example?subject=Hi"]),
            ("tel:", "location.href = 'tel:+15551234';", []),
            ("the program's own scheme", "location.href = 'kestovardesktop://auth-callback?code=abc';", []),
        ]
        for name, action, opened in cases:
            with self.subTest(name):
                site, seen = self.run_page(action)
                fetched = wait_until(lambda: [r for r in site.requests()[seen:] if r.startswith("GET /desktop/probe?fetch=")],
                                     30, "the fetch to end")
                self.assertTrue(fetched[0].startswith("GET /desktop/probe?fetch=slow-answer "), f"{name}: {fetched}")
                wait_until(lambda: self.recorded_urls() == opened, 10, f"{opened}; got {self.recorded_urls()}")
                self.assertFalse([r for r in site.requests() if "/auth/v1/authorize" in r], "never asked for")
            self.close_window()
            self.program.wait(15)
            if os.path.exists(self.recorded_path):
                os.remove(self.recorded_path)

    def test_a_frame_following_mailto_opens_it_outside_and_the_page_stays(self):
        # No frame can show mailto:, so it is decided for frames too.
        frame = "<!doctype html><a id='m' href='mailto:frame@kestovar.example'>m</a><script>document.getElementById('m').click();</script>"
        site, _ = self.run_page("", frame=frame)
        site.wait_for_request(r"^GET /desktop/probe\?fetch=slow-answer ")
        wait_until(lambda: self.recorded_urls() == ["mailto:frame@kestovar.example"], 10, "the mail link opened outside")

    def test_a_redirect_to_an_outside_host_is_cancelled_and_opened_outside(self):
        # The maker's domain on another port is still allowed; its answer sends the window away.
        self.run_page(f"location.href = 'http://{urlsplit(HOME_URL).hostname}:{self.slow.port}/redirect';")
        wait_until(lambda: self.recorded_urls() == ["https://outside.example/redirected"], 10,
                   f"the redirect opened outside; got {self.recorded_urls()}")
        self.assertEqual(len(self.windows()), 1)
