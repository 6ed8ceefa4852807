import { driveApi } from './drive/index.js';
import { errorText } from './viewers/content.js';
import { viewerNames, viewersFor } from './viewers/names.js';
import { openViewer } from './viewers/open.js';

// A plain list of the files at the top of My Drive, each with a button per viewer that can open it.
export async function showDriveFiles(desk) {
  const section = document.createElement('section');
  section.className = 'drive-files';
  section.setAttribute('aria-label', 'My Drive');
  const heading = document.createElement('h2');
  heading.textContent = 'My Drive';
  const list = document.createElement('ul');
  section.append(heading, list);
  desk.prepend(section);
  try {
    const { items } = await driveApi.list();
    for (const node of items) {
      if (node.kind !== 'file') continue;
      const row = document.createElement('li');
      const name = document.createElement('span');
      name.className = 'df-name';
      name.textContent = node.name;
      row.append(name);
      for (const viewer of viewersFor(node)) {
        const button = document.createElement('button');
        button.type = 'button';
        button.dataset.viewer = viewer;
        button.textContent = viewerNames[viewer];
        button.addEventListener('click', () => openViewer(node, viewer));
        row.append(button);
      }
      list.append(row);
    }
  } catch (err) {
    const p = document.createElement('p');
    p.textContent = `Couldn't list My Drive: ${errorText(err)}`;
    section.append(p);
  }
}
