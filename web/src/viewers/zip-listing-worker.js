// Reads a zip archive's entry list off the page's thread: JSZip takes seconds over an archive of
// 100,000 entries. Only plain data goes back: names, folder marks, dates and recorded sizes.
import JSZip from 'jszip';
import { recordedSizes } from './zip-sizes.js';

self.onmessage = async ({ data: { id, bytes } }) => {
  try {
    const data = new Uint8Array(bytes);
    const zip = await JSZip.loadAsync(data);
    const sizes = recordedSizes(data);
    const entries = Object.values(zip.files);
    const names = [];
    const folders = new Uint8Array(entries.length);
    const dates = new Float64Array(entries.length);
    const bytesOf = new Float64Array(entries.length);
    entries.forEach((entry, i) => {
      names.push(entry.name);
      folders[i] = entry.dir ? 1 : 0;
      dates[i] = entry.date instanceof Date ? entry.date.getTime() : NaN;
      // The central directory's reading where there is one, else JSZip's 32-bit one taken unsigned.
      const stored = entry._data?.compressedContent ? sizes.get(entry._data.compressedContent.byteOffset) : undefined;
      const own = entry._data?.uncompressedSize;
      bytesOf[i] = stored ?? (typeof own === 'number' ? own >>> 0 : NaN);
    });
    self.postMessage({ id, names, folders, dates, sizes: bytesOf }, [folders.buffer, dates.buffer, bytesOf.buffer]);
  } catch (err) {
    self.postMessage({ id, error: err instanceof Error ? err.message : String(err) });
  }
};
