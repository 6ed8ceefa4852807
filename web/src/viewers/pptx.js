// Draws the slides of a .pptx deck as positioned boxes: slide size, plain background, pictures, and
// shapes with their plain fill and text runs. Layouts, masters, groups' transforms, tables and charts
// are not drawn.
const DRAWING = 'http://schemas.openxmlformats.org/drawingml/2006/main';
const PRESENTATION = 'http://schemas.openxmlformats.org/presentationml/2006/main';
const RELATIONSHIPS = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';

// One point in EMU.
const EMU_PER_POINT = 12700;

// What one deck may decompress in all (its slide parts and each picture once): a small file can
// inflate to gigabytes, and every slide of a deck can show the same big picture.
const DECK_BYTE_LIMIT = 256 * 1024 * 1024;
const LIMIT_TEXT = '256 MB';

class OverLimit extends Error {
  constructor() {
    super(`the deck holds more than ${LIMIT_TEXT} of slides and pictures`);
  }
}

const first = (el, ns, name) => el.getElementsByTagNameNS(ns, name)[0] ?? null;
const all = (el, ns, name) => [...el.getElementsByTagNameNS(ns, name)];

// JSZip keeps a loaded entry's stored bytes and compression with it; the magic of deflate is 8.
function deflatedBytes(entry) {
  const data = entry._data;
  return data?.compression?.magic === '\x08\x00' && data.compressedContent instanceof Uint8Array ? data.compressedContent : null;
}

function spend(budget, chunk) {
  budget.left -= chunk.length;
  if (budget.left < 0) throw new OverLimit();
}

// The browser's own inflater, which works off the page's thread and hands the bytes over in pieces;
// null where the web view has none for raw deflate.
function nativeInflater() {
  try {
    return new DecompressionStream('deflate-raw');
  } catch {
    return null;
  }
}

async function inflateCounted(deflated, inflater, budget) {
  const reader = new Blob([deflated]).stream().pipeThrough(inflater).getReader();
  const chunks = [];
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return chunks;
    try {
      spend(budget, value);
    } catch (err) {
      reader.cancel();
      throw err;
    }
    chunks.push(value);
  }
}

// An entry's bytes as a list of chunks, counted against the deck's budget while they are inflated, so
// an entry that would pass it stops there instead of being inflated whole.
function readCounted(entry, budget) {
  const deflated = deflatedBytes(entry);
  const inflater = deflated && typeof DecompressionStream === 'function' && nativeInflater();
  if (inflater) return inflateCounted(deflated, inflater, budget);
  return new Promise((resolve, reject) => {
    const chunks = [];
    let stopped = false;
    const stream = entry.internalStream('uint8array');
    stream
      .on('data', (chunk) => {
        if (stopped) return;
        try {
          spend(budget, chunk);
        } catch (err) {
          stopped = true;
          stream.pause();
          reject(err);
          return;
        }
        chunks.push(chunk);
      })
      .on('error', reject)
      .on('end', () => resolve(chunks))
      .resume();
  });
}

async function readXmlPart(deck, path) {
  const entry = deck.zip.file(path);
  if (!entry) return null;
  const text = await new Blob(await readCounted(entry, deck.budget)).text();
  return new DOMParser().parseFromString(text, 'application/xml');
}

function relationshipTargets(doc) {
  const targets = new Map();
  if (!doc) return targets;
  for (const rel of doc.getElementsByTagName('Relationship')) {
    targets.set(rel.getAttribute('Id'), rel.getAttribute('Target'));
  }
  return targets;
}

function placeBox(el, scale) {
  const off = first(el, DRAWING, 'off');
  const ext = all(el, DRAWING, 'ext').find((e) => e.hasAttribute('cx') && e.hasAttribute('cy'));
  if (!off || !ext) return null;
  const box = document.createElement('div');
  box.style.position = 'absolute';
  box.style.left = Number(off.getAttribute('x')) * scale + 'px';
  box.style.top = Number(off.getAttribute('y')) * scale + 'px';
  box.style.width = Number(ext.getAttribute('cx')) * scale + 'px';
  box.style.height = Number(ext.getAttribute('cy')) * scale + 'px';
  box.style.overflow = 'hidden';
  return box;
}

