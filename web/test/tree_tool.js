// What the tests compare the browser against: the tree as the C++ side reads it, through
// kestrand-tree's `ls` and `cat`. The boot pack's keys come from the world generator's own
// list, worked out from its model of the world. None of it goes through the module.

import { execFileSync } from 'node:child_process';
import * as h from './harness.js';

const hex8 = (id) => id.toString(16).toUpperCase().padStart(8, '0');

export const treeTool = {
  /** `kestrand-tree ls DIR`: per namespace, in its order, the resource count and bytes. */
  async summary(tree) {
    const text = execFileSync(h.KESTRAND_TREE, ['ls', tree], { encoding: 'utf8' });
    const [heading, ...lines] = text.trimEnd().split('\n');
    if (!/^namespace\s+resources\s+bytes$/.test(heading)) throw new Error(`unexpected ls heading: ${heading}`);
    return lines.map((line) => {
      const [namespace, count, bytes] = line.trim().split(/\s+/);
      return { namespace, count: Number(count), bytes: Number(bytes) };
    });
  },

  /** `kestrand-tree cat DIR NAMESPACE ID`: a resource's bytes. */
  async cat(tree, label, id) {
    return new Uint8Array(execFileSync(h.KESTRAND_TREE, ['cat', tree, label, `0x${hex8(id)}`], { maxBuffer: 1 << 30 }));
  },

  /** The keys the boot pack of a bake of the given sample world must hold. */
  async bootKeys(_tree, scale) {
    return h.bootKeysFromWorld(scale);
  },
};
