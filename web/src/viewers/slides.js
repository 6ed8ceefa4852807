import { loadJszip, loadSlideRenderer } from './libraries.js';
import { keepUrl } from './object-urls.js';

export async function showSlides(view, content) {
  const [JSZip, { renderPptx }] = await Promise.all([loadJszip(), loadSlideRenderer()]);
  const zip = await JSZip.loadAsync(content);
  if (!view.current()) return;
  view.replace();
  // The deck's pictures are released with the view, as the other viewers' object URLs are.
  await renderPptx(zip, view.area, { keepUrl: (url) => keepUrl(view.area, url) });
}
