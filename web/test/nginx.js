// Starts Debian's nginx in the foreground with a private prefix folder (config, pid, logs and
// temporary files all inside it) on a free port on 127.0.0.1, serving one baked tree with
// exactly the repository's configuration (deploy/nginx/kestrand.conf), and this folder's
// client and viewer under /_kestrand/ through the site file that configuration includes.
// Used by the browser tests and by scripts/serve.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const WEB_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const REPO_DIR = path.resolve(WEB_DIR, '..');
/** Where the page and the module are served, beside the tree at "/". */
export const WEB_PREFIX = '/_kestrand/';
const NGINX = process.env.NGINX_BIN || '/usr/sbin/nginx';
const TREE_CONF = path.join(REPO_DIR, 'deploy/nginx/kestrand.conf');

/** A free TCP port on 127.0.0.1 (bound to port 0, then released). */
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

/**
 * The site file the repository's configuration includes in its server block: where to listen
 * and which tree to serve, and beside the tree this folder's client module and viewer.
 */
function siteFile(tree, port) {
  return `listen 127.0.0.1:${port};
root ${tree};

# The client module, the viewer and the pinned zstd decoder they import. The tree's own
# types leave out pages and scripts, and nginx has no type for .mjs: a browser refuses a
# module served without a JavaScript type.
${['client/', 'viewer/', 'node_modules/fzstd/esm/'].map((dir) => `location ^~ ${WEB_PREFIX}${dir} {
    alias ${WEB_DIR}/${dir};
    types {
        text/html               html;
        text/css                css;
        application/javascript  js mjs;
    }
}`).join('\n')}
`;
}

/**
 * @typedef {object} Nginx
 * @property {number} port
 * @property {string} origin       "http://127.0.0.1:PORT"
 * @property {string} viewerUrl    the viewer page's URL
 * @property {string} accessLog    path of the access log ("METHOD URI STATUS BYTES" a line)
 * @property {() => {method: string, uri: string, status: number, bytes: number}[]} requests
 * @property {() => Promise<void>} stop
 */

/**
 * @param {{tree: string, prefix: string, port?: number}} o
 * @returns {Promise<Nginx>}
 */
export async function startNginx({ tree, prefix, port }) {
  fs.rmSync(prefix, { recursive: true, force: true });
  fs.mkdirSync(prefix, { recursive: true });
  port ??= await freePort();
  const conf = path.join(prefix, 'nginx.conf');
  const accessLog = path.join(prefix, 'access.log');
  // As root the workers would run as nobody and could not read a tree below /root.
  const user = process.getuid?.() === 0 ? 'user root;' : '';
  fs.writeFileSync(conf, `
${user}
daemon off;
worker_processes 1;
pid ${prefix}/nginx.pid;
error_log ${prefix}/error.log warn;
events { worker_connections 256; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  log_format kestrand_test '$request_method $uri $status $body_bytes_sent';
  access_log ${accessLog} kestrand_test;
  client_body_temp_path ${prefix}/client_body;
  proxy_temp_path ${prefix}/proxy;
  fastcgi_temp_path ${prefix}/fastcgi;
  uwsgi_temp_path ${prefix}/uwsgi;
  scgi_temp_path ${prefix}/scgi;
  include ${TREE_CONF};
}
`);
  fs.writeFileSync(path.join(prefix, 'kestrand-site.conf'), siteFile(path.resolve(tree), port));
  const child = spawn(NGINX, ['-p', prefix, '-e', path.join(prefix, 'error.log'), '-c', conf],
                      { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  // Ready when the port answers; a failed start shows nginx's own words.
  const deadline = Date.now() + 10000;
  for (;;) {
    const up = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (up) break;
    if (child.exitCode !== null || Date.now() > deadline) {
      child.kill('SIGKILL');
      const log = fs.existsSync(path.join(prefix, 'error.log')) ? fs.readFileSync(path.join(prefix, 'error.log'), 'utf8') : '';
      throw new Error(`nginx did not start on port ${port}: ${stderr}${log}`);
    }
    await new Promise((r) => setTimeout(r, 25));
  }
  const origin = `http://127.0.0.1:${port}`;
  return {
    port,
    origin,
    pid: child.pid,
    viewerUrl: `${origin}${WEB_PREFIX}viewer/`,
    accessLog,
    requests() {
      const text = fs.existsSync(accessLog) ? fs.readFileSync(accessLog, 'utf8') : '';
      return text.split('\n').filter(Boolean).map((line) => {
        const [method, uri, status, bytes] = line.split(' ');
        return { method, uri, status: Number(status), bytes: Number(bytes) };
      });
    },
    async stop() {
      if (child.exitCode !== null) return;
      child.kill('SIGQUIT'); // graceful: finishes what it serves, removes its pid file
      const t = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(t);
    },
  };
}
