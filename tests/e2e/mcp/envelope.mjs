// Every field of a JSON-RPC frame with every JSON type, and what the engine must answer: a
// JSON-RPC error with its code, a result, or nothing for a notification. Both transports walk
// this table; after each frame the engine must still be serving.
import assert from 'node:assert/strict';

export const INVALID_REQUEST = -32600;
export const METHOD_NOT_FOUND = -32601;
export const INVALID_PARAMS = -32602;

const TYPES = {
  null: null, boolean: true, integer: 7, number: 1.5, string: 'x', array: [1], object: { a: 1 },
};

// Each case: `frame` with the id it is given (none for a notification), and `expect`: 'none',
// 'result', or the error code; `replyId` is the id the answer carries when it is not the frame's.
function cases() {
  const out = [];
  const add = (name, frame, expect, replyId) => out.push({ name, frame, expect, replyId });
  const request = (id, fields) => ({ jsonrpc: '2.0', id, method: 'ping', ...fields });
  const notification = (fields) => ({ jsonrpc: '2.0', method: 'notifications/initialized', ...fields });
  const call = (id, params) => ({ jsonrpc: '2.0', id, method: 'tools/call', params });
  const stats = (extra) => ({ name: 'memory_stats', arguments: {}, ...extra });

  for (const [type, value] of Object.entries(TYPES)) {
    add(`jsonrpc ${type}`, (id) => request(id, { jsonrpc: value }), INVALID_REQUEST);
    add(`jsonrpc ${type}, notification`, () => notification({ jsonrpc: value }), 'none');

    const validId = ['integer', 'number', 'string'].includes(type);
    add(`id ${type}`, () => request(value), validId ? 'result' : INVALID_REQUEST, validId ? undefined : null);
    add(`id ${type}, tool call`, () => call(value, stats()), validId ? 'result' : INVALID_REQUEST,
      validId ? undefined : null);

    add(`method ${type}`, (id) => request(id, { method: value }), type === 'string' ? METHOD_NOT_FOUND : INVALID_REQUEST);
    add(`method ${type}, notification`, () => notification({ method: value }), 'none');

    const params = type === 'object' ? 'result' : INVALID_PARAMS;
    add(`params ${type}`, (id) => request(id, { params: value }), params);
    add(`params ${type}, tool call`, (id) => call(id, value), INVALID_PARAMS);  // {a: 1} names no tool
    add(`params ${type}, notification`, () => notification({ params: value }), 'none');

    add(`params.name ${type}, tool call`, (id) => call(id, { name: value, arguments: {} }), INVALID_PARAMS);
    add(`params.name ${type}, prompt`, (id) => ({
      jsonrpc: '2.0', id, method: 'prompts/get', params: { name: value },
    }), INVALID_PARAMS);

    const argumentsOk = type === 'null' || type === 'object';
    add(`params.arguments ${type}, tool call`, (id) => call(id, stats({ arguments: value })),
      argumentsOk ? 'result' : INVALID_PARAMS);
    add(`params.arguments ${type}, prompt`, (id) => ({
      jsonrpc: '2.0', id, method: 'prompts/get', params: { name: 'check_plan', arguments: value },
    }), argumentsOk ? 'result' : INVALID_PARAMS);

    add(`params._meta ${type}, tool call`, (id) => call(id, stats({ _meta: value })), 'result');
    add(`params._meta.clientInfo ${type}, tool call`, (id) => call(id, stats({ _meta: { clientInfo: value } })), 'result');
  }
  add('no jsonrpc', (id) => ({ id, method: 'ping' }), INVALID_REQUEST);
  add('no method', (id) => ({ jsonrpc: '2.0', id }), INVALID_REQUEST);
  add('no params, tool call', (id) => ({ jsonrpc: '2.0', id, method: 'tools/call' }), INVALID_PARAMS);
  add('no name, tool call', (id) => call(id, { arguments: {} }), INVALID_PARAMS);
  add('unknown tool', (id) => call(id, { name: 'nope', arguments: {} }), INVALID_PARAMS);
  return out;
}

export const ENVELOPE_CASES = cases();

// Checks `reply`, the answer to `frame` of case `c`.
export function checkReply(c, frame, reply) {
  const expectedId = c.replyId !== undefined ? c.replyId : frame.id;
  assert.equal(reply.jsonrpc, '2.0', c.name);
  assert.deepEqual(reply.id, expectedId, c.name);
  if (c.expect === 'result') {
    assert.ok(reply.result && !reply.error, `${c.name}: ${JSON.stringify(reply)}`);
    if (frame.method === 'tools/call') assert.equal(reply.result.isError, false, `${c.name}: ${JSON.stringify(reply)}`);
  } else {
    assert.equal(reply.error?.code, c.expect, `${c.name}: ${JSON.stringify(reply)}`);
    assert.equal(typeof reply.error.message, 'string', c.name);
  }
}
