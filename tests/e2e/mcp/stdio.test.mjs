// The official SDK client drives `olmex-core mcp` over standard input and output.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { after, before, describe, test } from 'node:test';

import { ENVELOPE_CASES, checkReply } from './envelope.mjs';
import {
  ENGINE, MEMORY_TOOLS, PLAN_TOOLS, PROMPTS, callTool, engineEnv, makeHome, stdioClient, step, value,
} from './support.mjs';

describe('olmex-core mcp with the SDK client', () => {
  let home;
  let client;
  before(async () => {
    home = makeHome();
    client = await stdioClient(home.home, { name: 'Claude Code' });
  });
  after(async () => {
    await client?.close();
    home?.done();
  });

  test('initialize names the server and sends the instructions', () => {
    assert.equal(client.getServerVersion().name, 'Olmex Memory');
    assert.match(client.getInstructions(), /^Olmex Memory stores and retrieves/);
    assert.ok(client.getServerCapabilities().tools);
    assert.ok(client.getServerCapabilities().prompts);
  });

  test('tools and prompts are listed in their order', async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), [...MEMORY_TOOLS, ...PLAN_TOOLS]);
    const store = tools.find((t) => t.name === 'memory_store');
    assert.equal(store.title, 'Save a memory');
    assert.deepEqual(store.annotations, {
      readOnlyHint: false, destructiveHint: false, idempotentHint: false, openWorldHint: false,
    });
    assert.deepEqual(store.inputSchema.required, ['content']);
    assert.ok(!JSON.stringify(tools.map((t) => t.inputSchema)).includes('"title":"'));
    const { prompts } = await client.listPrompts();
    assert.deepEqual(prompts.map((p) => p.name), PROMPTS);
  });

  test('a memory is stored, and a secret is refused', async () => {
    const stored = value(await callTool(client, 'memory_store', {
      content: 'Le client Dupont préfère les réunions le mardi matin.', type: 'preference', project: 'dupont',
    }));
    assert.equal(stored.status, 'stored');
    const refused = value(await callTool(client, 'memory_store', { content: 'Ma carte 4111 1111 1111 1111' }));
    assert.equal(refused.status, 'refused_sensitive');
    assert.equal(refused.reason, 'payment_card');
  });

  test('a stored memory is found by search and read whole by id', async () => {
    const content = 'Décision : le déploiement de la version 2 se fera le jeudi après les tests.';
    const stored = value(await callTool(client, 'memory_store', { content, type: 'technical_decision', project: 'olmex' }));
    const found = value(await callTool(client, 'memory_search', { query: 'déploiement version 2 jeudi', project: 'olmex' }));
    const hit = found.results.find((r) => r.id === stored.id);
    assert.ok(hit, JSON.stringify(found));
    assert.equal(hit.importance, undefined);
    assert.match(found.rappel, /memory_store/);
    const got = value(await callTool(client, 'memory_get', { ids: [stored.id, 'absent'] }));
    assert.deepEqual(got.memories.map((m) => m.content), [content]);
  });

  test('an invalid argument is an error result, and the server goes on', async () => {
    const failed = await callTool(client, 'memory_store', { content: 'x', importance: 'très' });
    assert.equal(failed.isError, true);
    assert.match(failed.content[0].text, /importance: expected integer/);
    const tooLong = value(await callTool(client, 'memory_store', { content: 'a'.repeat(20001) }));
    assert.match(tooLong.message, /^Contenu trop long \(20001 caractères, maximum 20000\)/);
  });

  test('an integral limit beyond every integer type is an integer held to the cap', async () => {
    // JSON.stringify writes both as long integers that no 64-bit type holds.
    for (const limit of [1e20, 2 ** 64]) {
      const listed = value(await callTool(client, 'memory_list', { limit }));
      assert.ok(Array.isArray(listed.memories) && listed.memories.length <= 50, JSON.stringify(listed));
    }
  });

  test('a plan is created with the client as actor and read back', async () => {
    const created = value(await callTool(client, 'plan_create', {
      project: 'olmex', goal: 'Livrer la version 1', phases: [{ title: 'Socle', steps: [step('a'), step('b')] }],
    }));
    assert.equal(created.status, 'created');
    assert.equal(created.plan.created_by, 'ai:claude');
    const status = value(await callTool(client, 'plan_status', { plan_id: created.plan.plan_id }));
    assert.equal(status.plan.status, 'draft');
    const listed = value(await callTool(client, 'plan_list', { project: 'olmex' }));
    assert.equal(listed.count, 1);
  });

  test('a plan goes from draft to a closed step', async () => {
    const created = value(await callTool(client, 'plan_create', {
      project: 'maison', goal: 'Repeindre le salon', phases: [{ title: 'Préparer', steps: [step('poncer'), step('peindre')] }],
    }));
    const planId = created.plan.plan_id;
    const accepted = value(await callTool(client, 'plan_validate', {
      plan_id: planId, target: 'plan', decision: 'accept', confirmed_by_user: true,
    }));
    assert.equal(accepted.via, 'ai:claude');
    const current = value(await callTool(client, 'plan_current_step', { plan_id: planId }));
    assert.equal(current.status, 'ok', JSON.stringify(current));
    const closed = value(await callTool(client, 'plan_close_step', {
      plan_id: planId, step_id: current.frame.step.step_id, deliverable: 'murs poncés', proofs: ['vérifié au toucher'],
    }));
    assert.equal(closed.status, 'closed', JSON.stringify(closed));
    const again = value(await callTool(client, 'plan_close_step', {
      plan_id: planId, step_id: current.frame.step.step_id, deliverable: 'encore', proofs: ['x'],
    }));
    assert.equal(again.status, 'already_closed');
    const next = value(await callTool(client, 'plan_current_step', { plan_id: planId }));
    assert.notEqual(next.frame.step.step_id, current.frame.step.step_id);
    const empty = value(await callTool(client, 'plan_close_step', {
      plan_id: planId, step_id: next.frame.step.step_id, deliverable: '', proofs: [],
    }));
    assert.equal(empty.status, 'refused', JSON.stringify(empty));
  });

  test('the reading tools answer with their shapes and reminders', async () => {
    const listed = value(await callTool(client, 'memory_list', { project: 'dupont', limit: 5 }));
    assert.ok(listed.memories.length >= 1);
    assert.equal(typeof listed.rappel, 'string');
    const stats = value(await callTool(client, 'memory_stats'));
    assert.ok(stats.total >= 1);
    assert.equal(stats.rappel, undefined);
    const projects = value(await callTool(client, 'project_list'));
    assert.ok(projects.projects.some((p) => p.name === 'dupont'), JSON.stringify(projects));
    const context = value(await callTool(client, 'memory_get_project_context', { project: 'dupont' }));
    assert.equal(context.project, 'dupont');
    const overview = value(await callTool(client, 'memory_whats_up'));
    assert.ok('sections' in overview && typeof overview.rappel === 'string');
    const passport = value(await callTool(client, 'memory_passport'));
    assert.equal(typeof passport.text, 'string');
    const advanced = value(await callTool(client, 'memory_search_advanced', { projects: ['dupont'], importance_min: null }));
    assert.ok(Array.isArray(advanced.results));
    const timeline = value(await callTool(client, 'memory_timeline', { period: 'today' }));
    assert.ok(timeline.memories.length >= 1);
    const surface = value(await callTool(client, 'memory_surface', { topic: 'réunions', project: 'dupont' }));
    assert.ok(Array.isArray(surface.preferences) && surface.rappel === undefined);
  });

  test('overlapping calls are all answered', async () => {
    const calls = [];
    for (let i = 0; i < 8; i += 1) {
      calls.push(callTool(client, 'memory_store', { content: `Note parallèle numéro ${i} sur le projet`, on_similar: 'new' }));
    }
    const results = await Promise.all(calls);
    assert.deepEqual(results.map((r) => value(r).status), Array(8).fill('stored'));
  });

  test('prompts take their arguments', async () => {
    const prompt = await client.getPrompt({ name: 'check_plan', arguments: { plan_id: 'p1', project: 'olmex' } });
    assert.equal(prompt.messages.length, 1);
    assert.equal(prompt.messages[0].role, 'user');
    assert.match(prompt.messages[0].content.text, /\nThe plan id is p1\.\n/);
  });
});

