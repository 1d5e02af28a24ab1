import { importanceOf as importanceValue } from "../../lib/format";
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
  return importanceValue(n.importance) ?? 5;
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
/** Cells of the dense grid at most; a layout spread wider shares the border cells. */
const MAX_CELLS = 1 << 20;

/** Buffers of the repulsion, kept between steps so a frame allocates nothing. */
const scratch = {
  size: 0,
  xs: new Float64Array(0),
  ys: new Float64Array(0),
  group: new Int32Array(0),
  theme: new Int32Array(0),
  cellOf: new Int32Array(0),
  order: new Int32Array(0),
  cellStart: new Int32Array(0),
  cursor: new Int32Array(0),
  vx: new Float64Array(0),
  vy: new Float64Array(0),
  sx: new Float64Array(0),
  sy: new Float64Array(0),
  sg: new Int32Array(0),
  st: new Int32Array(0),
  sfx: new Float64Array(0),
  sfy: new Float64Array(0),
};

function ensureScratch(n: number, cells: number): void {
  if (scratch.size < n) {
    const size = Math.max(n, scratch.size * 2);
    scratch.size = size;
    scratch.xs = new Float64Array(size);
    scratch.ys = new Float64Array(size);
    scratch.group = new Int32Array(size);
    scratch.theme = new Int32Array(size);
    scratch.cellOf = new Int32Array(size);
    scratch.order = new Int32Array(size);
    scratch.vx = new Float64Array(size);
    scratch.vy = new Float64Array(size);
    scratch.sx = new Float64Array(size);
    scratch.sy = new Float64Array(size);
    scratch.sg = new Int32Array(size);
    scratch.st = new Int32Array(size);
    scratch.sfx = new Float64Array(size);
    scratch.sfy = new Float64Array(size);
  }
  if (scratch.cellStart.length < cells + 1) {
    const size = Math.max(cells + 1, scratch.cellStart.length * 2);
    scratch.cellStart = new Int32Array(size);
    scratch.cursor = new Int32Array(size);
  }
}

/**
 * A cell itself, then the cells after it in scan order within two cells each way: every pair of
 * cells closer than three cells is visited once.
 */
const FORWARD_X = [0];
const FORWARD_Y = [0];
for (let oy = 0; oy <= 2; oy++) {
  for (let ox = -2; ox <= 2; ox++) {
    if (oy > 0 || ox > 0) {
      FORWARD_X.push(ox);
      FORWARD_Y.push(oy);
    }
  }
}
const FORWARD_COUNT = FORWARD_X.length;

/**
 * Adds to `fx`, `fy` the push between every pair of nodes closer than 160 apart: with squared
 * distance d² (a pair closer than 0.1 gets a random direction and d² = 0.01), each node moves
 * away from the other by 800 / max(d², 36) · E · f, f being 0.9 within a project, 1.25 within a
 * theme and 2.1 otherwise. Nodes are sorted into a dense grid of 80-unit cells (a counting
 * sort), and each pair of cells within two cells of each other is visited once.
 */
