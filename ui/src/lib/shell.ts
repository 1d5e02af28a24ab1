import { inShell } from "./globals";

/** A command that the shell refused, with the reason it gave (a ready-to-show French text). */
export class ShellError extends Error {
  constructor(reason: string) {
    super(reason);
    this.name = "ShellError";
  }
}

async function invoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
  const bridge = window.__OLMEX_INVOKE__;
  if (typeof bridge !== "function") throw new Error("no command bridge");
  try {
    return await bridge(command, args);
  } catch (err) {
    // The bridge rejects with the shell's reason as plain text.
    throw typeof err === "string" ? new ShellError(err) : err;
  }
}

/** Opens a link in the user's browser (in the shell) or in a new browsing context. */
export function openLink(url: string): void {
  if (typeof window.__OLMEX_OPEN__ === "function") {
    window.__OLMEX_OPEN__(url);
    return;
  }
  window.open(url, "_blank", "noopener,noreferrer");
}

/** Whether the application starts at login; false outside the shell or when the read fails. */
export async function autostartGet(): Promise<boolean> {
  if (!inShell()) return false;
  try {
    return (await invoke("autostart_get")) === true;
  } catch {
    return false;
  }
}

/** Sets the start at login; a refused command propagates, outside the shell answers false. */
export async function autostartSet(enabled: boolean): Promise<boolean> {
  if (!inShell()) return false;
  return (await invoke("autostart_set", { enabled })) === true;
}

/**
 * Saves a download. In the shell the command writes the file and the written path comes back
 * (a refusal propagates); outside it the browser downloads a JSON file and the answer is null.
 */
export async function saveDownload(name: string, content: string): Promise<string | null> {
  if (inShell()) {
    const out = await invoke("save_download", { name, content });
    return typeof out === "string" ? out : null;
  }
  const url = URL.createObjectURL(new Blob([content], { type: "application/json" }));
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  link.rel = "noopener";
  document.body.appendChild(link);
  link.click();
  link.remove();
  window.setTimeout(() => URL.revokeObjectURL(url), 30_000);
  return null;
}

/** Copies a text; false when the clipboard is missing or refuses. */
export async function copyText(text: string): Promise<boolean> {
  try {
    if (!navigator.clipboard || typeof navigator.clipboard.writeText !== "function") return false;
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

/** Asks the shell to start the engine again (splash page); the answer is not awaited. */
export function retryEngine(): void {
  if (inShell()) invoke("retry_engine").catch(() => undefined);
}
