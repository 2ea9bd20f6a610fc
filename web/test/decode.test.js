// The decoders on their own, in Node: catalogs, archives and ids, from bytes written out here
// by hand so that nothing is shared with the code under test.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { decodeCatalog, crc32 } from '../client/catalog.js';
import { readRpk } from '../client/rpk.js';
import { parseFileId } from '../client/ids.js';

const u32le = (n) => [n & 0xff, (n >>> 8) & 0xff, (n >>> 16) & 0xff, (n >>> 24) & 0xff];
const header = (count, version = 1, flags = 0) => [0x52, 0x50, 0x4e, 0x53, version, flags, 0, 0, ...u32le(count), 0, 0, 0, 0];
const digest = (b) => Array(16).fill(b);
const entry = (delta, size) => [...delta, ...digest(0x40), ...size];
const seal = (body) => Uint8Array.from([...body, ...u32le(crc32(Uint8Array.from(body))), 0x53, 0x4e, 0x50, 0x52]);

test('crc32 is zlib\'s', () => {
  assert.equal(crc32(new TextEncoder().encode('123456789')), 0xcbf43926);
  assert.equal(crc32(new Uint8Array()), 0);
});

test('a catalog decodes to its rows', () => {
  // ids 3 and 9 (deltas 3, 6), sizes 300 (0xAC 0x02) and 0; a last id of 0xFFFFFFFF.
  const file = seal([...header(3), 3, ...digest(1), 0xac, 0x02, 6, ...digest(2), 0,
                     0xf6, 0xff, 0xff, 0xff, 0x0f, ...digest(3), 0x7f]);
  const c = decodeCatalog(file);
  assert.equal(c.flags, 0);
  assert.deepEqual(c.rows.map((r) => [r.fileId, r.size, r.digestPrefix[0]]), [[3, 300, 1], [9, 0, 2], [0xffffffff, 127, 3]]);
  const big = decodeCatalog(seal([...header(1), 1, ...digest(1), 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01]));
  assert.equal(big.rows[0].size, 2 ** 49);
  // Unknown flag bits and reserved bytes do not stop a reader.
  const odd = header(0, 1, 0x86);
  odd[6] = 0xaa;
  assert.equal(decodeCatalog(seal(odd)).flags, 0x86);
  assert.equal(decodeCatalog(seal(header(0, 1, 1))).rows.length, 0);
});

test('a damaged catalog is refused with the C++ decoder\'s words', () => {
  const good = seal([...header(2), 3, ...digest(1), 0xac, 0x02, 6, ...digest(2), 0]);
  const changed = (at, v) => { const b = good.slice(); b[at] = v; return b; };
  const cases = [
    ['shorter than header and footer', good.slice(0, 23), 'catalog too short: 23 bytes, at least 24 needed'],
    ['bad magic', changed(0, 0x58), 'not a catalog: bad magic'],
    ['bad trailer', changed(good.length - 1, 0x58), 'catalog trailer missing: file damaged or cut off'],
    ['cut off', good.slice(0, -1), 'catalog trailer missing: file damaged or cut off'],
    ['damaged entry', changed(20, good[20] ^ 1), /^catalog CRC mismatch: stored 0x[0-9A-F]{8}, computed 0x[0-9A-F]{8}$/],
    ['version 2', seal(header(0, 2)), 'unsupported catalog version 2'],
    ['full digests', seal([...header(1, 1, 1), ...entry([1], [1])]), 'catalog entries with full SHA-256 digests are not supported'],
    ['count beyond the bytes', seal([...header(2), ...entry([1], [1])]), 'catalog entry count 2 does not fit in 18 bytes of entries'],
    ['huge count', seal(header(0xffffffff)), 'catalog entry count 4294967295 does not fit in 0 bytes of entries'],
    ['overlong delta', seal([...header(1), ...entry([0x81, 0x00], [1])]), 'catalog entry 0: id delta is not in shortest form'],
    ['delta past 32 bits', seal([...header(1), ...entry([0xff, 0xff, 0xff, 0xff, 0x1f], [1])]), 'catalog entry 0: id delta is too large'],
    ['six-byte delta', seal([...header(1), ...entry([0x80, 0x80, 0x80, 0x80, 0x80, 0x01], [])]), 'catalog entry 0: id delta is too large'],
    ['overlong size', seal([...header(1), ...entry([1], [0x80, 0x80, 0x00])]), 'catalog entry 0: size is not in shortest form'],
    ['size past 64 bits', seal([...header(1), ...entry([1], [0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02])]),
     'catalog entry 0: size is too large'],
    ['size runs off the end', seal([...header(1), ...entry([1], [0x80])]), 'catalog entry 0: size runs past the end of the entries'],
    ['ids wrap past 32 bits', seal([...header(2), ...entry([0xff, 0xff, 0xff, 0xff, 0x0f], [1]), ...entry([1], [1])]),
     'catalog entry 1: file id passes 0xFFFFFFFF'],
    ['bytes after the entries', seal([...header(1), ...entry([1], [1, 0])]), 'catalog has 1 bytes after its 1 entries'],
  ];
  for (const [name, file, message] of cases)
    assert.throws(() => decodeCatalog(file), { name: 'CatalogFormatError', message }, name);
});

