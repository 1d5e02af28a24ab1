// Shared pieces of the MCP suites: a fresh data folder holding the tiny test model, and real SDK
// clients connected to `olmex-core mcp` (stdio) or to a URL (streamable HTTP).
import { cpSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

export const ENGINE = process.env.OLMEX_CORE;
export const TEST_MODEL = process.env.OLMEX_TEST_MODEL;
if (!ENGINE || !TEST_MODEL) throw new Error('OLMEX_CORE and OLMEX_TEST_MODEL must name the engine and the test model');

export const MEMORY_TOOLS = [
  'memory_search', 'memory_get', 'memory_get_project_context', 'memory_list', 'memory_whats_up',
  'memory_passport', 'memory_stats', 'project_list', 'memory_store', 'memory_search_advanced',
  'memory_timeline', 'memory_surface', 'memory_summarize',
];
export const PLAN_TOOLS = [
  'plan_create', 'plan_list', 'plan_status', 'plan_current_step', 'plan_close_step',
  'plan_propose_amendment', 'plan_validate',
];
export const PROMPTS = ['new_plan', 'check_plan', 'resume_step', 'propose_plan_change'];

// A data folder of its own with the test model installed as the local model; removed by `done`.
export function makeHome() {
  const home = mkdtempSync(join(tmpdir(), 'olmex-mcp-'));
  const model = join(home, 'models', 'e5-small');
  mkdirSync(model, { recursive: true });
  cpSync(join(TEST_MODEL, 'model.onnx'), join(model, 'model.onnx'));
  cpSync(join(TEST_MODEL, 'sentencepiece.bpe.model'), join(model, 'sentencepiece.bpe.model'));
  return { home, done: () => rmSync(home, { recursive: true, force: true }) };
}

export function engineEnv(home, extra = {}) {
  const env = { ...process.env, OLMEX_HOME: home, OLMEX_LOG_LEVEL: 'WARNING', ...extra };
  // The sanitizer build's leak report at exit is not what these suites test.
  env.ASAN_OPTIONS = env.ASAN_OPTIONS ?? 'detect_leaks=0';
  return env;
}

// The engine's standard error is the suite's own: a piped one nobody read hid why an engine
// ended under a test (a sanitizer report, a fatal signal) from the log of the failing run.
export async function stdioClient(home, { name = 'olmex-e2e', env = {} } = {}) {
  const transport = new StdioClientTransport({
    command: ENGINE, args: ['mcp'], env: engineEnv(home, env), stderr: 'inherit',
  });
  const client = new Client({ name, version: '1.0.0' });
  await client.connect(transport);
  return client;
}

export async function httpClient(url, { name = 'olmex-e2e', headers = {} } = {}) {
  const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } });
  const client = new Client({ name, version: '1.0.0' });
  await client.connect(transport);
  return client;
}

// The JSON value of a tool result's one text item.
export function value(result) {
  if (result.isError) throw new Error(`tool failed: ${result.content?.[0]?.text}`);
  if (result.content.length !== 1 || result.content[0].type !== 'text') throw new Error('not one text item');
  return JSON.parse(result.content[0].text);
}

export async function callTool(client, name, args = {}) {
  return client.callTool({ name, arguments: args });
}

export const step = (title) => ({
  title, instruction: `Faire ${title}`, checklist: ['critère'], deliverable: `livrable ${title}`,
});
