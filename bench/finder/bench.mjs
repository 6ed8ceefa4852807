// The Finder on a folder of 10,000 files, against a plain page that sets the same rows' markup in
// one assignment (the floor). The listing is answered by the benchmark itself, so the figures are
// the page's drawing alone; the API's own listing time is the Drive benchmark's.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

import { median, openSiteAndBrowser, pageSupport } from '../common/page.mjs';

const support = await pageSupport(process.argv[2]);
const { PAGE_URL, distDir, signInWithPassword } = support;

// --quick: a few runs over fewer files, to prove the benchmark still runs; no figure is judged.
const quick = process.argv.includes('--quick');
const RUNS = quick ? 2 : 15;
const COUNT = quick ? 1_000 : 10_000;
const TARGET_RATIO = 1.5;
const user = { email: 'finder-bench@example.test', password: 'bench password 1' };

// Files in a shuffled order, so the Finder's sort has real work to do.
const nodes = Array.from({ length: COUNT }, (_, i) => ({
  id: `n${i}`,
  name: `report ${i + 1}.txt`,
  kind: 'file',
  mime: 'text/plain',
  size: 1000 + i,
  updatedAt: '2025-03-04T05:06:07.000Z',
  starred: false,
}));
for (let i = nodes.length - 1; i > 0; i--) {
  const j = (i * 7919) % (i + 1);
  [nodes[i], nodes[j]] = [nodes[j], nodes[i]];
}
const listing = JSON.stringify({ items: nodes, path: [] });
const sortedNodes = [...nodes].sort((a, b) => a.name.localeCompare(b.name, undefined, { numeric: true }));

const css = readdirSync(join(distDir, 'app'))
  .filter((name) => name.endsWith('.css'))
  .map((name) => readFileSync(join(distDir, 'app', name), 'utf8'))
  .join('\n');

const { browser, close } = await openSiteAndBrowser(support, [user]);
const results = { list: [], grid: [], floorList: [], floorGrid: [] };
let scroll;
let floorScroll;
try {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  await page.route('**/api/drive/v1/list*', (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: listing }),
  );
  // The moment the listing's body has arrived in the page, before the Finder reads it: the clock
  // starts there, so the routed body's trip through the browser's tooling is not counted.
  await page.addInitScript(() => {
    const text = Response.prototype.text;
    Response.prototype.json = async function () {
      const body = await text.call(this);
      if (this.url.includes('/drive/v1/list')) window.listingArrived = performance.now();
      return JSON.parse(body);
    };
  });
  await page.goto(PAGE_URL);
  await signInWithPassword(page, user);
  await page.waitForSelector('.menubar');

  // Opens the Finder in a view mode; the time from the listing's arrival (JSON text, still to be
  // parsed and sorted) to the frame after the first entry shows.
  async function finderDrawn(mode) {
    await page.evaluate((mode) => {
      localStorage.setItem('kq-desktop-view', mode);
      document.querySelector('.win .wb-close')?.click();
      window.drawnAt = new Promise((resolve) => {
        const observer = new MutationObserver(() => {
          if (document.querySelector('.finder .f-it')) {
            observer.disconnect();
            requestAnimationFrame(() => setTimeout(() => resolve(performance.now())));
          }
        });
        observer.observe(document.body, { childList: true, subtree: true });
      });
    }, mode);
    await page.click('.dock [data-id="finder"]');
    return page.evaluate(async () => (await window.drawnAt) - window.listingArrived);
  }

  // The same rows' markup, all of them, set in one assignment into an area of the Finder's size.
  async function floorMarkup(mode) {
    await finderDrawn(mode);
    const template = await page.$eval('.finder .f-it', (el) => ({ html: el.outerHTML, id: el.dataset.id }));
    const first = nodes.find((n) => n.id === template.id);
    const rows = sortedNodes
      .map((node, i) =>
        template.html
          .replaceAll(`"${first.id}"`, `"${node.id}"`)
          .replaceAll(`"fi-${first.id}"`, `"fi-${node.id}"`)
          .replaceAll(first.name, node.name)
          .replace(/aria-posinset="\d+"/, `aria-posinset="${i + 1}"`),
      )
      .join('');
    const box = await page.$eval('.finder .f-items', (el) => ({
      w: el.clientWidth,
      h: el.clientHeight,
      columns: el.querySelector('.f-rows').style.gridTemplateColumns,
    }));
    return { rows: `<div class="f-rows" style="grid-template-columns:${box.columns}">${rows}</div>`, box };
  }

  // The floor runs in a context (and renderer) of its own, emptied after each run, so its 10,000
  // rows never weigh on the Finder's heap.
  const floorContext = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const floorPage = await floorContext.newPage();
  async function floorDrawn({ rows, box }, mode) {
    await floorPage.setContent(
      `<!doctype html><style>${css}</style><div class="finder" style="width:${box.w}px;height:${box.h}px">` +
        `<div class="f-items v-${mode}" style="flex:1"></div></div>`,
    );
    const ms = await floorPage.evaluate(
      (rows) =>
        new Promise((resolve) => {
          const area = document.querySelector('.f-items');
          const start = performance.now();
          area.innerHTML = rows;
          requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start)));
        }),
      rows,
    );
    await floorPage.setContent('');
    return ms;
  }

  const floors = { list: await floorMarkup('list'), grid: await floorMarkup('grid') };
  for (let i = 0; i < RUNS; i++) {
    results.list.push(await finderDrawn('list'));
    results.floorList.push(await floorDrawn(floors.list, 'list'));
    results.grid.push(await finderDrawn('grid'));
    results.floorGrid.push(await floorDrawn(floors.grid, 'grid'));
  }

  // Scrolls an area from top to bottom, 600 px a frame: the long tasks meanwhile (the browser's own
  // layout and paint count there too) and the long animation frames with the time their scripts took,
  // which is the page's own share.
  const scrollThrough = (target) =>
    target.evaluate(async () => {
      const area = document.querySelector('.finder .f-items');
      const longTasks = [];
      const frames = [];
      const tasks = new PerformanceObserver((list) => longTasks.push(...list.getEntries().map((e) => e.duration)));
      tasks.observe({ type: 'longtask' });
      const animation = PerformanceObserver.supportedEntryTypes.includes('long-animation-frame')
        ? new PerformanceObserver((list) =>
            frames.push(
              ...list.getEntries().map((e) => ({
                duration: e.duration,
                script: e.scripts.reduce((sum, script) => sum + script.duration, 0),
              })),
            ),
          )
        : null;
      animation?.observe({ type: 'long-animation-frame' });
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      const start = performance.now();
      let worstFrame = 0;
      let last = start;
      while (area.scrollTop + area.clientHeight < area.scrollHeight - 1) {
        area.scrollTop += 600;
        await frame();
        const now = performance.now();
        worstFrame = Math.max(worstFrame, now - last);
        last = now;
      }
      await new Promise((resolve) => setTimeout(resolve, 100));
      tasks.disconnect();
      animation?.disconnect();
      const lastEntry = [...area.querySelectorAll('.f-it')].at(-1)?.getAttribute('aria-posinset');
      return { ms: performance.now() - start, longTasks, frames: animation ? frames : null, worstFrame, lastEntry };
    });

  // The same list as a static page: every row in the document, nothing run while it scrolls.
  await floorPage.setContent(
    `<!doctype html><style>${css}</style><div class="finder" style="width:${floors.list.box.w}px;height:${floors.list.box.h}px">` +
      `<div class="f-items v-list" style="flex:1">${floors.list.rows}</div></div>`,
  );
  floorScroll = await scrollThrough(floorPage);
  await floorContext.close();

  await finderDrawn('list');
  scroll = await scrollThrough(page);
  if (Number(scroll.lastEntry) !== COUNT) throw new Error(`the scroll ended at entry ${scroll.lastEntry}`);
  await context.close();
} finally {
  await close();
}

