"""The dialog and opener page scripts in the remote home page: their calls are refused, nothing shows and
nothing opens."""

import json
import os
import re
import time
from urllib.parse import parse_qsl, urljoin, urlsplit

from harness import BUILD_DIR, HOME_URL, DesktopTestCase, wait_until

DIALOG_REFUSED = "Command plugin:dialog|message not allowed by ACL"
OPENER_REFUSED = "Command plugin:opener|open_url not allowed by ACL"

# Reports what happens in the page as requests to the site: report({key: value}).
REPORTER = """<script>
const report = (what) => fetch('/desktop/probe?' + new URLSearchParams(what));
window.addEventListener('unhandledrejection', (e) => report({where: WHERE, rejected: String(e.reason)}));
// WebKit tells of an unhandled rejection after a task has run; a promise settled by the program waits for
// the next one, so there always is one.
setInterval(() => {}, 100);
</script>"""


def page(body, where="top"):
    return f"<!doctype html><html><body style='margin:0'>{REPORTER.replace('WHERE', repr(where))}{body}</body></html>"


# A link over the whole page, set up for one case after another: each click reports its case and whether
# it was cancelled once it had been dispatched, then sets up the next case.
def links_page(cases):
    return page(f"""<a id="link" style="position:fixed;inset:0;display:block">link</a>
<script>
const cases = [{", ".join(f"[{href}, '{target}']" for href, target in cases)}];
const link = document.getElementById('link');
let current = 0;
const set_up = () => {{ [link.href, link.target] = cases[current]; }};
set_up();
document.addEventListener('click', (e) => setTimeout(() => {{
  report({{clicked: current, cancelled: e.defaultPrevented}});
  if (++current < cases.length) set_up();
}}));
window.addEventListener('load', () => report({{ready: 1}}));
</script>""")


class Reports:
    def reports(self):
        found = []
        for line in self.site.requests():
            m = re.match(r"^GET (/desktop/probe\?\S*) ", line)
            if m:
                found.append(dict(parse_qsl(urlsplit(m.group(1)).query)))
        return found

    def wait_for_report(self, **expected):
        def seen():
            return next((r for r in self.reports() if all(r.get(k) == v for k, v in expected.items())), None)
        return wait_until(seen, 30, f"a report with {expected}; got {self.reports()}")


