import { apiBase, apiToken } from "./globals";
import { ShellError } from "./shell";

/** A REST call that the engine answered with a status outside 200..299. */
export class ApiError extends Error {
  readonly status: number;
  /** The refusal code of the reply (`code`), when the reply carries one. */
  readonly code: string | null;
  readonly body: unknown;

  constructor(status: number, message: string, body: unknown = null) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.body = body;
    const code = isObject(body) ? body.code : undefined;
    this.code = typeof code === "string" && code !== "" ? code : null;
  }
}

export type DataMode = "local" | "cloud";

let dataMode: DataMode = "local";

/** Chooses the prefix of data calls: "/api" in local mode, "/cloud" in hosted mode. */
export function setDataMode(mode: DataMode): void {
  dataMode = mode;
}

export function getDataMode(): DataMode {
  return dataMode;
}

/** The window event raised when the hosted service refuses the session (401 or 423). */
export const CLOUD_SESSION_EVENT = "olmex-cloud-session";

export interface CallOptions {
  method?: string;
  body?: unknown;
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** The message of an error reply: `detail`, else `error`, else `message`, else "Erreur <status>". */
export function errorMessage(status: number, body: unknown): string {
  if (isObject(body)) {
    for (const key of ["detail", "error", "message"]) {
      const v = body[key];
      if (typeof v === "string" && v !== "") return v;
    }
  }
  return `Erreur ${status}`;
}

/** Reads a reply body: empty gives null, JSON is parsed, anything else stays text. */
export function parseBody(raw: string): unknown {
  if (raw === "") return null;
  try {
    return JSON.parse(raw);
  } catch {
    return raw;
  }
}

/** Builds "?a=1&b=2" from the defined values, or "" when none is. */
export function query(params: Record<string, string | number | null | undefined>): string {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v !== null && v !== undefined) q.set(k, String(v));
  }
  const s = q.toString();
  return s === "" ? "" : `?${s}`;
}

/** One path segment taken from data, encoded so that "/", "?", "#" and "%" stay inside it. */
export function seg(id: string): string {
  return encodeURIComponent(id);
}

async function send<T>(url: string, opts: CallOptions, onRefused?: (status: number) => void): Promise<T> {
  const headers: Record<string, string> = { "Content-Type": "application/json" };
  const token = apiToken();
  if (token !== "") headers.Authorization = `Bearer ${token}`;
  const init: RequestInit = { method: opts.method ?? "GET", headers };
  if (opts.body !== undefined) init.body = JSON.stringify(opts.body);
  const res = await fetch(url, init);
  const body = parseBody(await res.text());
  if (res.status < 200 || res.status > 299) {
    onRefused?.(res.status);
    throw new ApiError(res.status, errorMessage(res.status, body), body);
  }
  return body as T;
}

/** A data call: "/api" + path in local mode, "/cloud" + path in hosted mode. */
export function dataCall<T = unknown>(path: string, opts: CallOptions = {}): Promise<T> {
  const hosted = dataMode === "cloud";
  const url = `${apiBase()}${hosted ? "/cloud" : "/api"}${path}`;
  return send<T>(url, opts, (status) => {
    if (hosted && (status === 401 || status === 423)) {
      window.dispatchEvent(new CustomEvent(CLOUD_SESSION_EVENT, { detail: { status } }));
    }
  });
}

/** An engine call: always "/api" + path (mode, account, AI clients, model). */
export function engineCall<T = unknown>(path: string, opts: CallOptions = {}): Promise<T> {
  return send<T>(`${apiBase()}/api${path}`, opts);
}

/**
 * The message to show for a failure: an engine refusal's own (ApiError) or the shell's reason for
 * refusing a command (ShellError), else the given fallback.
 */
export function failureText(err: unknown, fallback: string): string {
  return (err instanceof ApiError || err instanceof ShellError) && err.message !== "" ? err.message : fallback;
}

/**
 * Orders replies of one kind of request: `begin()` marks a new request, and `isCurrent(t)` tells
 * whether the reply of the request marked `t` is still the newest one asked for.
 */
export function latestGate() {
  let n = 0;
  return {
    begin(): number {
      n += 1;
      return n;
    },
    isCurrent(t: number): boolean {
      return t === n;
    },
    /** Makes every earlier request stale (for example when its screen is left). */
    cancel(): void {
      n += 1;
    },
    /** The mark of the newest request; it changes whenever another one begins. */
    latest(): number {
      return n;
    },
  };
}
