"""Runs the real program under a private X server with a window manager, against the real local site.

Every test gets its own X display (Xvfb + openbox), its own home and XDG folders, and a site that serves
a web root the test writes. The site's access log tells what the page asked for.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_DIR = os.environ.get("KQ_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
PROGRAM = os.path.join(BUILD_DIR, "src", "kestovar-desktop")
FAULTS_PROGRAM = os.path.join(BUILD_DIR, "src", "kestovar-desktop-faults")
SITE = os.path.join(BUILD_DIR, "site", "kq-site")


def build_settings(build_dir):
    """The site settings the build was made with (its web-settings.env: KEY=VALUE lines)."""
    path = os.path.join(build_dir, "web-settings.env")
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        raise RuntimeError(f"no {path}: configure the build first (scripts/build)") from None
    return dict(line.split("=", 1) for line in lines if "=" in line)


SETTINGS = build_settings(BUILD_DIR)
SITE_PORT = int(SETTINGS["KQ_SITE_PORT"])
HOME_URL = SETTINGS["KQ_HOME_URL"]  # "http://localhost:<port>/desktop/" in the local build
AUTH_BASE_URL = SETTINGS["KQ_AUTH_BASE_URL"]
TITLE = "Kestovar Desktop"
# The start-up benchmark's page, also the one the program's start-up code order is made on: it asks the
# site for "/desktop/probe?loaded=..." at its load event.
LOAD_PROBE_PAGE = """<!doctype html><html><head><title>bench</title></head><body><h1>Kestovar</h1>
<script>addEventListener('load', () => fetch('/desktop/probe?loaded=' + Date.now()));</script></body></html>"""


def wait_until(predicate, timeout, what, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


class XServer:
    """Xvfb on a free display number, with openbox managing the windows."""

    def __init__(self, workdir):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1920x1200x24", "-nolisten", "tcp"],
            pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            self.display = ":" + f.readline().strip()
        env = dict(os.environ, DISPLAY=self.display, HOME=workdir)
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: self.run("wmctrl", "-m").returncode == 0, 30, "the window manager")

    def run(self, *cmd, check=False):
        return subprocess.run(cmd, env=dict(os.environ, DISPLAY=self.display), capture_output=True, text=True,
                              check=check)

    def stop(self):
        for p in (self.wm, self.xvfb):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()


class Site:
    def __init__(self, web_root, data_dir, log_path, extra_args=()):
        self.log_path = log_path
        self.process = subprocess.Popen(
            [SITE, "serve", "--web-root", web_root, "--data-dir", data_dir, "--port", str(SITE_PORT),
             "--access-log", log_path, *extra_args],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.process.stdout.readline()
        if "listening on" not in line:
            self.process.kill()
            raise AssertionError(f"the site did not start: {line!r}")

    def requests(self):
        try:
            with open(self.log_path) as f:
                return [line.rstrip("\n") for line in f]
        except FileNotFoundError:
            return []

    def wait_for_request(self, pattern, timeout=30):
        regex = re.compile(pattern)
        return wait_until(lambda: next((r for r in self.requests() if regex.search(r)), None), timeout,
                          f"a request matching {pattern!r}; seen: {self.requests()}")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()


class DesktopTestCase(unittest.TestCase):
    """A fresh display, home and site for every test."""

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="kq-desktop-")
        self.web_root = os.path.join(self.workdir, "web")
        os.makedirs(self.web_root)
        self.home = os.path.join(self.workdir, "home")
        self.runtime_dir = os.path.join(self.workdir, "run")
        for d in (self.home, self.runtime_dir):
            os.makedirs(d, mode=0o700)
        self.x = XServer(self.workdir)
        self.site = None
        self.processes = []
        self.bus = None

    def tearDown(self):
        for p in self.processes:
            if p.poll() is None:
                p.kill()
            _, err = p.communicate()
            if err:
                print(f"--- standard error of {p.args[0]} (exit {p.returncode}):\n{err}", file=sys.stderr)
        if self.site:
            self.site.stop()
        if self.bus:
            os.killpg(self.bus.pid, signal.SIGTERM)  # the bus and the accessibility services it started
            self.bus.wait()
            self.bus.stdout.close()
        self.x.stop()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def write_page(self, name, html):
        path = os.path.join(self.web_root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(html)

    def start_site(self, *extra_args):
        self.site = Site(self.web_root, os.path.join(self.workdir, "site-data"),
                         os.path.join(self.workdir, "access.log"), extra_args)
        return self.site

    def start_accessibility_bus(self):
        """A session bus of the test's own, so that the program's windows can be read as a screen reader does."""
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        self.bus_address = self.bus.stdout.readline().strip()

    def accessible_window(self, name):
        """The texts and buttons of the program's window with this accessible name (a message dialog's is its
        kind: "Information", "Error"), or None."""
        env = dict(os.environ, DISPLAY=self.x.display, DBUS_SESSION_BUS_ADDRESS=self.bus_address)
        result = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "tools", "dialog_contents.py"), name],
                                env=env, capture_output=True, text=True, timeout=30)
        return json.loads(result.stdout) if result.returncode == 0 else None

    def program_env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("KQ_FAULT", "DBUS_"))}
        env.update(DISPLAY=self.x.display, HOME=self.home, XDG_RUNTIME_DIR=self.runtime_dir,
                   XDG_DATA_HOME=os.path.join(self.home, ".local", "share"),
                   XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                   XDG_CACHE_HOME=os.path.join(self.home, ".cache"), NO_AT_BRIDGE="1")
        if self.bus:
            env.update(DBUS_SESSION_BUS_ADDRESS=self.bus_address, NO_AT_BRIDGE="0")
        env.update(extra)
        return env

    def start_program(self, *args, program=PROGRAM, **env):
        p = subprocess.Popen([program, *args], env=self.program_env(**env), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        self.processes.append(p)
        return p

    def run_program(self, *args, program=PROGRAM, timeout=30, **env):
        return subprocess.run([program, *args], env=self.program_env(**env), capture_output=True, text=True,
                              timeout=timeout)

    def windows(self, title=TITLE):
        out = self.x.run("xdotool", "search", "--name", f"^{re.escape(title)}$").stdout.split()
        return [w for w in out if w]

    def managed_windows(self):
        listing = self.x.run("wmctrl", "-l").stdout.splitlines()
        return {int(line.split()[0], 16) for line in listing if line.strip()}

    def wait_for_window(self, title=TITLE, timeout=30):
        """The window's id, once it is mapped and the window manager has taken it."""
        window = wait_until(lambda: self.windows(title), timeout, f"a window titled {title!r}")[0]
        wait_until(lambda: int(window) in self.managed_windows(), timeout, f"the window manager to take {title!r}")
        return window

    def geometry(self, window):
        info = self.x.run("xwininfo", "-id", window, check=True).stdout
        width = int(re.search(r"Width: (\d+)", info).group(1))
        height = int(re.search(r"Height: (\d+)", info).group(1))
        return width, height

    def install_url_recorder(self, schemes=("http", "https", "mailto", "tel", "ftp", "file")):
        """Makes a recorder the user's default handler for the schemes: it writes each URL it is given."""
        self.recorded_path = os.path.join(self.workdir, "opened-urls")
        recorder = os.path.join(self.workdir, "url-recorder")
        with open(recorder, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{self.recorded_path}'\n")
        os.chmod(recorder, 0o755)
        self.install_handler(f"{recorder} %u", schemes)

    def install_handler(self, exec_line, schemes):
        """A desktop entry with this Exec line, made the user's default for the schemes."""
        name = f"kq-test-handler-{len(os.listdir(self.workdir))}.desktop"
        apps = os.path.join(self.home, ".local", "share", "applications")
        os.makedirs(apps, exist_ok=True)
        mime_types = ";".join(f"x-scheme-handler/{s}" for s in schemes)
        with open(os.path.join(apps, name), "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName=Test handler\nNoDisplay=true\n"
                    f"Exec={exec_line}\nMimeType={mime_types};\n")
        config = os.path.join(self.home, ".config")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n")
            for s in schemes:
                f.write(f"x-scheme-handler/{s}={name}\n")

    def recorded_urls(self):
        try:
            with open(self.recorded_path) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def close_window(self, title=TITLE):
        self.x.run("wmctrl", "-c", title, check=True)
