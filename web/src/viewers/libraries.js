// The document libraries are separate build files: each is fetched the first time a viewer needs it
// and kept for the rest of the page's life. A failed fetch is not kept, so the next viewer tries again.
const loads = new Map();

function once(name, load) {
  let pending = loads.get(name);
  if (!pending) {
    pending = load();
    loads.set(name, pending);
    pending.catch(() => loads.delete(name));
  }
  return pending;
}

// The build turns this into the hashed worker file's URL on the page's own origin.
const pdfWorkerUrl = new URL('../../node_modules/pdfjs-dist/build/pdf.worker.min.mjs', import.meta.url);

export const loadPdfjs = () =>
  once('pdf', async () => {
    const pdfjs = await import('pdfjs-dist');
    pdfjs.GlobalWorkerOptions.workerSrc = pdfWorkerUrl.href;
    return pdfjs;
  });

export const loadJszip = () => once('jszip', async () => (await import('jszip')).default);

// The archive viewer's reader, which the build puts in JSZip's file.
export const loadZipListing = () => once('zip-listing', () => import('./zip-listing.js'));

// docx-preview brings JSZip, which it reads the document with.
export const loadDocxPreview = () => once('docx', () => import('docx-preview'));

export const loadSlideRenderer = () => once('pptx', () => import('./pptx.js'));
