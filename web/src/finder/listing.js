import { driveApi } from '../drive/index.js';
import { fileKind, stackOf } from '../files/index.js';

// The listing of a location: items in the API's order and, for a folder, its path below My Drive.
export async function fetchListing(location) {
  switch (location.t) {
    case 'folder': {
      const listing = await driveApi.list(location.id || undefined);
      return { items: listing.items, path: listing.path ?? [] };
    }
    case 'section':
      return { items: (await driveApi.section(location.s)).items, path: [] };
    case 'stack': {
      const listing = await driveApi.list();
      const items = listing.items.filter(
        (node) => node.kind === 'file' && stackOf(fileKind(node)) === location.id,
      );
      return { items, path: [] };
    }
    case 'search':
      return { items: (await driveApi.search(location.q)).items, path: [] };
    default:
      throw new Error('Unknown location');
  }
}
