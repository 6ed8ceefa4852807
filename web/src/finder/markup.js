import { desktopStacks, stackIcon, uiIcons } from '../files/index.js';
import { html } from '../ui/html.js';

const go = (value, icon, label) =>
  html`<button type="button" data-go="${value}">${uiIcons[icon]}<span>${label}</span></button>`;
const stackButton = (stack) =>
  html`<button type="button" data-stack="${stack.id}">${stackIcon(stack.id, 18)}<span>${stack.name}</span></button>`;
const tool = (cls, label, icon) => html`<button type="button" class="ib ${cls}" aria-label="${label}">${uiIcons[icon]}</button>`;
const toggle = (cls, label, icon) =>
  html`<button type="button" class="ib ${cls}" aria-label="${label}" aria-pressed="false">${uiIcons[icon]}</button>`;
const heading = (text) => html`<h3 class="f-sh">${text}</h3>`;

const sidebar = () =>
  html`<nav class="f-side" aria-label="Locations">${[
    heading('Drive'),
    go('root', 'home', 'My Drive'),
    go('recent', 'clock', 'Recent'),
    go('starred', 'star', 'Starred'),
    go('shared', 'people', 'Shared'),
    heading('Desktop stacks'),
    desktopStacks.map(stackButton),
    heading(''),
    go('trash', 'trash', 'Trash'),
    html`<div class="f-quota" aria-live="polite"></div>`,
  ]}</nav>`;

const toolbar = () =>
  html`<div class="f-tool" role="toolbar" aria-label="Folder actions">${[
    tool('f-back', 'Back', 'back'),
    tool('f-fwd', 'Forward', 'fwd'),
    html`<h3 class="f-name"></h3><span class="f-sp"></span>`,
    html`<div class="seg" role="group" aria-label="View">${toggle('f-vg', 'Icons', 'grid')}${toggle('f-vl', 'List', 'list')}</div>`,
    toggle('f-prev', 'Preview', 'eye'),
    tool('f-new', 'New folder', 'plus'),
    tool('f-up', 'Upload files', 'upload'),
    html`<label class="f-search">${uiIcons.search}<span class="sr">Search Drive</span><input type="search" class="f-q" placeholder="Search"></label>`,
    html`<input type="file" class="f-file" multiple hidden>`,
  ]}</div>`;

// The Finder's frame: sidebar, toolbar, item area with its preview, path bar and drop hint.
export const shellMarkup = () =>
  html`${sidebar()}<div class="f-main">${[
    toolbar(),
    html`<div class="f-split"><div class="f-items" tabindex="0" role="listbox" aria-label="Files" aria-multiselectable="false"></div><aside class="f-pv" aria-label="Preview" hidden></aside></div>`,
    html`<nav class="f-path" aria-label="Path"></nav>`,
    html`<div class="f-drop" aria-hidden="true">Drop to upload here</div>`,
  ]}</div>`;
