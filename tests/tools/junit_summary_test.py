"""The closing line of scripts/test over real JUnit reports, as node's test runner writes them."""
import os
import shutil
import subprocess
import tempfile
import unittest

SUMMARY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "junit-summary")

# A failure message as Playwright writes it: its call log carries terminal colour codes.
TESTS = r"""
import { test } from 'node:test';
test('passes', () => {});
test('fails', () => {
  throw new Error("page.click: Timeout 500ms exceeded.\nCall log:\n\x1b[2m  - waiting for locator('#x')\x1b[22m\x07");
});
"""


class JunitSummary(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kq-junit-")
        self.addCleanup(shutil.rmtree, self.dir)

    def node_report(self, name):
        source = os.path.join(self.dir, "colours.test.mjs")
        with open(source, "w") as f:
            f.write(TESTS)
        subprocess.run(["node", "--test", "--test-reporter=junit",
                        f"--test-reporter-destination={os.path.join(self.dir, name)}", source],
                       capture_output=True, check=False)
        os.remove(source)

    def suites(self, lines):
        with open(os.path.join(self.dir, "suites.tsv"), "w") as f:
            f.writelines(f"{file}\t{name}\n" for file, name in lines)

    def summary(self):
        result = subprocess.run(["python3", SUMMARY, "sum", self.dir], capture_output=True, text=True)
        return result.returncode, result.stdout.splitlines()

    def test_colour_codes_in_a_failure_do_not_hide_the_counts_or_the_case(self):
        self.node_report("web.xml")
        with open(os.path.join(self.dir, "web.xml"), "rb") as f:
            self.assertIn(b"\x1b[2m", f.read(), "the fixture must carry colour codes")
        self.suites([("web.xml", "web desktop tests")])
        status, lines = self.summary()
        self.assertEqual(lines[0], "  web desktop tests (web.xml): 1 passed, 1 failed, 0 skipped")
        # The failed case is named, with the start of its message, so a CI log's tail says what failed.
        self.assertRegex(lines[1], r"^    failed: test\.fails: page\.click: Timeout 500ms exceeded\.[^\x1b]*$")
        self.assertEqual(lines[2:], ["1 passed, 1 failed"])
        self.assertEqual(status, 1)

    def test_missing_and_unreadable_reports_fail_under_the_suite_name(self):
        self.node_report("web.xml")
        with open(os.path.join(self.dir, "web.xml"), "rb") as f:
            cut = f.read()[:150]
        with open(os.path.join(self.dir, "web.xml"), "wb") as f:
            f.write(cut)  # a runner that died while writing
        self.suites([("web.xml", "web desktop tests"), ("ctest.xml", "C++ unit, site and desktop tests")])
        subprocess.run(["python3", SUMMARY, "record", os.path.join(self.dir, "build.xml"), "build", "0"], check=True)
        status, lines = self.summary()
        self.assertEqual(lines[0], "  build.xml: 1 passed, 0 failed, 0 skipped")
        self.assertEqual(lines[1], "  C++ unit, site and desktop tests (ctest.xml): FAILED, the suite wrote no report; "
                                   "counted as 1 failed")
        self.assertRegex(lines[2], r"^  web desktop tests \(web\.xml\): FAILED, unreadable report: .+; counted as 1 failed$")
        self.assertEqual(lines[3], "1 passed, 2 failed")
        self.assertEqual(status, 1)

    def test_all_passing(self):
        subprocess.run(["python3", SUMMARY, "record", os.path.join(self.dir, "url-diff.xml"), "url-diff", "0"],
                       check=True)
        self.assertEqual(self.summary(), (0, ["  url-diff.xml: 1 passed, 0 failed, 0 skipped", "1 passed, 0 failed"]))


if __name__ == "__main__":
    unittest.main()
