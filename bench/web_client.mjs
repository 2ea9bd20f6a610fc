// The browser client on the demo world, in headless Chromium against nginx on loopback:
//   - page load to "boot pack ready" in the viewer (manifest, three catalogs, boot.rpk fetched,
//     checked, unpacked, every entry checked against its row), in a fresh browser context each
//     time (nothing cached);
//   - the module's decode rates: catalogs (rows/s), the boot pack's archive read with zstd
//     (MB/s of resources out), SHA-256 through WebCrypto (MB/s);
//   - the floor: every shard of a namespace fetched with nothing checked, one at a time and
//     eight in flight;
//   - get() of every resource of a namespace one after another, cold and from Cache Storage,
//     and verifyNamespace (8 fetches in flight) — rows/s and MB/s.
//
//   node bench/web_client.mjs [--runs N]      (after scripts/test or a build in build/)

import path from 'node:path';
import * as h from '../web/test/harness.js';
import { startNginx } from '../web/test/nginx.js';

const runs = Number(process.argv[process.argv.indexOf('--runs') + 1]) || 5;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (x, d = 1) => x.toFixed(d);

const tree = h.bake('bench-demo', { scale: 'demo' });
const server = await startNginx({ tree, prefix: path.join(h.WORK, 'nginx', 'bench') });
const browser = await h.launchChromium();
const results = {};
const note = (name, value) => (results[name] ??= []).push(value);

try {
  for (let i = 0; i < runs; i++) {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(server.viewerUrl);
    await page.waitForSelector('#boot-status[data-state="ready"]', { timeout: 120000 });
    const t = await page.evaluate(() => window.kestrandTimings);
    note('opened (manifest + catalogs), ms', t.opened);
    note('boot pack ready, ms', t.bootPackReady);

    const r = await page.evaluate(async () => {
      const { decodeCatalog } = await import('/_kestrand/client/catalog.js');
      const { readRpk } = await import('/_kestrand/client/rpk.js');
      const { open } = await import('/_kestrand/client/tree.js');
      const bytesOf = async (p) => new Uint8Array(await (await fetch(p)).arrayBuffer());
      const out = {};
      const cat = await bytesOf('/manifest/eor-portal.bin');
      let rows = 0;
      let t0 = performance.now();
      while (performance.now() - t0 < 1000) rows += decodeCatalog(cat).rows.length;
      out.catalogRowsPerS = rows / ((performance.now() - t0) / 1000);
      const rpk = await bytesOf('/boot.rpk');
      let outBytes = 0;
      t0 = performance.now();
      let n = 0;
      while (performance.now() - t0 < 2000 || n < 3) {
        for (const e of readRpk(rpk)) outBytes += e.bytes.length;
        n++;
      }
      out.rpkMBps = outBytes / 1e6 / ((performance.now() - t0) / 1000);
      out.rpkMs = (performance.now() - t0) / n;
      let hashed = 0;
      t0 = performance.now();
      while (performance.now() - t0 < 1000) { await crypto.subtle.digest('SHA-256', rpk); hashed += rpk.length; }
      out.shaMBps = hashed / 1e6 / ((performance.now() - t0) / 1000);

      const tree = await open('/');
      // The floor: the same shards fetched with nothing checked or kept, one at a time and
      // eight in flight (a fresh context: nothing in the HTTP cache before the first pass).
      const paths = [...new Set(tree.rows('eor/portal').map((r) => r.path))];
      t0 = performance.now();
      for (const p of paths) await (await fetch(p, { cache: 'no-store' })).arrayBuffer();
      out.floorSeqRowsPerS = paths.length / ((performance.now() - t0) / 1000);
      t0 = performance.now();
      let next = 0;
      await Promise.all(Array.from({ length: 8 }, async () => {
        while (next < paths.length) await (await fetch(paths[next++], { cache: 'no-store' })).arrayBuffer();
      }));
      out.floorParRowsPerS = paths.length / ((performance.now() - t0) / 1000);
      const rowsOf = tree.rows('eor/portal');
      const bytes = rowsOf.reduce((s, r) => s + r.size, 0);
      for (const pass of ['getCold', 'getCached']) {
        t0 = performance.now();
        for (const row of rowsOf) await tree.get('eor/portal', row.fileId);
        const s = (performance.now() - t0) / 1000;
        out[pass + 'RowsPerS'] = rowsOf.length / s;
        out[pass + 'MBps'] = bytes / 1e6 / s;
      }
      t0 = performance.now();
      const report = await tree.verifyNamespace('eor/portal');
      const s = (performance.now() - t0) / 1000;
      out.verifyRowsPerS = report.rows / s;
      out.verifyMBps = report.bytes / 1e6 / s;
      out.rows = rowsOf.length;
      out.bytes = bytes;
      return out;
    });
    for (const [k, v] of Object.entries(r)) note(k, v);
    await context.close();
  }
} finally {
  await browser.close();
  await server.stop();
}

console.log(`demo world, ${runs} runs in fresh browser contexts; medians (min … max)`);
for (const [k, v] of Object.entries(results))
  console.log(`${k.padEnd(34)} ${fmt(median(v)).padStart(10)}   (${fmt(Math.min(...v))} … ${fmt(Math.max(...v))})`);