class PageScripts(Reports, DesktopTestCase):
    def setUp(self):
        super().setUp()
        self.install_url_recorder()

    def open_home(self, html, **extra_pages):
        self.write_page("index.html", html)
        for name, text in extra_pages.items():
            self.write_page(name, text)
        self.start_site()
        self.start_program()
        return self.wait_for_window()

    def assert_nothing_opened(self):
        time.sleep(1)
        self.assertEqual(self.recorded_urls(), [])
        self.assertEqual(len(self.windows()), 1, "no second window")

    def test_alert_shows_nothing_and_the_page_goes_on(self):
        self.open_home(page("<script>alert('hello'); report({after_alert: 1});</script>"))
        self.wait_for_report(after_alert="1")
        self.wait_for_report(where="top", rejected=DIALOG_REFUSED)
        self.assertEqual(len(self.windows()), 1)

    def test_confirm_rejects_with_the_refusal(self):
        self.open_home(page("<script>confirm('Sure?').then((v) => report({confirmed: v}),"
                            " (e) => report({confirm_failed: String(e)}));</script>"))
        self.wait_for_report(confirm_failed=DIALOG_REFUSED)
        self.assertFalse([r for r in self.reports() if "confirmed" in r])

    def test_a_frame_gets_no_command_either(self):
        frame = page("<script>confirm('Sure?').then((v) => report({frame_confirmed: v}),"
                     " (e) => report({frame_confirm_failed: String(e)})); alert('x');</script>", where="frame")
        self.open_home(page("<iframe src='/desktop/frame.html'></iframe>"), **{"frame.html": frame})
        self.wait_for_report(frame_confirm_failed=DIALOG_REFUSED)
        self.wait_for_report(where="frame", rejected=DIALOG_REFUSED)

    def test_the_home_page_gets_no_core_command(self):
        self.open_home(page("<script>window.__KQ_INTERNALS__.invoke('plugin:window|title')"
                            ".then(() => report({title: 'answered'}), (e) => report({title_failed: String(e)}));"
                            "</script>"))
        self.wait_for_report(title_failed="Command plugin:window|title not allowed by ACL")

    def click(self, window, *modifiers):
        keys = [a for m in modifiers for a in ("keydown", m)]
        release = [a for m in modifiers for a in ("keyup", m)]
        self.x.run("xdotool", "mousemove", "--window", window, "300", "300", *keys, "click", "1", *release,
                   check=True)

    def test_web_link_clicks_that_would_open_a_window_are_cancelled_and_refused(self):
        cases = [
            ("a _blank https link", "'https://outside.example/blank'", "_blank", ()),
            ("a Ctrl-click on an https link", "'https://outside.example/ctrl'", "", ("ctrl",)),
            ("a Shift-click on an https link", "'https://outside.example/shift'", "", ("shift",)),
            ("a _blank mailto link", "'mailto:someone@outside.example'", "_blank", ()),
        ]
        window = self.open_home(links_page([(href, target) for _, href, target, _ in cases]))
        self.wait_for_report(ready="1")
        for index, (what, _, _, modifiers) in enumerate(cases):
            with self.subTest(what):
                self.click(window, *modifiers)
                self.wait_for_report(clicked=str(index), cancelled="true")
                wait_until(lambda: len([r for r in self.reports() if r.get("rejected") == OPENER_REFUSED]) > index,
                           30, f"the refusal of {what}; got {self.reports()}")
        self.assert_nothing_opened()

    def test_a_blank_blob_link_reaches_the_new_window_hook_and_opens_nothing(self):
        window = self.open_home(links_page([("URL.createObjectURL(new Blob(['hi'], {type: 'text/html'}))", "_blank")]))
        self.wait_for_report(ready="1")
        self.click(window)
        self.wait_for_report(clicked="0", cancelled="false")
        self.assert_nothing_opened()
        self.assertFalse([r for r in self.reports() if "rejected" in r], "the opener's script left it alone")


AUTHORITY_APP = os.path.join(BUILD_DIR, "src", "kq-authority-app")


class LocalPageInMain(Reports, DesktopTestCase):
    """A test build with the program's facilities and authority shows a local page in "main"."""

    def test_its_allowed_calls_succeed_and_the_rest_is_refused(self):
        self.install_url_recorder()
        calls = {
            "https": ["plugin:opener|open_url", {"url": "https://outside.example/local"}],
            "mailto": ["plugin:opener|open_url", {"url": "mailto:someone@outside.example"}],
            "ftp": ["plugin:opener|open_url", {"url": "ftp://outside.example/file"}],
            "title": ["plugin:window|title", {}],
            "dialog": ["plugin:dialog|message", {"message": "hi"}],
        }
        app_root = os.path.join(self.workdir, "app")
        os.makedirs(app_root)
        with open(os.path.join(app_root, "index.html"), "w") as f:
            f.write(f"""<!doctype html><script>
const report = (what) => fetch('{urljoin(HOME_URL, "probe")}?' + new URLSearchParams(what), {{mode: 'no-cors'}});
for (const [name, [command, args]] of Object.entries({json.dumps(calls)})) {{
  window.__KQ_INTERNALS__.invoke(command, args).then(
    (value) => report({{call: name, ok: JSON.stringify(value)}}), (error) => report({{call: name, error: String(error)}}));
}}
</script>""")
        self.start_site()
        self.start_program("kq://localhost/index.html", app_root, program=AUTHORITY_APP)
        self.wait_for_report(call="https", ok="null")
        self.wait_for_report(call="mailto", ok="null")
        self.wait_for_report(call="ftp", error="the URL ftp://outside.example/file is not allowed by the opener's scope")
        # Granted, so the check lets it through to the registry, where this build has no such command.
        self.wait_for_report(call="title", error="Command plugin:window|title not found")
        self.wait_for_report(call="dialog", error="Command plugin:dialog|message not allowed by ACL")
        wait_until(lambda: sorted(self.recorded_urls()) == ["https://outside.example/local",
                                                            "mailto:someone@outside.example"],
                   10, f"the two URLs to be opened; got {self.recorded_urls()}")
