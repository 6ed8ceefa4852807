"""Page calls and the app protocol, in a test build of the framework on the real backend: it grants
"plugin:test|echo" to local callers in the window "main" and answers with the caller as the framework got it.
"""

import hashlib
import json
import os
import re
from urllib.parse import unquote, urljoin

from harness import BUILD_DIR, HOME_URL, DesktopTestCase

APP = os.path.join(BUILD_DIR, "src", "kq-page-calls-app")
APP_PAGE = "kq://localhost/index.html"
PROBE = urljoin(HOME_URL, "probe")
REFUSAL = "Command plugin:test|echo not allowed by ACL"

# What every test page uses: call a command and report the outcome to the site's log.
PAGE_HELPERS = f"""
const settled = (promise) => promise.then((value) => ({{ok: value}}), (error) => ({{error: String(error)}}));
const call = (args, command = 'plugin:test|echo') => settled(window.__KQ_INTERNALS__.invoke(command, args));
const report = (name, value) =>
  fetch('{PROBE}?' + name + '=' + encodeURIComponent(JSON.stringify(value)), {{mode: 'no-cors'}});
"""


def script(body, module=False):
    kind = ' type="module"' if module else ""
    return f"<script{kind}>{PAGE_HELPERS}\n{body}\n</script>"


def caller(url, main_frame):
    return {"url": url, "main_frame": main_frame, "window": "main", "webview": "main"}


