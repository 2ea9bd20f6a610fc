// The viewer page: opens the tree served beside it (or the one named by ?base=), shows its
// manifest and boot pack, looks resources up and verifies whole namespaces. Everything is read
// through the client module, so the page shows exactly what a game client would get.

import { open, shardKey, TreeError } from '../client/tree.js';

const $ = (id) => document.getElementById(id);
const fmt = new Intl.NumberFormat('en');
const el = (tag, text, cls) => {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (cls) e.className = cls;
  return e;
};
const row = (cells) => {
  const tr = el('tr');
  for (const [text, cls] of cells) tr.append(el(cls === 'th' ? 'th' : 'td', text, cls === 'th' ? '' : cls));
  return tr;
};

function human(bytes) {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  let v = bytes;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
  return i === 0 ? `${bytes} B` : `${v.toFixed(1)} ${units[i]}`;
}

/** Shows a failure that stops the page: what failed and, for integrity errors, which file. */
function showError(error, what) {
  const box = $('error');
  box.hidden = false;
  const lines = [`${what} failed: ${error.message}`];
  if (error instanceof TreeError && (error.kind === 'integrity' || error.kind === 'format'))
    lines.push('This tree fails an integrity check: do not serve it to clients.');
  box.textContent = lines.join('\n');
  box.dataset.kind = error instanceof TreeError ? error.kind : 'error';
  if (error instanceof TreeError && error.path) box.dataset.path = error.path;
}

function setStatus(text, state) {
  $('status').textContent = text;
  $('status').dataset.state = state;
}