test('CRLF frames are read and every frame written ends with a bare LF', async () => {
  const home = makeHome();
  try {
    const child = spawn(ENGINE, ['mcp'], { env: engineEnv(home.home), stdio: ['pipe', 'pipe', 'ignore'] });
    let output = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => { output += chunk; });
    const exited = new Promise((resolve) => child.on('exit', resolve));
    child.stdin.write('{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"raw","version":"0"}}}\r\n');
    child.stdin.write('{"jsonrpc":"2.0","method":"notifications/initialized"}\r\n');
    child.stdin.write('{"jsonrpc":"2.0","id":2,"method":"ping"}\r\n');
    child.stdin.end();
    assert.equal(await exited, 0);
    assert.ok(!output.includes('\r'));
    const lines = output.split('\n');
    assert.equal(lines.pop(), '');
    assert.deepEqual(lines.map((l) => JSON.parse(l).id), [1, 2]);
    assert.equal(JSON.parse(lines[0]).result.protocolVersion, '2024-11-05');
  } finally {
    home.done();
  }
});

test('every envelope field of every JSON type is answered or ignored, and the session goes on', async () => {
  const home = makeHome();
  try {
    const child = spawn(ENGINE, ['mcp'], { env: engineEnv(home.home), stdio: ['pipe', 'pipe', 'inherit'] });
    const exited = new Promise((resolve) => child.on('exit', resolve));
    const replies = [];
    let waiting = null;
    let buffered = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      buffered += chunk;
      let end;
      while ((end = buffered.indexOf('\n')) >= 0) {
        replies.push(JSON.parse(buffered.slice(0, end)));
        buffered = buffered.slice(end + 1);
      }
      waiting?.();
    });
    const until = async (done, what) => {
      const deadline = Date.now() + 20000;
      while (!done()) {
        assert.equal(child.exitCode, null, `the engine ended while waiting for ${what}`);
        assert.ok(Date.now() < deadline, `no answer for ${what}`);
        await new Promise((resolve) => { waiting = resolve; setTimeout(resolve, 100); });
      }
    };
    for (const [i, c] of ENVELOPE_CASES.entries()) {
      // A ping after each frame shows the engine still serves; a tool call may be answered after it.
      const frame = c.frame(1000 + i);
      const ping = `after-${i}`;
      replies.length = 0;
      child.stdin.write(`${JSON.stringify(frame)}\n{"jsonrpc":"2.0","id":"${ping}","method":"ping"}\n`);
      const own = () => replies.filter((r) => r.id !== ping);
      await until(() => replies.some((r) => r.id === ping) && (c.expect === 'none' || own().length > 0), c.name);
      if (c.expect === 'none') {
        assert.deepEqual(own(), [], c.name);
      } else {
        assert.equal(own().length, 1, `${c.name}: ${JSON.stringify(replies)}`);
        checkReply(c, frame, own()[0]);
      }
    }
    child.stdin.end();
    assert.equal(await exited, 0);
  } finally {
    home.done();
  }
});

