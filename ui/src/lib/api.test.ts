import { afterEach, describe, expect, it, vi } from "vitest";
import { ApiError, CLOUD_SESSION_EVENT, dataCall, engineCall, failureText, latestGate, parseBody, query, seg, setDataMode } from "./api";
import { ShellError, saveDownload } from "./shell";
import { fakeEngine } from "../test/fakeEngine";

afterEach(() => {
  setDataMode("local");
  vi.unstubAllGlobals();
});

describe("REST client", () => {
  it("drops a final slash of the base and sends the bearer and JSON headers", async () => {
    const eng = fakeEngine().install().on("POST /api/memory/search", { body: { memories: [] } });
    await dataCall("/memory/search", { method: "POST", body: { query: "x" } });
    const c = eng.calls[0];
    expect(c.url).toBe("http://127.0.0.1:4321/api/memory/search");
    expect(c.headers).toEqual({ "Content-Type": "application/json", Authorization: "Bearer tok" });
    expect(c.body).toEqual({ query: "x" });
  });

  it("omits the bearer when the token is empty but keeps the content type", async () => {
    const eng = fakeEngine().install().on("GET /api/me", { body: {} });
    window.__OLMEX_TOKEN__ = "";
    await dataCall("/me");
    expect(eng.calls[0].headers).toEqual({ "Content-Type": "application/json" });
  });

  it("sends data calls under /cloud in hosted mode and engine calls under /api", async () => {
    const eng = fakeEngine().install().on("GET /cloud/me", { body: {} }).on("GET /api/app/mode", { body: {} });
    setDataMode("cloud");
    await dataCall("/me");
    await engineCall("/app/mode");
    expect(eng.calls.map((c) => c.path)).toEqual(["/cloud/me", "/api/app/mode"]);
  });

  it.each([
    ["detail wins over error", 400, { detail: "d", error: "e", message: "m" }, "d"],
    ["error over message", 400, { error: "e", message: "m" }, "e"],
    ["message last", 409, { message: "m" }, "m"],
    ["empty body", 500, undefined, "Erreur 500"],
    ["a list body", 502, [1, 2], "Erreur 502"],
  ])("maps an error reply: %s", async (_name, status, body, message) => {
    fakeEngine().install().on("GET /api/x", { status, body });
    const err = (await dataCall("/x").catch((e) => e)) as ApiError;
    expect(err).toBeInstanceOf(ApiError);
    expect(err.name).toBe("ApiError");
    expect(err.status).toBe(status);
    expect(err.message).toBe(message);
  });

  it("reads a refusal code from the reply", async () => {
    fakeEngine().install().on("GET /api/plans/p", { status: 400, body: { status: "refused", code: "wrong_phase", message: "Only the open phase…" } });
    const err = (await dataCall("/plans/p").catch((e) => e)) as ApiError;
    expect(err.code).toBe("wrong_phase");
    expect(err.message).toBe("Only the open phase…");
  });

  it("returns a non-JSON success body as text and an empty one as null", async () => {
    fakeEngine().install().on("GET /api/a", { raw: "plain text" }).on("GET /api/b", { raw: "" });
    expect(await dataCall("/a")).toBe("plain text");
    expect(await dataCall("/b")).toBeNull();
    expect(parseBody('{"a":1}')).toEqual({ a: 1 });
  });

  it("raises the hosted session event on 401 and 423 of data calls in hosted mode only", async () => {
    fakeEngine().install().on("GET /cloud/memory/list", { status: 401, body: { error: "expired" } }).on("GET /api/models/status", { status: 401, body: {} }).on("GET /api/me", { status: 423, body: {} });
    const seen: unknown[] = [];
    const on = (e: Event) => seen.push((e as CustomEvent).detail);
    window.addEventListener(CLOUD_SESSION_EVENT, on);
    setDataMode("cloud");
    await expect(dataCall("/memory/list")).rejects.toBeInstanceOf(ApiError);
    await expect(engineCall("/models/status")).rejects.toBeInstanceOf(ApiError);
    setDataMode("local");
    await expect(dataCall("/me")).rejects.toBeInstanceOf(ApiError);
    window.removeEventListener(CLOUD_SESSION_EVENT, on);
    expect(seen).toEqual([{ status: 401 }]);
  });

  it("lets a network failure through as the platform's own error", async () => {
    vi.stubGlobal("fetch", vi.fn(async () => Promise.reject(new TypeError("Failed to fetch"))));
    window.__OLMEX_API__ = "http://127.0.0.1:1";
    const err = await dataCall("/me").catch((e) => e);
    expect(err).toBeInstanceOf(TypeError);
    expect(err).not.toBeInstanceOf(ApiError);
  });

  it("reads the base address on every call, so a new port takes effect at once", async () => {
    const eng = fakeEngine().install().on("GET /api/me", { body: {} });
    await dataCall("/me");
    window.__OLMEX_API__ = "http://127.0.0.1:5555";
    await dataCall("/me").catch(() => undefined);
    expect(eng.calls[1].url).toBe("http://127.0.0.1:5555/api/me");
  });

  it("encodes path segments and builds queries from defined values", () => {
    expect(seg("a/b?c#d%e")).toBe("a%2Fb%3Fc%23d%25e");
    expect(query({ limit: "6", sort_by: "date", project: null })).toBe("?limit=6&sort_by=date");
    expect(query({ project: "vie & co" })).toBe("?project=vie+%26+co");
    expect(query({})).toBe("");
  });

  it("keeps only the newest request of a kind current", () => {
    const g = latestGate();
    const a = g.begin();
    const b = g.begin();
    expect(g.isCurrent(a)).toBe(false);
    expect(g.isCurrent(b)).toBe(true);
    g.cancel();
    expect(g.isCurrent(b)).toBe(false);
  });

  it("shows an engine refusal's or the shell's own reason, else the fallback", async () => {
    expect(failureText(new ApiError(400, "level is required"), "repli")).toBe("level is required");
    expect(failureText(new ShellError("écriture impossible : disque plein"), "repli")).toBe("écriture impossible : disque plein");
    expect(failureText(new TypeError("Failed to fetch"), "repli")).toBe("repli");
    expect(failureText("texte", "repli")).toBe("repli");
  });

  it("turns the shell's plain-text refusal of a command into a ShellError", async () => {
    window.__OLMEX_INVOKE__ = () => Promise.reject("nom de fichier refusé");
    try {
      const err = await saveDownload("x.json", "{}").catch((e) => e);
      expect(err).toBeInstanceOf(ShellError);
      expect(err.message).toBe("nom de fichier refusé");
    } finally {
      delete window.__OLMEX_INVOKE__;
    }
  });
});
