import { driveApi } from '../drive/index.js';
import { formatSize } from '../files/index.js';
import { html, setMarkup } from '../ui/html.js';

// The storage bar under the sidebar, asked once; it stays empty when the quota cannot be had.
export function showQuota(el) {
  driveApi.quota().then(
    ({ used, limit }) => {
      const percent = Math.min(100, (Number(used) / Math.max(1, Number(limit))) * 100) || 0;
      setMarkup(
        el,
        html`<div class="bar"><i style="width:${percent}%"></i></div><span>${formatSize(used)} of ${formatSize(limit)} used</span>`,
      );
    },
    () => {},
  );
}
