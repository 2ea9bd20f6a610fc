// A baked tree read over HTTP from a browser (or any runtime with fetch and WebCrypto).
//
// `open(baseUrl)` reads manifest.json (schema 1 or 2) and, for schema 2, every namespace's
// catalog; `get` fetches one resource through the shard URL template and checks it against
// its row before handing it out; `bootPack` fetches boot.rpk, checks it against the manifest,
// unpacks it and checks every entry against its row. Nothing unchecked is ever returned: a
// failed check, an HTTP error or a damaged file is a thrown TreeError naming the path.
//
// Shards are immutable (their name is their digest), so verified shards are kept in the Cache
// Storage API where the page has it: a reload fetches no shard again. manifest.json, the
// catalogs and boot.rpk change with each bake and are always revalidated with the server.

import { decodeCatalog, repeatedId, CATALOG_VERSION } from './catalog.js';
import { readRpk } from './rpk.js';
import { parseFileId, shardKey, namespaceSlug, hex8 } from './ids.js';

export { parseFileId, shardKey, namespaceSlug } from './ids.js';

/** The name of the Cache Storage cache that holds verified shards. */
export const SHARD_CACHE = 'kestrand-shards';

/**
 * What went wrong, for callers that react differently:
 * - "http": the server answered with an error status or could not be reached;
 * - "integrity": bytes that arrived do not match what the manifest or a catalog says, or a
 *   catalog or the boot pack is damaged;
 * - "format": manifest.json is not a manifest this client reads;
 * - "not-found": no such namespace or id in the tree;
 * - "usage": a bad argument (an id that does not parse).
 * @typedef {'http'|'integrity'|'format'|'not-found'|'usage'} TreeErrorKind
 */

/** An error reading a tree; `path` is the tree-relative path it concerns, when there is one. */
export class TreeError extends Error {
  /**
   * @param {TreeErrorKind} kind
   * @param {string|null} path
   * @param {string} reason
   */
  constructor(kind, path, reason) {
    super(path ? `${path}: ${reason}` : reason);
    this.name = 'TreeError';
    /** @type {TreeErrorKind} */
    this.kind = kind;
    /** @type {string|null} */
    this.path = path;
    /** @type {string} */
    this.reason = reason;
  }
}

/**
 * A resource's place in the tree, as its catalog row (schema 2) or manifest member (schema 1)
 * gives it.
 * @typedef {object} Row
 * @property {number} fileId
 * @property {number} size
 * @property {string} digest  hex: the 32-character prefix (schema 2) or the full 64 (schema 1)
 * @property {string} path    tree-relative path of its shard
 */

/**
 * @typedef {object} NamespaceSummary
 * @property {string} namespace
 * @property {number} count   resources (rows)
 * @property {number} bytes   sum of the rows' sizes
 * @property {string|null} catalogPath  tree-relative path of its catalog (schema 2)
 */

/**
 * @typedef {object} BootPackInfo
 * @property {string} url
 * @property {number} size
 * @property {string} sha256
 * @property {string[]|null} covers  schema 1 only
 */

/**
 * @typedef {object} BootResource
 * @property {string} namespace
 * @property {number} fileId
 * @property {string} key         e.g. "eor/portal:0x0600127D"
 * @property {boolean} compressed whether the archive stored it as a zstd frame
 * @property {number} storedSize
 * @property {Uint8Array} bytes   decompressed, checked against the resource's row
 */

/**
 * @typedef {object} VerifyProblem
 * @property {number} fileId
 * @property {string} path
 * @property {string} reason
 */

/**
 * @typedef {object} VerifyReport
 * @property {string} namespace
 * @property {number} rows      rows checked
 * @property {number} shards    distinct shards fetched
 * @property {number} bytes     bytes fetched and hashed
 * @property {VerifyProblem[]} problems
 */

