import { driveJson, driveRequest, jsonPost } from './request.js';

const DEFAULT_CHUNK_BYTES = 8 * 1024 * 1024;
export const SHA256_LIMIT_BYTES = 512 * 1024 * 1024;

const hexDigits = Array.from({ length: 256 }, (_, byte) => byte.toString(16).padStart(2, '0'));

// Above this, a file is digested in a worker: reading and digesting it here would hold up the page,
// and the upload's chunk sends with it. Below, that takes less than a worker's start (some 17 ms).
const CHECKSUM_WORKER_BYTES = 8 * 1024 * 1024;

// The digest in a worker of its own, ended once it answers; a small file's, or where the platform has
// no workers, here.
function sha256Digest(file) {
  if (file.size <= CHECKSUM_WORKER_BYTES || typeof Worker !== 'function') {
    return file.arrayBuffer().then((bytes) => crypto.subtle.digest('SHA-256', bytes));
  }
  return new Promise((resolve, reject) => {
    const worker = new Worker(new URL('./checksum-worker.js', import.meta.url), { type: 'module', name: 'checksum' });
    worker.onmessage = ({ data }) => {
      worker.terminate();
      if (data.error === undefined) resolve(data.digest);
      else reject(new Error(data.error));
    };
    worker.onerror = (event) => {
      event.preventDefault();
      worker.terminate();
      reject(new Error(event.message || 'The checksum could not be worked out.'));
    };
    worker.postMessage(file);
  });
}

// The SHA-256 of the file's bytes in lower-case hex; null above 512 MiB or without Web Crypto.
export async function sha256Hex(file) {
  if (file.size > SHA256_LIMIT_BYTES || typeof globalThis.crypto?.subtle?.digest !== 'function') return null;
  const hash = new Uint8Array(await sha256Digest(file));
  let text = '';
  for (const byte of hash) text += hexDigits[byte];
  return text;
}

// Only a positive whole number of bytes can end the chunk loop; anything else gets the default.
function chunkSizeOf(chunkBytes) {
  return Number.isSafeInteger(chunkBytes) && chunkBytes > 0 ? chunkBytes : DEFAULT_CHUNK_BYTES;
}

// Create, chunks strictly one after another (an empty file sends one empty chunk), then commit.
// Each chunk goes to the network as a Blob slice, which the browser reads itself. The commit's
// checksum is worked out beside the chunks, in a worker: Web Crypto digests several times faster than
// a hash written in script, though only a whole buffer at once.
// Any failure ends the upload with that call's error; the API drops uploads never committed.
export async function uploadFile(file, parentId, onProgress) {
  const created = await driveJson(
    '/drive/v1/uploads',
    jsonPost({
      parentId: parentId ?? null,
      name: file.name,
      size: file.size,
      mime: file.type || null,
      device: 'Kestovar Desktop',
      onConflict: 'copy',
    }),
  );
  const chunkSize = chunkSizeOf(created.chunkBytes);
  const uploadPath = '/drive/v1/uploads/' + encodeURIComponent(created.id);
  const sha256 = sha256Hex(file);
  // A failure of the hash is taken at the commit; one of a chunk ends the upload first.
  sha256.catch(() => {});
  let index = 0;
  do {
    const start = index * chunkSize;
    await driveRequest(`${uploadPath}/chunks/${index}`, {
      method: 'PUT',
      headers: { 'Content-Type': 'application/octet-stream' },
      body: file.slice(start, start + chunkSize),
    });
    index += 1;
    onProgress?.(Math.min(1, (index * chunkSize) / (file.size || 1)));
  } while (index * chunkSize < file.size);
  const committed = await driveJson(`${uploadPath}/commit`, jsonPost({ sha256: await sha256 }));
  return committed.node;
}
