import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeEngine } from "../../test/fakeEngine";
import { mountScreen, testFrame } from "../../test/screen";
import { GraphScreen } from "./GraphScreen";

const mount = () => mountScreen(<GraphScreen />, testFrame({ view: "graph" }));

const record = (n: number) => ({
  nodes: Array.from({ length: n }, (_, i) => ({ id: `m${i}`, label: `souvenir ${i}`, project: "olmex", tags: [], importance: 5 })),
  edges: [],
});
const shownNodes = () => document.querySelector("canvas.gr-canvas")?.getAttribute("data-nodes");

beforeEach(() => {
  localStorage.clear();
  // The canvas has no drawing context here; the screen draws nothing and keeps working.
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe("graph screen", () => {
  it("keeps the newer load when an older one answers last", async () => {
    let release: (() => void) | null = null;
    const eng = fakeEngine()
      .install()
      .on("GET /api/memory/graph", { body: record(1) })
      .on("GET /api/graph/activity", { body: { last: 0, events: [] } });
    eng.fetchMock.mockImplementationOnce(async () => {
      await new Promise<void>((r) => (release = r));
      return new Response(JSON.stringify(record(3)), { status: 200 });
    });
    mount();
    await waitFor(() => expect(release).not.toBeNull());
    fireEvent.click(screen.getByRole("button", { name: "Rafraîchir" }));
    await waitFor(() => expect(shownNodes()).toBe("1"));
    await act(async () => release!());
    await new Promise((r) => setTimeout(r, 400));
    expect(shownNodes()).toBe("1");
  });

  it("starts the live activity at the feed's end: history is never shown as new", async () => {
    const eng = fakeEngine()
      .install()
      .on("GET /api/memory/graph", { body: record(2) })
      .on("GET /api/graph/activity", { body: { last: 41, events: [{ kind: "store", ids: ["m0"] }] } })
      .on("GET /api/graph/activity?after=41", { body: { last: 42, events: [{ kind: "recall", ids: ["m0", "m1"] }] } });
    mount();
    await waitFor(() => expect(eng.calls.filter((c) => c.path.startsWith("/api/graph/activity"))).toHaveLength(1));
    expect(screen.queryByText("Votre IA enregistre un souvenir")).toBeNull();
    await screen.findByText("Votre IA consulte 2 souvenirs");
    const asked = eng.calls.filter((c) => c.path.startsWith("/api/graph/activity")).map((c) => c.path);
    expect(asked.slice(0, 2)).toEqual(["/api/graph/activity?from=latest", "/api/graph/activity?after=41"]);
  });

  it("asks again from the start while no cursor came back", async () => {
    const eng = fakeEngine()
      .install()
      .on("GET /api/memory/graph", { body: record(1) })
      .on("GET /api/graph/activity", { body: { events: [{ kind: "store", ids: ["m0"] }] } });
    mount();
    await waitFor(() => expect(eng.calls.filter((c) => c.path.startsWith("/api/graph/activity")).length).toBeGreaterThanOrEqual(2), { timeout: 5000 });
    expect(eng.calls.filter((c) => c.path.startsWith("/api/graph/activity")).every((c) => c.path === "/api/graph/activity?from=latest")).toBe(true);
    expect(screen.queryByText("Votre IA enregistre un souvenir")).toBeNull();
  });
});
