// Serves a baked tree with deploy/nginx/kestrand.conf on 127.0.0.1 and the viewer beside it,
// until interrupted. Run through scripts/serve.
//
//   node web/serve.js TREE [--port N] [--prefix DIR]

import path from 'node:path';
import { spawn } from 'node:child_process';
import { startNginx, REPO_DIR } from './test/nginx.js';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  if (i < 0) return fallback;
  const [, value] = args.splice(i, 2);
  return value;
};
const port = Number(option('--port', '0')) || undefined;
const prefix = path.resolve(option('--prefix', path.join(REPO_DIR, 'build', 'serve')));
const tree = path.resolve(args[0] ?? 'out');

const server = await startNginx({ tree, prefix, port });
console.log(`serve: ${tree} at ${server.origin}/ (nginx pid ${server.pid}, logs in ${prefix})`);
console.log(`serve: viewer at ${server.viewerUrl}`);
console.log('serve: Ctrl-C stops it');
if (process.env.DISPLAY || process.env.WAYLAND_DISPLAY)
  spawn('xdg-open', [server.viewerUrl], { stdio: 'ignore', detached: true }).on('error', () => {}).unref();

const stop = async () => {
  await server.stop();
  process.exit(0);
};
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
