// Draws the slides of a .pptx deck as positioned boxes: slide size, plain background, pictures, and
// shapes with their plain fill and text runs. Layouts, masters, groups' transforms, tables and charts
// are not drawn.
const DRAWING = 'http://schemas.openxmlformats.org/drawingml/2006/main';
const PRESENTATION = 'http://schemas.openxmlformats.org/presentationml/2006/main';
const RELATIONSHIPS = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';

// One point in EMU.
const EMU_PER_POINT = 12700;

const first = (el, ns, name) => el.getElementsByTagNameNS(ns, name)[0] ?? null;
const all = (el, ns, name) => [...el.getElementsByTagNameNS(ns, name)];

async function readXmlPart(zip, path) {
  const entry = zip.file(path);
  if (!entry) return null;
  return new DOMParser().parseFromString(await entry.async('string'), 'application/xml');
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

async function drawPictures(slide, slideDoc, rels, folder, zip, scale) {
  for (const pic of all(slideDoc, PRESENTATION, 'pic')) {
    const box = placeBox(pic, scale);
    const blip = first(pic, DRAWING, 'blip');
    if (!box || !blip) continue;
    const target = rels.get(blip.getAttributeNS(RELATIONSHIPS, 'embed'));
    if (!target) continue;
    const path = resolveTarget(target, folder);
    const entry = zip.file(path);
    if (!entry) continue;
    const img = document.createElement('img');
    img.src = `data:${pictureType(path)};base64,${await entry.async('base64')}`;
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

export async function renderPptx(zip, container) {
  const presentation = await readXmlPart(zip, 'ppt/presentation.xml');
  if (!presentation) throw new Error('the deck has no presentation part');
  const size = first(presentation, PRESENTATION, 'sldSz');
  if (!size) throw new Error('the deck has no slide size');
  const cx = Number(size.getAttribute('cx'));
  const cy = Number(size.getAttribute('cy'));
  const presentationRels = await readXmlPart(zip, 'ppt/_rels/presentation.xml.rels');
  if (!presentationRels) throw new Error('the deck has no presentation relationships');
  const targets = relationshipTargets(presentationRels);
  const slideIds = all(presentation, PRESENTATION, 'sldId').map((el) => el.getAttributeNS(RELATIONSHIPS, 'id'));
  const scale = Math.min(container.clientWidth, 1200) / cx;
  const total = slideIds.length;

  // n counts every listed slide, drawn or missing, so it is the slide's place in the presentation.
  let n = 0;
  for (const id of slideIds) {
    n += 1;
    const target = targets.get(id);
    if (target == null) throw new Error(`slide ${n} has no relationship`);
    const path = 'ppt/' + target.replace(/^\/?ppt\//, '');
    const slideDoc = await readXmlPart(zip, path);
    if (!slideDoc) continue;
    const cut = path.lastIndexOf('/') + 1;
    const folder = path.slice(0, cut);
    const rels = relationshipTargets(await readXmlPart(zip, `${folder}_rels/${path.slice(cut)}.rels`));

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
    await drawPictures(slide, slideDoc, rels, folder, zip, scale);
    drawShapes(slide, slideDoc, scale);

    const page = document.createElement('div');
    page.className = 'pg';
    const number = document.createElement('div');
    number.className = 'n';
    number.textContent = `${n} / ${total}`;
    page.append(slide, number);
    container.append(page);
  }
  if (n === 0) throw new Error('no slides found');
}
