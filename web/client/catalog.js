// Namespace catalogs, as the bake writes them to "manifest/{namespace_slug}.bin".
//
// A catalog is a 16-byte header ("RPNS", version 1, flags, two reserved bytes, the entry count
// as a little-endian u32, four reserved bytes), then the entries back to back, then the CRC-32
// of everything before it and the trailer "SNPR". One entry is the LEB128 delta of its file id
// from the previous entry's (the first entry's delta is its id), the 16-byte SHA-256 prefix of
// the resource's bytes, and its size as LEB128. LEB128 here is unsigned, least significant
// group first, shortest form only.
//
// The refusals and their texts are the C++ decoder's, so a damaged catalog reads the same in a
// browser and in kestrand-tree.

const HEADER_SIZE = 16;
const FOOTER_SIZE = 8; // CRC, trailer
const MIN_ENTRY_SIZE = 1 + 16 + 1; // one-byte delta, digest prefix, one-byte size
const MAGIC = [0x52, 0x50, 0x4e, 0x53]; // "RPNS"
const TRAILER = [0x53, 0x4e, 0x50, 0x52]; // "SNPR"

/** The one format version this client reads; the manifest's `catalog_version` names it too. */
export const CATALOG_VERSION = 1;
/** Entries carrying a full 32-byte digest: a flag no bake sets and no reader supports. */
export const CATALOG_FLAG_FULL_SHA256 = 1;

/**
 * One row of a catalog.
 * @typedef {object} CatalogRow
 * @property {number} fileId        the resource's id within its namespace (0 … 0xFFFFFFFF)
 * @property {number} size          the resource's length in bytes (exact up to 2^53 − 1)
 * @property {Uint8Array} digestPrefix the first 16 bytes of the SHA-256 of the resource's bytes
 */

/**
 * A decoded catalog: its flags byte and its rows in ascending file id order.
 * @typedef {object} Catalog
 * @property {number} flags
 * @property {CatalogRow[]} rows
 */

let crcTable = null;

/**
 * CRC-32 as zlib computes it (reflected polynomial 0xEDB88320, initial and final inversion).
 * @param {Uint8Array} bytes
 * @returns {number} the CRC as an unsigned 32-bit number
 */
export function crc32(bytes) {
  if (!crcTable) {
    crcTable = new Uint32Array(256);
    for (let n = 0; n < 256; n++) {
      let c = n;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      crcTable[n] = c >>> 0;
    }
  }
  let crc = 0xffffffff;
  for (let i = 0; i < bytes.length; i++) crc = crcTable[(crc ^ bytes[i]) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

const hex8 = (n) => '0x' + n.toString(16).toUpperCase().padStart(8, '0');
const u32 = (b, at) => (b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24)) >>> 0;

const TRUNCATED = 'runs past the end of the entries';
const OVERLONG = 'is not in shortest form';
const TOO_LARGE = 'is too large';

/**
 * Reads one LEB128 value of at most `bits` bits at `state.pos`, advancing it.
 * @returns {string|null} null when read, else why the value is refused
 */
function readLeb128(bytes, end, state, bits) {
  let value = 0;
  for (let shift = 0; ; shift += 7) {
    if (state.pos >= end) return TRUNCATED;
    const b = bytes[state.pos++];
    const group = b & 0x7f;
    if (shift >= bits || (bits - shift < 7 && group >> (bits - shift) !== 0)) return TOO_LARGE;
    value += group * 2 ** shift;
    if ((b & 0x80) === 0) {
      if (b === 0 && shift !== 0) return OVERLONG;
      state.value = value;
      return null;
    }
  }
}

/** A catalog that is not well formed; `message` says how. */
export class CatalogFormatError extends Error {
  constructor(message) {
    super(message);
    this.name = 'CatalogFormatError';
  }
}

/**
 * Decodes a whole catalog file. Throws {@link CatalogFormatError} on anything but a
 * well-formed catalog of version 1: short, bad magic, missing trailer, CRC mismatch, another
 * version, full-digest entries, a count the bytes cannot hold, a LEB128 value not in shortest
 * form or too large, ids past 0xFFFFFFFF, or bytes left after the entries.
 * @param {Uint8Array} bytes
 * @returns {Catalog}
 */
export function decodeCatalog(bytes) {
  const fail = (message) => {
    throw new CatalogFormatError(message);
  };
  if (bytes.length < HEADER_SIZE + FOOTER_SIZE)
    fail(`catalog too short: ${bytes.length} bytes, at least ${HEADER_SIZE + FOOTER_SIZE} needed`);
  if (MAGIC.some((m, i) => bytes[i] !== m)) fail('not a catalog: bad magic');
  const bodyEnd = bytes.length - FOOTER_SIZE;
  if (TRAILER.some((t, i) => bytes[bodyEnd + 4 + i] !== t))
    fail('catalog trailer missing: file damaged or cut off');
  const stored = u32(bytes, bodyEnd);
  const actual = crc32(bytes.subarray(0, bodyEnd));
  if (stored !== actual) fail(`catalog CRC mismatch: stored ${hex8(stored)}, computed ${hex8(actual)}`);
  if (bytes[4] !== CATALOG_VERSION) fail(`unsupported catalog version ${bytes[4]}`);

  const flags = bytes[5];
  const count = u32(bytes, 8);
  const entryBytes = bodyEnd - HEADER_SIZE;
  if (count > 0 && (flags & CATALOG_FLAG_FULL_SHA256) !== 0)
    fail('catalog entries with full SHA-256 digests are not supported');
  if (count > Math.floor(entryBytes / MIN_ENTRY_SIZE))
    fail(`catalog entry count ${count} does not fit in ${entryBytes} bytes of entries`);

  const rows = new Array(count);
  const state = { pos: HEADER_SIZE, value: 0 };
  let id = 0;
  for (let i = 0; i < count; i++) {
    let why = readLeb128(bytes, bodyEnd, state, 32);
    if (why) fail(`catalog entry ${i}: id delta ${why}`);
    id += state.value;
    if (id > 0xffffffff) fail(`catalog entry ${i}: file id passes 0xFFFFFFFF`);
    if (bodyEnd - state.pos < 16) fail(`catalog entry ${i}: digest ${TRUNCATED}`);
    const digestPrefix = bytes.slice(state.pos, state.pos + 16);
    state.pos += 16;
    why = readLeb128(bytes, bodyEnd, state, 64);
    if (why) fail(`catalog entry ${i}: size ${why}`);
    rows[i] = { fileId: id, size: state.value, digestPrefix };
  }
  if (state.pos !== bodyEnd)
    fail(`catalog has ${bodyEnd - state.pos} bytes after its ${count} entries`);
  return { flags, rows };
}

/**
 * Why the rows cannot serve look-ups, or null when they can. A well-formed catalog may repeat
 * an id (a delta of 0), but then its rows are ambiguous, so a tree reader refuses it.
 * @param {CatalogRow[]} rows in the catalog's order
 * @returns {string|null}
 */
export function repeatedId(rows) {
  for (let i = 1; i < rows.length; i++)
    if (rows[i].fileId === rows[i - 1].fileId) return `id ${hex8(rows[i].fileId)} is listed twice`;
  return null;
}
