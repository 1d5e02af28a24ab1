import { vi } from "vitest";

export interface Call {
  method: string;
  url: string;
  path: string;
  body: unknown;
  headers: Record<string, string>;
}

type Reply = { status?: number; body?: unknown; raw?: string } | ((call: Call) => { status?: number; body?: unknown; raw?: string });

/**
 * A stand-in for the engine behind `fetch`: routes are "METHOD /path" (the path with its query),
 * answered in order of registration; every call is recorded.
 */
export function fakeEngine(base = "http://127.0.0.1:4321") {
  const routes: Array<[string, Reply]> = [];
  const calls: Call[] = [];
  const fetchMock = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const url = String(input);
    const method = (init?.method ?? "GET").toUpperCase();
    const path = url.startsWith(base) ? url.slice(base.length) : url;
    const body = typeof init?.body === "string" ? JSON.parse(init.body) : undefined;
    const call: Call = { method, url, path, body, headers: (init?.headers ?? {}) as Record<string, string> };
    calls.push(call);
    const hit = routes.find(([key]) => key === `${method} ${path}` || key === `${method} ${path.split("?")[0]}`);
    if (!hit) return new Response(JSON.stringify({ error: `no route ${method} ${path}` }), { status: 404 });
    const r = typeof hit[1] === "function" ? hit[1](call) : hit[1];
    const text = r.raw ?? (r.body === undefined ? "" : JSON.stringify(r.body));
    return new Response(text, { status: r.status ?? 200 });
  });
  return {
    calls,
    fetchMock,
    on(key: string, reply: Reply) {
      routes.unshift([key, reply]);
      return this;
    },
    install() {
      vi.stubGlobal("fetch", fetchMock);
      window.__OLMEX_API__ = `${base}/`;
      window.__OLMEX_TOKEN__ = "tok";
      return this;
    },
  };
}
