// Starts `olmex-core serve --port 0` on a data folder and gives its /mcp address and the bearer
// token a client must send.
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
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
