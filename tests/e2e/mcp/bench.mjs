// Benchmark: memory_search of `olmex-core mcp` at 10,000 memories against the search_nodes tool
// of the reference memory server at 10,000 entities, through the same SDK client over stdio, in
// one run; then the time from start to the first tools/list answer of each, and the time of
// olmex's first memory_search when it comes 3 s after the client connected.
// Usage: OLMEX_CORE=<release engine> OLMEX_TEST_MODEL=<test model folder> node bench.mjs [count]
import { writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { ENGINE, engineEnv, makeHome, value } from './support.mjs';

const COUNT = Number(process.argv[2] ?? 10000);
const CALLS = 300;
const STARTS = 7;
const require = createRequire(import.meta.url);
const PEER = join(require.resolve('@modelcontextprotocol/server-memory/package.json'), '..', 'dist', 'index.js');

const WORDS = ['projet', 'client', 'réunion', 'serveur', 'facture', 'design', 'budget', 'équipe', 'mardi',
  'déploiement', 'base', 'données', 'contrat', 'livraison', 'bug', 'tests', 'Paris', 'Lyon', 'API', 'mobile'];
function text(i) {
  const pick = (k) => WORDS[(i * 7 + k * 13 + (i >> k)) % WORDS.length];
  return `Note ${i} : ${pick(1)} ${pick(2)} avec ${pick(3)} pour le ${pick(4)} ${pick(5)} numéro ${i % 97}.`;
}
const QUERIES = Array.from({ length: CALLS }, (_, i) => `${WORDS[i % WORDS.length]} ${WORDS[(i * 3 + 1) % WORDS.length]}`);

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
function summary(times) {
  const sorted = [...times].sort((a, b) => a - b);
  return { p50: percentile(sorted, 0.5), p99: percentile(sorted, 0.99) };
}

async function connect(command, args, env) {
  const client = new Client({ name: 'bench', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command, args, env, stderr: 'ignore' }));
  return client;
}

async function timeCalls(client, tool, argsOf) {
  for (let i = 0; i < 20; i += 1) await client.callTool({ name: tool, arguments: argsOf(i) });
  const times = [];
  for (let i = 0; i < CALLS; i += 1) {
    const start = performance.now();
    const result = await client.callTool({ name: tool, arguments: argsOf(i) });
    times.push(performance.now() - start);
    if (result.isError) throw new Error(`${tool} failed: ${result.content[0].text}`);
  }
  return summary(times);
}

async function startTime(command, args, env) {
  const times = [];
  for (let i = 0; i < STARTS; i += 1) {
    const start = performance.now();
    const client = await connect(command, args, env);
    await client.listTools();
    times.push(performance.now() - start);
    await client.close();
  }
  return summary(times).p50;
}

// The first search of a session that has been open for `wait` ms (the index and the model load
// in the background once initialize has been answered).
async function firstSearchTime(env, wait) {
  const times = [];
  for (let i = 0; i < STARTS; i += 1) {
    const client = await connect(ENGINE, ['mcp'], env);
    await new Promise((resolve) => { setTimeout(resolve, wait); });
    const start = performance.now();
    const result = await client.callTool({ name: 'memory_search', arguments: { query: QUERIES[i] } });
    times.push(performance.now() - start);
    if (result.isError) throw new Error(`memory_search failed: ${result.content[0].text}`);
    await client.close();
  }
  return summary(times).p50;
}

const home = makeHome();
try {
  const env = engineEnv(home.home, { OLMEX_LOG_LEVEL: 'ERROR' });
  const seeding = performance.now();
  const seeder = await connect(ENGINE, ['mcp'], env);
  const batch = [];
  for (let i = 0; i < COUNT; i += 1) {
    batch.push(seeder.callTool({ name: 'memory_store', arguments: { content: text(i), project: `p${i % 10}`, on_similar: 'new' } })
      .then((r) => { const v = value(r); if (v.status !== 'stored') throw new Error(JSON.stringify(v)); }));
    if (batch.length === 16) await Promise.all(batch.splice(0));
  }
  await Promise.all(batch);
  await seeder.close();
  console.log(`seeded ${COUNT} memories in ${((performance.now() - seeding) / 1000).toFixed(1)} s`);

  const memoryFile = join(home.home, 'peer-memory.jsonl');
  writeFileSync(memoryFile, `${Array.from({ length: COUNT }, (_, i) => JSON.stringify({
    type: 'entity', name: `note-${i}`, entityType: `p${i % 10}`, observations: [text(i)],
  })).join('\n')}\n`);
  const peerEnv = { ...process.env, MEMORY_FILE_PATH: memoryFile };

  // Both servers must find something for the figures to compare searches, not empty answers.
  const olmex = await connect(ENGINE, ['mcp'], env);
  const ours = await timeCalls(olmex, 'memory_search', (i) => ({ query: QUERIES[i % QUERIES.length] }));
  const ourHits = value(await olmex.callTool({ name: 'memory_search', arguments: { query: QUERIES[0] } })).results.length;
  await olmex.close();
  const peer = await connect(process.execPath, [PEER], peerEnv);
  const theirs = await timeCalls(peer, 'search_nodes', (i) => ({ query: QUERIES[i % QUERIES.length] }));
  const peerAnswer = await peer.callTool({ name: 'search_nodes', arguments: { query: QUERIES[0] } });
  const theirHits = JSON.parse(peerAnswer.content[0].text).entities.length;
  await peer.close();
  if (ourHits === 0 || theirHits === 0) throw new Error(`a search found nothing (olmex ${ourHits}, reference ${theirHits})`);
  console.log(`hits for "${QUERIES[0]}": olmex ${ourHits} (limit 8), reference ${theirHits}`);

  const ourFirst = await firstSearchTime(env, 3000);
  const ourStart = await startTime(ENGINE, ['mcp'], env);
  const theirStart = await startTime(process.execPath, [PEER], peerEnv);

  const ms = (x) => `${x.toFixed(2)} ms`;
  console.log(`memory_search (olmex, ${COUNT} memories): p50 ${ms(ours.p50)}, p99 ${ms(ours.p99)}`);
  console.log(`search_nodes (reference, ${COUNT} entities): p50 ${ms(theirs.p50)}, p99 ${ms(theirs.p99)}`);
  console.log(`p50 ratio olmex/reference: ${(ours.p50 / theirs.p50).toFixed(3)} (goal ≤ 0.05); p99 ratio ${(ours.p99 / theirs.p99).toFixed(3)}`);
  console.log(`first memory_search 3 s after start: olmex ${ms(ourFirst)}, warm p50 ${ms(ours.p50)}, ratio ${(ourFirst / ours.p50).toFixed(3)} (goal ≤ 3)`);
  console.log(`start to first tools/list: olmex ${ms(ourStart)}, reference ${ms(theirStart)}, ratio ${(ourStart / theirStart).toFixed(3)} (goal < 1)`);
} finally {
  home.done();
}
