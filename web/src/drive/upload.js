import { driveJson, driveRequest, jsonPost } from './request.js';
import { Sha256 } from './sha256.js';

const DEFAULT_CHUNK_BYTES = 8 * 1024 * 1024;
export const SHA256_LIMIT_BYTES = 512 * 1024 * 1024;
// The hash takes a chunk in pieces this large, giving the page a turn between them.
const HASH_PIECE_BYTES = 1024 * 1024;

const hexDigits = Array.from({ length: 256 }, (_, byte) => byte.toString(16).padStart(2, '0'));

const hashable = (file) => file.size <= SHA256_LIMIT_BYTES && typeof globalThis.crypto?.subtle?.digest === 'function';

// The SHA-256 of the file's bytes in lower-case hex; null above 512 MiB or without Web Crypto.
export async function sha256Hex(file) {
  if (!hashable(file)) return null;
  const hash = new Uint8Array(await crypto.subtle.digest('SHA-256', await file.arrayBuffer()));
  let text = '';
  for (const byte of hash) text += hexDigits[byte];
  return text;
}

// A turn for the page's other tasks, without the clamp of nested timers.
function yieldToPage() {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

// Hands the hash the file's bytes in pieces of at most `HASH_PIECE_BYTES`, in order. Where the
// file's stream takes a buffer of ours, one buffer serves the whole file: fresh memory for every
// slice costs more than the hash itself. Elsewhere each chunk-sized slice is read whole.
async function readPieces(file, chunkSize, upload, take) {
  let reader;
  try {
    reader = file.stream().getReader({ mode: 'byob' });
  } catch {
    reader = null;
  }
  if (!reader) {
    for (let at = 0; at < file.size && !upload.failed; at += chunkSize) {
      const bytes = new Uint8Array(await file.slice(at, at + chunkSize).arrayBuffer());
      for (let piece = 0; piece < bytes.length && !upload.failed; piece += HASH_PIECE_BYTES) {
        await take(bytes.subarray(piece, piece + HASH_PIECE_BYTES));
      }
    }
    return;
  }
  let buffer = new ArrayBuffer(HASH_PIECE_BYTES);
  try {
    while (!upload.failed) {
      const { done, value } = await reader.read(new Uint8Array(buffer));
      if (done) break;
      await take(value);
      buffer = value.buffer;
    }
  } finally {
    // A failed upload leaves the rest unread.
    reader.cancel().catch(() => {});
  }
}

// The file's SHA-256, read beside the sends, in pieces that give the page a turn between them.
// Stops early once `upload.failed` is set.
async function hashFile(file, chunkSize, upload) {
  const hash = new Sha256();
  await readPieces(file, chunkSize, upload, async (piece) => {
    hash.update(piece);
    await yieldToPage();
  });
  return hash.hex();
}

// Only a positive whole number of bytes can end the chunk loop; anything else gets the default.
function chunkSizeOf(chunkBytes) {
  return Number.isSafeInteger(chunkBytes) && chunkBytes > 0 ? chunkBytes : DEFAULT_CHUNK_BYTES;
}

// Create, chunks strictly one after another (an empty file sends one empty chunk), then commit.
// The commit's checksum (the same as sha256Hex's) is worked out while the chunks travel: each slice
// goes to the network as a Blob, which the browser reads itself, and the hash reads the file apart.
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
  const upload = { failed: false };
  const sha256 = hashable(file) ? hashFile(file, chunkSize, upload) : Promise.resolve(null);
  // A failure of the hash is taken at the commit; one of a chunk ends the upload first.
  sha256.catch(() => {});
  try {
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
  } catch (err) {
    upload.failed = true;
    throw err;
  }
  const committed = await driveJson(`${uploadPath}/commit`, jsonPost({ sha256: await sha256 }));
  return committed.node;
}
