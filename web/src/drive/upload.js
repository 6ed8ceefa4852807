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

async function hashInPieces(hash, bytes) {
  for (let at = 0; at < bytes.length; at += HASH_PIECE_BYTES) {
    hash.update(bytes.subarray(at, at + HASH_PIECE_BYTES));
    await yieldToPage();
  }
}

// Only a positive whole number of bytes can end the chunk loop; anything else gets the default.
function chunkSizeOf(chunkBytes) {
  return Number.isSafeInteger(chunkBytes) && chunkBytes > 0 ? chunkBytes : DEFAULT_CHUNK_BYTES;
}

// Create, chunks strictly one after another (an empty file sends one empty chunk), then commit.
// Each chunk is read once and hashed while it is on its way, so the commit's checksum (the same as
// sha256Hex's) is ready when the last chunk is. Any failure ends the upload with that call's error;
// the API drops uploads never committed.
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
  const hash = hashable(file) ? new Sha256() : null;
  let index = 0;
  do {
    const start = index * chunkSize;
    const slice = file.slice(start, start + chunkSize);
    const body = hash ? new Uint8Array(await slice.arrayBuffer()) : slice;
    const sent = driveRequest(`${uploadPath}/chunks/${index}`, {
      method: 'PUT',
      headers: { 'Content-Type': 'application/octet-stream' },
      body,
    });
    if (hash) {
      // Its failure is taken below, once the hash has caught up.
      sent.catch(() => {});
      await hashInPieces(hash, body);
    }
    await sent;
    index += 1;
    onProgress?.(Math.min(1, (index * chunkSize) / (file.size || 1)));
  } while (index * chunkSize < file.size);
  const committed = await driveJson(`${uploadPath}/commit`, jsonPost({ sha256: hash ? hash.hex() : null }));
  return committed.node;
}
