import { loadJszip, loadSlideRenderer } from './libraries.js';

export async function showSlides(view, content) {
  const [JSZip, { renderPptx }] = await Promise.all([loadJszip(), loadSlideRenderer()]);
  const zip = await JSZip.loadAsync(content);
  if (!view.current()) return;
  view.replace();
  await renderPptx(zip, view.area);
}
