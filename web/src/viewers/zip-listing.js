// The archive viewer's reader: JSZip in a worker of its own, carried inside this library file (no file
// of its own in the build), started the first time an archive is opened and kept.
import ListingWorker from './zip-listing-worker.js?worker&inline';

let worker = null;
const pending = new Map();
let nextId = 1;

function listingWorker() {
  if (worker) return worker;
  worker = new ListingWorker({ name: 'archive reader' });
  worker.onmessage = ({ data }) => {
    const settle = pending.get(data.id);
    pending.delete(data.id);
    settle?.(data);
  };
  worker.onerror = (event) => {
    event.preventDefault();
    const failed = [...pending.values()];
    pending.clear();
    worker.terminate();
    worker = null;
    for (const settle of failed) settle({ error: event.message || 'The archive reader stopped.' });
  };
  return worker;
}

// The entries of the archive in bytes (an ArrayBuffer, handed over): { names, folders, dates, sizes }.
export function readListing(bytes) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, (data) => (data.error !== undefined ? reject(new Error(data.error)) : resolve(data)));
    listingWorker().postMessage({ id, bytes }, [bytes]);
  });
}
