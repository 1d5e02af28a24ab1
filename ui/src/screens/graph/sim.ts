import type { Random } from "./random";
import { THEMES, THEME_INDEX, fallbackColor, nodeRadius, phaseOf, projectColors, themeOf } from "./themes";

export interface GraphNode {
  id: string;
  label?: string;
  content?: string;
  project?: string;
  tags?: string[];
  importance?: number | string | null;
  type?: string;
  created_at?: string;
}

export interface GraphEdge {
  source: string;
  target: string;
}

export interface GraphRecord {
  nodes: GraphNode[];
  edges: GraphEdge[];
}

export interface SimNode extends GraphNode {
  imp: number;
  x: number;
  y: number;
  vx: number;
  vy: number;
  r: number;
  theme: string;
  degree: number;
  phase: number;
  index: number;
  dx: number;
  dy: number;
}

export interface Anchor {
  x: number;
  y: number;
}

export interface Sim {
  nodes: SimNode[];
  edges: Array<[number, number]>;
  neighbours: Array<Set<number>>;
  byId: Map<string, number>;
  projects: string[];
  colors: Map<string, string>;
  themes: string[];
  anchors: Map<string, Anchor>;
  width: number;
  height: number;
}

/** Importance of a record node; a missing or empty value counts as 5. */
export function importanceOf(n: GraphNode): number {
  const v = n.importance;
  if (typeof v === "number" && Number.isFinite(v)) return v;
  if (typeof v === "string" && v.trim() !== "" && Number.isFinite(Number(v))) return Number(v);
  return 5;
}

export function colorOf(sim: Pick<Sim, "colors">, project: string | undefined): string {
  const p = project ?? "";
  return sim.colors.get(p) ?? fallbackColor(p);
}

/** Anchors of the projects around the canvas: one point a theme, projects around it. */
export function anchorsFor(projects: string[], w: number, h: number): { anchors: Map<string, Anchor>; themes: string[] } {
  const byTheme = new Map<string, string[]>();
  for (const p of projects) {
    const k = themeOf(p);
    if (!byTheme.has(k)) byTheme.set(k, []);
    byTheme.get(k)!.push(p);
  }
  const themes = THEMES.map((t) => t.key).filter((k) => byTheme.has(k));
  const cx = w / 2;
  const cy = h / 2;
  const R = themes.length > 1 ? 0.3 * Math.min(w, h) : 0;
  const anchors = new Map<string, Anchor>();
  themes.forEach((key, ti) => {
    const a = (ti / themes.length) * 2 * Math.PI - Math.PI / 2;
    const tx = cx + R * Math.min(1.7, Math.max(1, w / h)) * Math.cos(a);
    const ty = cy + R * Math.sin(a);
    const group = byTheme.get(key)!;
    const k = group.length;
    group.forEach((p, i) => {
      if (k === 1) {
        anchors.set(p, { x: tx, y: ty });
        return;
      }
      const d = Math.min(w, h) * Math.min(0.17, 0.05 + 0.016 * k);
      const ang = (i / k) * 2 * Math.PI;
      anchors.set(p, { x: tx + d * Math.cos(ang), y: ty + d * Math.sin(ang) });
    });
  });
  return { anchors, themes };
}

/**
 * Builds the simulation of the nodes at or above `density`, reusing remembered positions and
 * placing the others near their project's anchor.
 */
export function buildSim(rec: GraphRecord, density: number, remembered: Map<string, { x: number; y: number }>, w: number, h: number, rnd: Random): Sim {
  const width = w > 0 ? w : 800;
  const height = h > 0 ? h : 600;
  const projects = Array.from(new Set(rec.nodes.map((n) => n.project ?? "").filter((p) => p !== ""))).sort();
  const colors = projectColors(projects);
  const { anchors, themes } = anchorsFor(projects, width, height);
  const nodes: SimNode[] = [];
  const byId = new Map<string, number>();
  let running = 0;
  for (const n of rec.nodes) {
    const imp = importanceOf(n);
    if (imp < density || byId.has(n.id)) continue;
    const project = n.project ?? "";
    const anchor = anchors.get(project) ?? { x: width / 2, y: height / 2 };
    const s = 18 + 5 * (running % 7);
    const mem = remembered.get(n.id);
    const x = mem ? mem.x : anchor.x + (rnd() - 0.5) * s;
    const y = mem ? mem.y : anchor.y + (rnd() - 0.5) * s;
    running += 1;
    byId.set(n.id, nodes.length);
    nodes.push({
      ...n,
      imp,
      x,
      y,
      vx: 0,
      vy: 0,
      r: nodeRadius(Math.min(10, Math.max(1, imp))),
      theme: themeOf(project),
      degree: 0,
      phase: phaseOf(n.id),
      index: nodes.length,
      dx: x,
      dy: y,
    });
  }
  const neighbours = nodes.map(() => new Set<number>());
  const edges: Array<[number, number]> = [];
  for (const e of rec.edges) {
    const a = byId.get(e.source);
    const b = byId.get(e.target);
    if (a === undefined || b === undefined || a === b) continue;
    edges.push([a, b]);
    neighbours[a].add(b);
    neighbours[b].add(a);
  }
  nodes.forEach((n, i) => (n.degree = neighbours[i].size));
  return { nodes, edges, neighbours, byId, projects, colors, themes, anchors, width, height };
}

const CELL = 80;
const REACH = 160;

/** One number per grid cell (cells within ±2^20 of the origin). */
function cellKey(gx: number, gy: number): number {
  return (gx + 1048576) * 2097152 + (gy + 1048576);
}

