import { showDocx } from './docx.js';
import { fileExtension } from './names.js';
import { messageParagraph } from './paragraph.js';
import { showSlides } from './slides.js';
import { showWorkbook } from './workbook.js';

const documentDrawers = new Map([
  ['docx', showDocx],
  ['xlsx', showWorkbook],
  ['xls', showWorkbook],
  ['csv', showWorkbook],
  ['ods', showWorkbook],
  ['pptx', showSlides],
]);

export async function showDocument(view, content) {
  const drawer = documentDrawers.get(fileExtension(view.node));
  if (drawer) await drawer(view, content);
  else view.replace(messageParagraph("This file can't be shown here."));
}