// A shape without a position of its own (it takes it from its layout): the usual title or body area.
function placeholderBox(isTitle) {
  const box = document.createElement('div');
  box.style.cssText =
    'position:absolute;overflow:hidden;left:6%;width:88%;display:flex;flex-direction:column;' +
    (isTitle ? 'top:6%;height:20%;justify-content:center;text-align:center' : 'top:30%;height:62%;justify-content:flex-start');
  return box;
}

// A relationship target is a URL path relative to the part's folder; "/" starts at the archive's root.
// Characters that URL paths percent-encode make a path that the archive does not hold.
function resolveTarget(target, folder) {
  return new URL(target, 'http://deck/' + folder).pathname.slice(1);
}

const pictureTypes = new Map([
  ['png', 'image/png'],
  ['gif', 'image/gif'],
  ['svg', 'image/svg+xml'],
]);

function pictureType(path) {
  const ext = path.slice(path.lastIndexOf('.') + 1).toLowerCase();
  return pictureTypes.get(ext) ?? 'image/jpeg';
}

// The colour of the first srgbClr inside el, as CSS text, or null.
function colourIn(el) {
  const colour = el && first(el, DRAWING, 'srgbClr');
  return colour ? '#' + colour.getAttribute('val') : null;
}

// Each picture entry is inflated once per deck and shown through one object URL, however many slides
// point at it; the caller gets each URL to release with the view.
function pictureUrl(deck, path) {
  let url = deck.pictures.get(path);
  if (!url) {
    url = readCounted(deck.zip.file(path), deck.budget).then((chunks) => {
      const made = URL.createObjectURL(new Blob(chunks, { type: pictureType(path) }));
      deck.keepUrl(made);
      return made;
    });
    deck.pictures.set(path, url);
  }
  return url;
}

async function drawPictures(slide, slideDoc, rels, folder, deck, scale) {
  for (const pic of all(slideDoc, PRESENTATION, 'pic')) {
    const box = placeBox(pic, scale);
    const blip = first(pic, DRAWING, 'blip');
    if (!box || !blip) continue;
    const target = rels.get(blip.getAttributeNS(RELATIONSHIPS, 'embed'));
    if (!target) continue;
    const path = resolveTarget(target, folder);
    if (!deck.zip.file(path)) continue;
    const img = document.createElement('img');
    img.src = await pictureUrl(deck, path);
    img.style.cssText = 'width:100%;height:100%;object-fit:contain';
    img.alt = '';
    box.append(img);
    slide.append(box);
  }
}

function paragraphOf(p, isTitle, scale) {
  const para = document.createElement('p');
  para.style.cssText = 'margin:0 0 .25em;line-height:1.2';
  const align = first(p, DRAWING, 'pPr')?.getAttribute('algn');
  if (align === 'ctr') para.style.textAlign = 'center';
  else if (align === 'r') para.style.textAlign = 'right';
  let text = '';
  for (const run of all(p, DRAWING, 'r')) {
    const span = document.createElement('span');
    span.textContent = first(run, DRAWING, 't')?.textContent ?? '';
    text += span.textContent;
    const props = first(run, DRAWING, 'rPr');
    const size = props?.getAttribute('sz');
    const points = size != null ? Number(size) / 100 : isTitle ? 36 : 18;
    span.style.fontSize = points * EMU_PER_POINT * scale + 'px';
    if (props?.getAttribute('b') === '1') span.style.fontWeight = '700';
    if (props?.getAttribute('i') === '1') span.style.fontStyle = 'italic';
    // color and backgroundColor take a colour only, so a hostile value cannot bring an image along.
    span.style.color = colourIn(props) ?? '#222';
    para.append(span);
  }
  return text.trim() ? para : null;
}