export function addRepulsion(sim: Sim, E: number, rnd: Random, fx: Float64Array, fy: Float64Array): void {
  const { nodes } = sim;
  const n = nodes.length;
  if (n === 0) return;
  let minX = Infinity;
  let minY = Infinity;
  let maxX = -Infinity;
  let maxY = -Infinity;
  for (let i = 0; i < n; i++) {
    const a = nodes[i];
    if (a.x < minX) minX = a.x;
    if (a.x > maxX) maxX = a.x;
    if (a.y < minY) minY = a.y;
    if (a.y > maxY) maxY = a.y;
  }
  const gx0 = Math.floor(minX / CELL);
  const gy0 = Math.floor(minY / CELL);
  const cols = Math.min(1024, Math.floor(maxX / CELL) - gx0 + 1);
  const rows = Math.min(Math.floor(MAX_CELLS / cols), Math.floor(maxY / CELL) - gy0 + 1);
  const cells = cols * rows;
  ensureScratch(n, cells);
  const { xs, ys, group, theme, cellOf, order, cellStart, cursor, sx, sy, sg, st, sfx, sfy } = scratch;
  const groups = layoutOf(sim);
  cellStart.fill(0, 0, cells + 1);
  for (let i = 0; i < n; i++) {
    const a = nodes[i];
    xs[i] = a.x;
    ys[i] = a.y;
    group[i] = groups.project[i];
    theme[i] = groups.theme[i];
    const cx = Math.min(cols - 1, Math.floor(a.x / CELL) - gx0);
    const cy = Math.min(rows - 1, Math.floor(a.y / CELL) - gy0);
    const c = cy * cols + cx;
    cellOf[i] = c;
    cellStart[c + 1] += 1;
  }
  for (let c = 0; c < cells; c++) cellStart[c + 1] += cellStart[c];
  // Nodes by cell, in node order within a cell: filled from each cell's end, last node first.
  for (let c = 0; c < cells; c++) cursor[c] = cellStart[c + 1];
  for (let i = n - 1; i >= 0; i--) order[--cursor[cellOf[i]]] = i;
  // Positions, groups and forces in cell order, so the pair loop reads memory in sequence.
  for (let k = 0; k < n; k++) {
    const i = order[k];
    sx[k] = xs[i];
    sy[k] = ys[i];
    sg[k] = group[i];
    st[k] = theme[i];
    sfx[k] = 0;
    sfy[k] = 0;
  }
  const reach2 = REACH * REACH;
  const strength = 800 * E;
  for (let cy = 0; cy < rows; cy++) {
    for (let cx = 0; cx < cols; cx++) {
      const c = cy * cols + cx;
      const s0 = cellStart[c];
      const s1 = cellStart[c + 1];
      if (s0 === s1) continue;
      for (let f = 0; f < FORWARD_COUNT; f++) {
        // Offset 0 is the cell itself (pairs after a), the others the cells after it.
        let t0: number;
        let t1: number;
        if (f === 0) {
          t0 = s0;
          t1 = s1;
        } else {
          const nx = cx + FORWARD_X[f];
          const ny = cy + FORWARD_Y[f];
          if (nx < 0 || nx >= cols || ny >= rows) continue;
          const d = ny * cols + nx;
          t0 = cellStart[d];
          t1 = cellStart[d + 1];
          if (t0 === t1) continue;
        }
        for (let a = s0; a < s1; a++) {
          const ax = sx[a];
          const ay = sy[a];
          const ag = sg[a];
          const at = st[a];
          let afx = 0;
          let afy = 0;
          for (let b = f === 0 ? a + 1 : t0; b < t1; b++) {
            let dx = ax - sx[b];
            let dy = ay - sy[b];
            let d2 = dx * dx + dy * dy;
            if (d2 >= reach2) continue;
            if (d2 < 0.01) {
              const ang = rnd() * 2 * Math.PI;
              dx = Math.cos(ang) * 0.1;
              dy = Math.sin(ang) * 0.1;
              d2 = 0.01;
            }
            const k = ag === sg[b] ? 0.9 : at === st[b] ? 1.25 : 2.1;
            const push = (strength * k) / ((d2 > 36 ? d2 : 36) * Math.sqrt(d2));
            const px = dx * push;
            const py = dy * push;
            afx += px;
            afy += py;
            sfx[b] -= px;
            sfy[b] -= py;
          }
          sfx[a] += afx;
          sfy[a] += afy;
        }
      }
    }
  }
  for (let k = 0; k < n; k++) {
    const i = order[k];
    fx[i] += sfx[k];
    fy[i] += sfy[k];
  }
}

/** What the steps read of a simulation besides positions, made once for it. */
interface Layout {
  project: Int32Array;
  theme: Int32Array;
  /** The anchor of each node's project; NaN for a node without a project. */
  anchorX: Float64Array;
  anchorY: Float64Array;
  /** The edges within one project, as pairs of node numbers. */
  springs: Int32Array;
}

const layouts = new WeakMap<Sim, Layout>();

function layoutOf(sim: Sim): Layout {
  const known = layouts.get(sim);
  if (known && known.project.length === sim.nodes.length) return known;
  const n = sim.nodes.length;
  const project = new Int32Array(n);
  const theme = new Int32Array(n);
  const anchorX = new Float64Array(n);
  const anchorY = new Float64Array(n);
  const ids = new Map<string, number>();
  sim.nodes.forEach((a, i) => {
    const key = a.project ?? "";
    let id = ids.get(key);
    if (id === undefined) ids.set(key, (id = ids.size));
    project[i] = id;
    theme[i] = THEME_INDEX.get(a.theme) ?? 0;
    const anchor = a.project ? sim.anchors.get(a.project) : undefined;
    anchorX[i] = anchor ? anchor.x : NaN;
    anchorY[i] = anchor ? anchor.y : NaN;
  });
  const within = sim.edges.filter(([ia, ib]) => project[ia] === project[ib]);
  const springs = new Int32Array(within.length * 2);
  within.forEach(([ia, ib], k) => {
    springs[2 * k] = ia;
    springs[2 * k + 1] = ib;
  });
  const made = { project, theme, anchorX, anchorY, springs };
  layouts.set(sim, made);
  return made;
}

