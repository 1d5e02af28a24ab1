// The page globals that the desktop shell's start script defines before any page script runs.
declare global {
  interface Window {
    __OLMEX_API__?: string;
    __OLMEX_TOKEN__?: string;
    __OLMEX_OPEN__?: (url: string) => void;
    __OLMEX_INVOKE__?: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
    __olmexFailed?: (title: string, lead: string, detail?: string) => void;
  }
}

function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

/** The engine's base address, without a final "/", or "" when the shell has not set it yet. */
export function apiBase(): string {
  return text(window.__OLMEX_API__).replace(/\/+$/, "");
}

/** The access token, or "" when absent. */
export function apiToken(): string {
  return text(window.__OLMEX_TOKEN__);
}

/** True once both the base address and the token are there. */
export function globalsReady(): boolean {
  return apiBase() !== "" && apiToken() !== "";
}

/** True inside the desktop shell, where the command bridge exists. */
export function inShell(): boolean {
  return typeof window.__OLMEX_INVOKE__ === "function";
}
