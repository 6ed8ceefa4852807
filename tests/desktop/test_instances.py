"""What other local processes can and cannot do to the running program: its sockets and its runtime folder."""
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

from harness import DesktopTestCase, wait_until
from test_deep_links import HOME_PROBE, HOME_QUERY, LINK, encoded

IDENTIFIER = "com.kestovar.desktop"
NOBODY = 65534

# Run as another user: takes the single-instance lock, listens on the socket beside it, and writes what it
# receives to standard output.
FOREIGN_LISTENER = """
import fcntl, os, socket, sys
folder = sys.argv[1]
lock = open(os.path.join(folder, sys.argv[2] + "-sim.lock"), "w")
fcntl.flock(lock, fcntl.LOCK_EX)
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(os.path.join(folder, sys.argv[2] + "-siw.sock"))
listener.listen(4)
print("ready", flush=True)
listener.settimeout(20)
while True:
    try:
        connection, _ = listener.accept()
    except socket.timeout:
        break
    connection.settimeout(2)
    try:
        while data := connection.recv(4096):
            sys.stdout.write(data.hex())
            sys.stdout.flush()
    except socket.timeout:
        pass
"""


class Instances(DesktopTestCase):
    def setUp(self):
        super().setUp()
        self.write_page("index.html", HOME_PROBE)
        self.site = self.start_site()

    def wait_for_query(self, query):
        return self.site.wait_for_request(r"^GET /desktop/probe\?query=" + encoded(query) + " ")

    def navigation_socket(self, pid):
        """The abstract name the program listens on for its web processes."""
        prefix = f"@{IDENTIFIER}-navigation-{pid}-"
        with open("/proc/net/unix") as table:
            names = {line.split()[-1] for line in table if line.split()[-1].startswith(prefix)}
        self.assertEqual(len(names), 1, names)
        return "\0" + names.pop()[1:]

    def test_a_peer_stopping_half_way_through_a_question_holds_up_nothing(self):
        first = self.start_program()
        self.wait_for_window()
        self.wait_for_query("")
        holder = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        holder.connect(self.navigation_socket(first.pid))
        holder.sendall(b"\x01")  # the first byte of a question, and nothing more
        try:
            second = self.run_program(LINK)
            self.assertEqual(second.returncode, 0, second.stderr)
            self.wait_for_query(HOME_QUERY)
            # The program does not wait for the rest: it closes the connection.
            holder.settimeout(30)
            self.assertEqual(holder.recv(16), b"")
        finally:
            holder.close()
        self.assertIsNone(first.poll())

    def test_after_a_first_and_a_second_launch_and_a_close_no_file_of_ours_stays(self):
        first = self.start_program()
        self.wait_for_window()
        self.wait_for_query("")
        self.assertEqual(self.run_program(LINK).returncode, 0)
        self.wait_for_query(HOME_QUERY)
        self.close_window()
        self.assertEqual(first.wait(15), 0)
        # Only the program's own files count: GTK's settings client keeps a folder of its own there.
        self.assertEqual([f for f in os.listdir(self.runtime_dir) if f.startswith(IDENTIFIER)], [])

    def test_a_planted_temporary_folder_of_another_user_does_not_stop_the_start(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to plant another user's folder")
        temp = os.path.join(self.workdir, "tmp")
        planted = os.path.join(temp, f"{IDENTIFIER}-{os.getuid()}")
        os.makedirs(planted, mode=0o700)
        os.chown(planted, NOBODY, NOBODY)
        program = self.start_program(LINK, XDG_RUNTIME_DIR="", TMPDIR=temp)
        self.wait_for_window()
        self.wait_for_query(HOME_QUERY)
        self.assertIsNone(program.poll())
        self.assertEqual(os.listdir(planted), [])

    def test_another_users_socket_gets_no_link_and_the_launch_runs_on_its_own(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to act as another user")
        cases = {
            "a runtime folder everyone may write to": 0o1777,
            "a private runtime folder holding another user's socket": 0o700,
        }
        for name, mode in cases.items():
            with self.subTest(name):
                # Outside the test's private folder, so that the other user can reach it.
                folder = tempfile.mkdtemp(prefix="kq-shared-run-")
                self.addCleanup(shutil.rmtree, folder, True)
                os.chmod(folder, 0o1777)
                listener = subprocess.Popen(["/usr/bin/python3", "-c", FOREIGN_LISTENER, folder, IDENTIFIER],
                                            user=NOBODY, group=NOBODY, cwd="/", stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, text=True)
                self.processes.append(listener)
                self.assertEqual(listener.stdout.readline(), "ready\n")
                os.chmod(folder, mode)
                seen = len(self.site.requests())

                program = self.start_program(LINK, XDG_RUNTIME_DIR=folder)
                wait_until(lambda: [r for r in self.site.requests()[seen:]
                                    if r.startswith(f"GET /desktop/probe?query={encoded(HOME_QUERY)} ")], 30,
                           "the launch to handle its own link")
                self.wait_for_window()
                self.assertIsNone(program.poll(), "it runs as an instance of its own")
                listener.kill()
                received, _ = listener.communicate()
                self.assertEqual(received, "", "the other user's socket got nothing")
                self.close_window()
                self.assertEqual(program.wait(15), 0)


if __name__ == "__main__":
    unittest.main()
