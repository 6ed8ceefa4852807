import os
import subprocess
import time

from harness import PROGRAM, SITE, DesktopTestCase, wait_until

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DIST = os.environ.get("KQ_DIST_DIR", os.path.join(ROOT, "dist"))

# Acts as the user's browser: given the authorize URL it opens the provider page, signs the test
# account in, and hands the link it is sent to back to the system, which starts the program with it.
BROWSER = r'''#!/usr/bin/env python3
import http.client, re, subprocess, sys, urllib.parse
program, url = sys.argv[1], sys.argv[2]
with open(sys.argv[3], "a") as log:
    log.write(url + "\n")
parts = urllib.parse.urlsplit(url)
connection = http.client.HTTPConnection(parts.hostname, parts.port)
connection.request("GET", parts.path + "?" + parts.query)
page = connection.getresponse().read().decode()
flow = re.search(r'name="flow" value="([^"]+)"', page).group(1)
user = re.search(r'name="user_id" value="([^"]+)"', page).group(1)
body = urllib.parse.urlencode({"flow": flow, "user_id": user})
connection.request("POST", "/auth/v1/authorize", body, {"Content-Type": "application/x-www-form-urlencoded"})
link = connection.getresponse().getheader("Location")
subprocess.run([program, link], check=True)
'''


class SignInRoad(DesktopTestCase):
    def test_google_sign_in_through_the_system_browser_ends_on_the_signed_in_desktop(self):
        self.assertTrue(os.path.exists(os.path.join(DIST, "index.html")), "the web desktop is built into dist/")
        data = os.path.join(self.workdir, "site-data")
        subprocess.run([SITE, "add-user", "--data-dir", data, "--email", "ada@kestovar.test", "--password",
                        "correct horse", "--name", "Ada"], check=True, capture_output=True)
        self.web_root = DIST
        self.recorded_path = os.path.join(self.workdir, "opened-urls")
        browser = os.path.join(self.workdir, "browser")
        with open(browser, "w") as f:
            f.write(BROWSER)
        os.chmod(browser, 0o755)
        self.install_handler(f"{browser} {PROGRAM} %u {self.recorded_path}", ["http", "https"])
        site = self.start_site()
        self.program = self.start_program()
        self.wait_for_window()
        site.wait_for_request(r"^GET /favicon.svg 200")  # the sign-in card is on screen
        time.sleep(2)

        # The page's own button, reached from the keyboard: the email field has the focus, then come the
        # password, "Sign in" and "Continue with Google".
        window = self.windows()[0]
        self.x.run("xdotool", "windowactivate", "--sync", window, check=True)
        self.x.run("xdotool", "key", "--delay", "100", "Tab", "Tab", "Tab", "Return", check=True)
        wait_until(lambda: self.recorded_urls(), 20, "the authorize URL to open in the browser")
        authorize = self.recorded_urls()[0]
        self.assertIn("/auth/v1/authorize?provider=google", authorize)
        self.assertIn("redirect_to=kestovardesktop%3A%2F%2Fauth-callback", authorize)
        site.wait_for_request(r"^GET /desktop/\?code=")
        site.wait_for_request(r"^POST /auth/v1/token\?grant_type=pkce 200")
        self.assertIsNone(self.program.poll())
        self.assertEqual(len(self.windows()), 1)
        time.sleep(1)
        self.x.run("import", "-window", "root", os.path.join(os.environ.get("KQ_SCREENSHOT_DIR", self.workdir),
                                                              "signed-in.png"))
