// Puts a stateless streamable-HTTP face on `olmex-core mcp`, so that a suite that speaks only
// HTTP reaches the stdio transport: each POSTed message is written as one line to the engine,
// and a request is answered with the engine's reply to it. Ids are renamed on the way, so that
// clients that reuse ids never meet each other's replies.
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { createInterface } from 'node:readline';

import { ENGINE, engineEnv } from './support.mjs';

export async function startBridge(home, env = {}) {
  const child = spawn(ENGINE, ['mcp'], { env: engineEnv(home, env), stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = new Map();
  let next = 1;
  createInterface({ input: child.stdout }).on('line', (line) => {
    const message = JSON.parse(line);
    const pending = waiting.get(message.id);
    if (!pending) return;
    waiting.delete(message.id);
    pending(message);
  });

  const server = createServer((req, res) => {
    if (req.method !== 'POST') {
      res.writeHead(405).end();
      return;
    }
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      let message;
      try {
        message = JSON.parse(body);
      } catch {
        res.writeHead(400, { 'content-type': 'application/json' })
          .end(JSON.stringify({ jsonrpc: '2.0', id: null, error: { code: -32700, message: 'Parse error' } }));
        return;
      }
      if (message.method === undefined || message.id === undefined) {
        child.stdin.write(`${JSON.stringify(message)}\n`);
        res.writeHead(202).end();
        return;
      }
      const theirs = message.id;
      const ours = `bridge-${next}`;
      next += 1;
      waiting.set(ours, (reply) => {
        res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify({ ...reply, id: theirs }));
      });
      child.stdin.write(`${JSON.stringify({ ...message, id: ours })}\n`);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}/mcp`;
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return {
    url,
    async close() {
      server.close();
      child.stdin.end();
      return exited;
    },
  };
}