const fmt = (ms) => `${ms.toFixed(1)} ms`;
const rows = [];
for (const [mode, floorKey, label] of [
  ['list', 'floorList', 'list view'],
  ['grid', 'floorGrid', 'icon view'],
]) {
  const finder = median(results[mode]);
  const floor = median(results[floorKey]);
  const ratio = finder / floor;
  rows.push([`${label}: listing to drawn`, fmt(finder)]);
  rows.push([`${label}: floor (all rows, one assignment)`, fmt(floor)]);
  rows.push([`${label}: ratio (target <= ${TARGET_RATIO})`, `${ratio.toFixed(2)}x ${ratio <= TARGET_RATIO ? 'ok' : 'OVER'}`]);
}
const sum = (values) => values.reduce((a, b) => a + b, 0);
const scrolled = (run) => {
  const tasks = run.longTasks;
  let text = `${fmt(run.ms)}, worst frame ${fmt(run.worstFrame)}, long tasks over 50 ms: ${tasks.length}`;
  if (tasks.length) text += ` (longest ${fmt(Math.max(...tasks))}, ${fmt(sum(tasks))} in all)`;
  if (run.frames) {
    text += `; long animation frames: ${run.frames.length}, ${fmt(sum(run.frames.map((f) => f.duration)))}`;
    text += ` of which scripts ${fmt(sum(run.frames.map((f) => f.script)))}`;
  }
  return text;
};
rows.push(['scrolling the list top to bottom', scrolled(scroll)]);
rows.push(['the same rows, static page', scrolled(floorScroll)]);
const blocked = (run) => sum(run.longTasks);
rows.push([
  'long-task time, Finder / static page',
  blocked(floorScroll) ? `${(blocked(scroll) / blocked(floorScroll)).toFixed(2)}x` : `${fmt(blocked(scroll))} / 0 ms`,
]);
const width = Math.max(...rows.map(([k]) => k.length));
console.log(`Finder benchmark: ${COUNT} files (headless Chromium, medians of ${RUNS}${quick ? ', quick pass' : ''})`);
for (const [k, v] of rows) console.log(`${k.padEnd(width)}  ${v}`);