/** One step of the force layout at energy `energy`; returns the new energy. */
export function stepSim(sim: Sim, energy: number, dragged: number | null, rnd: Random): number {
  const { nodes } = sim;
  const n = nodes.length;
  if (n === 0) return energy;
  const E = energy;
  // Repulsion through a grid of 80-unit cells, scanning two cells each way. Positions and
  // groups are copied into flat arrays first: the pair loop is the hot part of every frame.
  const xs = new Float64Array(n);
  const ys = new Float64Array(n);
  const fx = new Float64Array(n);
  const fy = new Float64Array(n);
  const proj = new Int32Array(n);
  const them = new Int32Array(n);
  const projIds = new Map<string, number>();
  const cells = new Map<number, number[]>();
  for (let i = 0; i < n; i++) {
    const a = nodes[i];
    xs[i] = a.x;
    ys[i] = a.y;
    const pk = a.project ?? "";
    let pi = projIds.get(pk);
    if (pi === undefined) projIds.set(pk, (pi = projIds.size));
    proj[i] = pi;
    them[i] = THEME_INDEX.get(a.theme) ?? 0;
    const key = cellKey(Math.floor(a.x / CELL), Math.floor(a.y / CELL));
    let list = cells.get(key);
    if (!list) cells.set(key, (list = []));
    list.push(i);
  }
  const reach2 = REACH * REACH;
  for (let i = 0; i < n; i++) {
    const ax = xs[i];
    const ay = ys[i];
    const gx = Math.floor(ax / CELL);
    const gy = Math.floor(ay / CELL);
    for (let ox = -2; ox <= 2; ox++) {
      for (let oy = -2; oy <= 2; oy++) {
        const list = cells.get(cellKey(gx + ox, gy + oy));
        if (!list) continue;
        for (let k = 0; k < list.length; k++) {
          const j = list[k];
          if (j <= i) continue;
          let dx = ax - xs[j];
          let dy = ay - ys[j];
          let d2 = dx * dx + dy * dy;
          if (d2 >= reach2) continue;
          if (d2 < 0.01) {
            const ang = rnd() * 2 * Math.PI;
            dx = Math.cos(ang) * 0.1;
            dy = Math.sin(ang) * 0.1;
            d2 = 0.01;
          }
          const f = proj[i] === proj[j] ? 0.9 : them[i] === them[j] ? 1.25 : 2.1;
          const push = ((800 / Math.max(d2, 36)) * E * f) / Math.sqrt(d2);
          const px = dx * push;
          const py = dy * push;
          fx[i] += px;
          fy[i] += py;
          fx[j] -= px;
          fy[j] -= py;
        }
      }
    }
  }
  for (let i = 0; i < n; i++) {
    nodes[i].vx += fx[i];
    nodes[i].vy += fy[i];
  }
  // Springs on edges within one project.
  for (const [ia, ib] of sim.edges) {
    const a = nodes[ia];
    const b = nodes[ib];
    if ((a.project ?? "") !== (b.project ?? "")) continue;
    const dx = b.x - a.x;
    const dy = b.y - a.y;
    const len = Math.sqrt(dx * dx + dy * dy) || 0.001;
    const k = ((len - 34) * 0.03 * E) / len;
    a.vx += dx * k;
    a.vy += dy * k;
    b.vx -= dx * k;
    b.vy -= dy * k;
  }
  const cx = sim.width / 2;
  const cy = sim.height / 2;
  for (let i = 0; i < n; i++) {
    const p = nodes[i];
    if (i === dragged) {
      p.vx = 0;
      p.vy = 0;
      continue;
    }
    const anchor = p.project ? sim.anchors.get(p.project) : undefined;
    if (anchor) {
      p.vx += 0.13 * E * (anchor.x - p.x);
      p.vy += 0.13 * E * (anchor.y - p.y);
    }
    p.vx += 0.003 * E * (cx - p.x);
    p.vy += 0.003 * E * (cy - p.y);
    p.vx *= 0.84;
    p.vy *= 0.84;
    const speed = Math.hypot(p.vx, p.vy);
    if (speed > 30) {
      p.vx = (p.vx / speed) * 30;
      p.vy = (p.vy / speed) * 30;
    }
    p.x += p.vx;
    p.y += p.vy;
  }
  return 0.99 * E;
}

export interface Transform {
  scale: number;
  tx: number;
  ty: number;
}

/** The view that shows the 2nd to 98th percentile box of the positions, within 70 px margins. */
export function fitTransform(xs: number[], ys: number[], w: number, h: number): Transform {
  if (xs.length === 0) return { scale: 1, tx: 0, ty: 0 };
  const pct = (vals: number[], p: number) => {
    const s = vals.slice().sort((a, b) => a - b);
    return s[Math.min(s.length - 1, Math.floor(s.length * p))];
  };
  const x0 = pct(xs, 0.02);
  const x1 = pct(xs, 0.98);
  const y0 = pct(ys, 0.02);
  const y1 = pct(ys, 0.98);
  const bw = Math.max(1, x1 - x0);
  const bh = Math.max(1, y1 - y0);
  const scale = Math.min(1.4, Math.max(0.25, Math.min((w - 140) / bw, (h - 140) / bh)));
  const mx = (x0 + x1) / 2;
  const my = (y0 + y1) / 2;
  return { scale, tx: w / 2 - mx * scale, ty: h / 2 - my * scale };
}

/** Runs the layout until its energy falls under `until`; returns the number of steps. */
export function settle(sim: Sim, energy: number, rnd: Random, until = 0.005, maxSteps = 2000): number {
  let e = energy;
  let steps = 0;
  while (e > until && steps < maxSteps) {
    e = stepSim(sim, e, null, rnd);
    steps += 1;
  }
  return steps;
}

export { THEME_INDEX };