test('a search that finds the gate full answers busy', async () => {
  const home = makeHome();
  const client = await stdioClient(home.home, { env: { SEARCH_CONCURRENCY: '0', SEARCH_QUEUE_TIMEOUT: '0' } });
  try {
    value(await callTool(client, 'memory_store', { content: 'Une note pour chercher quelque chose' }));
    assert.deepEqual(value(await callTool(client, 'memory_search', { query: 'note' })), {
      error: 'Serveur occupé, réessayez dans quelques secondes.', retry_after_seconds: 5,
    });
  } finally {
    await client.close();
    home.done();
  }
});

test('an unusable OLMEX_MCP_TOOL_THREADS stops the start', async () => {
  const home = makeHome();
  try {
    const child = spawn(ENGINE, ['mcp'], {
      env: engineEnv(home.home, { OLMEX_MCP_TOOL_THREADS: '0' }), stdio: ['pipe', 'ignore', 'pipe'],
    });
    let errors = '';
    child.stderr.on('data', (chunk) => { errors += chunk; });
    child.stdin.end();
    const status = await new Promise((resolve) => child.on('exit', resolve));
    assert.equal(status, 1);
    assert.match(errors, /OLMEX_MCP_TOOL_THREADS/);
  } finally {
    home.done();
  }
});