function hexView(bytes, max = 256) {
  const lines = [];
  const n = Math.min(bytes.length, max);
  for (let at = 0; at < n; at += 16) {
    const chunk = bytes.subarray(at, Math.min(at + 16, n));
    const hexPart = Array.from(chunk, (b) => b.toString(16).padStart(2, '0')).join(' ');
    const text = Array.from(chunk, (b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.')).join('');
    lines.push(`${at.toString(16).padStart(8, '0')}  ${hexPart.padEnd(47)}  ${text}`);
  }
  if (bytes.length > n) lines.push(`… ${fmt.format(bytes.length - n)} more bytes`);
  if (bytes.length === 0) lines.push('(empty)');
  return lines.join('\n');
}

function showManifest(tree) {
  $('schema').textContent = String(tree.schema);
  $('generated-at').textContent = tree.generatedAt;
  const s = tree.source;
  $('iterations').textContent =
    `portal ${s.portal_dat_iteration}, cell ${s.cell_dat_iteration}, local ${s.local_dat_iteration}`;
  const b = tree.bootPackInfo;
  $('boot-size').textContent = `${fmt.format(b.size)} bytes (${human(b.size)}), SHA-256 ${b.sha256}`;
  const body = $('namespaces').tBodies[0];
  let count = 0;
  let bytes = 0;
  for (const ns of tree.summary()) {
    const tr = row([[ns.namespace, 'th'], [fmt.format(ns.count), 'num'], [fmt.format(ns.bytes), 'num']]);
    tr.dataset.namespace = ns.namespace;
    tr.dataset.count = String(ns.count);
    tr.dataset.bytes = String(ns.bytes);
    body.append(tr);
    count += ns.count;
    bytes += ns.bytes;
  }
  $('total-count').textContent = fmt.format(count);
  $('total-bytes').textContent = fmt.format(bytes);
  for (const select of [$('lookup-namespace'), $('verify-namespace')])
    for (const ns of tree.namespaces) select.append(new Option(ns, ns));
  $('manifest').hidden = false;
  $('lookup').hidden = false;
  $('verify').hidden = false;
}

async function showBootPack(tree) {
  $('boot').hidden = false;
  const status = $('boot-status');
  try {
    const entries = await tree.bootPack();
    const per = new Map();
    for (const e of entries) {
      const p = per.get(e.namespace) ?? { n: 0, z: 0, bytes: 0 };
      p.n++;
      if (e.compressed) p.z++;
      p.bytes += e.bytes.length;
      per.set(e.namespace, p);
    }
    const body = $('boot-namespaces').tBodies[0];
    for (const [ns, p] of per) {
      const tr = row([[ns, 'th'], [fmt.format(p.n), 'num'], [fmt.format(p.z), 'num'], [fmt.format(p.bytes), 'num']]);
      tr.dataset.namespace = ns;
      tr.dataset.count = String(p.n);
      body.append(tr);
    }
    const list = $('boot-keys');
    for (const e of entries) list.append(el('li', e.key));
    status.textContent = `Boot pack ready: ${fmt.format(entries.length)} resources, every one checked against its row.`;
    status.dataset.state = 'ready';
    status.dataset.count = String(entries.length);
    window.kestrandTimings.bootPackReady = performance.now();
  } catch (e) {
    status.textContent = 'The boot pack could not be used.';
    status.dataset.state = 'failed';
    status.className = 'problem';
    showError(e, 'Boot pack');
  }
}

function wireLookup(tree) {
  $('lookup-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const namespace = $('lookup-namespace').value;
    const idText = $('lookup-id').value.trim();
    const box = $('resource');
    const err = $('lookup-error');
    box.hidden = true;
    err.hidden = true;
    box.dataset.state = 'loading';
    try {
      const r = tree.row(namespace, idText);
      $('resource-key').textContent = shardKey(namespace, r.fileId);
      $('resource-size').textContent = `${fmt.format(r.size)} bytes`;
      $('resource-digest').textContent = r.digest;
      $('resource-path').textContent = r.path;
      const verified = $('resource-verified');
      verified.textContent = 'checking…';
      verified.className = '';
      box.hidden = false;
      const bytes = await tree.get(namespace, r.fileId);
      verified.textContent = '✓ size and SHA-256 match its row';
      verified.className = 'verified';
      $('resource-hex').textContent = hexView(bytes);
      box.dataset.state = 'verified';
    } catch (e) {
      box.hidden = true;
      box.dataset.state = 'failed';
      err.hidden = false;
      err.textContent = e.message;
      if (e instanceof TreeError && e.kind === 'integrity') showError(e, 'Look-up');
    }
  });
}

function wireVerify(tree) {
  $('verify-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const namespace = $('verify-namespace').value;
    const bar = $('verify-progress');
    const status = $('verify-status');
    const problems = $('verify-problems');
    const button = $('verify-button');
    problems.replaceChildren();
    button.disabled = true;
    bar.hidden = false;
    bar.value = 0;
    status.dataset.state = 'running';
    status.className = '';
    const started = performance.now();
    try {
      const report = await tree.verifyNamespace(namespace, {
        onProgress(done, total) {
          bar.max = total;
          bar.value = done;
          status.textContent = `Checked ${fmt.format(done)} of ${fmt.format(total)} rows…`;
        },
      });
      const seconds = ((performance.now() - started) / 1000).toFixed(1);
      status.dataset.rows = String(report.rows);
      status.dataset.problems = String(report.problems.length);
      if (report.problems.length === 0) {
        status.textContent = `All ${fmt.format(report.rows)} rows of ${namespace} verified ` +
          `(${fmt.format(report.shards)} shards, ${human(report.bytes)}, ${seconds} s).`;
        status.dataset.state = 'clean';
        status.className = 'verified';
      } else {
        status.textContent = `${fmt.format(report.problems.length)} of ${fmt.format(report.rows)} rows of ` +
          `${namespace} fail their check:`;
        status.dataset.state = 'problems';
        status.className = 'problem';
        for (const p of report.problems.slice(0, 100))
          problems.append(el('li', `${shardKey(namespace, p.fileId)} — ${p.path}: ${p.reason}`, 'problem'));
        if (report.problems.length > 100) problems.append(el('li', `… and ${report.problems.length - 100} more`));
      }
    } catch (e) {
      status.dataset.state = 'failed';
      status.textContent = e.message;
      status.className = 'problem';
    } finally {
      button.disabled = false;
    }
  });
}

async function main() {
  window.kestrandTimings = { start: performance.timeOrigin };
  const params = new URLSearchParams(location.search);
  // Served beside a tree: the tree is the site's root, unless ?base= names another folder.
  const base = new URL(params.get('base') || '/', location.href).href;
  $('base-url').textContent = base;
  let tree;
  try {
    tree = await open(base);
  } catch (e) {
    setStatus('The tree could not be opened.', 'failed');
    showError(e, 'Opening the tree');
    return;
  }
  window.kestrandTimings.opened = performance.now();
  showManifest(tree);
  wireLookup(tree);
  wireVerify(tree);
  setStatus(`Schema ${tree.schema} tree with ${tree.namespaces.length} namespaces.`, 'ready');
  await showBootPack(tree);
}

main();