/** One step of the force layout at energy `energy`; returns the new energy. */
export function stepSim(sim: Sim, energy: number, dragged: number | null, rnd: Random): number {
  const { nodes } = sim;
  const n = nodes.length;
  if (n === 0) return energy;
  const E = energy;
  const { anchorX, anchorY, springs } = layoutOf(sim);
  ensureScratch(n, 0);
  const vx = scratch.vx;
  const vy = scratch.vy;
  for (let i = 0; i < n; i++) {
    vx[i] = nodes[i].vx;
    vy[i] = nodes[i].vy;
  }
  addRepulsion(sim, E, rnd, vx, vy);
  // Springs on edges within one project.
  const xs = scratch.xs;
  const ys = scratch.ys;
  for (let k = 0; k < springs.length; k += 2) {
    const ia = springs[k];
    const ib = springs[k + 1];
    const dx = xs[ib] - xs[ia];
    const dy = ys[ib] - ys[ia];
    const len = Math.sqrt(dx * dx + dy * dy) || 0.001;
    const f = ((len - 34) * 0.03 * E) / len;
    vx[ia] += dx * f;
    vy[ia] += dy * f;
    vx[ib] -= dx * f;
    vy[ib] -= dy * f;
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
    const x = xs[i];
    const y = ys[i];
    let ux = vx[i];
    let uy = vy[i];
    const ax = anchorX[i];
    if (ax === ax) {
      ux += 0.13 * E * (ax - x);
      uy += 0.13 * E * (anchorY[i] - y);
    }
    ux += 0.003 * E * (cx - x);
    uy += 0.003 * E * (cy - y);
    ux *= 0.84;
    uy *= 0.84;
    const speed = Math.sqrt(ux * ux + uy * uy);
    if (speed > 30) {
      ux = (ux / speed) * 30;
      uy = (uy / speed) * 30;
    }
    p.vx = ux;
    p.vy = uy;
    p.x = x + ux;
    p.y = y + uy;
  }
  return 0.99 * E;
}

export interface Transform {
  scale: number;
  tx: number;
  ty: number;
}

/** The view that shows the 2nd to 98th percentile box of the positions, within 70 px margins. */
/** A rectangle of the canvas, in its pixels. */
export interface Area {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** The 2nd to 98th percentile box of the positions. */
export function middleBox(xs: number[], ys: number[]): Area {
  const pct = (vals: number[], p: number) => {
    const s = vals.slice().sort((a, b) => a - b);
    return s[Math.min(s.length - 1, Math.floor(s.length * p))];
  };
  const x0 = pct(xs, 0.02);
  const y0 = pct(ys, 0.02);
  return { x: x0, y: y0, w: pct(xs, 0.98) - x0, h: pct(ys, 0.98) - y0 };
}

/**
 * The strips of a w × h canvas beside a panel drawn over it (left, right, above, below), or the
 * whole canvas when nothing covers it.
 */
export function freeAreas(w: number, h: number, cover: Area | null): Area[] {
  if (!cover) return [{ x: 0, y: 0, w, h }];
  const right = cover.x + cover.w;
  const bottom = cover.y + cover.h;
  return [
    { x: 0, y: 0, w: cover.x, h },
    { x: right, y: 0, w: w - right, h },
    { x: 0, y: 0, w, h: cover.y },
    { x: 0, y: bottom, w, h: h - bottom },
  ].filter((a) => a.w > 0 && a.h > 0);
}

/**
 * The transform that shows the middle of the positions (2nd to 98th percentile) as large as fits
 * (scale 0.25 to 1.4, 70 px of margin), centred in the free part of the canvas: when a panel
 * covers part of it, in the strip beside that panel that gives the largest picture.
 */
export function fitTransform(xs: number[], ys: number[], w: number, h: number, cover: Area | null = null): Transform {
  if (xs.length === 0) return { scale: 1, tx: 0, ty: 0 };
  const box = middleBox(xs, ys);
  const bw = Math.max(1, box.w);
  const bh = Math.max(1, box.h);
  const scaleIn = (a: Area) => Math.min(1.4, Math.max(0.25, Math.min((a.w - 140) / bw, (a.h - 140) / bh)));
  const areas = freeAreas(w, h, cover);
  const area = areas.reduce((best, a) => (scaleIn(a) > scaleIn(best) ? a : best), areas[0] ?? { x: 0, y: 0, w, h });
  const scale = scaleIn(area);
  const mx = box.x + box.w / 2;
  const my = box.y + box.h / 2;
  return { scale, tx: area.x + area.w / 2 - mx * scale, ty: area.y + area.h / 2 - my * scale };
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
