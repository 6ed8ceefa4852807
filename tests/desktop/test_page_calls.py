"""Page calls and the app protocol, in a test build of the framework on the real backend: it grants
"plugin:test|echo" to local callers in the window "main" and answers with the caller as the framework got it.
"""

import glob
import hashlib
import json
import os
import re
import threading
from urllib.parse import unquote, urljoin

from harness import BUILD_DIR, HOME_URL, DesktopTestCase, wait_until

APP = os.path.join(BUILD_DIR, "src", "kq-page-calls-app")
APP_PAGE = "kq://localhost/index.html"
PROBE = urljoin(HOME_URL, "probe")
# The site under another name: an origin of its own.
OTHER_SITE = HOME_URL.replace("//localhost:", "//127.0.0.1:", 1)
REFUSAL = "Command plugin:test|echo not allowed by ACL"
# The main loop's slowest answer to the test build's heartbeat that a burst may cause, in ms: generous, for
# a loaded machine, where WebKit's own taking of 300 large answers holds the main loop for about a second;
# reading each call's arguments or decoding each answer there holds it for many. The target of 100 ms is
# the benchmark's (bench/calls).
MAIN_LOOP_BOUND_MS = 3000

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


def caller(url, main_frame_url=None):
    """A caller as the echo command reports it; without a main frame's URL, the call is the main frame's."""
    return {"url": url, "main_frame": main_frame_url is None, "main_frame_url": main_frame_url or url,
            "window": "main", "webview": "main"}


