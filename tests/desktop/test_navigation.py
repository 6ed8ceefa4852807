import re
import time
from urllib.parse import quote

from harness import AUTH_BASE_URL, HOME_URL, SITE_PORT, DesktopTestCase, wait_until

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
