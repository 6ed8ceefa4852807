// File kinds, the desktop stacks they gather in, and their colours and badges.

export const kindColours = {
  image: '#2fb37a',
  video: '#e8513a',
  audio: '#c06cff',
  pdf: '#e5484d',
  doc: '#3f7dff',
  sheet: '#1f9d55',
  slides: '#ff8a3d',
  text: '#8b93a1',
  archive: '#a1846a',
  other: '#8b93a1',
};

export const kindBadges = {
  image: 'IMG',
  video: 'VID',
  audio: 'AUD',
  pdf: 'PDF',
  doc: 'DOC',
  sheet: 'XLS',
  slides: 'PPT',
  text: 'TXT',
  archive: 'ZIP',
  other: 'FILE',
};

export const desktopStacks = [
  { id: 'documents', name: 'Documents', kinds: ['pdf', 'doc', 'sheet', 'slides', 'text'] },
  { id: 'pictures', name: 'Pictures', kinds: ['image'] },
  { id: 'movies', name: 'Movies', kinds: ['video'] },
  { id: 'music', name: 'Music', kinds: ['audio'] },
  { id: 'archives', name: 'Archives', kinds: ['archive'] },
  { id: 'other', name: 'Other', kinds: ['other'] },
];

export const stackColours = {
  documents: kindColours.doc,
  pictures: kindColours.image,
  movies: kindColours.video,
  music: kindColours.audio,
  archives: kindColours.archive,
  other: kindColours.other,
};

const startsWith = (prefix) => (mime) => mime.startsWith(prefix);
const equals = (type) => (mime) => mime === type;
const never = () => false;

// The first rule that matches decides, so an earlier media type beats a later extension and an
// earlier extension beats a later media type.
const kindRules = [
  ['image', startsWith('image/'), ['jpg', 'jpeg', 'png', 'gif', 'webp', 'heic', 'svg', 'avif']],
  ['video', startsWith('video/'), ['mp4', 'mov', 'webm', 'm4v', 'mkv']],
  ['audio', startsWith('audio/'), ['mp3', 'wav', 'm4a', 'ogg', 'flac', 'aac']],
  ['pdf', equals('application/pdf'), ['pdf']],
  ['doc', never, ['doc', 'docx', 'odt', 'rtf', 'pages']],
  ['sheet', never, ['xls', 'xlsx', 'ods', 'csv', 'numbers']],
  ['slides', never, ['ppt', 'pptx', 'odp', 'key']],
  ['text', startsWith('text/'), ['txt', 'md', 'json', 'js', 'ts', 'html', 'css', 'xml', 'yml', 'yaml', 'log']],
  ['archive', never, ['zip', 'tar', 'gz', '7z', 'rar', 'tgz']],
];

export function fileKind(node) {
  if (node.kind === 'folder') return 'folder';
  const mime = typeof node.mime === 'string' ? node.mime : '';
  const name = String(node.name ?? '');
  // A name without a dot is its own extension: a file named PDF is a PDF.
  const ext = name.slice(name.lastIndexOf('.') + 1).toLowerCase();
  for (const [kind, mimeTest, extensions] of kindRules) {
    if (mimeTest(mime) || extensions.includes(ext)) return kind;
  }
  return 'other';
}

export function stackOf(kind) {
  return desktopStacks.find((stack) => stack.kinds.includes(kind))?.id ?? 'other';
}