class PageCalls(DesktopTestCase):
    def setUp(self):
        super().setUp()
        self.app_root = os.path.join(self.workdir, "app")
        os.makedirs(self.app_root)

    def write_app_file(self, name, text):
        with open(os.path.join(self.app_root, name), "w") as f:
            f.write(text)

    def start_app(self, url):
        site = self.site or self.start_site()
        self.program = self.start_program(url, self.app_root, program=APP)
        return site

    def stop_app(self):
        """What the echo command accepted: the program's own record, one answer a line."""
        self.program.terminate()
        out, _ = self.program.communicate(timeout=15)
        return [json.loads(line[len("echo "):]) for line in out.splitlines() if line.startswith("echo ")]

    def reported(self, name, timeout=30, since=0):
        """The value the page reported under this name, in the site's log from request number `since` on."""
        pattern = re.compile(rf"^GET /desktop/probe\?{re.escape(name)}=(\S*)")
        line = wait_until(lambda: next((r for r in self.site.requests()[since:] if pattern.search(r)), None),
                          timeout, f"the report {name!r}; seen: {self.site.requests()[since:]}")
        return json.loads(unquote(pattern.search(line).group(1)))

    def test_app_page_and_its_frame_get_answers_with_their_callers_from_the_web_view(self):
        self.write_app_file("index.html", "<!doctype html><body><iframe src='frame.html'></iframe>"
                                          "<script type='module' src='/main.js'></script></body>")
        self.write_app_file("main.js", PAGE_HELPERS + """
report('main', await call({n: 1, text: 'é ✓'}));
report('early', await settled(window.__kqEarlyCall));
""")
        self.write_app_file("frame.html", script("call({}).then((outcome) => report('frame', outcome));"))
        self.start_app(APP_PAGE)

        self.assertEqual(self.reported("main"), {"ok": {"args": {"n": 1, "text": "é ✓"}, "caller": caller(APP_PAGE)}})
        self.assertEqual(self.reported("frame"),
                         {"ok": {"args": {}, "caller": caller("kq://localhost/frame.html", APP_PAGE)}})
        # The facilities' page scripts run before the page's own, with the bridge already there.
        self.assertEqual(self.reported("early"), {"ok": {"args": {"early": True}, "caller": caller(APP_PAGE)}})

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

    def test_app_protocol_serves_no_other_host_or_port(self):
        # A page that says where it was served, framed at the program's own address and at two others:
        # only the first runs; the others are the protocol's "not found".
        self.write_app_file("whoami.html", script("report('served', location.href);"))
        urls = ["kq://localhost/whoami.html", "kq://evil.example/whoami.html", "kq://localhost:8080/whoami.html"]
        self.write_app_file("index.html", "".join(f"<iframe src='{url}'></iframe>" for url in urls) + script(
            "addEventListener('load', () => setTimeout(() => report('loaded', true), 500));"))
        self.start_app(APP_PAGE)

        self.reported("loaded")
        served = [unquote(r.split("served=", 1)[1].split()[0]) for r in self.site.requests() if "probe?served=" in r]
        self.assertEqual(served, [json.dumps(urls[0])])

    def test_malformed_calls_are_rejected_and_the_page_goes_on(self):
        self.write_app_file("index.html", script("""
const cyclic = {}; cyclic.self = cyclic;
const cases = {
  not_text: () => window.__KQ_INTERNALS__.invoke(5, {}),
  empty: () => window.__KQ_INTERNALS__.invoke(''),
  nul: () => window.__KQ_INTERNALS__.invoke('plugin:test|echo\\0'),
  too_long: () => window.__KQ_INTERNALS__.invoke('plugin:test|' + 'e'.repeat(2000)),
  huge: () => window.__KQ_INTERNALS__.invoke('plugin:test|echo', {text: 'x'.repeat(17 << 20)}),
  over_limit: () => window.__KQ_INTERNALS__.invoke('plugin:test|echo', {text: 'x'.repeat(4 << 20)}),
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
            "over_limit": {"error": "the command's arguments are too large"},
            "cyclic": not_json, "bigint": not_json, "throwing": not_json,
            "array": not_object, "text": not_object,
            "not_granted": {"error": "Command plugin:test|other not allowed by ACL"},
            "after": {"ok": {"args": {"still": "here"}, "caller": caller(APP_PAGE)}},
        })

    def test_a_page_has_at_most_1024_calls_waiting_for_their_answers(self):
        # Made in one turn of the page's script, once the facilities' early call has its answer, no call can
        # have its answer yet: 1,024 go, the next is refused, and once the answers are in the page calls
        # again. (A command that writes nothing: the echoes of 1,024 calls would fill the pipe that nobody
        # reads meanwhile.)
        self.write_app_file("index.html", script("""
const answered = (outcome) => 'ok' in outcome;
settled(window.__kqEarlyCall).then(() =>
  Promise.all(Array.from({length: 1025}, () => call({}, 'plugin:test|main_loop')))).then(async (outcomes) => {
  report('pending', {accepted: outcomes.filter(answered).length,
                     refused: outcomes.flatMap((outcome, n) => answered(outcome) ? [] : [[n, outcome.error]]),
                     after: answered(await call({}, 'plugin:test|main_loop'))});
});
"""))
        self.start_app(APP_PAGE)

        self.assertEqual(self.reported("pending"), {
            "accepted": 1024, "refused": [[1024, "too many commands are waiting for their answers"]], "after": True,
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
        # The app page in the frame gets no more than the page that frames it.
        self.assertEqual(self.reported("app_frame"), {"error": REFUSAL})

    def test_app_pages_under_a_remote_main_frame_are_refused(self):
        self.write_app_file("outer.html", "<iframe src='inner.html'></iframe>" +
                            script("call({}).then((outcome) => report('outer', outcome));"))
        self.write_app_file("inner.html", script("call({}).then((outcome) => report('inner', outcome));"))
        self.write_page("index.html", "<iframe src='kq://localhost/outer.html'></iframe>")
        self.start_app(HOME_URL)

        for frame in ("outer", "inner"):
            with self.subTest(frame):
                self.assertEqual(self.reported(frame), {"error": REFUSAL})

    def test_a_document_that_navigates_to_an_app_page_keeps_its_own_url_while_it_runs(self):
        # A document calls in a loop across the navigation of its frame, or of the main frame, to an app
        # page: until its successor takes over it is still itself, and after that its calls go nowhere.
        loop = """
const loop = (navigate) => {
  const outcomes = {};
  let calls = 0;
  // Calls that follow each other's answers, several at once, so that some come while the navigation runs.
  const chain = async () => {
    for (;;) {
      const outcome = await call({race: ++calls});
      const key = outcome.ok ? 'accepted' : outcome.error;
      outcomes[key] = (outcomes[key] || 0) + 1;
      parent.postMessage(outcomes, '*');
    }
  };
  navigate();
  for (let i = 0; i < 16; i++) chain();
};
"""
        landing = script("if (window === top) report('landed', location.href); else parent.postMessage('landed', '*');")
        # Tells the test what the looping frame saw, once its successor is there.
        collector = script("""
let seen = null;
addEventListener('message', (event) => { if (event.data === 'landed') report('race', seen); else seen = event.data; });
""")
        self.write_app_file("landing.html", landing)
        self.write_page("race_frame.html", script(loop + "loop(() => { location.href = 'kq://localhost/landing.html'; });"))
        remote_frame = f"<iframe src='{OTHER_SITE}race_frame.html'></iframe>"
        self.write_app_file("race_app.html", remote_frame + collector)
        self.write_page("race_home.html", remote_frame + collector)
        # An app page under the home page, while the home page goes to an app page.
        self.write_app_file("looper.html", script(loop + "loop(() => parent.postMessage('looping', '*'));"))
        self.write_page("race_top.html", "<iframe src='kq://localhost/looper.html'></iframe>" + script(
            "addEventListener('message', () => { location.href = 'kq://localhost/landing.html'; }, {once: true});"))

        for what, main, frame_report in [
            ("a frame of another origin in an app page goes to an app page", "kq://localhost/race_app.html", True),
            ("a frame of another origin in the home page goes to an app page", urljoin(HOME_URL, "race_home.html"), True),
            ("the home page goes to an app page while its app frame calls", urljoin(HOME_URL, "race_top.html"), False),
        ]:
            with self.subTest(what):
                since = len(self.site.requests()) if self.site else 0
                self.start_app(main)
                if frame_report:
                    outcomes = self.reported("race", since=since)
                    self.assertEqual(list(outcomes), [REFUSAL])
                else:
                    self.assertEqual(self.reported("landed", since=since), "kq://localhost/landing.html")
                accepted = [answer for answer in self.stop_app() if "race" in answer["args"]]
                self.assertEqual(accepted, [])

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

    def test_a_burst_of_refused_calls_with_large_arguments_leaves_the_main_loop_answering(self):
        # A remote frame of an app page calls 64 times, a few calls at a time, with one shared large value:
        # over the limit (the web process refuses it) or just under it (the program does). The app page asks
        # the main loop's slowest answer before and after.
        self.write_app_file("burst.html", "<iframe src='%sburst_frame.html'></iframe>" % OTHER_SITE + script("""
addEventListener('message', async (event) => {
  const worst = await call({}, 'plugin:test|main_loop');
  report('burst', {outcomes: event.data, worst: worst.ok});
});
addEventListener('load', () => call({}, 'plugin:test|main_loop').then(() => frames[0].postMessage(
  Number(new URLSearchParams(location.search).get('length')), '*')));
"""))
        self.write_page("burst_frame.html", script("""
addEventListener('message', async (event) => {
  const args = {text: 'x'.repeat(event.data)};
  const outcomes = {};
  for (let sent = 0; sent < 64; sent += 4) {
    const batch = await Promise.all([0, 1, 2, 3].map(() => call(args)));
    for (const outcome of batch) outcomes[outcome.error || 'accepted'] = (outcomes[outcome.error || 'accepted'] || 0) + 1;
  }
  parent.postMessage(outcomes, '*');
}, {once: true});
"""))
        for length, refusal in [(15 << 20, "the command's arguments are too large"), ((4 << 20) - 64, REFUSAL)]:
            with self.subTest(length=length):
                since = len(self.site.requests()) if self.site else 0
                self.start_app(f"kq://localhost/burst.html?length={length}")

                burst = self.reported("burst", timeout=120, since=since)
                self.assertLess(burst["worst"], MAIN_LOOP_BOUND_MS)
                self.assertEqual(burst["outcomes"], {refusal: 64})
                self.stop_app()

    def test_arguments_of_every_allowed_size_arrive_whole(self):
        # JSON of each side of the size above which the web process hands the arguments over beside its
        # message, and of the largest size allowed, with text that is not ASCII.
        inline = 64 << 10
        lengths = [inline, inline + 1, 4 << 20]
        self.write_app_file("index.html", script("""
const textOf = (length) => '\\u00e9 \\u2713' + 'x'.repeat(length - '{"text":""}'.length - 6);  // 6 bytes in UTF-8
(async () => {
  const arrived = [];
  for (const length of %s) {
    const text = textOf(length);
    const outcome = await call({text});
    arrived.push(outcome.ok ? outcome.ok.args.text === text : outcome.error);
  }
  report('arrived', arrived);
})();
""" % json.dumps(lengths)))
        self.start_app(APP_PAGE)
        # The echoes are as large as the calls: read them while the program runs.
        echoes = []
        reader = threading.Thread(target=lambda: echoes.extend(self.program.stdout), daemon=True)
        reader.start()

        self.assertEqual(self.reported("arrived", timeout=60), [True] * len(lengths))
        self.program.terminate()
        self.program.wait(15)
        reader.join(15)
        texts = [json.loads(line[len("echo "):])["args"]["text"] for line in echoes
                 if line.startswith("echo ") and '"early"' not in line]
        self.assertEqual([len(json.dumps({"text": t}, ensure_ascii=False, separators=(",", ":")).encode())
                          for t in texts], lengths)
        self.assertTrue(all(t.startswith("é ✓x") for t in texts))

    def test_app_protocol_flood_leaves_the_main_loop_answering(self):
        # 300 fetches at once of the largest carried file, the PDF.js worker, from the program's own table.
        worker = glob.glob(os.path.join(BUILD_DIR, "dist", "app", "pdf.worker*.mjs"))
        self.assertEqual(len(worker), 1, "the build carries one PDF.js worker")
        path = "/" + os.path.relpath(worker[0], os.path.join(BUILD_DIR, "dist"))
        with open(worker[0], "rb") as f:
            worker_bytes = f.read()
        flood = os.path.join(self.workdir, "flood.js")
        with open(flood, "w") as f:
            f.write(PAGE_HELPERS + """
if (window === window.top) addEventListener('DOMContentLoaded', async () => {
  const path = %s;
  await call({}, 'plugin:test|main_loop');
  // Every body is read to its end; the first one's bytes are compared, the others' lengths.
  const digest = async (bytes) => Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', bytes)),
                                             (b) => b.toString(16).padStart(2, '0')).join('');
  let sha256 = null;
  const answers = await Promise.all(Array.from({length: 300}, async (_, i) => {
    const response = await fetch(path);
    const bytes = await response.arrayBuffer();
    if (i === 0) sha256 = await digest(bytes);
    return response.status + ' ' + bytes.byteLength;
  }));
  const worst = await call({}, 'plugin:test|main_loop');
  const counts = {};
  for (const answer of answers) counts[answer] = (counts[answer] || 0) + 1;
  report('flood', {counts, sha256, worst: worst.ok});
});
""" % json.dumps(path))
        self.start_site()
        self.start_program(APP_PAGE, "--embedded-assets", PROBE, flood, program=APP)

        seen = self.reported("flood", timeout=120)
        self.assertEqual(seen["counts"], {f"200 {len(worker_bytes)}": 300})
        self.assertEqual(seen["sha256"], hashlib.sha256(worker_bytes).hexdigest())
        self.assertLess(seen["worst"], MAIN_LOOP_BOUND_MS)
