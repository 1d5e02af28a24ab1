import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeEngine } from "../test/fakeEngine";
import { mountScreen, testFrame } from "../test/screen";
import { Memories } from "./memories/Memories";
import { Plans } from "./plans/Plans";
import { Setup } from "./setup/Setup";
import { Settings } from "./settings/Settings";

const frame = testFrame;
const mount = mountScreen;

const mem = (id: string, type: string, content = `texte ${id}`) => ({ id, content, type, project: "olmex", tags: [], created_at: "2026-01-01T00:00:00+00:00", importance: 5 });

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("memories view", () => {
  it("lists the 100 newest of the active project for a blank search, and searches 300 ms after typing", async () => {
    const eng = fakeEngine()
      .install()
      .on("GET /api/memory/list", { body: { memories: [mem("a", "note"), mem("b", "note")] } })
      .on("POST /api/memory/search", { body: { memories: [mem("c", "bug")] } });
    mount(<Memories />, frame({ activeProject: "olmex" }));
    await screen.findByText("texte a");
    expect(eng.calls[0].path).toBe("/api/memory/list?limit=100&sort_by=date&project=olmex");
    expect(document.querySelector(".mem-chips")).toBeNull(); // one type: no chips
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "   " } });
    await new Promise((r) => setTimeout(r, 400));
    expect(eng.calls.filter((c) => c.method === "POST")).toHaveLength(0);
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "  base " } });
    await screen.findByText("texte c");
    expect(eng.calls.find((c) => c.method === "POST")?.body).toEqual({ query: "base", project: "olmex", limit: 20 });
  });

  it("drops a reply that comes after a newer request", async () => {
    let release: (() => void) | null = null;
    const eng = fakeEngine().install().on("GET /api/memory/list", { body: { memories: [mem("old", "note")] } });
    eng.fetchMock.mockImplementationOnce(async () => {
      await new Promise<void>((r) => (release = r));
      return new Response(JSON.stringify({ memories: [mem("stale", "note")] }), { status: 200 });
    });
    mount(<Memories />);
    await waitFor(() => expect(release).not.toBeNull());
    eng.on("POST /api/memory/search", { body: { memories: [mem("fresh", "note")] } });
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "x" } });
    await screen.findByText("texte fresh");
    await act(async () => release!());
    expect(screen.queryByText("texte stale")).toBeNull();
  });

  it("shows type chips by first appearance and filters on one", async () => {
    fakeEngine().install().on("GET /api/memory/list", { body: { memories: [mem("a", "bug"), mem("b", ""), mem("c", "bug")] } });
    mount(<Memories />);
    await screen.findByText("texte a");
    const chips = Array.from(document.querySelectorAll(".mem-chips .k-chip")).map((c) => c.textContent);
    expect(chips).toEqual(["Tous", "Problème 2", "Note 1"]);
    fireEvent.click(screen.getByRole("button", { name: "Note 1" }));
    expect(screen.queryByText("texte a")).toBeNull();
    expect(screen.getByText("texte b")).toBeTruthy();
  });

  it("adds nothing for a text of blanks, and stores a trimmed note in the active project", async () => {
    const f = frame({ activeProject: "olmex" });
    const eng = fakeEngine().install().on("GET /api/memory/list", { body: { memories: [] } }).on("POST /api/memory/smart-store", { status: 201, body: { status: "stored" } });
    mount(<Memories />, f);
    await screen.findByText("Aucun souvenir dans olmex");
    const box = screen.getByLabelText("Ajouter un souvenir");
    fireEvent.change(box, { target: { value: "   " } });
    expect((screen.getByRole("button", { name: "Ajouter" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.submit(box.closest("form")!);
    expect(eng.calls.some((c) => c.method === "POST")).toBe(false);
    fireEvent.change(box, { target: { value: "  Un fait  " } });
    fireEvent.click(screen.getByRole("button", { name: "Ajouter" }));
    await waitFor(() => expect(f.refresh).toHaveBeenCalled());
    expect(eng.calls.find((c) => c.method === "POST")?.body).toEqual({ content: "Un fait", type: "note", extra_tags: [], force_project: "olmex" });
  });

  it("deletes from the drawer after confirmation, with the id encoded in the path", async () => {
    const f = frame();
    const eng = fakeEngine().install().on("GET /api/memory/list", { body: { memories: [mem("a/b#c", "note")] } }).on("DELETE /api/memory/a%2Fb%23c", { body: { ok: true } });
    mount(<Memories />, f);
    fireEvent.click(await screen.findByText("texte a/b#c"));
    fireEvent.click(screen.getByRole("button", { name: "Supprimer" }));
    const dialog = screen.getByRole("alertdialog");
    expect(document.activeElement?.textContent).toBe("Annuler");
    fireEvent.click(dialog.querySelector(".k-btn-danger")!);
    await waitFor(() => expect(screen.queryByText("texte a/b#c")).toBeNull());
    expect(eng.calls.some((c) => c.method === "DELETE" && c.path === "/api/memory/a%2Fb%23c")).toBe(true);
    expect(f.refresh).toHaveBeenCalled();
  });
});

const planView = (events: unknown[]) => ({
  status: "ok",
  plan: {
    project: "olmex",
    goal: "Livrer",
    status: "active",
    version: 1,
    progress: { closed: 1, total: 1, percent: 100 },
    phases_validated: 0,
    phase_count: 1,
    phases: [{ number: 1, title: "Un", status: "awaiting_validation", steps: [{ step_id: "s1", number: 1, title: "Écrire", status: "closed", checklist: [] }] }],
    pending_amendments: [],
    versions: [],
    events,
  },
});

describe("plan screen", () => {
  async function openPlan(events: unknown[]) {
    const eng = fakeEngine()
      .install()
      .on("GET /api/plans", { body: { status: "ok", plans: [{ plan_id: "p/1", project: "OLMEX", goal: "Livrer", status: "active", progress: { closed: 1, total: 1, percent: 100 }, awaiting_validation: 1 }] } })
      .on("GET /api/plans/p%2F1", { body: planView(events) });
    mount(<Plans />, frame({ activeProject: "olmex", view: "plans" }));
    fireEvent.click(await screen.findByText("Livrer"));
    return eng;
  }

  it("offers only approval for a phase the user rejected last", async () => {
    await openPlan([{ kind: "phase_completed", phase: 1 }, { kind: "phase_rejected", phase: 1, actor: "user" }]);
    await screen.findByText("Vous avez refusé la phase 1");
    expect(screen.getByRole("button", { name: "Valider la phase" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Refuser la phase" })).toBeNull();
  });

  it("rejects a phase without a comment of blanks, shows the refusal by code and reloads", async () => {
    const eng = await openPlan([{ kind: "phase_completed", phase: 1 }]);
    eng.on("POST /api/plans/p%2F1/decision", { status: 400, body: { status: "refused", code: "phase_not_complete", message: "Phase 1 still has open steps." } });
    fireEvent.click(await screen.findByRole("button", { name: "Refuser la phase" }));
    fireEvent.change(screen.getByLabelText("Ce qui doit être corrigé (facultatif)"), { target: { value: "   " } });
    fireEvent.click(screen.getByRole("button", { name: "Confirmer le refus" }));
    await screen.findByText("Cette phase a encore des étapes à clore. L'écran vient d'être mis à jour.");
    const decision = eng.calls.find((c) => c.method === "POST");
    expect(decision?.body).toEqual({ target: "phase", decision: "reject", phase: 1 });
    const gets = eng.calls.filter((c) => c.path === "/api/plans/p%2F1");
    expect(gets.length).toBe(2);
  });

  it("asks before rejecting a draft and sends nothing on no", async () => {
    const eng = fakeEngine()
      .install()
      .on("GET /api/plans", { body: { status: "ok", plans: [{ plan_id: "d", project: "x", goal: "Brouillon", status: "draft" }] } })
      .on("GET /api/plans/d", { body: { status: "ok", plan: { ...planView([]).plan, status: "draft", phases: [] } } });
    const confirm = vi.fn(() => false);
    vi.stubGlobal("confirm", confirm);
    mount(<Plans />);
    fireEvent.click(await screen.findByText("Brouillon"));
    fireEvent.click(await screen.findByRole("button", { name: "Refuser ce brouillon" }));
    expect(confirm).toHaveBeenCalledWith("Refuser ce brouillon ? Il sera abandonné et votre IA devra en proposer un autre.");
    expect(eng.calls.some((c) => c.method === "POST")).toBe(false);
  });
});

describe("connection screen", () => {
  it("connects a client with its id encoded, then reads the list again", async () => {
    let connected = false;
    const eng = fakeEngine()
      .install()
      .on("GET /api/clients", () => ({ body: { clients: [{ id: "odd/id", label: "Odd", config_path: "/h/.odd.json", present: true, connected }, { id: "gone", label: "Gone", present: false, snippet: '{"mcpServers":{}}' }] } }))
      .on("POST /api/clients/odd%2Fid/connect", () => {
        connected = true;
        return { body: { ok: true, path: "/h/.odd.json", backup: "" } };
      });
    mount(<Setup />);
    await screen.findByText("À connecter");
    expect(screen.getByText("Non détecté")).toBeTruthy();
    expect(screen.getByText("Configurer à la main")).toBeTruthy();
    fireEvent.click(screen.getAllByRole("button", { name: "Connecter" })[0]);
    await screen.findByText("✓ Connecté");
    expect(screen.getByRole("button", { name: "Réécrire la configuration" })).toBeTruthy();
    expect(eng.calls.find((c) => c.method === "POST")?.body).toBeUndefined();
  });

  it("shows the removal command first only when Claude Code points to this computer", async () => {
    fakeEngine().install().on("GET /api/clients?target=cloud", { body: { clients: [{ id: "claude-code", label: "Claude Code", present: true, target: "local" }] } });
    mount(<Setup />, frame({ mode: "cloud" }));
    await screen.findByText("D'abord, retirer le branchement sur cet ordinateur");
    expect(screen.getByText("Branché sur cet ordinateur")).toBeTruthy();
  });
});

describe("settings", () => {
  it("shows no start at login and no Night Shift in hosted mode, and locks a fixed retrieval level", async () => {
    window.__OLMEX_INVOKE__ = vi.fn(async () => true);
    fakeEngine()
      .install()
      .on("GET /cloud/settings/retrieval", { body: { level: "mid", editable: false, order: ["low", "mid"], levels: { low: { label: "Bas", tokens: 1 }, mid: { label: "Moyen", tokens: 2 } } } })
      .on("GET /cloud/settings/save-mode", { status: 500, body: {} })
      .on("GET /cloud/settings/memory-upkeep", { body: { enabled: true } });
    const { setDataMode } = await import("../lib/api");
    setDataMode("cloud");
    try {
      mount(<Settings />, frame({ mode: "cloud" }));
      await screen.findByText("Puissance du rappel mémoire");
      // The dashboard words the known level keys itself.
      await screen.findByRole("button", { name: /Équilibré/ });
      const levels = screen.getAllByRole("button", { name: /Essentiel|Équilibré/ }) as HTMLButtonElement[];
      expect(levels).toHaveLength(2);
      expect(levels.every((b) => b.disabled)).toBe(true);
      expect(screen.queryByText("Night Shift")).toBeNull();
      expect(screen.queryByText("Lancer Olmex à l'ouverture de la session")).toBeNull();
      expect((screen.getByRole("radio", { name: /Enregistrer sans demander/ }) as HTMLInputElement).checked).toBe(true);
    } finally {
      setDataMode("local");
      delete window.__OLMEX_INVOKE__;
    }
  });

  it("puts the old save mode back when the write fails", async () => {
    fakeEngine()
      .install()
      .on("GET /api/settings/retrieval", { status: 500, body: {} })
      .on("GET /api/settings/save-mode", { body: { mode: "auto" } })
      .on("GET /api/settings/memory-upkeep", { status: 500, body: {} })
      .on("GET /api/settings/night-shift", { body: { apply_destructive: false } })
      .on("POST /api/settings/save-mode", { status: 400, body: { error: "mode invalide" } });
    mount(<Settings />);
    const ask = (await screen.findByRole("radio", { name: "Me demander avant d'enregistrer" })) as HTMLInputElement;
    fireEvent.click(ask);
    await screen.findByText("mode invalide");
    expect(ask.checked).toBe(false);
    expect(screen.queryByText("Puissance du rappel mémoire")).toBeNull();
    expect(screen.queryByText("Entretien automatique de la mémoire")).toBeNull();
  });
});
