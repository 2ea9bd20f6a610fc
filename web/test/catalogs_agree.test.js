// The module's catalog decoder and the C++ one (through `kestrand-tree ls DIR NAMESPACE`) on
// the same damaged catalogs, most of them resealed with a matching CRC so that the checks
// behind it are reached: both accept the same files with the same rows, and refuse the same
// files with the same words.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './harness.js';
import { decodeCatalog, repeatedId, crc32 } from '../client/catalog.js';

function cppLs(tree, label) {
  try {
    return { ok: execFileSync(h.KESTRAND_TREE, ['ls', tree, label], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }) };
  } catch (e) {
    return { error: e.stderr.toString().trim() };
  }
}

test('damaged catalogs are read alike by the module and kestrand-tree', () => {
  const fresh = h.bake('tiny-v2-catalogs');
  const tree = h.copyTree(fresh, 'tiny-v2-catalogs-damaged');
  const file = path.join(tree, 'manifest/eor-portal.bin');
  const base = fs.readFileSync(file);
  const body0 = base.subarray(0, base.length - 8);

  let seed = 0x5eed;
  const rand = (n) => {
    seed = (seed * 1103515245 + 12345) >>> 0;
    return (seed >>> 8) % n;
  };
  const seen = { accepted: 0, refused: 0 };
  for (let i = 0; i < 150; i++) {
    const body = Array.from(body0);
    for (let e = 1 + rand(3); e > 0; e--) {
      const at = rand(body.length + 1);
      switch (rand(4)) {
        case 0: body[Math.min(at, body.length - 1)] ^= 1 << rand(8); break; // any byte, the header too
        case 1: body.length = at; break;
        case 2: body.splice(at, 0, rand(256)); break;
        case 3: body.splice(at, 1); break;
      }
    }
    const bytes = Uint8Array.from(body);
    const crc = crc32(bytes);
    const sealed = i % 10 === 0 ? bytes // now and then not resealed: the CRC or the trailer refuses it
      : Uint8Array.from([...bytes, crc & 0xff, (crc >>> 8) & 0xff, (crc >>> 16) & 0xff, crc >>> 24, 0x53, 0x4e, 0x50, 0x52]);
    fs.writeFileSync(file, sealed);

    const cpp = cppLs(tree, 'eor/portal');
    let js;
    try {
      js = { rows: decodeCatalog(sealed).rows };
      const repeated = repeatedId(js.rows); // what the module's tree reader adds, as kestrand-tree does
      if (repeated) js = { error: repeated };
    } catch (e) {
      js = { error: e.message };
    }
    if (cpp.ok !== undefined) {
      seen.accepted++;
      assert.equal(js.error, undefined, `case ${i}: the module refuses what kestrand-tree reads`);
      const lines = js.rows.map((r) => `0x${r.fileId.toString(16).toUpperCase().padStart(8, '0')} ${String(r.size).padStart(10)} ${Buffer.from(r.digestPrefix).toString('hex')}`);
      assert.deepEqual(cpp.ok.trimEnd().split('\n').filter(Boolean), lines, `case ${i}`);
    } else {
      seen.refused++;
      assert.equal(cpp.error, `Error: "manifest/eor-portal.bin": ${js.error}`, `case ${i}`);
    }
  }
  assert.ok(seen.accepted > 0 && seen.refused > 0, JSON.stringify(seen));
});
