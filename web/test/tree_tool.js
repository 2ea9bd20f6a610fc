// What the tests compare the browser against: the tree as the C++ side sees it.
//
// Today that is the tree on disk as the bake left it: counts and bytes from the convention
// links and the shard files they point at, bytes read through the links, and the boot pack's
// keys from the world generator's own list. None of it goes through the module's catalog or
// archive decoding. Where kestrand-tree is built (its `ls` and `cat`), this is the one place
// to read the same answers from it instead.

import fs from 'node:fs';
import path from 'node:path';
import * as h from './harness.js';

export const treeTool = {
  /** Per namespace in the manifest's order: resource count and bytes. */
  async summary(tree) {
    const m = JSON.parse(fs.readFileSync(path.join(tree, 'manifest.json'), 'utf8'));
    const links = h.linksOnDisk(tree);
    return m.namespaces.map((namespace) => {
      const l = links.get(namespace.replaceAll('/', '-'));
      return { namespace, count: l.ids.length, bytes: l.bytes };
    });
  },

  /** A resource's bytes. */
  async cat(tree, label, id) {
    const bytes = h.onDisk(tree, label, id);
    if (!bytes) throw new Error(`${label}:${id} is not in ${tree}`);
    return bytes;
  },

  /** The keys the boot pack of a bake of the given sample world must hold. */
  async bootKeys(_tree, scale) {
    return h.bootKeysFromWorld(scale);
  },
};
