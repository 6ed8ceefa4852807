import { driveJson, driveRequest, jsonPatch, jsonPost } from './request.js';

// Ids are opaque: each one stays a single path segment whatever it holds.
const nodePath = (id) => '/drive/v1/nodes/' + encodeURIComponent(id);

async function body(path) {
  const response = await driveRequest(path);
  return response.blob();
}

export const driveApi = {
  list: (id) => driveJson('/drive/v1/list' + (id ? '?parent=' + encodeURIComponent(id) : '')),
  // name: "recent", "starred", "shared" or "trash"
  section: (name) => driveJson('/drive/v1/' + encodeURIComponent(name)),
  search: (query) => driveJson('/drive/v1/search?q=' + encodeURIComponent(query)),
  quota: () => driveJson('/drive/v1/quota'),
  mkdir: (name, parentId) => driveJson('/drive/v1/folders', jsonPost({ name, parentId: parentId ?? null })),
  rename: (id, name) => driveJson(nodePath(id), jsonPatch({ name })),
  move: (id, parentId) => driveJson(nodePath(id), jsonPatch({ parentId: parentId ?? null })),
  trash: (id) => driveJson(nodePath(id) + '/trash', jsonPost({})),
  restore: (id) => driveJson(nodePath(id) + '/restore', jsonPost({})),
  star: (id, starred) => driveJson(nodePath(id) + '/star', jsonPost({ starred: Boolean(starred) })),
  blob: (id) => body(nodePath(id) + '/content?inline=1'),
  download: (id) => body(nodePath(id) + '/content'),
};
