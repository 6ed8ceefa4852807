// Works out a file's SHA-256 off the page's thread: reading a big file whole and digesting it takes
// long enough to hold up the page, and with it the upload's own chunk sends.
self.onmessage = async ({ data: file }) => {
  try {
    const digest = await crypto.subtle.digest('SHA-256', await file.arrayBuffer());
    self.postMessage({ digest }, [digest]);
  } catch (err) {
    self.postMessage({ error: err?.message || String(err) });
  }
};
