// RPK archives (the boot pack), read from bytes already in memory.
//
// The header sits at byte 0 and is 24 bytes: "RPK\0", the format version (2) as a u32, the
// entry count (u32), the offset of the index (u64) and the length of the namespace metadata
// (u32), which ends where the index begins. The metadata is a u32 count followed by 40-byte
// records: a 32-byte zero-padded label, the position of the namespace's first index entry
// and its number of entries. The index is `entry_count` entries of 60 bytes, sorted by label
// then file id: label (32), file id (u32), type id (u32), payload offset (u64), size after
// decompression (u32), stored size (u32), flags (u8: 1 = one zstd frame, 4 = excluded),
// storage id (u8), reserved (u16). All integers are little-endian.
//
// Refusals carry the texts of the C++ reader ("Corruption detected: …"), so a damaged boot
// pack reads the same everywhere.

import { decompress } from 'fzstd';

const HEADER_SIZE = 24;
const ENTRY_SIZE = 60;
const NAMESPACE_RECORD_SIZE = 40;
export const ENTRY_FLAG_COMPRESSED = 1;
export const ENTRY_FLAG_EXCLUDED = 4;

/** An archive that is not well formed; `message` is the reader's display text. */
export class RpkFormatError extends Error {
  constructor(message) {
    super(message);
    this.name = 'RpkFormatError';
  }
}

/**
 * One resource of an archive, its bytes decompressed.
 * @typedef {object} RpkResource
 * @property {string} namespace   the label, e.g. "eor/portal"
 * @property {number} fileId
 * @property {number} typeId
 * @property {boolean} compressed whether it was stored as a zstd frame
 * @property {number} storedSize  bytes it takes in the archive
 * @property {Uint8Array} bytes
 */

const hex8 = (n) => n.toString(16).toUpperCase().padStart(8, '0');
const corruption = (text) => new RpkFormatError(`Corruption detected: ${text}`);
const utf8 = new TextDecoder('utf-8', { fatal: true });

/** The label of a stored 32-byte namespace field, refused as the C++ reader refuses it. */
function namespaceLabel(field) {
  let n = field.indexOf(0);
  if (n < 0) n = 32;
  for (let i = n; i < 32; i++)
    if (field[i] !== 0)
      throw new RpkFormatError(
        'Invalid namespace: namespace bytes must be zero-padded without embedded trailing data');
  if (n === 0) throw new RpkFormatError('Invalid namespace: namespace label cannot be empty');
  try {
    return utf8.decode(field.subarray(0, n));
  } catch {
    throw new RpkFormatError('Invalid namespace: namespace bytes are not valid UTF-8');
  }
}

/**
 * The content size a zstd frame header declares, or null when it declares none (or the bytes
 * are no frame, which the decoder then reports). The decoder does not say how much it wrote
 * into a buffer given to it, so this is what tells a short frame from a whole one.
 */
function frameContentSize(b) {
  if (b.length < 5 || b[0] !== 0x28 || b[1] !== 0xb5 || b[2] !== 0x2f || b[3] !== 0xfd) return null;
  const descriptor = b[4];
  const fcsFlag = descriptor >> 6;
  const singleSegment = (descriptor >> 5) & 1;
  const dictIdSize = [0, 1, 2, 4][descriptor & 3];
  const fcsSize = [singleSegment, 2, 4, 8][fcsFlag];
  if (fcsSize === 0) return null;
  const at = 5 + (singleSegment ? 0 : 1) + dictIdSize;
  if (b.length < at + fcsSize) return null;
  let value = 0;
  for (let i = fcsSize - 1; i >= 0; i--) value = value * 256 + b[at + i];
  return fcsSize === 2 ? value + 256 : value;
}

/**
 * Reads every entry of an archive held in memory: header, namespace records and index are
 * validated first, then each payload is cut out and, when compressed, decompressed into a
 * buffer of its recorded size. Entries marked excluded are left out, as a bake loading an
 * archive leaves them out. Throws {@link RpkFormatError}.
 * @param {Uint8Array} bytes the whole archive
 * @returns {RpkResource[]} in index order (by namespace, then file id)
 */
