"""The built page's workers in the program's own web view: the upload's checksum worker answers the
SHA-256 of a picked file's bytes."""

import glob
import hashlib
import os
import shutil

from harness import BUILD_DIR, DesktopTestCase
from test_page_scripts import Reports, page

SIZE = 3 * 1024 * 1024 + 7


class PageWorkers(Reports, DesktopTestCase):
    def test_the_checksum_worker_digests_a_file(self):
        built = glob.glob(os.path.join(BUILD_DIR, "dist", "app", "checksum-*.js"))
        self.assertEqual(len(built), 1, "the build carries one checksum worker")
        name = os.path.basename(built[0])
        shutil.copy(built[0], os.path.join(self.web_root, name))
        self.write_page("index.html", page(f"""<script>
const bytes = new Uint8Array({SIZE});
for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31 + (i >> 12)) & 255;
const worker = new Worker('/desktop/{name}', {{ type: 'module' }});
worker.onmessage = ({{ data }}) => report(data.error === undefined
  ? {{ sha256: Array.from(new Uint8Array(data.digest), (b) => b.toString(16).padStart(2, '0')).join('') }}
  : {{ failed: data.error }});
worker.onerror = (event) => report({{ failed: 'the worker did not start: ' + event.message }});
worker.postMessage(new File([bytes], 'picked.bin'));
</script>"""))
        self.start_site()
        self.start_program()
        data = bytes((i * 31 + (i >> 12)) & 255 for i in range(SIZE))
        self.wait_for_report(sha256=hashlib.sha256(data).hexdigest())
        self.assertFalse([r for r in self.reports() if "failed" in r or "rejected" in r], self.reports())
