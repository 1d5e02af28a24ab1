import { describe, expect, it } from "vitest";
import { highlightTimes, takeActivity } from "./activity";
import { legendProjects } from "./GraphScreen";
import { cleanLabel, cutLabel } from "./labels";
import { seededRandom } from "./random";
import { addRepulsion, anchorsFor, buildSim, fitTransform, settle, stepSim, type GraphRecord } from "./sim";
import { THEME_INDEX } from "./themes";
import { fallbackColor, hslHex, nodeGrey, phaseOf, projectColors, themeColor, themeOf } from "./themes";
import { buildWheel, hubCount, hubMatches } from "./wheel";

describe("themes", () => {
  it.each([
    ["Olmex desktop", "info"],
    ["ma vie", "perso"],
    ["kosmos", "info"], // "os" inside another word
    ["marathon-os", "sante"], // an earlier theme wins
    ["Immo Lyon", "immobilier"],
    ["zzz", "divers"],
    ["", "divers"],
  ])("%s falls in %s", (name, theme) => expect(themeOf(name)).toBe(theme));

  it("converts HSL with the standard formula", () => {
    expect(hslHex(0, 100, 50)).toBe("#ff0000");
    expect(hslHex(120, 100, 25)).toBe("#008000");
    expect(hslHex(-120, 100, 50)).toBe("#0000ff");
    expect(themeColor("divers")).toBe(hslHex(250, 12, 60));
  });

  it("spreads project colours within a theme and gives one project the middle", () => {
    const c = projectColors(["dev", "code", "rust", "", "ma vie"]);
    expect(c.get("ma vie")).toBe(hslHex(320, 58, 62));
    expect(c.get("code")).toBe(hslHex(222 - 18, 64, 50));
    expect(c.get("rust")).toBe(hslHex(222 + 18, 64, 74));
    expect(c.has("")).toBe(false);
    expect(fallbackColor("")).toBe("#9C9C9C");
    expect(fallbackColor("zzz")).toMatch(/^#[0-9a-f]{6}$/);
  });

  it("derives phases and greys", () => {
    expect(phaseOf("a")).toBe(97 / 1000);
    expect(phaseOf("x".repeat(40))).toBeLessThan(6.283);
    expect(nodeGrey(1, false)).toBe("#6b6b6b");
    expect(nodeGrey(10, false)).toBe("#d9d9d9");
    expect(nodeGrey(10, true)).toBe("#2b2b2b");
    expect(nodeGrey(99, true)).toBe("#2b2b2b");
  });
});

describe("labels", () => {
  it.each([
    ["Décision technique [2025-03-04] : SQLite en WAL", "SQLite en WAL"],
    ["Preference confirmed: dark mode everywhere", "dark mode everywhere"],
    ["Note - le 12 mars 2025 : appeler Paul", "appeler Paul"],
    ["On March 3rd, 2025: shipped the beta", "shipped the beta"],
    ["Rappel: ok", "Rappel: ok"], // too little would remain
    ["Une phrase ordinaire", "Une phrase ordinaire"],
  ])("%s", (text, label) => expect(cleanLabel(text, 38)).toBe(label));

  it("cuts at a word late in the text and drops trailing punctuation", () => {
    expect(cutLabel("alpha beta gamma, delta epsilon zeta", 20)).toBe("alpha beta gamma…");
    expect(cutLabel("abcdefghijklmnopqrstuvwxyz", 10)).toBe("abcdefghi…");
  });
});

function record(n: number, projects = ["dev", "ma vie", "budget"]): GraphRecord {
  const nodes = Array.from({ length: n }, (_, i) => ({ id: `m${i}`, label: `memory ${i}`, project: projects[i % projects.length], importance: (i % 10) + 1, tags: [i % 2 ? "a" : "b"] }));
  const edges = nodes.slice(1).map((node, i) => ({ source: nodes[i].id, target: node.id }));
  return { nodes, edges };
}

describe("force layout", () => {
  it("is the same for the same seed", () => {
    const a = buildSim(record(60), 1, new Map(), 800, 600, seededRandom(7));
    const b = buildSim(record(60), 1, new Map(), 800, 600, seededRandom(7));
    settle(a, 1, seededRandom(1), 0.2);
    settle(b, 1, seededRandom(1), 0.2);
    expect(a.nodes.map((n) => [n.x, n.y])).toEqual(b.nodes.map((n) => [n.x, n.y]));
  });

  it("keeps only memories at or above the density, and the edges between them", () => {
    const sim = buildSim(record(30), 10, new Map(), 800, 600, seededRandom(1));
    expect(sim.nodes.map((n) => n.imp)).toEqual([10, 10, 10]);
    expect(sim.edges).toHaveLength(0);
  });

  it("counts a missing importance as 5", () => {
    const sim = buildSim({ nodes: [{ id: "x" }, { id: "y", importance: "" as unknown as number }], edges: [] }, 5, new Map(), 800, 600, seededRandom(1));
    expect(sim.nodes.map((n) => n.imp)).toEqual([5, 5]);
  });

  it("puts every anchor around the centre when one theme is present", () => {
    const { anchors, themes } = anchorsFor(["dev", "code", "rust"], 800, 600);
    expect(themes).toEqual(["info"]);
    for (const a of anchors.values()) expect(Math.hypot(a.x - 400, a.y - 300)).toBeLessThan(0.17 * 600 + 1e-9);
  });

  it.each([
    ["crowded into a few cells", 400, 500],
    ["spread over many cells, negative positions included", 2500, 300],
  ])("repels through the grid exactly as every pair within 160 would (%s)", (_, spread, count) => {
    const rnd = seededRandom(11);
    const projects = ["dev", "code", "ma vie", "budget", ""];
    const remembered = new Map<string, { x: number; y: number }>();
    const nodes = Array.from({ length: count }, (_, i) => {
      remembered.set(`m${i}`, { x: (rnd() - 0.3) * spread, y: (rnd() - 0.3) * spread * 0.6 });
      return { id: `m${i}`, project: projects[i % projects.length] };
    });
    const sim = buildSim({ nodes, edges: [] }, 1, remembered, 800, 600, rnd);
    const fx = new Float64Array(sim.nodes.length);
    const fy = new Float64Array(sim.nodes.length);
    addRepulsion(sim, 0.7, seededRandom(1), fx, fy);
    const theme = (i: number) => THEME_INDEX.get(sim.nodes[i].theme);
    let checked = 0;
    for (let i = 0; i < sim.nodes.length; i++) {
      let ex = 0;
      let ey = 0;
      for (let j = 0; j < sim.nodes.length; j++) {
        if (j === i) continue;
        const dx = sim.nodes[i].x - sim.nodes[j].x;
        const dy = sim.nodes[i].y - sim.nodes[j].y;
        const d2 = dx * dx + dy * dy;
        if (d2 >= 160 * 160) continue;
        const f = (sim.nodes[i].project ?? "") === (sim.nodes[j].project ?? "") ? 0.9 : theme(i) === theme(j) ? 1.25 : 2.1;
        const push = ((800 / Math.max(d2, 36)) * 0.7 * f) / Math.sqrt(d2);
        ex += dx * push;
        ey += dy * push;
        checked += 1;
      }
      expect(fx[i]).toBeCloseTo(ex, 9);
      expect(fy[i]).toBeCloseTo(ey, 9);
    }
    expect(checked).toBeGreaterThan(sim.nodes.length);
  });

  it("pushes close nodes apart and loses energy each step", () => {
    const sim = buildSim({ nodes: [{ id: "a", project: "dev" }, { id: "b", project: "ma vie" }], edges: [] }, 1, new Map([["a", { x: 400, y: 300 }], ["b", { x: 401, y: 300 }]]), 800, 600, seededRandom(1));
    const e = stepSim(sim, 1, null, seededRandom(2));
    expect(e).toBeCloseTo(0.99);
    expect(sim.nodes[0].vx).toBeLessThan(0);
    expect(sim.nodes[1].vx).toBeGreaterThan(0);
  });

  it("holds the dragged node still", () => {
    const sim = buildSim(record(10), 1, new Map(), 800, 600, seededRandom(3));
    const before = { x: sim.nodes[2].x, y: sim.nodes[2].y };
    stepSim(sim, 1, 2, seededRandom(4));
    expect(sim.nodes[2]).toMatchObject({ ...before, vx: 0, vy: 0 });
  });

  it("settles with every node near its own project's anchor", () => {
    const sim = buildSim(record(300, ["dev", "ma vie", "budget", "immo", "sport", "seo", "zzz"]), 1, new Map(), 1200, 800, seededRandom(9));
    const steps = settle(sim, 1, seededRandom(9));
    expect(steps).toBeLessThan(700);
    for (const n of sim.nodes) {
      const own = sim.anchors.get(n.project!)!;
      const nearest = Math.min(...Array.from(sim.anchors.values(), (a) => Math.hypot(a.x - n.x, a.y - n.y)));
      expect(Math.hypot(own.x - n.x, own.y - n.y)).toBeLessThan(nearest + 120);
    }
  });

  it("fits the middle of the positions into the canvas", () => {
    const xs = [0, 100, 200, 300, 400];
    const ys = [0, 50, 100, 150, 200];
    const t = fitTransform(xs, ys, 800, 600);
    expect(t.scale).toBeCloseTo(Math.min(660 / 400, 460 / 200) > 1.4 ? 1.4 : Math.min(660 / 400, 460 / 200));
    expect(t.tx + 200 * t.scale).toBeCloseTo(400);
    expect(t.ty + 100 * t.scale).toBeCloseTo(300);
  });

  it("fits beside a panel that covers the canvas, in the strip that gives the larger picture", () => {
    const xs = [0, 100, 200, 300, 400];
    const ys = [0, 50, 100, 150, 200];
    const legend = { x: 12, y: 12, w: 300, h: 560 };
    const t = fitTransform(xs, ys, 1200, 600, legend);
    // The picture spans x 0..400 and y 0..200 once drawn: all of it right of the legend.
    expect(t.tx + 0 * t.scale).toBeGreaterThanOrEqual(legend.x + legend.w);
    expect(t.tx + 400 * t.scale).toBeLessThanOrEqual(1200);
    expect(t.tx + 200 * t.scale).toBeCloseTo((312 + 1200) / 2);
    expect(t.ty + 100 * t.scale).toBeCloseTo(300);
    // A short panel across the top leaves the strip below it.
    const below = fitTransform(xs, ys, 800, 600, { x: 12, y: 12, w: 776, h: 100 });
    expect(below.ty).toBeGreaterThanOrEqual(112);
    expect(below.ty + 100 * below.scale).toBeCloseTo((112 + 600) / 2);
  });
});

describe("activity", () => {
  it("shows nothing from the first reply but learns its cursor", () => {
    const got = takeActivity({ last: 42, events: [{ kind: "store", ids: ["a"] }] }, true, 0);
    expect(got).toMatchObject({ cursor: 42, pulses: [], highlights: [], banner: null });
  });

  it("highlights the memories of a later event 1040, 1150 and 1260 ms after it arrives", () => {
    expect(highlightTimes(["a", "b", "c"], 1000)).toEqual([["a", 2040], ["b", 2150], ["c", 2260]]);
    const got = takeActivity({ last: 50, events: [{ kind: "recall", ids: ["a", "b", "c"] }] }, false, 1000);
    expect(got.banner).toEqual({ kind: "recall", count: 3 });
    expect(got.pulses).toHaveLength(1);
  });
});

describe("wheel", () => {
  const rec = record(12);
  const sim = buildSim(rec, 1, new Map(), 800, 600, seededRandom(1));

  it("drills from themes to projects, tags and memories", () => {
    const top = buildWheel(sim.nodes, sim, [], null, "fr");
    expect(top.centerLabel).toBe("Mémoire");
    expect(top.hubs.map((h) => h.kind)).toEqual(["theme", "theme", "theme"]);
    const perso = top.hubs.find((h) => h.key === "perso")!;
    const projects = buildWheel(sim.nodes, sim, [{ kind: "theme", key: "perso", label: perso.label, color: perso.color }], null, "fr");
    expect(projects.hubs.map((h) => h.label)).toEqual(["ma vie"]);
    const p = projects.hubs[0];
    const tags = buildWheel(sim.nodes, sim, [{ kind: "theme", key: "perso", label: "", color: "" }, { kind: "project", key: p.key, label: p.label, color: p.color }], null, "fr");
    expect(tags.hubs.map((h) => h.label).sort()).toEqual(["#a", "#b"]);
    const mems = buildWheel(sim.nodes, sim, [{ kind: "theme", key: "perso", label: "", color: "" }, { kind: "project", key: p.key, label: p.label, color: p.color }, { kind: "tag", key: "a", label: "#a", color: "" }], null, "fr");
    expect(mems.hubs.every((h) => h.kind === "memory")).toBe(true);
  });

  it("matches a search on labels, tags and leaves", () => {
    const top = buildWheel(sim.nodes, sim, [], null, "en");
    expect(top.hubs.some((h) => hubMatches(h, "memory 4"))).toBe(true);
    expect(top.hubs.some((h) => hubMatches(h, "nothing like this"))).toBe(false);
  });

  it("words each hub's count in the singular for one", () => {
    const hub = (kind: "theme" | "project" | "tag", sub: number) => ({ kind, key: "k", label: "k", color: "", count: sub, sub, leaves: [] });
    expect(["fr", "en"].flatMap((lang) => [hub("theme", 1), hub("theme", 3), hub("project", 1), hub("project", 2), hub("tag", 1), hub("tag", 4)].map((h) => hubCount(h, lang as "fr" | "en")))).toEqual([
      "1 projet", "3 projets", "1 tag/souvenir", "2 tags/souvenirs", "1 souvenir", "4 souvenirs",
      "1 project", "3 projects", "1 tag/memory", "2 tags/memories", "1 memory", "4 memories",
    ]);
  });

  it("orders the legend by count, then name", () => {
    expect(legendProjects([{ project: "b" }, { project: "a" }, { project: "c" }, { project: "c" }, {}])).toEqual([
      { name: "c", count: 2 },
      { name: "a", count: 1 },
      { name: "b", count: 1 },
    ]);
  });
});
