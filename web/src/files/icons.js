import { html } from '../ui/html.js';
import { kindBadges, kindColours, stackColours } from './kind.js';

const PAPER = '#f5f6f8';

function iconSvg(size, body) {
  return html`<svg class="ico" width="${size}" height="${size}" viewBox="0 0 64 64" aria-hidden="true">${body}</svg>`;
}

const folderBody = html`<path fill="#3b82e6" d="M6 16a5 5 0 0 1 5-5h14l5 5h23a5 5 0 0 1 5 5v27a5 5 0 0 1-5 5H11a5 5 0 0 1-5-5z"/><path fill="#6aaeff" d="M6 24a4 4 0 0 1 4-4h44a4 4 0 0 1 4 4v24a5 5 0 0 1-5 5H11a5 5 0 0 1-5-5z"/>`;

function sheetBody(kind) {
  const colour = kindColours[kind] ?? kindColours.other;
  const badge = kindBadges[kind] ?? kindBadges.other;
  return html`<path fill="${PAPER}" d="M14 4h26l12 12v42a3 3 0 0 1-3 3H14a3 3 0 0 1-3-3V7a3 3 0 0 1 3-3z"/><path fill="#d5d9e0" d="M40 4v9a3 3 0 0 0 3 3h9z"/><rect x="11" y="38" width="34" height="14" rx="3" fill="${colour}"/><text x="28" y="48.5" fill="#fff" font-family="Inter,system-ui,sans-serif" font-size="9" font-weight="700" text-anchor="middle">${badge}</text>`;
}

// The icon of a file kind or a folder, as SVG markup.
export function fileIcon(kind, size = 56) {
  return iconSvg(size, kind === 'folder' ? folderBody : sheetBody(kind));
}

// Three cards in the stack's colour, the front one paper with a coloured band.
export function stackIcon(stackId, size = 56) {
  const colour = stackColours[stackId] ?? stackColours.other;
  return iconSvg(
    size,
    html`<rect x="14" y="8" width="38" height="46" rx="4" fill="${colour}" opacity="0.35" transform="rotate(8 33 31)"/><rect x="12" y="9" width="38" height="46" rx="4" fill="${colour}" opacity="0.6" transform="rotate(-5 31 32)"/><rect x="13" y="10" width="38" height="46" rx="4" fill="${PAPER}"/><rect x="13" y="40" width="38" height="16" rx="4" fill="${colour}"/>`,
  );
}

// Outline icons; the style sheet gives them their stroke and size where they stand.
const uiIcon = (body) => html`<svg viewBox="0 0 24 24" aria-hidden="true">${body}</svg>`;

export const uiIcons = {
  grid: uiIcon(
    html`<rect x="4" y="4" width="6.5" height="6.5" rx="1.5"/><rect x="13.5" y="4" width="6.5" height="6.5" rx="1.5"/><rect x="4" y="13.5" width="6.5" height="6.5" rx="1.5"/><rect x="13.5" y="13.5" width="6.5" height="6.5" rx="1.5"/>`,
  ),
  list: uiIcon(
    html`<path d="M9 6h11M9 12h11M9 18h11"/><circle cx="4.5" cy="6" r="1"/><circle cx="4.5" cy="12" r="1"/><circle cx="4.5" cy="18" r="1"/>`,
  ),
  back: uiIcon(html`<path d="M15 5l-7 7 7 7"/>`),
  fwd: uiIcon(html`<path d="M9 5l7 7-7 7"/>`),
  plus: uiIcon(html`<path d="M12 5v14M5 12h14"/>`),
  upload: uiIcon(html`<path d="M12 16V4M7 9l5-5 5 5M5 20h14"/>`),
  eye: uiIcon(html`<path d="M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z"/><circle cx="12" cy="12" r="3"/>`),
  search: uiIcon(html`<circle cx="11" cy="11" r="6.5"/><path d="M16 16l4.5 4.5"/>`),
  home: uiIcon(
    html`<path d="M3 7.5A1.5 1.5 0 0 1 4.5 6H9l2 2h8.5A1.5 1.5 0 0 1 21 9.5v8a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5z"/>`,
  ),
  clock: uiIcon(html`<circle cx="12" cy="12" r="8.5"/><path d="M12 7.5V12l3 2"/>`),
  star: uiIcon(html`<path d="M12 3.5l2.6 5.3 5.8.8-4.2 4.1 1 5.8-5.2-2.7-5.2 2.7 1-5.8-4.2-4.1 5.8-.8z"/>`),
  people: uiIcon(
    html`<circle cx="9" cy="8.5" r="3"/><path d="M3.5 19a5.5 5.5 0 0 1 11 0"/><circle cx="16.5" cy="9.5" r="2.5"/><path d="M15.5 14.2a4.5 4.5 0 0 1 5.5 4.3"/>`,
  ),
  trash: uiIcon(html`<path d="M4 7h16M9.5 7V4.5h5V7M6.5 7l1 12.5h9l1-12.5M10 11v5M14 11v5"/>`),
  finder: uiIcon(html`<rect x="3" y="4" width="18" height="16" rx="3"/><path d="M12 4v16M8 9v2M16 9v2M7.5 15c2.8 2 6.2 2 9 0"/>`),
};
