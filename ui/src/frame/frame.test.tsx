import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError, setDataMode } from "../lib/api";
import { AppLangProvider } from "../lib/lang";
import { fakeEngine } from "../test/fakeEngine";
import { App } from "./App";
import { loginErrorText } from "./loginText";
import { memoryCount } from "./Nav";
import { modeOutcome } from "./types";

function mount() {
  return render(
    <AppLangProvider>
      <App />
    </AppLangProvider>,
  );
}

function localEngine() {
  return fakeEngine()
    .on("GET /api/app/mode", { body: { mode: "local", account: { signed_in: false } } })
    .on("GET /api/me", { body: { username: "local", memory_count: 3, ui_lang: "fr" } })
    .on("GET /api/projects", { body: { projects: [{ name: "olmex", count: 2 }] } })
    .on("GET /api/memory/stats", { body: { total: 3 } })
    .on("GET /api/models/status", { body: { installed: true, state: "ready" } })
    .on("GET /api/memory/list", { body: { memories: [], total: 0 } })
    .on("GET /api/settings/save-mode", { body: { mode: "auto" } });
}

beforeEach(() => {
  localStorage.clear();
  Object.defineProperty(navigator, "language", { value: "en-GB", configurable: true });
});

afterEach(() => {
  cleanup();
  setDataMode("local");
  vi.useRealTimers();
  vi.unstubAllGlobals();
  delete window.__OLMEX_API__;
  delete window.__OLMEX_TOKEN__;
});

describe("what a mode reply shows", () => {
  it.each([
    ["no mode", { mode: null, account: { signed_in: false } }, "welcome", "local"],
    ["local", { mode: "local", account: { signed_in: false } }, "app", "local"],
    ["hosted, signed in", { mode: "cloud", account: { signed_in: true } }, "app", "cloud"],
    ["hosted, signed out", { mode: "cloud", account: { signed_in: false } }, "login", "cloud"],
  ] as const)("%s", (_n, reply, screenName, dataMode) => {
    const o = modeOutcome(reply as never);
    expect(o.screen).toBe(screenName);
    expect(o.dataMode).toBe(dataMode);
  });

  it("takes the hosted MCP address from the reply, in every mode; none when the reply has none", () => {
    expect(modeOutcome({ mode: "cloud", account: { signed_in: true }, mcp_url: " https://build.example/mcp " }).mcpUrl).toBe("https://build.example/mcp");
    expect(modeOutcome({ mode: null, account: null, mcp_url: "https://build.example/mcp" }).mcpUrl).toBe("https://build.example/mcp");
    expect(modeOutcome({ mode: "local", account: null }).mcpUrl).toBeNull();
  });

  it("sends a signed-out hosted mode back to the welcome screen", () => {
    expect(modeOutcome({ mode: "cloud", account: { signed_in: false } }).loginReturn).toBe("welcome");
  });

  it("counts memories from the identity, then the statistics", () => {
    expect(memoryCount(4, 9)).toBe(4);
    expect(memoryCount(null, 9)).toBe(9);
    expect(memoryCount(undefined, undefined)).toBe(0);
  });
});

describe("sign-in errors", () => {
  it.each([
    [new TypeError("Failed to fetch"), "Le moteur ne répond pas. Réessayez dans un instant."],
    [new ApiError(502, "cloud_unreachable"), "Olmex Cloud ne répond pas. Vérifiez votre connexion à Internet."],
    [new ApiError(401, "Invalid credentials"), "Identifiant ou mot de passe incorrect."],
    [new ApiError(400, "Code 2FA invalide."), "Code incorrect."],
    [new ApiError(400, "no_pending_login"), "Ce code n'est plus valable. Reconnectez-vous."],
    [new ApiError(403, "Compte désactivé."), "Ce compte est désactivé."],
    [new ApiError(429, "slow down"), "Trop de tentatives. Réessayez dans quelques minutes."],
    [new ApiError(400, "autre chose"), "autre chose"],
    [new ApiError(401, "Wrong password for this account", { code: "Invalid credentials", message: "Wrong password for this account" }), "Identifiant ou mot de passe incorrect."],
  ])("%s", (err, text) => {
    expect(loginErrorText(err, "fr")).toBe(text);
  });
});