/**
 * @typedef {object} OpenOptions
 * @property {typeof fetch} [fetch]  the fetch to use (default: the global one)
 * @property {boolean} [cache]       keep verified shards in Cache Storage (default: when available)
 */

const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');

async function sha256(bytes) {
  return new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
}

/**
 * Opens the tree at `baseUrl`: reads manifest.json and, for schema 2, decodes every catalog.
 * @param {string|URL} baseUrl the folder the tree is served from
 * @param {OpenOptions} [options]
 * @returns {Promise<Tree>}
 */
export async function open(baseUrl, options = {}) {
  const base = new URL(String(baseUrl), globalThis.location?.href);
  if (!base.pathname.endsWith('/')) base.pathname += '/';
  const tree = new Tree(base, options);
  await tree._load();
  return tree;
}

export class Tree {
  /** @param {URL} base @param {OpenOptions} options */
  constructor(base, options) {
    /** The tree's folder URL, ending in "/". */
    this.baseUrl = base.href;
    this._fetch = options.fetch ?? globalThis.fetch.bind(globalThis);
    this._useCache = options.cache ?? typeof globalThis.caches !== 'undefined';
    /** @type {1|2} */
    this.schema = 2;
    /** @type {string} */
    this.generatedAt = '';
    /** @type {{portal_dat_iteration:number, cell_dat_iteration:number, local_dat_iteration:number}} */
    this.source = { portal_dat_iteration: 0, cell_dat_iteration: 0, local_dat_iteration: 0 };
    /** @type {BootPackInfo} */
    this.bootPackInfo = { url: '', size: 0, sha256: '', covers: null };
    /** The namespaces, in the manifest's order. @type {string[]} */
    this.namespaces = [];
    /** The manifest as parsed. @type {any} */
    this.manifest = null;
    /** @type {Map<string, {rows: Row[], byId: Map<number, Row>, catalogPath: string|null}>} */
    this._ns = new Map();
  }

  /** The absolute URL of a tree-relative path; refuses one that leaves the tree. */
  url(path) {
    const u = new URL(path, this.baseUrl);
    if (!u.href.startsWith(this.baseUrl))
      throw new TreeError('format', 'manifest.json', `path ${JSON.stringify(path)} leaves the tree`);
    return u.href;
  }

  async _fetchBytes(path, init) {
    let response;
    try {
      response = await this._fetch(this.url(path), init);
    } catch (e) {
      if (e instanceof TreeError) throw e;
      throw new TreeError('http', path, `fetch failed: ${e?.message ?? e}`);
    }
    if (!response.ok) {
      throw new TreeError(response.status === 404 ? 'not-found' : 'http', path,
                          `HTTP ${response.status}${response.statusText ? ' ' + response.statusText : ''}`);
    }
    try {
      return new Uint8Array(await response.arrayBuffer());
    } catch (e) {
      throw new TreeError('http', path, `reading the body failed: ${e?.message ?? e}`);
    }
  }

  async _load() {
    const bytes = await this._fetchBytes('manifest.json', { cache: 'no-cache' });
    let doc;
    try {
      doc = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
    } catch (e) {
      throw new TreeError('format', 'manifest.json', `not JSON: ${e.message}`);
    }
    if (doc === null || typeof doc !== 'object' || Array.isArray(doc))
      throw new TreeError('format', 'manifest.json', 'not a JSON object');
    this.manifest = doc;
    const m = new Members(doc, '');
    const version = m.uint('version');
    if (version !== 1 && version !== 2)
      throw new TreeError('format', 'manifest.json', `unsupported manifest version ${version}`);
    this.schema = version;
    this.generatedAt = m.string('generated_at');
    const src = m.object('source');
    this.source = {
      portal_dat_iteration: src.uint('portal_dat_iteration'),
      cell_dat_iteration: src.uint('cell_dat_iteration'),
      local_dat_iteration: src.uint('local_dat_iteration'),
    };
    const boot = m.object('boot_pack');
    this.bootPackInfo = {
      url: boot.string('url'),
      size: boot.uint('size'),
      sha256: boot.hex('sha256', 64),
      covers: version === 1 ? boot.strings('covers') : null,
    };
    if (version === 1) this._loadV1(m);
    else await this._loadV2(m);
  }

