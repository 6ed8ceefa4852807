// The uncompressed sizes that a zip archive's central directory records, read as the unsigned
// numbers they are (ZIP64 sizes too). JSZip reads them as signed 32-bit numbers, so an entry of 3 GiB
// would come out negative and one of 5 GiB as 1 GiB.
//
// Keyed by where each entry's data begins in the bytes, which is also where JSZip's view of the
// entry's compressed data begins, so each JSZip entry finds its own size.
const EOCD = 0x06054b50;
const ZIP64_LOCATOR = 0x07064b50;
const ZIP64_EOCD = 0x06064b50;
const CENTRAL = 0x02014b50;
const LOCAL = 0x04034b50;
const MAX32 = 0xffffffff;

export function recordedSizes(bytes) {
  const sizes = new Map();
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const u16 = (at) => view.getUint16(at, true);
  const u32 = (at) => view.getUint32(at, true);
  const u64 = (at) => u32(at) + u32(at + 4) * 2 ** 32;
  const fits = (at, length) => at >= 0 && at + length <= bytes.length;

  let eocd = -1;
  for (let at = bytes.length - 22; at >= Math.max(0, bytes.length - 22 - 0xffff); at--) {
    if (u32(at) === EOCD) {
      eocd = at;
      break;
    }
  }
  if (eocd < 0) return sizes;
  let entries = u16(eocd + 10);
  let size = u32(eocd + 12);
  let offset = u32(eocd + 16);
  let expectedEnd = offset + size;
  const zip64 = u16(eocd + 4) === 0xffff || u16(eocd + 6) === 0xffff || u16(eocd + 8) === 0xffff || entries === 0xffff || size === MAX32 || offset === MAX32;
  if (zip64) {
    const locator = eocd - 20;
    if (!fits(locator, 20) || u32(locator) !== ZIP64_LOCATOR) return sizes;
    const record = u64(locator + 8);
    if (!fits(record, 56) || u32(record) !== ZIP64_EOCD) return sizes;
    entries = u64(record + 32);
    size = u64(record + 40);
    offset = u64(record + 48);
    expectedEnd = offset + size + 20 + 12 + u64(record + 4);
  }
  // Bytes before the archive (a self-extracting stub) move every offset by the same amount.
  const zero = Math.max(0, eocd - expectedEnd);

  let at = zero + offset;
  for (let n = 0; n < entries && fits(at, 46) && u32(at) === CENTRAL; n++) {
    let uncompressed = u32(at + 24);
    let header = u32(at + 42);
    const nameLength = u16(at + 28);
    const extraLength = u16(at + 30);
    const next = at + 46 + nameLength + extraLength + u16(at + 32);
    // The ZIP64 field holds, in this order, only the values whose 32-bit fields are all ones.
    for (let x = at + 46 + nameLength, end = x + extraLength; fits(x, 4) && x + 4 <= end; x += 4 + u16(x + 2)) {
      if (u16(x) !== 1) continue;
      let field = x + 4;
      const fieldEnd = field + u16(x + 2);
      if (uncompressed === MAX32 && field + 8 <= fieldEnd && fits(field, 8)) {
        uncompressed = u64(field);
        field += 8;
      }
      if (u32(at + 20) === MAX32) field += 8;
      if (header === MAX32 && field + 8 <= fieldEnd && fits(field, 8)) header = u64(field);
      break;
    }
    const local = zero + header;
    if (fits(local, 30) && u32(local) === LOCAL) {
      const data = local + 30 + u16(local + 26) + u16(local + 28);
      if (!sizes.has(data)) sizes.set(data, uncompressed);
    }
    at = next;
  }
  return sizes;
}