describe("frame", () => {
  it("stays on the product mark until the page globals appear, checking every 100 ms", async () => {
    vi.useFakeTimers();
    const eng = localEngine();
    vi.stubGlobal("fetch", eng.fetchMock);
    mount();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1000);
    });
    expect(eng.calls).toHaveLength(0);
    expect(document.querySelector(".app-loading")).not.toBeNull();
    window.__OLMEX_API__ = "http://127.0.0.1:4321";
    window.__OLMEX_TOKEN__ = "tok";
    await act(async () => {
      await vi.advanceTimersByTimeAsync(150);
    });
    vi.useRealTimers();
    await waitFor(() => expect(eng.calls.some((c) => c.path === "/api/app/mode")).toBe(true));
  });

  it("enters the application in local mode when the mode cannot be read", async () => {
    const eng = localEngine().on("GET /api/app/mode", { status: 500, raw: "" }).install();
    mount();
    await screen.findByRole("navigation", { name: "Navigation principale" });
    expect(eng.calls.some((c) => c.path === "/api/memory/stats")).toBe(true);
  });

  it("takes the language of the identity and stores it", async () => {
    localEngine().install();
    mount();
    await screen.findByRole("navigation", { name: "Navigation principale" });
    expect(localStorage.getItem("olmex-ui-lang")).toBe("fr");
    expect(document.documentElement.lang).toBe("fr");
    expect(document.title).toBe("Tableau de bord · Olmex");
  });

  it("removes the stored language when the identity has none", async () => {
    localStorage.setItem("olmex-ui-lang", "fr");
    localEngine().on("GET /api/me", { body: { memory_count: 0, ui_lang: null } }).install();
    mount();
    await screen.findByRole("navigation", { name: "Main navigation" });
    expect(localStorage.getItem("olmex-ui-lang")).toBeNull();
  });

  it("shows the welcome for no mode, and saves this computer as the choice", async () => {
    const eng = localEngine()
      .on("GET /api/app/mode", { body: { mode: null, account: { signed_in: false } } })
      .on("POST /api/app/mode", { body: { ok: true, mode: "local", account: { signed_in: false } } })
      .install();
    mount();
    fireEvent.click(await screen.findByText("Use Olmex on this computer"));
    await screen.findByRole("navigation", { name: "Main navigation" });
    expect(eng.calls.find((c) => c.method === "POST")?.body).toEqual({ mode: "local" });
  });

  it("signs in when hosted mode has no account, and Back leads to the welcome", async () => {
    localEngine().on("GET /api/app/mode", { body: { mode: "cloud", account: { signed_in: false, username: "ana" } } }).install();
    mount();
    await screen.findByText("With your Olmex username and password.");
    const signIn = screen.getByRole("button", { name: "Sign in" }) as HTMLButtonElement;
    expect(signIn.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: "pw" } });
    expect(signIn.disabled).toBe(false);
    fireEvent.change(screen.getByLabelText(/Olmex username/), { target: { value: "   " } });
    expect(signIn.disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    await screen.findByText("Welcome");
  });

  it("sends the password as typed and the trimmed user name", async () => {
    const eng = localEngine()
      .on("GET /api/app/mode", { body: { mode: "cloud", account: { signed_in: false } } })
      .on("POST /api/account/login", { body: { status: "otp_required" } })
      .install();
    mount();
    fireEvent.change(await screen.findByLabelText(/Olmex username/), { target: { value: "  ana " } });
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: "  " } });
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    await screen.findByText("A 6-digit code has just been sent to you by e-mail.");
    expect(eng.calls.find((c) => c.path === "/api/account/login")?.body).toEqual({ username: "ana", password: "  ", totp_code: "" });
  });

  it("shows the sign-in with the expiry text after a hosted 401", async () => {
    let expired = false;
    localEngine()
      .on("GET /api/app/mode", () => ({ body: { mode: "cloud", account: expired ? { signed_in: false, expired: true } : { signed_in: true, username: "ana" } } }))
      .on("GET /cloud/me", { body: { username: "ana", ui_lang: "en" } })
      .on("GET /cloud/projects", { body: { projects: [] } })
      .on("GET /cloud/memory/stats", { body: { total: 0 } })
      .on("GET /cloud/settings/save-mode", { body: { mode: "auto" } })
      .on("GET /cloud/memory/list", () => {
        expired = true;
        return { status: 401, body: { error: "expired" } };
      })
      .install();
    mount();
    await screen.findByText("Your session has expired. Sign in again to open your account's memory.");
  });

  it("follows the engine events in its banner", async () => {
    localEngine().install();
    mount();
    await screen.findByRole("navigation", { name: "Navigation principale" });
    act(() => {
      window.dispatchEvent(new CustomEvent("olmex-engine", { detail: { state: "down" } }));
    });
    expect(screen.getByText("Le moteur ne répond plus. Olmex le relance ; vos souvenirs sont intacts.")).toBeTruthy();
    act(() => {
      window.dispatchEvent(new CustomEvent("olmex-engine", { detail: { state: "up", port: 5 } }));
    });
    expect(screen.queryByText(/Le moteur ne répond plus/)).toBeNull();
  });

  it("keeps the download shown when a status check begun before it answers last", async () => {
    let statusCalls = 0;
    let releaseStale: (() => void) | null = null;
    let releasePost: (() => void) | null = null;
    const eng = localEngine()
      .on("GET /api/models/status", () => {
        statusCalls += 1;
        return { body: { installed: false, state: statusCalls >= 3 ? "downloading" : "absent", size_mb: 118 } };
      })
      .install();
    const answer = eng.fetchMock.getMockImplementation()!;
    eng.fetchMock.mockImplementation(async (input, init) => {
      const path = String(input);
      if (path.endsWith("/api/models/download")) {
        await new Promise<void>((r) => (releasePost = r));
        return new Response("{}", { status: 202 });
      }
      const reply = await answer(input, init);
      // The check made while the download call is still out answers last, with what it saw then.
      if (path.endsWith("/api/models/status") && statusCalls === 2) await new Promise<void>((r) => (releaseStale = r));
      return reply;
    });
    mount();
    fireEvent.click(await screen.findByRole("button", { name: "Télécharger le modèle" }));
    await waitFor(() => expect(releaseStale).not.toBeNull(), { timeout: 5000 });
    await act(async () => releasePost!());
    await waitFor(() => expect(statusCalls).toBeGreaterThanOrEqual(3));
    await act(async () => releaseStale!());
    expect(screen.getByText("Téléchargement du modèle en cours… vous pouvez laisser la fenêtre ouverte.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Télécharger le modèle" })).toBeNull();
  });

  it("offers the model download while the model is missing", async () => {
    const eng = localEngine()
      .on("GET /api/models/status", { body: { installed: false, state: "absent", size_mb: 118 } })
      .on("POST /api/models/download", { status: 500, body: { error: "x" } })
      .install();
    mount();
    fireEvent.click(await screen.findByRole("button", { name: "Télécharger le modèle" }));
    await waitFor(() => expect(eng.calls.some((c) => c.path === "/api/models/download")).toBe(true));
    expect(await screen.findByText("Le téléchargement n'a pas pu démarrer.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Réessayer" })).toBeTruthy();
  });
});
