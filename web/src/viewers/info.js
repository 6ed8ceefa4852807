import { fileIcon, fileKind, formatSize } from '../files/index.js';
import { fragment } from '../ui/html.js';

function paragraph(text, className) {
  const p = document.createElement('p');
  if (className) p.className = className;
  p.textContent = text;
  return p;
}

// What the page knows of the file, without its content: works offline.
export function showInfo(view) {
  const { node } = view;
  const panel = document.createElement('div');
  panel.className = 'launch';
  const heading = document.createElement('h3');
  heading.textContent = node.name;
  panel.append(
    fragment(fileIcon(fileKind(node), 96)),
    heading,
    paragraph(`${node.mime || 'File'} · ${formatSize(node.size)}`),
    paragraph("There's no built-in viewer for this type yet. Download it to open it on your computer.", 'fine'),
  );
  view.replace(panel);
}