  _loadV1(m) {
    const shards = m.object('shards');
    for (const key of Object.keys(shards.value)) {
      const at = key.lastIndexOf(':0x');
      const id = at > 0 ? /^[0-9A-F]{8}$/.test(key.slice(at + 3)) && parseInt(key.slice(at + 3), 16) : false;
      if (id === false)
        throw new TreeError('format', 'manifest.json', `shards: member ${JSON.stringify(key)} is not a shard key`);
      const e = shards.object(key);
      const row = { fileId: id, size: e.uint('size'), digest: e.hex('sha256', 64), path: e.string('url') };
      this.url(row.path);
      const label = key.slice(0, at);
      let ns = this._ns.get(label);
      if (!ns) this._ns.set(label, (ns = { rows: [], byId: new Map(), catalogPath: null }));
      ns.rows.push(row);
      ns.byId.set(row.fileId, row);
    }
    for (const ns of this._ns.values()) ns.rows.sort((a, b) => a.fileId - b.fileId);
    this.namespaces = [...this._ns.keys()];
  }

  async _loadV2(m) {
    const catalogVersion = m.uint('catalog_version');
    if (catalogVersion !== CATALOG_VERSION)
      throw new TreeError('format', 'manifest.json', `unsupported catalog_version ${catalogVersion}`);
    this.namespaces = m.strings('namespaces');
    this._shardTemplate = m.string('shard_url_template');
    const catalogTemplate = m.nullableString('catalog_url_template');
    if (catalogTemplate === null && this.namespaces.length > 0)
      throw new TreeError('format', 'manifest.json', 'catalog_url_template is null: the catalogs cannot be found');
    await Promise.all(this.namespaces.map(async (label) => {
      const path = catalogTemplate.replaceAll('{namespace_slug}', namespaceSlug(label));
      const bytes = await this._fetchBytes(path, { cache: 'no-cache' });
      let catalog;
      try {
        catalog = decodeCatalog(bytes);
      } catch (e) {
        throw new TreeError('integrity', path, e.message);
      }
      const repeated = repeatedId(catalog.rows);
      if (repeated) throw new TreeError('integrity', path, repeated);
      const rows = catalog.rows.map((r) => {
        const digest = hex(r.digestPrefix);
        return { fileId: r.fileId, size: r.size, digest, path: this._shardPath(digest) };
      });
      const byId = new Map();
      for (const r of rows) byId.set(r.fileId, r);
      this._ns.set(label, { rows, byId, catalogPath: path });
    }));
  }

  _shardPath(digest) {
    const path = this._shardTemplate
      .replaceAll('{sha256_prefix2}', digest.slice(0, 2))
      .replaceAll('{sha256}', digest);
    this.url(path);
    return path;
  }

  /** @param {string} namespace */
  _namespace(namespace) {
    const ns = this._ns.get(namespace);
    if (!ns) throw new TreeError('not-found', null, `no namespace ${JSON.stringify(namespace)} in this tree`);
    return ns;
  }

  /**
   * The namespaces with their resource counts and bytes, in the manifest's order.
   * @returns {NamespaceSummary[]}
   */
  summary() {
    return this.namespaces.map((namespace) => {
      const ns = this._namespace(namespace);
      let bytes = 0;
      for (const r of ns.rows) bytes += r.size;
      return { namespace, count: ns.rows.length, bytes, catalogPath: ns.catalogPath };
    });
  }

  /**
   * The rows of one namespace in ascending id order.
   * @param {string} namespace
   * @returns {Row[]}
   */
  rows(namespace) {
    return this._namespace(namespace).rows;
  }

