// The official SDK client drives the /mcp endpoint of `olmex-core serve` (stateless streamable
// HTTP behind the bearer token).
import assert from 'node:assert/strict';
import { request } from 'node:http';
import { after, before, describe, test } from 'node:test';

import { ENVELOPE_CASES, INVALID_REQUEST, checkReply } from './envelope.mjs';
import { MEMORY_TOOLS, PLAN_TOOLS, PROMPTS, callTool, httpClient, makeHome, step, value } from './support.mjs';
import { startServe } from './serve.mjs';

describe('serve /mcp with the SDK client', () => {
  let home;
  let serve;
  let client;
  before(async () => {
    home = makeHome();
    serve = await startServe(home.home);
    client = await httpClient(serve.url, { name: 'Claude Desktop', headers: serve.headers });
  });
  after(async () => {
    await client?.close();
    await serve?.close();
    home?.done();
  });

  test('initialize, then the tools and prompts in their order', async () => {
    assert.equal(client.getServerVersion().name, 'Olmex Memory');
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), [...MEMORY_TOOLS, ...PLAN_TOOLS]);
    const { prompts } = await client.listPrompts();
    assert.deepEqual(prompts.map((p) => p.name), PROMPTS);
  });

  test('store, search and get round trip', async () => {
    const stored = value(await callTool(client, 'memory_store', {
      content: 'Le serveur de production tourne sous Debian 12.', type: 'context', project: 'infra',
    }));
    assert.equal(stored.status, 'stored');
    const found = value(await callTool(client, 'memory_search', { query: 'serveur de production Debian', project: 'infra' }));
    assert.ok(found.results.some((r) => r.id === stored.id), JSON.stringify(found));
    const got = value(await callTool(client, 'memory_get', { ids: [stored.id] }));
    assert.equal(got.memories[0].content, 'Le serveur de production tourne sous Debian 12.');
    assert.ok(typeof got.rappel === 'string');
  });

  test('a plan decided over stateless HTTP records the default actor', async () => {
    const created = value(await callTool(client, 'plan_create', {
      project: 'infra', goal: 'Migrer', phases: [{ title: 'Préparer', steps: [step('a')] }],
    }));
    assert.equal(created.plan.created_by, 'ai:other');
    const refused = value(await callTool(client, 'plan_validate', {
      plan_id: created.plan.plan_id, target: 'plan', decision: 'accept', confirmed_by_user: false,
    }));
    assert.equal(refused.code, 'confirmation_required');
    const accepted = value(await callTool(client, 'plan_validate', {
      plan_id: created.plan.plan_id, target: 'plan', decision: 'accept', confirmed_by_user: true,
    }));
    assert.equal(accepted.status, 'accepted');
  });

  test('a request without the token is refused', async () => {
    const response = await fetch(serve.url, {
      method: 'POST',
      headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream' },
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' }),
    });
    assert.equal(response.status, 401);
  });

  test('a foreign Host or Origin is refused even with the token', async () => {
    const post = (headers) => new Promise((resolve, reject) => {
      const url = new URL(serve.url);
      const req = request({
        host: url.hostname, port: url.port, path: url.pathname, method: 'POST',
        headers: { ...serve.headers, 'content-type': 'application/json', accept: 'application/json', ...headers },
      }, (res) => { res.resume(); resolve(res.statusCode); });
      req.on('error', reject);
      req.end(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' }));
    });
    assert.equal(await post({}), 200);
    assert.equal(await post({ host: 'attacker.example' }), 421);
    assert.equal(await post({ origin: 'https://attacker.example' }), 403);
  });

  test('every envelope field of every JSON type is answered or ignored, and the server goes on', async () => {
    const post = (body) => fetch(serve.url, {
      method: 'POST', headers: { ...serve.headers, 'content-type': 'application/json', accept: 'application/json' }, body,
    });
    for (const [i, c] of ENVELOPE_CASES.entries()) {
      const frame = c.frame(1000 + i);
      const response = await post(JSON.stringify(frame));
      const text = await response.text();
      if (c.expect === 'none') {
        assert.equal(response.status, 202, c.name);
        assert.equal(text, '', c.name);
      } else {
        // What is no valid request is a bad request; a request's own errors are answers.
        assert.equal(response.status, c.expect === INVALID_REQUEST ? 400 : 200, `${c.name}: ${text}`);
        checkReply(c, frame, JSON.parse(text));
      }
      const ping = await post(JSON.stringify({ jsonrpc: '2.0', id: `after-${i}`, method: 'ping' }));
      assert.equal(ping.status, 200, `ping after ${c.name}`);
      assert.deepEqual((await ping.json()).result, {}, `ping after ${c.name}`);
    }
  });

  test('GET is not allowed and malformed JSON is a parse error', async () => {
    const get = await fetch(serve.url, { headers: serve.headers });
    assert.equal(get.status, 405);
    const bad = await fetch(serve.url, {
      method: 'POST', headers: { ...serve.headers, 'content-type': 'application/json' }, body: '{',
    });
    assert.equal(bad.status, 400);
    assert.equal((await bad.json()).error.code, -32700);
  });
});
