import { fileKind } from '../files/index.js';
import { keepUrl } from './object-urls.js';

export function showPicture(view, content) {
  const url = URL.createObjectURL(content);
  const img = document.createElement('img');
  img.className = 'vw-img';
  img.alt = view.node.name;
  img.src = url;
  view.replace(img);
  keepUrl(view.area, url);
}

export function showMedia(view, content) {
  const url = URL.createObjectURL(content);
  const player = document.createElement(fileKind(view.node) === 'audio' ? 'audio' : 'video');
  player.className = 'vw-media';
  player.controls = true;
  player.autoplay = true;
  player.playsInline = true;
  player.setAttribute('aria-label', view.node.name);
  player.src = url;
  view.replace(player);
  keepUrl(view.area, url);
  // A refused autoplay leaves the controls to the user.
  player.play()?.catch(() => {});
}