  /**
   * The row of one resource. The id is a number or a text in the forms `--boot-landblock`
   * takes ("0x0600127D", "0600127d", "+1F").
   * @param {string} namespace
   * @param {number|string} id
   * @returns {Row}
   */
  row(namespace, id) {
    const fileId = typeof id === 'number' ? id : parseId(id);
    const row = this._namespace(namespace).byId.get(fileId);
    if (!row) throw new TreeError('not-found', null, `${shardKey(namespace, fileId)} is not in this tree`);
    return row;
  }

  /**
   * The bytes of one resource, fetched through the shard URL template (or taken from Cache
   * Storage) and checked against its row's size and digest before they are returned.
   * @param {string} namespace
   * @param {number|string} id
   * @returns {Promise<Uint8Array>}
   */
  async get(namespace, id) {
    const row = this.row(namespace, id);
    const url = this.url(row.path);
    const cache = await this._cache();
    if (cache) {
      const hit = await cache.match(url);
      if (hit) {
        const bytes = new Uint8Array(await hit.arrayBuffer());
        if ((await this._check(row, bytes)) === null) return bytes;
        await cache.delete(url); // damaged in the cache: fetch it again
      }
    }
    const bytes = await this._fetchBytes(row.path);
    const problem = await this._check(row, bytes);
    if (problem) throw new TreeError('integrity', row.path, problem);
    if (cache) {
      try {
        await cache.put(url, new Response(bytes, { headers: { 'Content-Type': 'application/octet-stream' } }));
      } catch {
        // A full or unavailable cache only costs a fetch next time.
      }
    }
    return bytes;
  }

  async _cache() {
    if (!this._useCache) return null;
    if (this._cachePromise === undefined)
      this._cachePromise = globalThis.caches.open(SHARD_CACHE).catch(() => null);
    return this._cachePromise;
  }

  /**
   * Why `bytes` are not the row's resource, or null when they are. `digest` (hex) is the
   * bytes' SHA-256 when the caller already has it.
   */
  async _check(row, bytes, digest = null) {
    if (bytes.length !== row.size) return `size ${bytes.length}, expected ${row.size}`;
    digest ??= hex(await sha256(bytes));
    if (!digest.startsWith(row.digest))
      return `SHA-256 ${digest.slice(0, row.digest.length)} does not match ${row.digest}`;
    return null;
  }

  /**
   * Checks every row of a namespace against its shard on the server: each distinct shard is
   * fetched once (bypassing the shard cache) and checked against the size and digest of every
   * row that names it.
   * @param {string} namespace
   * @param {{onProgress?: (done: number, total: number) => void, concurrency?: number, signal?: AbortSignal}} [options]
   * @returns {Promise<VerifyReport>}
   */
  async verifyNamespace(namespace, options = {}) {
    const rows = this.rows(namespace);
    /** @type {Map<string, Row[]>} */
    const byPath = new Map();
    for (const r of rows) {
      const list = byPath.get(r.path);
      if (list) list.push(r);
      else byPath.set(r.path, [r]);
    }
    const jobs = [...byPath];
    const report = { namespace, rows: 0, shards: 0, bytes: 0, problems: [] };
    let next = 0;
    const worker = async () => {
      while (next < jobs.length) {
        options.signal?.throwIfAborted();
        const [path, list] = jobs[next++];
        let bytes = null;
        try {
          bytes = await this._fetchBytes(path, { cache: 'no-cache' });
        } catch (e) {
          if (!(e instanceof TreeError)) throw e;
          for (const r of list) report.problems.push({ fileId: r.fileId, path, reason: e.reason });
        }
        if (bytes) {
          report.shards++;
          report.bytes += bytes.length;
          const digest = hex(await sha256(bytes)); // once, however many rows share the shard
          for (const r of list) {
            const problem = await this._check(r, bytes, digest);
            if (problem) report.problems.push({ fileId: r.fileId, path, reason: problem });
          }
        }
        report.rows += list.length;
        options.onProgress?.(report.rows, rows.length);
      }
    };
    await Promise.all(Array.from({ length: Math.max(1, options.concurrency ?? 8) }, worker));
    report.problems.sort((a, b) => a.fileId - b.fileId);
    return report;
  }