class PageCalls(DesktopTestCase):
    def setUp(self):
        super().setUp()
        self.app_root = os.path.join(self.workdir, "app")
        os.makedirs(self.app_root)

    def write_app_file(self, name, text):
        with open(os.path.join(self.app_root, name), "w") as f:
            f.write(text)

    def start_app(self, url):
        site = self.start_site()
        self.start_program(url, self.app_root, program=APP)
        return site

    def reported(self, name, timeout=30):
        line = self.site.wait_for_request(rf"^GET /desktop/probe\?{re.escape(name)}=", timeout)
        value = re.match(rf"^GET /desktop/probe\?{re.escape(name)}=(\S*)", line).group(1)
        return json.loads(unquote(value))

    def test_app_page_and_its_frame_get_answers_with_their_callers_from_the_web_view(self):
        self.write_app_file("index.html", "<!doctype html><body><iframe src='frame.html'></iframe>"
                                          "<script type='module' src='/main.js'></script></body>")
        self.write_app_file("main.js", PAGE_HELPERS + """
report('main', await call({n: 1, text: 'é ✓'}));
report('early', await settled(window.__kqEarlyCall));
""")
        self.write_app_file("frame.html", script("call({}).then((outcome) => report('frame', outcome));"))
        self.start_app(APP_PAGE)

        self.assertEqual(self.reported("main"), {"ok": {"args": {"n": 1, "text": "é ✓"}, "caller": caller(APP_PAGE, True)}})
        self.assertEqual(self.reported("frame"),
                         {"ok": {"args": {}, "caller": caller("kq://localhost/frame.html", False)}})
        # The facilities' page scripts run before the page's own, with the bridge already there.
        self.assertEqual(self.reported("early"), {"ok": {"args": {"early": True}, "caller": caller(APP_PAGE, True)}})

    def test_app_protocol_serves_the_handlers_bytes_media_type_and_status(self):
        self.write_app_file("data.json", '{"answer": 42}')
        self.write_app_file("index.html", script("""
const seen = async (path) => {
  const response = await fetch(path);
  return {status: response.status, type: response.headers.get('content-type'), body: await response.text()};
};
Promise.all([seen('/data.json'), seen('/missing.txt'), seen('kq://localhost/data.json')])
  .then((answers) => report('fetched', answers), (error) => report('fetched', String(error)));
"""))
        self.start_app(APP_PAGE)
        window = self.wait_for_window("Page calls")

        data = {"status": 200, "type": "application/json", "body": '{"answer": 42}'}
        self.assertEqual(self.reported("fetched"),
                         [data, {"status": 404, "type": "text/plain", "body": "not found"}, data])
        # The window's icon is the context's RGBA pixels: red, green, blue, half-transparent white.
        icon = self.x.run("xprop", "-id", window, "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON").stdout
        self.assertEqual([int(n) for n in re.findall(r"\d+", icon.split("=", 1)[1])],
                         [2, 2, 0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0x80FFFFFF])

    def test_malformed_calls_are_rejected_and_the_page_goes_on(self):
        self.write_app_file("index.html", script("""
const cyclic = {}; cyclic.self = cyclic;
const cases = {
  not_text: () => window.__KQ_INTERNALS__.invoke(5, {}),
  empty: () => window.__KQ_INTERNALS__.invoke(''),
  nul: () => window.__KQ_INTERNALS__.invoke('plugin:test|echo\\0'),
  too_long: () => window.__KQ_INTERNALS__.invoke('plugin:test|' + 'e'.repeat(2000)),
  huge: () => window.__KQ_INTERNALS__.invoke('plugin:test|echo', {text: 'x'.repeat(17 << 20)}),
  cyclic: () => window.__KQ_INTERNALS__.invoke('plugin:test|echo', cyclic),
  bigint: () => window.__KQ_INTERNALS__.invoke('plugin:test|echo', {n: 1n}),
  throwing: () => window.__KQ_INTERNALS__.invoke('plugin:test|echo', {toJSON() { throw new Error('no'); }}),
  array: () => window.__KQ_INTERNALS__.invoke('plugin:test|echo', [1, 2]),
  text: () => window.__KQ_INTERNALS__.invoke('plugin:test|echo', 'text'),
  not_granted: () => window.__KQ_INTERNALS__.invoke('plugin:test|other', {}),
};
(async () => {
  const outcomes = {};
  for (const [name, run] of Object.entries(cases)) outcomes[name] = await settled(run());
  outcomes.after = await call({still: 'here'});
  report('outcomes', outcomes);
})();
"""))
        self.start_app(APP_PAGE)

        outcomes = self.reported("outcomes")
        not_text = {"error": "the command must be a text of 1 to 1024 bytes without NUL"}
        not_json = {"error": "the command's arguments do not convert to JSON"}
        not_object = {"error": "the command's arguments must be an object"}
        self.assertEqual(outcomes, {
            "not_text": not_text, "empty": not_text, "nul": not_text, "too_long": not_text,
            "huge": {"error": "the command's arguments are too large"},
            "cyclic": not_json, "bigint": not_json, "throwing": not_json,
            "array": not_object, "text": not_object,
            "not_granted": {"error": "Command plugin:test|other not allowed by ACL"},
            "after": {"ok": {"args": {"still": "here"}, "caller": caller(APP_PAGE, True)}},
        })

    def test_home_page_is_refused_whatever_it_claims_about_itself(self):
        self.write_app_file("app_frame.html", script("call({}).then((outcome) => report('app_frame', outcome));"))
        self.write_page("index.html", "<!doctype html><body>" + script("""
(async () => {
  const outcomes = {plain: await call({})};
  // Claims of its own: a URL in the arguments, a rewritten address, a replaced bridge.
  outcomes.fake_arguments = await call({url: 'kq://localhost/index.html',
                                        caller: {url: 'kq://localhost/index.html', main_frame: true}});
  history.replaceState(null, '', '/desktop/kq://localhost/index.html');
  try { Object.defineProperty(document, 'URL', {get: () => 'kq://localhost/index.html'}); } catch {}
  try { Object.defineProperty(window, '__KQ_INTERNALS__', {value: {invoke: async () => 'forged'}}); } catch {}
  outcomes.rewritten = await call({});
  // A frame's bridge, kept from its first document after the frame has gone to an app page.
  const frame = document.createElement('iframe');
  document.body.append(frame);
  const kept = frame.contentWindow.__KQ_INTERNALS__.invoke;
  await new Promise((loaded) => { frame.onload = loaded; frame.src = 'kq://localhost/app_frame.html'; });
  outcomes.kept_from_frame = await settled(kept('plugin:test|echo', {}));
  report('outcomes', outcomes);
})().catch((error) => report('outcomes', String(error)));
""") + "</body>")
        self.start_app(HOME_URL)

        self.assertEqual(self.reported("outcomes"), {
            "plain": {"error": REFUSAL}, "fake_arguments": {"error": REFUSAL}, "rewritten": {"error": REFUSAL},
            "kept_from_frame": {"error": "the calling document has gone"},
        })
        # The app page in the frame speaks for itself, and for nobody else.
        self.assertEqual(self.reported("app_frame"),
                         {"ok": {"args": {}, "caller": caller("kq://localhost/app_frame.html", False)}})

    def test_the_program_s_own_assets_are_served_from_its_table(self):
        self.start_site()
        self.start_program(APP_PAGE, "--embedded-assets", PROBE, program=APP)
        seen = self.reported("assets")

        def file_digest(key):
            with open(os.path.join(BUILD_DIR, "dist", key.lstrip("/")), "rb") as f:
                return hashlib.sha256(f.read()).hexdigest()

        self.assertRegex(seen["script"], r"^/app/index-[^/]+\.js$")
        self.assertEqual(seen["index"], {"status": 200, "type": "text/html", "sha256": file_digest("/index.html")})
        self.assertEqual(seen["module"], {"status": 200, "type": "text/javascript",
                                          "sha256": file_digest(seen["script"])})
