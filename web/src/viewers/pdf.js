import { loadPdfjs } from './libraries.js';

export const PDF_PAGE_LIMIT = 200;

// Pages are drawn one after another at the device's pixel density, at most 1000 CSS pixels wide.
export async function showPdf(view, content) {
  const pdfjs = await loadPdfjs();
  const data = new Uint8Array(await content.arrayBuffer());
  // No script compiled from the document: fonts' programs run in the interpreter.
  const task = pdfjs.getDocument({ data, isEvalSupported: false });
  try {
    const pdf = await task.promise;
    if (!view.current()) return;
    view.replace();
    const area = view.area;
    const width = Math.min(area.clientWidth - 32, 1000);
    const count = pdf.numPages;
    for (let n = 1; n <= Math.min(count, PDF_PAGE_LIMIT); n++) {
      const page = await pdf.getPage(n);
      if (!view.current()) return;
      const scale = (width / page.getViewport({ scale: 1 }).width) * devicePixelRatio;
      const viewport = page.getViewport({ scale });
      const canvas = document.createElement('canvas');
      canvas.className = 'vw-page';
      canvas.width = Math.floor(viewport.width);
      canvas.height = Math.floor(viewport.height);
      canvas.style.width = width + 'px';
      canvas.setAttribute('role', 'img');
      canvas.setAttribute('aria-label', `Page ${n} of ${count}`);
      area.append(canvas);
      await page.render({ canvasContext: canvas.getContext('2d'), viewport }).promise;
      page.cleanup();
    }
  } finally {
    // The canvases keep the pictures; the document and its worker are not needed any more.
    task.destroy();
  }
}
