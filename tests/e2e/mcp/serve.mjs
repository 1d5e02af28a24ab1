// Starts `olmex-core serve --port 0` on a data folder and gives its /mcp address and the bearer
// token a client must send; `withToken` puts a local address in front of it that adds the token,
// for clients that cannot be given headers.
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { createServer, request } from 'node:http';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

import { ENGINE, engineEnv } from './support.mjs';

export async function startServe(home, env = {}) {
  const child = spawn(ENGINE, ['serve', '--port', '0'], { env: engineEnv(home, env), stdio: ['ignore', 'ignore', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const deadline = Date.now() + 20000;
  const portFile = join(home, 'port');
  while (!existsSync(portFile)) {
    if (Date.now() > deadline || child.exitCode !== null) throw new Error('serve did not write its port');
    await delay(50);
  }
  const port = readFileSync(portFile, 'utf8').trim();
  const token = readFileSync(join(home, 'token'), 'utf8').trim();
  return {
    url: `http://127.0.0.1:${port}/mcp`,
    token,
    headers: { Authorization: `Bearer ${token}` },
    async close() {
      child.kill('SIGTERM');
      return exited;
    },
  };
}

// A local HTTP address that forwards every request to `serve`'s /mcp with its bearer token
// added, as a local client configured with the token sends it.
export async function withToken(serve) {
  const target = new URL(serve.url);
  const proxy = createServer((req, res) => {
    const headers = { ...req.headers, host: target.host, authorization: `Bearer ${serve.token}` };
    const forwarded = request({
      host: target.hostname, port: target.port, path: target.pathname, method: req.method, headers,
    }, (reply) => {
      res.writeHead(reply.statusCode, reply.headers);
      reply.pipe(res);
    });
    forwarded.on('error', () => res.writeHead(502).end());
    req.pipe(forwarded);
  });
  await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${proxy.address().port}/mcp`,
    async close() {
      await new Promise((resolve) => proxy.close(resolve));
      return serve.close();
    },
  };
}
