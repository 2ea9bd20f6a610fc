// What the browser tests share: the programs under test, baked trees of the sample worlds,
// and a Chromium that never reaches past loopback. Everything they write stays in the work
// folder (KESTRAND_WEB_WORK, inside the build folder): worlds, trees, nginx prefixes, the
// browser's HOME, TMPDIR and profile, screenshots.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { WEB_DIR } from './nginx.js';

export const WORK = path.resolve(process.env.KESTRAND_WEB_WORK || path.join(WEB_DIR, '..', 'build', 'web-tests'));
export const KESTRAND = process.env.KESTRAND_BIN || path.join(WEB_DIR, '..', 'build/apps/tarnwick-tools/kestrand');
export const KESTRAND_TREE = process.env.KESTRAND_TREE_BIN || path.join(WEB_DIR, '..', 'build/apps/tarnwick-tools/kestrand-tree');
export const WORLDGEN = process.env.WORLDGEN_BIN || path.join(WEB_DIR, '..', 'build/tools/worldgen/worldgen');
export const SCREENSHOTS = path.join(WORK, 'screenshots');

fs.mkdirSync(WORK, { recursive: true });

/** Generates a sample world once (worldgen --reuse keeps a complete one) and returns its folder. */
export function world(scale, seed = 1) {
  const dir = path.join(WORK, 'worlds', `${scale}-${seed}`);
  execFileSync(WORLDGEN, ['--scale', scale, '--seed', String(seed), '--out', dir, '--reuse'], { stdio: 'ignore' });
  return dir;
}

/**
 * Bakes a world into WORK/trees/NAME afresh and returns the tree's folder.
 * @param {string} name
 * @param {{scale?: string, version?: 1|2}} [o]
 */
export function bake(name, { scale = 'tiny', version = 2 } = {}) {
  const w = world(scale);
  const out = path.join(WORK, 'trees', name);
  fs.rmSync(out, { recursive: true, force: true });
  execFileSync(KESTRAND, [
    '--eor-portal', path.join(w, 'client_portal.dat'),
    '--eor-cell', path.join(w, 'client_cell_1.dat'),
    '--eor-local', path.join(w, 'client_local_English.dat'),
    '--manifest-version', String(version),
    '--output', out,
  ], { stdio: 'ignore' });
  return out;
}

/** Copies a tree (links kept as links) to WORK/trees/NAME. */
export function copyTree(from, name) {
  const to = path.join(WORK, 'trees', name);
  fs.rmSync(to, { recursive: true, force: true });
  execFileSync('cp', ['-a', from, to]);
  return to;
}

/** Flips one bit of a file in place. */
export function flipByte(file, at) {
  const b = fs.readFileSync(file);
  b[at < 0 ? b.length + at : at] ^= 0x01;
  fs.writeFileSync(file, b);
}

/** A resource as the bake left it on disk, read through its convention link; null when none. */
export function onDisk(tree, label, id) {
  const link = path.join(tree, 'shards', label.replaceAll('/', '-'), `0x${id.toString(16).toUpperCase().padStart(8, '0')}.bin`);
  return fs.existsSync(link) ? new Uint8Array(fs.readFileSync(link)) : null;
}

/**
 * What the links and shard files of a schema 2 tree say of each namespace: its ids and the
 * sum of its resources' sizes, taken without the catalogs.
 * @returns {Map<string, {ids: number[], bytes: number}>}  by slug folder name
 */
export function linksOnDisk(tree) {
  const out = new Map();
  const shards = path.join(tree, 'shards');
  for (const slug of fs.readdirSync(shards)) {
    if (!slug.includes('-')) continue; // the two-character prefix folders
    const ids = [];
    let bytes = 0;
    for (const name of fs.readdirSync(path.join(shards, slug))) {
      ids.push(parseInt(name.slice(2, 10), 16));
      bytes += fs.statSync(path.join(shards, slug, name)).size;
    }
    ids.sort((a, b) => a - b);
    out.set(slug, { ids, bytes });
  }
  return out;
}

/**
 * The boot pack's keys as the world generator worked them out from its own model of the
 * world (boot_pack.txt beside the DAT files), present in the bundle.
 */
export function bootKeysFromWorld(scale) {
  const text = fs.readFileSync(path.join(world(scale), 'boot_pack.txt'), 'utf8');
  return text.split('\n').map((l) => l.trim()).filter((l) => /^[^#\s].*:0x[0-9A-F]{8}$/.test(l));
}

/**
 * Launches Debian's Chromium, kept off the network: no background traffic, component
 * updates, sync or QUIC, no first-run, and HOME and TMPDIR (where the profile goes) inside
 * the work folder.
 */
export async function launchChromium() {
  const home = path.join(WORK, 'chromium-home');
  const tmp = path.join(WORK, 'chromium-tmp');
  fs.mkdirSync(home, { recursive: true });
  fs.mkdirSync(tmp, { recursive: true });
  // playwright makes the temporary profile under os.tmpdir(), which reads TMPDIR.
  process.env.TMPDIR = tmp;
  const { chromium } = await import('playwright-core');
  return chromium.launch({
    executablePath: process.env.CHROMIUM_BIN || '/usr/bin/chromium',
    headless: true,
    args: [
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
      '--disable-sync',
      '--disable-quic',
      '--disable-default-apps',
      '--disable-extensions',
      '--no-default-browser-check',
      '--disable-crash-reporter',
      '--disable-breakpad',
      '--metrics-recording-only',
      '--password-store=basic',
    ],
    env: { ...process.env, HOME: home, TMPDIR: tmp, XDG_CONFIG_HOME: path.join(home, '.config'), XDG_CACHE_HOME: path.join(home, '.cache') },
  });
}