// A hand-made archive: one namespace "a/b" with two raw entries, ids 1 and 5.
function archive({ version = 2, entries = [[1, [7, 7]], [5, [9]]], label = 'a/b', edit } = {}) {
  const payload = entries.flatMap(([, b]) => b);
  const ns = [...new TextEncoder().encode(label)];
  const field = [...ns, ...Array(32 - ns.length).fill(0)];
  const metadata = [...u32le(1), ...field, ...u32le(0), ...u32le(entries.length)];
  const indexOffset = 24 + payload.length + metadata.length;
  let offset = 24;
  const index = entries.flatMap(([id, b]) => {
    const e = [...field, ...u32le(id), ...u32le(0), ...u32le(offset), 0, 0, 0, 0, ...u32le(b.length), ...u32le(b.length), 0, 0, 0, 0];
    offset += b.length;
    return e;
  });
  const bytes = [0x52, 0x50, 0x4b, 0, ...u32le(version), ...u32le(entries.length), ...u32le(indexOffset), 0, 0, 0, 0,
                 ...u32le(metadata.length), ...payload, ...metadata, ...index];
  edit?.(bytes, indexOffset);
  return Uint8Array.from(bytes);
}

test('an archive reads back entry by entry', () => {
  const r = readRpk(archive());
  assert.deepEqual(r.map((e) => [e.namespace, e.fileId, Array.from(e.bytes)]), [['a/b', 1, [7, 7]], ['a/b', 5, [9]]]);
  assert.deepEqual(readRpk(archive({ entries: [] })), []);
});

test('a damaged archive is refused with the C++ reader\'s words', () => {
  const at = (i, v) => (b) => { b[i] = v; };
  const cases = [
    ['short', archive().slice(0, 23), 'IO error: failed to fill whole buffer'],
    ['magic', archive({ edit: at(0, 0x58) }), 'Invalid magic for format: RPK'],
    ['version 1', archive({ version: 1 }), 'Unsupported version: 1'],
    ['index past the end', archive().slice(0, -1), /^Corruption detected: RPK index extends beyond file size \(\d+ > \d+\)$/],
    ['unfinished writer', archive({ edit: (b) => b.fill(0, 8, 24) }), 'Corruption detected: RPK metadata offset 0 is within header area'],
    ['metadata short of the entries', archive({ edit: (b, io) => { b[io - 4] = 1; } }),
     'Corruption detected: RPK namespace metadata covered 1 entries but header declares 2'],
    ['empty label', archive({ edit: (b, io) => b.fill(0, io - 40, io - 8) }), 'Invalid namespace: namespace label cannot be empty'],
    ['payload out of bounds', archive({ edit: (b, io) => { b[io + 40] = 200; } }),
     /^Corruption detected: Entry range out of bounds for 0x00000001: offset 200 \+ comp_size 2 > file_len \d+$/],
    ['unsorted index', archive({ entries: [[5, [1]], [1, [2]]] }),
     'Corruption detected: RPK index is not sorted by file id at entry 1 (0x00000001)'],
    ['bad frame', archive({ edit: (b, io) => { b[io + 56] = 1; } }), 'Failed to recover compressed file 00000001'],
  ];
  for (const [name, bytes, message] of cases)
    assert.throws(() => readRpk(bytes), { name: 'RpkFormatError', message }, name);
});

test('file ids parse in the forms --boot-landblock takes', () => {
  const cases = [
    ['0x0600127D', 0x0600127d], ['0X0600127d', 0x0600127d], ['600127d', 0x0600127d], ['+1F', 0x1f], ['0x+1f', 0x1f],
    ['FFFFFFFF', 0xffffffff], ['00000000000A', 10],
    ['', 'invalid hex u32 "": cannot parse integer from empty string'],
    ['0x', 'invalid hex u32 "0x": cannot parse integer from empty string'],
    ['+', 'invalid hex u32 "+": invalid digit found in string'],
    ['0x+', 'invalid hex u32 "0x+": invalid digit found in string'],
    ['++1', 'invalid hex u32 "++1": invalid digit found in string'],
    ['-1', 'invalid hex u32 "-1": invalid digit found in string'],
    [' 1', 'invalid hex u32 " 1": invalid digit found in string'],
    ['100000000', 'invalid hex u32 "100000000": number too large to fit in target type'],
  ];
  for (const [text, want] of cases) assert.equal(parseFileId(text), want, text);
});