  /**
   * Fetches boot.rpk, checks its size and SHA-256 against the manifest, unpacks every entry
   * (zstd entries decompressed into a buffer of their recorded size) and checks each against
   * its row. Throws TreeError naming boot.rpk on any mismatch.
   * @returns {Promise<BootResource[]>} in the archive's order (by namespace, then id)
   */
  async bootPack() {
    const info = this.bootPackInfo;
    const path = info.url;
    const bytes = await this._fetchBytes(path, { cache: 'no-cache' });
    if (bytes.length !== info.size)
      throw new TreeError('integrity', path, `size ${bytes.length}, manifest.json says ${info.size}`);
    const digest = hex(await sha256(bytes));
    if (digest !== info.sha256)
      throw new TreeError('integrity', path, `SHA-256 ${digest} does not match manifest.json's ${info.sha256}`);
    let entries;
    try {
      entries = readRpk(bytes);
    } catch (e) {
      throw new TreeError('integrity', path, e.message);
    }
    const out = [];
    for (const e of entries) {
      const key = shardKey(e.namespace, e.fileId);
      const row = this._ns.get(e.namespace)?.byId.get(e.fileId);
      if (!row) throw new TreeError('integrity', path, `${key} has no row in the tree`);
      // zstd decoders in JavaScript need not check the frame's checksum: the row does.
      const problem = await this._check(row, e.bytes);
      if (problem) throw new TreeError('integrity', path, `${key}: ${problem}`);
      out.push({ namespace: e.namespace, fileId: e.fileId, key, compressed: e.compressed,
                 storedSize: e.storedSize, bytes: e.bytes });
    }
    if (info.covers) {
      const held = new Set(out.map((e) => e.key));
      const listed = new Set(info.covers);
      const missing = info.covers.find((k) => !held.has(k));
      const extra = out.find((e) => !listed.has(e.key));
      if (missing) throw new TreeError('integrity', path, `${missing} is in covers but not in the archive`);
      if (extra) throw new TreeError('integrity', path, `${extra.key} is in the archive but not in covers`);
    }
    return out;
  }
}

/** Parses an id as `--boot-landblock` does, as a TreeError of kind "usage" when it does not. */
function parseId(text) {
  const id = parseFileId(text);
  if (typeof id === 'string') throw new TreeError('usage', null, id);
  return id;
}

/** Typed access to a JSON object's members, naming the member in every refusal. */
class Members {
  constructor(value, where) {
    this.value = value;
    this.where = where;
  }
  _get(name, type, check) {
    const v = this.value[name];
    const member = this.where + name;
    if (v === undefined) throw new TreeError('format', 'manifest.json', `member ${member} is missing`);
    if (!check(v)) throw new TreeError('format', 'manifest.json', `member ${member} is not ${type}`);
    return v;
  }
  uint(name) {
    return this._get(name, 'an unsigned integer', (v) => Number.isSafeInteger(v) && v >= 0);
  }
  string(name) {
    return this._get(name, 'a string', (v) => typeof v === 'string');
  }
  nullableString(name) {
    return this._get(name, 'a string or null', (v) => v === null || typeof v === 'string');
  }
  hex(name, length) {
    return this._get(name, `${length} lower-case hex digits`,
                     (v) => typeof v === 'string' && v.length === length && /^[0-9a-f]*$/.test(v));
  }
  strings(name) {
    return this._get(name, 'an array of strings', (v) => Array.isArray(v) && v.every((s) => typeof s === 'string'));
  }
  object(name) {
    const v = this._get(name, 'an object', (x) => x !== null && typeof x === 'object' && !Array.isArray(x));
    return new Members(v, `${this.where}${name}.`);
  }
}

export { hex8 };