function drawShapes(slide, slideDoc, scale) {
  for (const shape of all(slideDoc, PRESENTATION, 'sp')) {
    const placeholder = first(shape, PRESENTATION, 'ph');
    const isTitle = !!placeholder && (placeholder.getAttribute('type') ?? '').toLowerCase().includes('title');
    const box = placeBox(shape, scale) ?? placeholderBox(isTitle);
    const props = first(shape, PRESENTATION, 'spPr');
    const fill = props && [...props.children].find((child) => child.localName === 'solidFill');
    const background = colourIn(fill);
    if (background) box.style.backgroundColor = background;
    let paragraphs = 0;
    for (const p of all(shape, DRAWING, 'p')) {
      const para = paragraphOf(p, isTitle, scale);
      if (!para) continue;
      box.append(para);
      paragraphs += 1;
    }
    if (paragraphs > 0 || background) slide.append(box);
  }
}

// The page block of one slide, or null when its part is missing.
async function drawSlide(deck, path, { n, total, cx, cy, scale }) {
  const slideDoc = await readXmlPart(deck, path);
  if (!slideDoc) return null;
  const cut = path.lastIndexOf('/') + 1;
  const folder = path.slice(0, cut);
  const rels = relationshipTargets(await readXmlPart(deck, `${folder}_rels/${path.slice(cut)}.rels`));

  const slide = document.createElement('div');
  slide.className = 'slide';
  slide.style.position = 'relative';
  slide.style.width = cx * scale + 'px';
  slide.style.height = cy * scale + 'px';
  slide.setAttribute('role', 'img');
  slide.setAttribute('aria-label', `Slide ${n} of ${total}`);
  const background = first(slideDoc, PRESENTATION, 'bg');
  slide.style.backgroundColor = colourIn(background) ?? '#fff';

  // Every shape lies above every picture.
  await drawPictures(slide, slideDoc, rels, folder, deck, scale);
  drawShapes(slide, slideDoc, scale);

  const page = document.createElement('div');
  page.className = 'pg';
  const number = document.createElement('div');
  number.className = 'n';
  number.textContent = `${n} / ${total}`;
  page.append(slide, number);
  return page;
}

// The note after the last drawn slide when the deck's budget runs out on slide n.
function stopNote(n) {
  const note = document.createElement('p');
  note.className = 'f-empty';
  note.textContent = `Slides from ${n} on aren't shown: the deck holds more than ${LIMIT_TEXT} of slides and pictures.`;
  return note;
}

// keepUrl receives every object URL the deck's pictures are shown with, for the caller to release.
export async function renderPptx(zip, container, { keepUrl = () => {} } = {}) {
  const deck = { zip, keepUrl, pictures: new Map(), budget: { left: DECK_BYTE_LIMIT } };
  const presentation = await readXmlPart(deck, 'ppt/presentation.xml');
  if (!presentation) throw new Error('the deck has no presentation part');
  const size = first(presentation, PRESENTATION, 'sldSz');
  if (!size) throw new Error('the deck has no slide size');
  const cx = Number(size.getAttribute('cx'));
  const cy = Number(size.getAttribute('cy'));
  const presentationRels = await readXmlPart(deck, 'ppt/_rels/presentation.xml.rels');
  if (!presentationRels) throw new Error('the deck has no presentation relationships');
  const targets = relationshipTargets(presentationRels);
  const slideIds = all(presentation, PRESENTATION, 'sldId').map((el) => el.getAttributeNS(RELATIONSHIPS, 'id'));
  const scale = Math.min(container.clientWidth, 1200) / cx;
  const total = slideIds.length;

  // n counts every listed slide, drawn or missing, so it is the slide's place in the presentation.
  let n = 0;
  try {
    for (const id of slideIds) {
      n += 1;
      const target = targets.get(id);
      if (target == null) throw new Error(`slide ${n} has no relationship`);
      const path = 'ppt/' + target.replace(/^\/?ppt\//, '');
      const page = await drawSlide(deck, path, { n, total, cx, cy, scale });
      if (page) container.append(page);
    }
  } catch (err) {
    // Past the budget the slides drawn so far stay, with a note where drawing stopped.
    if (!(err instanceof OverLimit)) throw err;
    container.append(stopNote(n));
    return;
  }
  if (n === 0) throw new Error('no slides found');
}
