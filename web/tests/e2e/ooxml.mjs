// Office Open XML decks written with JSZip at test time: the package parts, content types and
// relationships of a presentation whose slides show pictures, each slide with a title.
import JSZip from 'jszip';

const A = 'http://schemas.openxmlformats.org/drawingml/2006/main';
const R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
const P = 'http://schemas.openxmlformats.org/presentationml/2006/main';
const PACKAGE_RELS = 'http://schemas.openxmlformats.org/package/2006/relationships';
const TYPES = 'http://schemas.openxmlformats.org/package/2006/content-types';
const XML = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n';

export const DECK_SIZE = { cx: 9144000, cy: 6858000 };

const relationships = (rels) =>
  `${XML}<Relationships xmlns="${PACKAGE_RELS}">` +
  rels.map(([id, type, target]) => `<Relationship Id="${id}" Type="${R}/${type}" Target="${target}"/>`).join('') +
  '</Relationships>';

function slideXml(n, pictureCount) {
  let id = 1;
  const pictures = Array.from(
    { length: pictureCount },
    (_, i) =>
      `<p:pic><p:nvPicPr><p:cNvPr id="${++id}" name="Picture ${i + 1}"/><p:cNvPicPr/><p:nvPr/></p:nvPicPr>` +
      `<p:blipFill><a:blip r:embed="rIdPic${i + 1}"/><a:stretch><a:fillRect/></a:stretch></p:blipFill>` +
      `<p:spPr><a:xfrm><a:off x="${914400 + i * 200000}" y="1828800"/><a:ext cx="2743200" cy="2057400"/></a:xfrm>` +
      '<a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr></p:pic>',
  ).join('');
  const title =
    `<p:sp><p:nvSpPr><p:cNvPr id="${++id}" name="Title"/><p:cNvSpPr/><p:nvPr><p:ph type="title"/></p:nvPr></p:nvSpPr>` +
    '<p:spPr><a:xfrm><a:off x="457200" y="274638"/><a:ext cx="8229600" cy="1143000"/></a:xfrm></p:spPr>' +
    `<p:txBody><a:bodyPr/><a:p><a:r><a:rPr lang="en-US"/><a:t>Slide ${n}</a:t></a:r></a:p></p:txBody></p:sp>`;
  return (
    `${XML}<p:sld xmlns:a="${A}" xmlns:r="${R}" xmlns:p="${P}"><p:cSld><p:spTree>` +
    '<p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>' +
    pictures +
    title +
    '</p:spTree></p:cSld></p:sld>'
  );
}

// slides: one list per slide of the media names its pictures show ("image1.png"); media: name to bytes.
// Resolves with the .pptx bytes.
export async function pictureDeck({ slides, media }) {
  const zip = new JSZip();
  const count = slides.length;
  const slideIds = slides.map((_, i) => `<p:sldId id="${256 + i}" r:id="rIdSlide${i + 1}"/>`).join('');
  zip.file(
    '[Content_Types].xml',
    `${XML}<Types xmlns="${TYPES}">` +
      '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>' +
      '<Default Extension="xml" ContentType="application/xml"/><Default Extension="png" ContentType="image/png"/>' +
      '<Override PartName="/ppt/presentation.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"/>' +
      slides
        .map((_, i) => `<Override PartName="/ppt/slides/slide${i + 1}.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slide+xml"/>`)
        .join('') +
      '</Types>',
  );
  zip.file('_rels/.rels', relationships([['rId1', 'officeDocument', 'ppt/presentation.xml']]));
  zip.file(
    'ppt/presentation.xml',
    `${XML}<p:presentation xmlns:a="${A}" xmlns:r="${R}" xmlns:p="${P}"><p:sldIdLst>${slideIds}</p:sldIdLst>` +
      `<p:sldSz cx="${DECK_SIZE.cx}" cy="${DECK_SIZE.cy}"/><p:notesSz cx="${DECK_SIZE.cy}" cy="${DECK_SIZE.cx}"/></p:presentation>`,
  );
  zip.file(
    'ppt/_rels/presentation.xml.rels',
    relationships(Array.from({ length: count }, (_, i) => [`rIdSlide${i + 1}`, 'slide', `slides/slide${i + 1}.xml`])),
  );
  slides.forEach((names, i) => {
    zip.file(`ppt/slides/slide${i + 1}.xml`, slideXml(i + 1, names.length));
    zip.file(
      `ppt/slides/_rels/slide${i + 1}.xml.rels`,
      relationships(names.map((name, j) => [`rIdPic${j + 1}`, 'image', `../media/${name}`])),
    );
  });
  for (const [name, bytes] of Object.entries(media)) zip.file(`ppt/media/${name}`, bytes);
  return zip.generateAsync({ type: 'nodebuffer', compression: 'DEFLATE' });
}