export function readRpk(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (bytes.length < HEADER_SIZE) throw new RpkFormatError('IO error: failed to fill whole buffer');
  if (!(bytes[0] === 0x52 && bytes[1] === 0x50 && bytes[2] === 0x4b && bytes[3] === 0))
    throw new RpkFormatError('Invalid magic for format: RPK');
  const version = view.getUint32(4, true);
  if (version !== 2) throw new RpkFormatError(`Unsupported version: ${version}`);
  const entryCount = view.getUint32(8, true);
  const indexOffset = Number(view.getBigUint64(12, true));
  const metadataSize = view.getUint32(20, true);
  const fileLen = bytes.length;

  const indexLen = entryCount * ENTRY_SIZE;
  if (indexLen > 0xffffffff) throw corruption('RPK index size overflow');
  const indexEnd = indexOffset + indexLen;
  if (indexEnd > fileLen)
    throw corruption(`RPK index extends beyond file size (${indexEnd} > ${fileLen})`);
  if (metadataSize > indexOffset) throw corruption('RPK metadata offset underflow');
  const metadataOffset = indexOffset - metadataSize;
  if (metadataOffset < HEADER_SIZE)
    throw corruption(`RPK metadata offset ${metadataOffset} is within header area`);
  if (entryCount > 0 && metadataSize === 0)
    throw corruption('RPK v2 archives with entries must include namespace metadata');

  /** @type {{label: string, field: Uint8Array, start: number, count: number}[]} */
  const spans = [];
  if (metadataSize > 0) {
    if (metadataSize < 4) throw new RpkFormatError('Binary read error: failed to fill whole buffer');
    const count = view.getUint32(metadataOffset, true);
    const required = 4 + NAMESPACE_RECORD_SIZE * count;
    if (required !== metadataSize)
      throw corruption(
        `RPK metadata size mismatch: header says ${metadataSize}, metadata contents require ${required}`);
    let expected = 0;
    for (let i = 0; i < count; i++) {
      const at = metadataOffset + 4 + i * NAMESPACE_RECORD_SIZE;
      const field = bytes.subarray(at, at + 32);
      const label = namespaceLabel(field);
      const start = view.getUint32(at + 32, true);
      const n = view.getUint32(at + 36, true);
      if (i > 0 && compareBytes(spans[i - 1].field, field) >= 0)
        throw corruption('RPK namespace metadata is not strictly sorted');
      if (start !== expected)
        throw corruption(`RPK namespace metadata is not contiguous: expected start ${expected}, found ${start}`);
      const end = start + n;
      if (end > 0xffffffff) throw corruption('RPK namespace span overflow');
      if (end > entryCount)
        throw corruption(`RPK namespace span exceeds total entry count (${end} > ${entryCount})`);
      spans.push({ label, field, start, count: n });
      expected = end;
    }
    if (expected !== entryCount)
      throw corruption(`RPK namespace metadata covered ${expected} entries but header declares ${entryCount}`);
  }

  const out = [];
  for (const span of spans) {
    let previousId = -1;
    for (let index = span.start; index < span.start + span.count; index++) {
      const at = indexOffset + index * ENTRY_SIZE;
      // The span decides the namespace; an entry that disagrees, or an index out of order,
      // would make lookups by key miss, so it is refused rather than read past.
      if (compareBytes(bytes.subarray(at, at + 32), span.field) !== 0)
        throw corruption(`RPK index entry ${index} lies outside its namespace's span`);
      const fileId = view.getUint32(at + 32, true);
      if (fileId <= previousId)
        throw corruption(`RPK index is not sorted by file id at entry ${index} (0x${hex8(fileId)})`);
      previousId = fileId;
      const typeId = view.getUint32(at + 36, true);
      const offset = Number(view.getBigUint64(at + 40, true));
      const size = view.getUint32(at + 48, true);
      const compSize = view.getUint32(at + 52, true);
      const flags = bytes[at + 56];
      if ((flags & ENTRY_FLAG_EXCLUDED) !== 0) continue;
      const end = offset + compSize;
      if (end > fileLen)
        throw corruption(
          `Entry range out of bounds for 0x${hex8(fileId)}: offset ${offset} + comp_size ${compSize} > file_len ${fileLen}`);
      const stored = bytes.subarray(offset, end);
      const compressed = (flags & ENTRY_FLAG_COMPRESSED) !== 0;
      let data;
      if (!compressed) {
        data = stored.slice();
      } else {
        const declared = frameContentSize(stored);
        if (declared !== null && declared !== size)
          throw corruption(`Decompressed size mismatch for 0x${hex8(fileId)}: expected ${size}, got ${declared}`);
        try {
          // The known size is the output buffer: the decoder never allocates a whole window.
          data = decompress(stored, new Uint8Array(size));
        } catch {
          throw new RpkFormatError(`Failed to recover compressed file ${hex8(fileId)}`);
        }
        if (data.length !== size)
          throw corruption(`Decompressed size mismatch for 0x${hex8(fileId)}: expected ${size}, got ${data.length}`);
      }
      out.push({ namespace: span.label, fileId, typeId, compressed, storedSize: compSize, bytes: data });
    }
  }
  return out;
}

function compareBytes(a, b) {
  for (let i = 0; i < 32; i++) if (a[i] !== b[i]) return a[i] - b[i];
  return 0;
}
