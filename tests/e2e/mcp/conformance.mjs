// Runs the MCP conformance suite's server scenarios against one transport of the engine and
// checks which pass. Usage: node conformance.mjs stdio | http
//   stdio: `olmex-core mcp`, reached through the HTTP face of stdio-bridge.mjs;
//   http:  the /mcp endpoint of `olmex-core serve`, through a local forwarder that adds the
//          bearer token (the suite's client takes no headers).
// Scenarios outside EXPECTED_PASS call the suite's own fixture tools and prompts (test_simple_text,
// test_simple_prompt …) or features this server does not offer (resources, logging, completion,
// sampling, elicitation, server-sent events); their results are printed, not required.
import { spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

import { startBridge } from './stdio-bridge.mjs';
import { startServe, withToken } from './serve.mjs';
import { makeHome } from './support.mjs';

const EXPECTED_PASS = ['server-initialize', 'ping', 'tools-list', 'prompts-list'];
// Why the other scenarios cannot pass against this server, printed beside their result.
const WHY_NOT = [
  [/^(tools-call-|json-schema|elicitation)/, 'calls a fixture tool of the suite; the tools are the fixed 20, with no sampling, elicitation, progress or logging'],
  [/^prompts-get-/, 'gets a fixture prompt of the suite; the prompts are the fixed 4'],
  [/^resources-/, 'no resources: the server offers tools and prompts only'],
  [/^logging-/, 'no logging capability'],
  [/^completion-/, 'no completion capability'],
  [/^server-sse-/, 'stateless HTTP with JSON responses: no session, no event stream'],
];

const require = createRequire(import.meta.url);
const cli = join(require.resolve('@modelcontextprotocol/conformance/package.json'), '..', 'dist', 'index.js');

const transport = process.argv[2];
const home = makeHome();
let target;
try {
  if (transport === 'stdio') {
    target = await startBridge(home.home);
  } else if (transport === 'http') {
    target = await withToken(await startServe(home.home));
  } else {
    throw new Error('usage: conformance.mjs stdio | http');
  }
  const status = await new Promise((resolve) => {
    const child = spawn(process.execPath, [cli, 'server', '--url', target.url], {
      cwd: home.home, stdio: ['ignore', 'ignore', 'inherit'], env: { ...process.env, ...target.clientEnv },
    });
    child.on('exit', resolve);
  });
  const results = new Map();
  for (const folder of readdirSync(join(home.home, 'results'))) {
    const checks = JSON.parse(readFileSync(join(home.home, 'results', folder, 'checks.json'), 'utf8'));
    const scenario = folder.replace(/^server-/, '').replace(/-\d{4}-\d\d-\d\dT.*$/, '');
    const failed = checks.filter((c) => c.status === 'FAILURE');
    const passed = checks.length > 0 && checks.every((c) => c.status === 'SUCCESS');
    const warned = checks.filter((c) => c.status === 'WARNING');
    results.set(scenario, { passed, failed: failed.length ? failed : warned, count: checks.length });
  }
  let missing = 0;
  for (const [scenario, result] of [...results].sort()) {
    const mark = result.passed ? 'pass' : result.failed.some((c) => c.status === 'FAILURE') ? 'fail' : 'warn';
    const why = result.failed.map((c) => c.errorMessage ?? c.details?.message).filter(Boolean).join('; ').slice(0, 160);
    const reason = result.passed ? '' : WHY_NOT.find(([pattern]) => pattern.test(scenario))?.[1];
    console.log(`${mark.padEnd(5)}${scenario}${why ? `  (${why})` : ''}${reason ? `\n       why: ${reason}` : ''}`);
  }
  for (const scenario of EXPECTED_PASS) {
    if (!results.get(scenario)?.passed) {
      console.log(`expected to pass: ${scenario}`);
      missing += 1;
    }
  }
  console.log(`conformance over ${transport}: suite status ${status}, ${[...results.values()].filter((r) => r.passed).length} scenarios pass`);
  process.exitCode = missing === 0 ? 0 : 1;
} finally {
  await target?.close();
  home.done();
}
