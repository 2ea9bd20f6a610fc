// The client module and the viewer in Debian's Chromium, against nginx on loopback serving
// trees baked from the sample worlds. What the page shows and what the module returns are
// compared with what kestrand-tree's ls and cat say of the same tree, the links and shard
// files on disk and the world generator's own boot-pack list — never with the module's own
// decoding.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { startNginx } from './nginx.js';
import * as h from './harness.js';
import { treeTool } from './tree_tool.js';

const NAMESPACES = ['eor/cell', 'eor/local', 'eor/portal'];
let browser;
const servers = [];

before(async () => {
  browser = await h.launchChromium();
});
after(async () => {
  await browser?.close();
  for (const s of servers) await s.stop();
});

async function serve(tree, name) {
  const s = await startNginx({ tree, prefix: path.join(h.WORK, 'nginx', name) });
  servers.push(s);
  return s;
}

/** A fresh browser context (its own Cache Storage) on the viewer page. */
async function viewer(server, { waitBoot = true } = {}) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.goto(server.viewerUrl);
  if (waitBoot)
    await page.waitForSelector('#boot-status[data-state="ready"], #boot-status[data-state="failed"], #status[data-state="failed"]');
  return { context, page, errors };
}

/** Runs the client module inside the page (where the import map resolves the zstd decoder). */
function inPage(page, fn, arg) {
  return page.evaluate(async ({ src, arg }) => {
    const m = await import('/_kestrand/client/tree.js');
    // eslint-disable-next-line no-new-func
    return new Function('m', 'arg', `return (${src})(m, arg);`)(m, arg);
  }, { src: fn.toString(), arg });
}

/** The stored-raw entries of an archive: key, payload offset, size (read from the index). */
function rawEntries(b) {
  const count = b.readUInt32LE(8);
  const index = Number(b.readBigUInt64LE(12));
  const out = [];
  for (let i = 0; i < count; i++) {
    const at = index + 60 * i;
    if ((b[at + 56] & 1) !== 0) continue;
    const label = b.subarray(at, at + 32).toString('utf8').replace(/\0+$/, '');
    const id = b.readUInt32LE(at + 32);
    out.push({ key: `${label}:0x${id.toString(16).toUpperCase().padStart(8, '0')}`,
               offset: Number(b.readBigUInt64LE(at + 40)), size: b.readUInt32LE(at + 48) });
  }
  return out;
}

/** A small table of ids worth reading from each namespace: ends, middle, boot entries. */
function idsWorthReading(tree) {
  const out = [];
  for (const [slug, { ids }] of h.linksOnDisk(tree)) {
    const label = slug.replace('-', '/');
    const pick = new Set([ids[0], ids[1], ids[Math.floor(ids.length / 2)], ids.at(-2), ids.at(-1)]);
    for (const id of pick) out.push([label, id]);
  }
  return out;
}

