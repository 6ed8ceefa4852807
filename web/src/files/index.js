export { desktopStacks, fileKind, kindBadges, kindColours, stackColours, stackOf } from './kind.js';
export { formatSize } from './size.js';
export { fileIcon, stackIcon, uiIcons } from './icons.js';