describe('a fresh tiny tree', () => {
  let tree, server;
  before(async () => {
    tree = h.bake('tiny-v2');
    server = await serve(tree, 'tiny-v2');
  });

  test('the viewer summary equals what the tree holds', async () => {
    const { page, context, errors } = await viewer(server);
    const summary = await page.$$eval('#namespaces tbody tr', (rows) =>
      rows.map((r) => ({ namespace: r.dataset.namespace, count: Number(r.dataset.count), bytes: Number(r.dataset.bytes) })));
    assert.deepEqual(summary, await treeTool.summary(tree));
    // The links and shard files on disk agree, read without any catalog decoder.
    assert.deepEqual(summary.map((r) => [r.count, r.bytes]),
                     summary.map((r) => h.linksOnDisk(tree).get(r.namespace.replace('/', '-'))).map((l) => [l.ids.length, l.bytes]));
    assert.equal(await page.textContent('#schema'), '2');
    const m = JSON.parse(fs.readFileSync(path.join(tree, 'manifest.json'), 'utf8'));
    assert.equal(await page.textContent('#generated-at'), m.generated_at);
    assert.match(await page.textContent('#iterations'),
      new RegExp(`portal ${m.source.portal_dat_iteration}, cell ${m.source.cell_dat_iteration}, local ${m.source.local_dat_iteration}`));
    assert.match(await page.textContent('#boot-size'), new RegExp(`SHA-256 ${m.boot_pack.sha256}`));
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('get returns the bytes of every id in the table, as the tree serves them', async () => {
    const { page, context } = await viewer(server, { waitBoot: false });
    const table = idsWorthReading(tree);
    const got = await inPage(page, async (m, table) => {
      const t = await m.open('/');
      const out = [];
      for (const [label, id] of table) out.push(Array.from(await t.get(label, id)));
      return out;
    }, table);
    for (const [i, [label, id]] of table.entries()) {
      const want = await treeTool.cat(tree, label, id);
      assert.deepEqual(Uint8Array.from(got[i]), want, `${label}:${id.toString(16)}`);
    }
    await context.close();
  });

  test('ids are taken in the forms the tool accepts, and bad ones are refused', async () => {
    const { page, context } = await viewer(server, { waitBoot: false });
    const [label, id] = idsWorthReading(tree).find(([l]) => l === 'eor/portal');
    const hexId = id.toString(16).toUpperCase().padStart(8, '0');
    const forms = [`0x${hexId}`, `0X${hexId.toLowerCase()}`, hexId, `+${hexId}`, `0x+${id.toString(16)}`];
    const r = await inPage(page, async (m, { label, forms }) => {
      const t = await m.open('/');
      const sizes = [];
      for (const f of forms) sizes.push((await t.get(label, f)).length);
      const refusals = [];
      for (const bad of ['', '0x', '+', 'xyz', '1FFFFFFFF', '-1', '0x-1'])
        try { t.row(label, bad); refusals.push(null); } catch (e) { refusals.push(`${e.kind}: ${e.message}`); }
      let missing;
      try { await t.get('no/such', 1); } catch (e) { missing = e.kind; }
      return { sizes, refusals, missing };
    }, { label, forms });
    const want = (await treeTool.cat(tree, label, id)).length;
    assert.deepEqual(r.sizes, forms.map(() => want));
    assert.deepEqual(r.refusals, [
      'usage: invalid hex u32 "": cannot parse integer from empty string',
      'usage: invalid hex u32 "0x": cannot parse integer from empty string',
      'usage: invalid hex u32 "+": invalid digit found in string',
      'usage: invalid hex u32 "xyz": invalid digit found in string',
      'usage: invalid hex u32 "1FFFFFFFF": number too large to fit in target type',
      'usage: invalid hex u32 "-1": invalid digit found in string',
      'usage: invalid hex u32 "0x-1": invalid digit found in string',
    ]);
    assert.equal(r.missing, 'not-found');
    await context.close();
  });

  test('the look-up form shows size, digest, a verified mark and the first bytes', async () => {
    const { page, context } = await viewer(server);
    const [label, id] = idsWorthReading(tree).find(([l]) => l === 'eor/portal');
    const bytes = await treeTool.cat(tree, label, id);
    await page.selectOption('#lookup-namespace', label);
    await page.fill('#lookup-id', `0x${id.toString(16)}`);
    await page.click('#lookup-form button');
    await page.waitForSelector('#resource[data-state="verified"]');
    assert.equal(await page.textContent('#resource-key'), `${label}:0x${id.toString(16).toUpperCase().padStart(8, '0')}`);
    assert.equal(await page.textContent('#resource-size'), `${bytes.length.toLocaleString('en')} bytes`);
    assert.match(await page.textContent('#resource-verified'), /✓/);
    const firstLine = Array.from(bytes.subarray(0, 16), (b) => b.toString(16).padStart(2, '0')).join(' ');
    assert.ok((await page.textContent('#resource-hex')).startsWith(`00000000  ${firstLine}`));
    await context.close();
  });

  test('bootPack yields exactly the boot pack\'s keys and bytes', async () => {
    const { page, context } = await viewer(server, { waitBoot: false });
    const entries = await inPage(page, async (m) => {
      const t = await m.open('/');
      return (await t.bootPack()).map((e) => ({ key: e.key, compressed: e.compressed, bytes: Array.from(e.bytes) }));
    });
    const expectedKeys = await treeTool.bootKeys(tree, 'tiny');
    assert.deepEqual(entries.map((e) => e.key).sort(), [...expectedKeys].sort());
    assert.ok(entries.some((e) => e.compressed), 'some entries are zstd frames');
    for (const e of entries) {
      const [label, idText] = e.key.split(':0x');
      assert.deepEqual(Uint8Array.from(e.bytes), await treeTool.cat(tree, label, parseInt(idText, 16)), e.key);
    }
    await context.close();
  });

  test('a reload fetches no shard again', async () => {
    const { page, context } = await viewer(server, { waitBoot: false });
    const table = idsWorthReading(tree);
    const read = () => inPage(page, async (m, table) => {
      const t = await m.open('/');
      for (const [label, id] of table) await t.get(label, id);
      return (await (await caches.open(m.SHARD_CACHE)).keys()).length;
    }, table);
    const isShard = (r) => /^\/shards\/[0-9a-f]{2}\//.test(r.uri);
    const before = server.requests().filter(isShard).length;
    const cached = await read();
    const first = server.requests().filter(isShard).length - before;
    assert.ok(first > 0 && cached === first, `first visit: ${first} shard fetches, ${cached} cached`);
    // Shards are served as immutable, so the HTTP cache alone would spare the requests: empty
    // it, so that only the module's Cache Storage can.
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.clearBrowserCache');
    await page.reload();
    await read();
    assert.equal(server.requests().filter(isShard).length - before, first, 'the reload fetched shards');
    await context.close();
  });

  test('Chromium has no zstd of its own, so the module brings a decoder', async () => {
    const { page, context } = await viewer(server, { waitBoot: false });
    const r = await page.evaluate(() => {
      try { new DecompressionStream('zstd'); return 'zstd available'; } catch (e) { return e.name; }
    });
    assert.equal(r, 'TypeError');
    await context.close();
  });
});

describe('a schema 1 tree', () => {
  test('opens, sums up and serves its resources and boot pack', async () => {
    const tree = h.bake('tiny-v1', { version: 1 });
    const server = await serve(tree, 'tiny-v1');
    const { page, context, errors } = await viewer(server);
    assert.equal(await page.textContent('#schema'), '1');
    assert.equal(await page.getAttribute('#boot-status', 'data-state'), 'ready');
    const m = JSON.parse(fs.readFileSync(path.join(tree, 'manifest.json'), 'utf8'));
    const summary = await page.$$eval('#namespaces tbody tr', (rows) =>
      rows.map((r) => ({ namespace: r.dataset.namespace, count: Number(r.dataset.count), bytes: Number(r.dataset.bytes) })));
    assert.deepEqual(summary, await treeTool.summary(tree));
    const counted = {};
    for (const key of Object.keys(m.shards)) {
      const label = key.slice(0, key.lastIndexOf(':'));
      counted[label] = (counted[label] ?? 0) + 1;
    }
    assert.deepEqual(Object.fromEntries(summary.map((r) => [r.namespace, r.count])), counted);
    assert.equal(Number(await page.getAttribute('#boot-status', 'data-count')), m.boot_pack.covers.length);
    const [key, entry] = Object.entries(m.shards)[7];
    const got = await inPage(page, async (mod, key) => {
      const t = await mod.open('/');
      const [label, id] = key.split(':');
      return Array.from(await t.get(label, id));
    }, key);
    assert.deepEqual(Uint8Array.from(got), new Uint8Array(fs.readFileSync(path.join(tree, entry.url))));
    const [label, idText] = key.split(':0x');
    assert.deepEqual(Uint8Array.from(got), await treeTool.cat(tree, label, parseInt(idText, 16)));
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('a damaged tree gives a visible integrity error naming the path', () => {
  let fresh;
  before(() => {
    fresh = h.bake('tiny-v2-fresh');
  });

  const cases = [
    {
      name: 'a shard with a flipped byte',
      damage(tree) {
        const [label, id] = idsWorthReading(tree).find(([l, i]) => l === 'eor/portal' && h.onDisk(tree, l, i).length > 0);
        const target = fs.readlinkSync(path.join(tree, 'shards/eor-portal', `0x${id.toString(16).toUpperCase().padStart(8, '0')}.bin`));
        const shard = path.join(tree, 'shards', target.slice(3));
        h.flipByte(shard, 0);
        return { path: `shards/${target.slice(3)}`, lookup: [label, id] };
      },
    },
    {
      name: 'a catalog with a flipped byte',
      damage(tree) {
        h.flipByte(path.join(tree, 'manifest/eor-local.bin'), 20);
        return { path: 'manifest/eor-local.bin', text: /catalog CRC mismatch/ };
      },
    },
    {
      name: 'a changed boot.rpk',
      damage(tree) {
        h.flipByte(path.join(tree, 'boot.rpk'), -100);
        return { path: 'boot.rpk', text: /SHA-256 [0-9a-f]{64} does not match/ };
      },
    },
    {
      // Resealed: boot.rpk matches manifest.json, but a stored entry is not its resource.
      name: 'a boot.rpk entry that differs from its row',
      damage(tree) {
        const file = path.join(tree, 'boot.rpk');
        const b = fs.readFileSync(file);
        const raw = rawEntries(b).find((e) => e.size > 0);
        b[raw.offset] ^= 0x01;
        fs.writeFileSync(file, b);
        const m = JSON.parse(fs.readFileSync(path.join(tree, 'manifest.json'), 'utf8'));
        m.boot_pack.sha256 = crypto.createHash('sha256').update(b).digest('hex');
        fs.writeFileSync(path.join(tree, 'manifest.json'), JSON.stringify(m, null, 2));
        return { path: 'boot.rpk', text: new RegExp(`${raw.key}: SHA-256 [0-9a-f]{32} does not match`) };
      },
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const tree = h.copyTree(fresh, `damaged-${cases.indexOf(c)}`);
      const d = c.damage(tree);
      const server = await serve(tree, `damaged-${cases.indexOf(c)}`);
      const { page, context } = await viewer(server);
      if (d.lookup) {
        await page.selectOption('#lookup-namespace', d.lookup[0]);
        await page.fill('#lookup-id', String(d.lookup[1].toString(16)));
        await page.click('#lookup-form button');
        await page.waitForSelector('#resource[data-state="failed"]', { state: 'attached' });
        assert.equal(await page.isVisible('#resource-hex'), false, 'no bytes shown');
      }
      await page.waitForSelector('#error:not([hidden])');
      const text = await page.textContent('#error');
      assert.ok(text.includes(`${d.path}: `), text);
      assert.match(text, /integrity check/);
      if (d.text) assert.match(text, d.text);
      assert.equal(await page.getAttribute('#error', 'data-path'), d.path);
      // The module itself: an error of kind integrity, never bytes.
      const r = await inPage(page, async (m, lookup) => {
        try {
          const t = await m.open('/');
          if (lookup) await t.get(lookup[0], lookup[1]);
          else await t.bootPack();
          return 'no error';
        } catch (e) { return { kind: e.kind, path: e.path }; }
      }, d.lookup ?? null);
      assert.deepEqual(r, { kind: 'integrity', path: d.path });
      await context.close();
    });
  }
});

describe('errors the caller sees', () => {
  test('a missing shard, a bad manifest and a namespace with a damaged shard', async () => {
    const tree = h.bake('tiny-v2-errors');
    const server = await serve(tree, 'tiny-v2-errors');
    const { page, context } = await viewer(server);
    // Remove one shard and damage another, after the page has opened the tree.
    const links = h.linksOnDisk(tree).get('eor-cell').ids;
    const target = (id) => fs.readlinkSync(path.join(tree, 'shards/eor-cell', `0x${id.toString(16).toUpperCase().padStart(8, '0')}.bin`)).slice(3);
    const gone = links[0];
    const damaged = links.slice(1).find((id) => target(id) !== target(gone) && h.onDisk(tree, 'eor/cell', id).length > 0);
    fs.rmSync(path.join(tree, 'shards', target(gone)));
    h.flipByte(path.join(tree, 'shards', target(damaged)), -1);

    await page.selectOption('#lookup-namespace', 'eor/cell');
    await page.fill('#lookup-id', gone.toString(16));
    await page.click('#lookup-form button');
    await page.waitForSelector('#lookup-error:not([hidden])');
    assert.equal(await page.textContent('#lookup-error'), `shards/${target(gone)}: HTTP 404 Not Found`);

    await page.selectOption('#verify-namespace', 'eor/cell');
    await page.click('#verify-button');
    await page.waitForSelector('#verify-status[data-state="problems"]');
    assert.equal(Number(await page.getAttribute('#verify-status', 'data-rows')), links.length);
    const problems = await page.$$eval('#verify-problems li', (li) => li.map((l) => l.textContent));
    const key = (id) => `eor/cell:0x${id.toString(16).toUpperCase().padStart(8, '0')}`;
    const sharing = (id) => links.filter((other) => target(other) === target(id)).length;
    assert.equal(problems.length, sharing(gone) + sharing(damaged), problems.join('\n'));
    assert.ok(problems.includes(`${key(gone)} — shards/${target(gone)}: HTTP 404 Not Found`), problems.join('\n'));
    assert.ok(problems.some((p) => p.startsWith(`${key(damaged)} — shards/${target(damaged)}: SHA-256 `)), problems.join('\n'));

    // A manifest with a member missing or of the wrong type names the member.
    const m = JSON.parse(fs.readFileSync(path.join(tree, 'manifest.json'), 'utf8'));
    const cases = [
      [(d) => { delete d.shard_url_template; return d; }, 'manifest.json: member shard_url_template is missing'],
      [(d) => { d.boot_pack.size = '12'; return d; }, 'manifest.json: member boot_pack.size is not an unsigned integer'],
      [(d) => ({ ...d, version: 3 }), 'manifest.json: unsupported manifest version 3'],
      [() => [], 'manifest.json: not a JSON object'],
      [(d) => ({ ...d, shard_url_template: 'http://elsewhere.invalid/{sha256}.bin' }), 'manifest.json: path "http://elsewhere.invalid/'],
    ];
    for (const [edit, message] of cases) {
      fs.writeFileSync(path.join(tree, 'manifest.json'), JSON.stringify(edit(structuredClone(m))));
      const r = await inPage(page, async (mod) => {
        try { const t = await mod.open('/'); t.rows('eor/cell').length; return 'opened'; } catch (e) { return `${e.kind} ${e.message}`; }
      });
      assert.ok(r.startsWith(`format ${message}`), `${message}: ${r}`);
    }
    await context.close();
  });
});

describe('the demo world', () => {
  let tree, server;
  before(async () => {
    tree = h.bake('demo-v2', { scale: 'demo' });
    server = await serve(tree, 'demo-v2');
  });

  test('verify this namespace completes and reports every row checked', async () => {
    const { page, context } = await viewer(server);
    const rows = h.linksOnDisk(tree).get('eor-portal').ids.length;
    await page.selectOption('#verify-namespace', 'eor/portal');
    await page.click('#verify-button');
    await page.waitForSelector('#verify-status[data-state="clean"], #verify-status[data-state="problems"], #verify-status[data-state="failed"]',
                               { timeout: 120000 });
    assert.equal(await page.getAttribute('#verify-status', 'data-state'), 'clean', await page.textContent('#verify-status'));
    assert.equal(Number(await page.getAttribute('#verify-status', 'data-rows')), rows);
    assert.match(await page.textContent('#verify-status'), new RegExp(`All ${rows.toLocaleString('en')} rows of eor/portal verified`));
    assert.equal(await page.getAttribute('#verify-progress', 'value'), String(rows));
    await context.close();
  });

  test('a screenshot of the viewer is saved', async () => {
    const context = await browser.newContext({ viewport: { width: 900, height: 900 } });
    const page = await context.newPage();
    await page.goto(server.viewerUrl);
    await page.waitForSelector('#boot-status[data-state="ready"]');
    await page.selectOption('#lookup-namespace', 'eor/portal');
    const [, id] = idsWorthReading(tree).find(([l]) => l === 'eor/portal');
    await page.fill('#lookup-id', `0x${id.toString(16).toUpperCase().padStart(8, '0')}`);
    await page.click('#lookup-form button');
    await page.waitForSelector('#resource[data-state="verified"]');
    await page.selectOption('#verify-namespace', 'eor/local');
    await page.click('#verify-button');
    await page.waitForSelector('#verify-status[data-state="clean"]', { timeout: 60000 });
    fs.mkdirSync(h.SCREENSHOTS, { recursive: true });
    const file = path.join(h.SCREENSHOTS, 'viewer-demo.png');
    await page.screenshot({ path: file, fullPage: true });
    // And a narrow screen: nothing wider than the viewport.
    await page.setViewportSize({ width: 360, height: 800 });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `page is ${overflow}px wider than a 360px screen`);
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: path.join(h.SCREENSHOTS, 'viewer-demo-narrow.png'), fullPage: false });
    assert.ok(fs.statSync(file).size > 10000);
    await context.close();
  });
});
