import type { Lang } from "../../lib/lang";
import { PULSE_KEEP, type Pulse } from "./activity";
import { cleanLabel, cutLabel } from "./labels";
import type { Random } from "./random";
import { colorOf, fitTransform, middleBox, stepSim, type Area, type Sim, type SimNode, type Transform } from "./sim";
import { PALETTES, nodeGrey, phaseOf, themeColor, themeLabel, type Palette } from "./themes";
import { hubCount, hubMatches, type Hub, type Wheel } from "./wheel";

export type Layout = "cloud" | "wheel";

interface Spark {
  a: { x: number; y: number } | number;
  b: number;
  start: number;
  dur: number;
  back: boolean;
}

interface Star {
  x: number;
  y: number;
  size: number;
  alpha: number;
}

export interface ViewHooks {
  /** A node was clicked (cloud) or a memory hub chosen (wheel). */
  select: (node: SimNode | null) => void;
  /** A click on the empty canvas. */
  closeDrawer: () => void;
  /** A wheel hub was chosen. */
  chooseHub: (hub: Hub) => void;
  /** The centre of the wheel was chosen. */
  up: () => void;
}

/** The layout's clock: one step every 1/60 s, at most four a frame, within 12 ms of a frame. */
const STEP_MS = 1000 / 60;
const MAX_STEPS_PER_FRAME = 4;
const STEP_BUDGET_MS = 12;

const frac = (v: number) => v - Math.floor(v);
const clamp = (v: number, a: number, b: number) => Math.min(b, Math.max(a, v));
const easeOut = (u: number) => 1 - Math.pow(1 - clamp(u, 0, 1), 3);

/** Draws the memory graph on one canvas and turns pointer input into view changes. */
export class GraphView {
  sim: Sim | null = null;
  energy = 0;
  layout: Layout = "cloud";
  labels = true;
  lang: Lang = "fr";
  filterProject: string | null = null;
  matches = new Set<number>();
  search = "";
  wheel: Wheel | null = null;
  rotation = 0;
  shownRotation = 0;
  transform: Transform = { scale: 1, tx: 0, ty: 0 };
  births = new Map<string, number>();
  highlights = new Map<string, number>();
  pulses: Pulse[] = [];
  /** Pulses started since the view was made, for measurement. */
  pulsesStarted = 0;
  frameAvg = 16;
  lowPower = false;
  /** Work times of the last 60 frames, for measurement. */
  frameTimes: number[] = [];
  /** Time of the layout step within those frames. */
  simTimes: number[] = [];
  settledAt: number | null = null;
  /** The last layout run, from its simulation to its settling: frames, steps and their times. */
  run = { start: 0, frames: 0, steps: 0, work: 0, interval: 0, settleMs: null as number | null };

  private canvas: HTMLCanvasElement;
  private ctx: CanvasRenderingContext2D | null;
  private hooks: ViewHooks;
  private rnd: Random;
  private raf = 0;
  private stepsOwed = 0;
  private last = 0;
  private introStart = 0;
  private fitPending = false;
  /** The part of the canvas that a panel (the open legend) covers, which a fit leaves free. */
  cover: Area | null = null;
  private fitTarget: Transform | null = null;
  private hovered: number | null = null;
  private hoveredHub: number | -1 | null = null;
  private dragged: number | null = null;
  private press: { x: number; y: number; node: number | null; hub: number | -1 | null; moved: boolean; pan: boolean } | null = null;
  private pointers = new Map<number, { x: number; y: number }>();
  private pinch: { dist: number; mx: number; my: number } | null = null;
  private sparks: Spark[] = [];
  private sparkCandidates: Array<[number | "spoke", number]> | null = null;
  private stars: Star[] = [];
  private labelPlaced = new Map<string, { side: number; alpha: number }>();
  private sprites = new Map<string, HTMLCanvasElement>();
  private w = 800;
  private h = 600;
  private dpr = 1;
  private reduced = false;
  private hubPos: Array<{ x: number; y: number; r: number }> = [];

  constructor(canvas: HTMLCanvasElement, hooks: ViewHooks, rnd: Random) {
    this.canvas = canvas;
    this.ctx = canvas.getContext("2d");
    this.hooks = hooks;
    this.rnd = rnd;
    this.reduced = typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
    this.bind();
  }

  get size() {
    return { w: this.w, h: this.h };
  }

  start(): void {
    const loop = (t: number) => {
      this.frame(t);
      this.raf = requestAnimationFrame(loop);
    };
    this.raf = requestAnimationFrame(loop);
  }

  stop(): void {
    cancelAnimationFrame(this.raf);
    this.unbind();
  }

  resize(w: number, h: number): void {
    this.w = Math.max(1, w);
    this.h = Math.max(1, h);
    this.dpr = window.devicePixelRatio || 1;
    this.canvas.width = Math.round(this.w * this.dpr);
    this.canvas.height = Math.round(this.h * this.dpr);
    this.canvas.style.width = `${this.w}px`;
    this.canvas.style.height = `${this.h}px`;
    const n = Math.round((this.w * this.h) / 7000);
    this.stars = Array.from({ length: n }, () => ({
      x: this.rnd() * this.w,
      y: this.rnd() * this.h,
      size: this.rnd() < 0.85 ? 0.6 : 1.2,
      alpha: 0.12 + 0.4 * this.rnd(),
    }));
  }

  setSim(sim: Sim, keepIntro: boolean): void {
    this.sim = sim;
    this.sparkCandidates = null;
    this.hovered = null;
    this.dragged = null;
    if (!keepIntro) this.introStart = performance.now();
    this.energy = Math.max(this.energy, 0.7);
    this.settledAt = null;
    this.run = { start: performance.now(), frames: 0, steps: 0, work: 0, interval: 0, settleMs: null };
  }

  requestFit(): void {
    this.fitPending = true;
    this.fitTarget = null;
  }

  /** Whether no fit is waiting or under way. */
  get fitted(): boolean {
    return !this.fitPending && this.fitTarget === null;
  }

  /** Where the middle of the cloud (2nd to 98th percentile) is drawn, in canvas pixels. */
  drawnBox(): Area | null {
    const nodes = this.sim?.nodes ?? [];
    if (nodes.length === 0) return null;
    const b = middleBox(nodes.map((n) => n.dx), nodes.map((n) => n.dy));
    const { scale, tx, ty } = this.transform;
    return { x: b.x * scale + tx, y: b.y * scale + ty, w: b.w * scale, h: b.h * scale };
  }

  resetTransform(): void {
    this.transform = { scale: 1, tx: 0, ty: 0 };
  }

  setSearch(text: string): SimNode | null {
    this.search = text;
    this.matches = new Set();
    const q = text.trim().toLowerCase();
    if (!this.sim || q === "") return null;
    this.sim.nodes.forEach((n, i) => {
      const hit = (n.label ?? "").toLowerCase().includes(q) || (n.project ?? "").toLowerCase().includes(q) || (n.tags ?? []).some((t) => t.toLowerCase().includes(q));
      if (hit) this.matches.add(i);
    });
    const first = this.matches.values().next();
    if (first.done || this.layout !== "cloud") return null;
    const n = this.sim.nodes[first.value];
    const scale = Math.max(1.6, this.transform.scale);
    this.fitPending = false;
    this.fitTarget = null;
    this.transform = { scale, tx: this.w / 2 - n.dx * scale, ty: this.h / 2 - n.dy * scale };
    return n;
  }

  // ---- input ----

  private onDown = (e: PointerEvent) => {
    this.canvas.setPointerCapture?.(e.pointerId);
    const p = this.local(e);
    this.pointers.set(e.pointerId, p);
    if (this.pointers.size === 2) {
      const [a, b] = Array.from(this.pointers.values());
      this.pinch = { dist: Math.hypot(a.x - b.x, a.y - b.y) || 1, mx: (a.x + b.x) / 2, my: (a.y + b.y) / 2 };
      this.dragged = null;
      if (this.press) this.press.moved = true;
      return;
    }
    if (this.layout === "cloud") {
      const node = this.nodeAt(p.x, p.y);
      this.press = { x: p.x, y: p.y, node, hub: null, moved: false, pan: node === null };
      if (node !== null) {
        this.dragged = node;
        this.energy = Math.max(this.energy, 0.3);
      }
    } else {
      this.press = { x: p.x, y: p.y, node: null, hub: this.hubAt(p.x, p.y), moved: false, pan: true };
    }
    this.cancelFit();
  };

  private onMove = (e: PointerEvent) => {
    const p = this.local(e);
    const prev = this.pointers.get(e.pointerId);
    if (prev) this.pointers.set(e.pointerId, p);
    if (this.pinch && this.pointers.size === 2) {
      const [a, b] = Array.from(this.pointers.values());
      const dist = Math.hypot(a.x - b.x, a.y - b.y) || 1;
      const mx = (a.x + b.x) / 2;
      const my = (a.y + b.y) / 2;
      this.zoomAt(this.pinch.mx, this.pinch.my, dist / this.pinch.dist);
      this.transform.tx += mx - this.pinch.mx;
      this.transform.ty += my - this.pinch.my;
      this.pinch = { dist, mx, my };
      return;
    }
    if (this.press && prev) {
      const dx = p.x - prev.x;
      const dy = p.y - prev.y;
      if (this.layout === "wheel") {
        if (Math.abs(dx) + Math.abs(dy) > 1) this.press.moved = true;
      } else if (dx !== 0 || dy !== 0) this.press.moved = true;
      if (this.dragged !== null && this.sim) {
        const n = this.sim.nodes[this.dragged];
        const s = this.transform.scale;
        const k = this.intro();
        n.x += dx / s / (k || 1);
        n.y += dy / s / (k || 1);
        this.energy = Math.max(this.energy, 0.3);
      } else {
        this.transform.tx += dx;
        this.transform.ty += dy;
      }
      return;
    }
    if (this.layout === "cloud") {
      this.hovered = this.nodeAt(p.x, p.y);
      this.canvas.style.cursor = this.hovered !== null ? "pointer" : "grab";
    } else {
      this.hoveredHub = this.hubAt(p.x, p.y);
      this.canvas.style.cursor = this.hoveredHub !== null ? "pointer" : "grab";
    }
  };

  private onUp = (e: PointerEvent) => {
    this.pointers.delete(e.pointerId);
    if (this.pinch) {
      this.pinch = null;
      // One finger left: it goes on panning but no longer counts as a tap.
      if (this.press) this.press.moved = true;
      return;
    }
    const press = this.press;
    this.press = null;
    this.dragged = null;
    if (!press) return;
    if (this.layout === "cloud") {
      if (press.node !== null && !press.moved && this.sim) this.hooks.select(this.sim.nodes[press.node]);
      else if (press.node === null && !press.moved) this.hooks.closeDrawer();
    } else if (!press.moved && press.hub !== null && this.wheel) {
      if (press.hub === -1) this.hooks.up();
      else {
        const hub = this.wheel.hubs[press.hub];
        if (hub) this.hooks.chooseHub(hub);
      }
    }
  };

  private onLeave = () => {
    this.hovered = null;
    this.hoveredHub = null;
    this.dragged = null;
    this.press = null;
    this.pointers.clear();
    this.pinch = null;
  };

  private onWheel = (e: WheelEvent) => {
    e.preventDefault();
    const unit = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? 100 : 1;
    const d = clamp(e.deltaY * unit, -100, 100);
    const p = this.local(e);
    this.zoomAt(p.x, p.y, Math.exp((-d * Math.log(1.12)) / 100));
    this.cancelFit();
  };

  private onGesture = (e: Event) => e.preventDefault();

  private bind() {
    const c = this.canvas;
    c.addEventListener("pointerdown", this.onDown);
    c.addEventListener("pointermove", this.onMove);
    c.addEventListener("pointerup", this.onUp);
    c.addEventListener("pointercancel", this.onUp);
    c.addEventListener("pointerleave", this.onLeave);
    c.addEventListener("wheel", this.onWheel, { passive: false });
    c.addEventListener("gesturestart", this.onGesture);
    c.addEventListener("gesturechange", this.onGesture);
  }

  private unbind() {
    const c = this.canvas;
    c.removeEventListener("pointerdown", this.onDown);
    c.removeEventListener("pointermove", this.onMove);
    c.removeEventListener("pointerup", this.onUp);
    c.removeEventListener("pointercancel", this.onUp);
    c.removeEventListener("pointerleave", this.onLeave);
    c.removeEventListener("wheel", this.onWheel);
    c.removeEventListener("gesturestart", this.onGesture);
    c.removeEventListener("gesturechange", this.onGesture);
  }

  private local(e: { clientX: number; clientY: number }) {
    const r = this.canvas.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  }

  private cancelFit() {
    this.fitPending = false;
    this.fitTarget = null;
  }

  zoomAt(x: number, y: number, ratio: number): void {
    const t = this.transform;
    const scale = clamp(t.scale * ratio, 0.2, 5);
    const k = scale / t.scale;
    this.transform = { scale, tx: x - (x - t.tx) * k, ty: y - (y - t.ty) * k };
  }

  private nodeAt(x: number, y: number): number | null {
    if (!this.sim) return null;
    const { scale, tx, ty } = this.transform;
    const wx = (x - tx) / scale;
    const wy = (y - ty) / scale;
    const nodes = this.sim.nodes;
    for (let i = nodes.length - 1; i >= 0; i--) {
      const n = nodes[i];
      const reach = Math.max(n.r, 5) + 5;
      if (Math.hypot(n.dx - wx, n.dy - wy) <= reach / Math.min(1, scale)) return i;
    }
    return null;
  }

  private hubAt(x: number, y: number): number | -1 | null {
    const cx = this.w / 2 * this.transform.scale + this.transform.tx;
    const cy = this.h / 2 * this.transform.scale + this.transform.ty;
    for (let i = this.hubPos.length - 1; i >= 0; i--) {
      const p = this.hubPos[i];
      if (Math.hypot(p.x - x, p.y - y) <= p.r + 6) return i;
    }
    if (Math.hypot(cx - x, cy - y) <= 20) return -1;
    return null;
  }

  // ---- frame ----

  private intro(): number {
    if (this.reduced) return 1;
    return easeOut((performance.now() - this.introStart) / 1100);
  }

  private frame(t: number): void {
    const dt = this.last === 0 ? 16 : t - this.last;
    this.last = t;
    this.frameAvg = 0.95 * this.frameAvg + 0.05 * Math.min(200, dt);
    if (this.frameAvg > 40) this.lowPower = true;
    else if (this.frameAvg < 22) this.lowPower = false;
    const began = performance.now();
    const sim = this.sim;
    let stepped = false;
    if (sim && this.layout === "cloud" && this.energy > 0.005 && sim.nodes.length > 0) {
      // The layout runs on its own clock of 60 steps a second: a frame that comes late runs
      // the steps it owes, as long as they fit in the frame's budget, so a large graph settles
      // in about the same time as a small one instead of one step per slow frame.
      this.stepsOwed = Math.min(MAX_STEPS_PER_FRAME, this.stepsOwed + Math.max(dt, 0) / STEP_MS);
      let cost = 0;
      do {
        const t0 = performance.now();
        this.energy = stepSim(sim, this.energy, this.dragged, this.rnd);
        cost = performance.now() - t0;
        this.stepsOwed -= 1;
        this.run.steps += 1;
      } while (this.energy > 0.005 && this.stepsOwed >= 1 && performance.now() - began + cost <= STEP_BUDGET_MS);
      this.stepsOwed = Math.max(0, Math.min(1, this.stepsOwed));
      stepped = true;
      this.simTimes.push(performance.now() - began);
      if (this.simTimes.length > 240) this.simTimes.shift();
      if (this.energy <= 0.005 && this.settledAt === null) {
        this.settledAt = performance.now();
        this.run.settleMs = this.settledAt - this.run.start;
      }
    }
    this.updateFit();
    const target = this.rotation;
    if (this.reduced || Math.abs(target - this.shownRotation) < 0.0004) this.shownRotation = target;
    else this.shownRotation += (target - this.shownRotation) * 0.12;
    this.draw(t);
    const work = performance.now() - began;
    this.frameTimes.push(work);
    if (this.frameTimes.length > 60) this.frameTimes.shift();
    if (stepped) {
      this.run.frames += 1;
      this.run.work += work;
      this.run.interval += dt;
    }
  }

  private updateFit(): void {
    if (!this.sim) return;
    if (this.fitPending && (this.energy < 0.2 || this.layout === "wheel")) {
      this.fitPending = false;
      if (this.layout === "wheel") this.fitTarget = { scale: 1, tx: 0, ty: 0 };
      else {
        const xs = this.sim.nodes.map((n) => n.dx);
        const ys = this.sim.nodes.map((n) => n.dy);
        this.fitTarget = fitTransform(xs, ys, this.w, this.h, this.cover);
      }
    }
    const f = this.fitTarget;
    if (!f) return;
    const t = this.transform;
    if (this.reduced) {
      this.transform = { ...f };
      this.fitTarget = null;
      return;
    }
    this.transform = { scale: t.scale + (f.scale - t.scale) * 0.07, tx: t.tx + (f.tx - t.tx) * 0.07, ty: t.ty + (f.ty - t.ty) * 0.07 };
    if (Math.abs(this.transform.scale - f.scale) < 0.002 && Math.abs(this.transform.tx - f.tx) < 0.5) {
      this.transform = { ...f };
      this.fitTarget = null;
    }
  }

  private palette(): { pal: Palette; light: boolean } {
    const light = document.documentElement.getAttribute("data-theme") === "light";
    return { pal: light ? PALETTES.light : PALETTES.dark, light };
  }

  private sprite(color: string): HTMLCanvasElement {
    let s = this.sprites.get(color);
    if (s) return s;
    s = document.createElement("canvas");
    s.width = 128;
    s.height = 128;
    const g = s.getContext("2d");
    if (g) {
      const grad = g.createRadialGradient(64, 64, 0, 64, 64, 64);
      grad.addColorStop(0, color);
      grad.addColorStop(1, "rgba(0,0,0,0)");
      g.fillStyle = grad;
      g.fillRect(0, 0, 128, 128);
    }
    this.sprites.set(color, s);
    return s;
  }

  private glow(ctx: CanvasRenderingContext2D, x: number, y: number, r: number, color: string, alpha: number) {
    if (alpha <= 0 || r <= 0) return;
    ctx.globalAlpha = clamp(alpha, 0, 1);
    ctx.drawImage(this.sprite(color), x - r, y - r, 2 * r, 2 * r);
  }

  private draw(t: number): void {
    const ctx = this.ctx;
    if (!ctx) return;
    const { pal, light } = this.palette();
    ctx.setTransform(this.dpr, 0, 0, this.dpr, 0, 0);
    ctx.globalAlpha = 1;
    ctx.globalCompositeOperation = "source-over";
    const bg = ctx.createRadialGradient(this.w / 2, this.h / 2, 0, this.w / 2, this.h / 2, 0.75 * Math.max(this.w, this.h));
    bg.addColorStop(0, pal.bgCenter);
    bg.addColorStop(1, pal.bgEdge);
    ctx.fillStyle = bg;
    ctx.fillRect(0, 0, this.w, this.h);
    if (!light) {
      ctx.fillStyle = "#ffffff";
      for (const s of this.stars) {
        ctx.globalAlpha = this.reduced ? 0.6 * s.alpha : s.alpha * (0.45 + 0.35 * Math.sin(0.0011 * t + 0.37 * s.x + s.y));
        ctx.fillRect(s.x, s.y, s.size, s.size);
      }
      ctx.globalAlpha = 1;
    }
    if (!this.sim) return;
    if (this.layout === "wheel") this.drawWheel(ctx, pal, light);
    else this.drawCloud(ctx, pal, light, t);
  }

  private drawCloud(ctx: CanvasRenderingContext2D, pal: Palette, light: boolean, t: number): void {
    const sim = this.sim!;
    const K = this.intro();
    const cx = this.w / 2;
    const cy = this.h / 2;
    const nodes = sim.nodes;
    // Project centroids of the simulated positions.
    const cent = new Map<string, { x: number; y: number; n: number }>();
    for (const n of nodes) {
      const p = n.project ?? "";
      const c = cent.get(p) ?? { x: 0, y: 0, n: 0 };
      c.x += n.x;
      c.y += n.y;
      c.n += 1;
      cent.set(p, c);
    }
    for (const c of cent.values()) {
      c.x /= c.n;
      c.y /= c.n;
    }
    // Displayed positions: drawn toward the centre by K, then orbit and wobble.
    for (let i = 0; i < nodes.length; i++) {
      const n = nodes[i];
      let x = cx + (n.x - cx) * K;
      let y = cy + (n.y - cy) * K;
      if (!this.reduced && i !== this.dragged) {
        const c = cent.get(n.project ?? "")!;
        const pcx = cx + (c.x - cx) * K;
        const pcy = cy + (c.y - cy) * K;
        const q = phaseOf(n.project ?? "") / 6.283;
        const omega = (0.000042 + 0.00005 * q) * (q > 0.5 ? 1 : -1);
        const ang = t * omega * (0.5 + 1.1 * frac(3.17 * n.phase));
        const scaleD = 0.65 + 0.7 * frac(7.31 * n.phase) + 0.08 * Math.sin(0.0003 * t + 2 * n.phase);
        const ox = (x - pcx) * scaleD;
        const oy = (y - pcy) * scaleD;
        x = pcx + ox * Math.cos(ang) - oy * Math.sin(ang);
        y = pcy + ox * Math.sin(ang) + oy * Math.cos(ang);
        const m = 0.7 + 0.6 * frac(5.13 * n.phase);
        x += 4.5 * Math.sin(0.00045 * t * m + n.phase);
        y += 4.5 * Math.cos(0.00038 * t * m + 1.3 * n.phase);
      }
      n.dx = x;
      n.dy = y;
    }
    // Focus: the hovered node and its neighbours, else the filter project, else the matches.
    let focus: Set<number> | null = null;
    if (this.hovered !== null) {
      focus = new Set([this.hovered, ...sim.neighbours[this.hovered]]);
    } else if (this.filterProject !== null) {
      focus = new Set();
      nodes.forEach((n, i) => n.project === this.filterProject && focus!.add(i));
    } else if (this.search.trim() !== "") {
      focus = this.matches;
    }
    const inFocus = (i: number) => (focus ? focus.has(i) : true);
    const { scale, tx, ty } = this.transform;
    ctx.setTransform(this.dpr * scale, 0, 0, this.dpr * scale, this.dpr * tx, this.dpr * ty);
    const px = 1 / scale;
    const dispCent = new Map<string, { x: number; y: number }>();
    for (const [p, c] of cent) dispCent.set(p, { x: cx + (c.x - cx) * K, y: cy + (c.y - cy) * K });
    const projects = Array.from(dispCent.entries()).filter(([p]) => p !== "");
    const gc = projects.length > 0 ? { x: projects.reduce((s, [, c]) => s + c.x, 0) / projects.length, y: projects.reduce((s, [, c]) => s + c.y, 0) / projects.length } : { x: cx, y: cy };
    if (!light) ctx.globalCompositeOperation = "lighter";

    // Theme titles.
    if (this.labels && sim.themes.length > 1) {
      ctx.font = `500 ${15 * px}px Geist, sans-serif`;
      ctx.textAlign = "center";
      for (const th of sim.themes) {
        let top = Infinity;
        let sx = 0;
        let k = 0;
        for (const n of nodes) {
          if (n.theme !== th) continue;
          top = Math.min(top, n.dy);
          sx += n.dx;
          k += 1;
        }
        if (k === 0) continue;
        const filterTheme = this.filterProject !== null ? nodes.find((n) => n.project === this.filterProject)?.theme : null;
        ctx.globalAlpha = filterTheme && filterTheme !== th ? 0.04 : 0.1;
        ctx.fillStyle = themeColor(th);
        ctx.fillText(themeLabel(th, this.lang).toUpperCase().split("").join("\u200a"), sx / k, top - 22 * px);
      }
    }
    // Spokes to the project centroids, and from the global centre to each project; one path per
    // project and focus state keeps 2,000 nodes to a few dozen strokes.
    ctx.lineWidth = 0.55 * px;
    const spokes = new Map<string, { alpha: number; color: string; path: Path2D }>();
    for (let i = 0; i < nodes.length; i++) {
      const n = nodes[i];
      if (!n.project) continue;
      const alpha = (focus ? (inFocus(i) ? 0.4 : 0.025) : 0.24) * K;
      const key = `${n.project}\u0000${alpha}`;
      let group = spokes.get(key);
      if (!group) spokes.set(key, (group = { alpha, color: colorOf(sim, n.project), path: new Path2D() }));
      const c = dispCent.get(n.project)!;
      group.path.moveTo(n.dx, n.dy);
      group.path.lineTo(c.x, c.y);
    }
    for (const g of spokes.values()) {
      ctx.globalAlpha = g.alpha;
      ctx.strokeStyle = g.color;
      ctx.stroke(g.path);
    }
    ctx.lineWidth = 0.8 * px;
    ctx.strokeStyle = pal.edge;
    for (const [, c] of projects) {
      ctx.globalAlpha = (focus ? 0.03 : 0.09) * K;
      ctx.beginPath();
      ctx.moveTo(gc.x, gc.y);
      ctx.lineTo(c.x, c.y);
      ctx.stroke();
    }
    // Edges as quadratic curves, one path per style.
    ctx.strokeStyle = pal.edge;
    const styles = new Map<string, { alpha: number; width: number; path: Path2D }>();
    for (const [ia, ib] of sim.edges) {
      const a = nodes[ia];
      const b = nodes[ib];
      const same = (a.project ?? "") === (b.project ?? "");
      let alpha: number;
      let width: number;
      if (focus) {
        if (inFocus(ia) && inFocus(ib)) {
          alpha = 0.5;
          width = 1.1;
        } else if (same) {
          alpha = 0.02;
          width = 0.6;
        } else continue;
      } else {
        if (!same) continue;
        alpha = 0.05;
        width = 0.6;
      }
      const key = `${alpha}/${width}`;
      let st = styles.get(key);
      if (!st) styles.set(key, (st = { alpha, width, path: new Path2D() }));
      const dx = b.dx - a.dx;
      const dy = b.dy - a.dy;
      st.path.moveTo(a.dx, a.dy);
      st.path.quadraticCurveTo((a.dx + b.dx) / 2 - 0.12 * dy, (a.dy + b.dy) / 2 + 0.12 * dx, b.dx, b.dy);
    }
    for (const st of styles.values()) {
      ctx.globalAlpha = st.alpha * K;
      ctx.lineWidth = st.width * px;
      ctx.stroke(st.path);
    }
    this.drawSparks(ctx, pal, K, dispCent, focus);
    this.drawPulses(ctx, pal, gc, dispCent, px);
    // Nodes.
    const now = performance.now();
    const fills = new Map<string, { color: string; alpha: number; path: Path2D }>();
    const hotNodes: Array<[SimNode, number]> = [];
    for (let i = 0; i < nodes.length; i++) {
      const n = nodes[i];
      const matched = this.matches.has(i);
      const hot = i === this.hovered || matched;
      let r = n.r * (0.4 + 0.6 * K);
      const born = this.births.get(n.id);
      if (born !== undefined && now - born < 1600) {
        const u = Math.min(1, (now - born) / 500);
        r *= 1 + 2.2 * Math.pow(u - 1, 3) + 1.2 * Math.pow(u - 1, 2);
        this.glow(ctx, n.dx, n.dy, r * 6, colorOf(sim, n.project), 0.6 * (1 - (now - born) / 1600));
      }
      const hl = this.highlights.get(n.id);
      if (hl !== undefined && now >= hl && now - hl < 4500) {
        const u = (now - hl) / 4500;
        const swell = u < 0.15 ? u / 0.15 : 1 - (u - 0.15) / 0.85;
        r *= 1 + 0.8 * swell;
        this.glow(ctx, n.dx, n.dy, r * 7, pal.hub, 0.8 * swell);
      }
      const out = focus !== null && !inFocus(i);
      if (hot || !this.lowPower) {
        const halo = hot ? 0.9 : out ? 0.02 : (0.06 + 0.016 * n.imp + Math.min(0.12, 0.012 * n.degree)) * K;
        this.glow(ctx, n.dx, n.dy, r * 4, hot ? pal.hub : colorOf(sim, n.project), halo);
      }
      if (hot) {
        hotNodes.push([n, r]);
        continue;
      }
      // Plain nodes are gathered by grey and focus, then filled once per group.
      const key = `${nodeGrey(n.imp, light)}/${out ? 1 : 0}`;
      let g = fills.get(key);
      if (!g) fills.set(key, (g = { color: nodeGrey(n.imp, light), alpha: (out ? 0.15 : 1) * K, path: new Path2D() }));
      g.path.moveTo(n.dx + r * 0.62, n.dy);
      g.path.arc(n.dx, n.dy, r * 0.62, 0, 2 * Math.PI);
    }
    for (const g of fills.values()) {
      ctx.globalAlpha = g.alpha;
      ctx.fillStyle = g.color;
      ctx.fill(g.path);
    }
    for (const [n, r] of hotNodes) {
      ctx.globalAlpha = K;
      ctx.fillStyle = pal.hub;
      ctx.beginPath();
      ctx.arc(n.dx, n.dy, r * 0.62, 0, 2 * Math.PI);
      ctx.fill();
      ctx.strokeStyle = pal.hub;
      ctx.lineWidth = 1.5 * px;
      ctx.beginPath();
      ctx.arc(n.dx, n.dy, r + 2 * px, 0, 2 * Math.PI);
      ctx.stroke();
    }
    // The centre and project hubs.
    if (projects.length > 1) {
      const breath = this.reduced ? 1 : 1 + 0.06 * Math.sin(0.0016 * t);
      this.glow(ctx, gc.x, gc.y, 64 * breath, pal.hubHalo, 1);
      ctx.globalAlpha = 0.9;
      ctx.fillStyle = pal.hub;
      ctx.beginPath();
      ctx.arc(gc.x, gc.y, 9 * px * Math.max(1, scale * 0.6), 0, 2 * Math.PI);
      ctx.fill();
      const rot = this.reduced ? 0 : t * 0.0004;
      ctx.strokeStyle = pal.hub;
      ctx.lineWidth = px;
      ctx.globalAlpha = 0.6;
      ctx.beginPath();
      ctx.arc(gc.x, gc.y, 20 * px, rot, rot + 1.9);
      ctx.stroke();
      ctx.globalAlpha = 0.35;
      ctx.beginPath();
      ctx.arc(gc.x, gc.y, 30 * px, -0.7 * rot, -0.7 * rot + 1.2);
      ctx.stroke();
    }
    const searchNoFilter = this.search.trim() !== "" && this.filterProject === null;
    for (const [p, c] of projects) {
      const count = cent.get(p)!.n;
      const r = 9 * (0.8 + Math.min(0.6, 0.08 * Math.log2(1 + count))) * (this.reduced ? 1 : 1 + 0.08 * Math.sin(0.002 * t + phaseOf(p)));
      const dim = (this.filterProject !== null && this.filterProject !== p) || searchNoFilter;
      const alpha = (dim ? 0.25 : 1) * K;
      const color = colorOf(sim, p);
      this.glow(ctx, c.x, c.y, r * 7 * px * Math.max(1, scale), color, 0.35 * alpha);
      ctx.globalAlpha = alpha;
      ctx.fillStyle = color;
      ctx.beginPath();
      ctx.arc(c.x, c.y, r * px * Math.max(1, scale * 0.7), 0, 2 * Math.PI);
      ctx.fill();
    }
    ctx.globalCompositeOperation = "source-over";
    ctx.setTransform(this.dpr, 0, 0, this.dpr, 0, 0);
    this.drawLabels(ctx, pal, projects, cent);
    ctx.globalAlpha = 1;
  }

  private toScreen(x: number, y: number) {
    const { scale, tx, ty } = this.transform;
    return { x: x * scale + tx, y: y * scale + ty };
  }

  private drawSparks(ctx: CanvasRenderingContext2D, pal: Palette, K: number, cent: Map<string, { x: number; y: number }>, focus: Set<number> | null) {
    if (this.reduced || K <= 0.6) return;
    const sim = this.sim!;
    const now = performance.now();
    this.sparks = this.sparks.filter((s) => now - s.start < s.dur);
    if (!this.sparkCandidates) {
      const list: Array<[number | "spoke", number]> = [];
      sim.edges.forEach(([a, b], k) => (sim.nodes[a].project ?? "") === (sim.nodes[b].project ?? "") && list.push([k, -1]));
      sim.nodes.forEach((n, i) => n.project && list.push(["spoke", i]));
      this.sparkCandidates = list;
    }
    let candidates = this.sparkCandidates;
    if (this.hovered !== null) {
      const h = this.hovered;
      candidates = [["spoke", h] as [number | "spoke", number]].concat(sim.edges.map((_e, k) => [k, -1] as [number | "spoke", number]).filter(([k]) => sim.edges[k as number].includes(h)));
    } else if (this.filterProject !== null) {
      candidates = sim.nodes.map((_n, i) => ["spoke", i] as [number | "spoke", number]).filter(([, i]) => sim.nodes[i].project === this.filterProject);
    }
    const max = this.lowPower ? 16 : Math.min(40, 10 + Math.round((sim.edges.length + sim.nodes.length) / 80));
    const rate = focus ? 2 : 0.5;
    let tries = Math.floor(rate) + (this.rnd() < rate % 1 ? 1 : 0);
    while (tries-- > 0 && this.sparks.length < max && candidates.length > 0) {
      const [k, i] = candidates[Math.floor(this.rnd() * candidates.length)];
      const dur = 900 + 1400 * this.rnd();
      const back = this.rnd() < 0.5;
      if (k === "spoke") this.sparks.push({ a: cent.get(sim.nodes[i].project ?? "") ?? { x: 0, y: 0 }, b: i, start: now, dur, back });
      else this.sparks.push({ a: sim.edges[k][0], b: sim.edges[k][1], start: now, dur, back });
    }
    for (const s of this.sparks) {
      const prog = (now - s.start) / s.dur;
      const b = sim.nodes[s.b];
      const a = typeof s.a === "number" ? sim.nodes[s.a] : null;
      const ax = a ? a.dx : (s.a as { x: number }).x;
      const ay = a ? a.dy : (s.a as { y: number }).y;
      for (let k = 0; k < 5; k++) {
        let u = clamp(prog - 0.025 * k, 0, 1);
        u = u * u * (3 - 2 * u);
        if (s.back) u = 1 - u;
        const x = ax + (b.dx - ax) * u;
        const y = ay + (b.dy - ay) * u;
        const bright = Math.sin(Math.PI * prog) * (1 - k / 5);
        this.glow(ctx, x, y, (k === 0 ? 9 : 5) / this.transform.scale, pal.hub, 0.55 * bright);
        ctx.globalAlpha = bright;
        ctx.fillStyle = pal.hub;
        const q = 1.4 / this.transform.scale;
        ctx.fillRect(x - q / 2, y - q / 2, q, q);
      }
    }
  }

  private drawPulses(ctx: CanvasRenderingContext2D, pal: Palette, gc: { x: number; y: number }, cent: Map<string, { x: number; y: number }>, px: number) {
    const sim = this.sim!;
    const now = performance.now();
    this.pulses = this.pulses.filter((p) => now - p.start < PULSE_KEEP);
    const comet = (x0: number, y0: number, x1: number, y1: number, u: number) => {
      if (u <= 0 || u >= 1) return;
      for (let k = 0; k < 8; k++) {
        const v = clamp(u - k * 0.03, 0, 1);
        this.glow(ctx, x0 + (x1 - x0) * v, y0 + (y1 - y0) * v, (6 - k * 0.5) * px * 2, pal.hub, 0.7 * (1 - k / 8));
      }
    };
    for (const p of this.pulses) {
      const age = now - p.start;
      const members = p.ids.map((id) => sim.byId.get(id)).filter((i): i is number => i !== undefined);
      const projects = Array.from(new Set(members.map((i) => sim.nodes[i].project ?? "")));
      projects.forEach((proj, k) => {
        const c = cent.get(proj);
        if (c) comet(gc.x, gc.y, c.x, c.y, (age - 70 * k) / 650);
      });
      members.forEach((i, k) => {
        const n = sim.nodes[i];
        const c = cent.get(n.project ?? "") ?? gc;
        comet(c.x, c.y, n.dx, n.dy, (age - 520 - 110 * k) / 520);
        comet(n.dx, n.dy, gc.x, gc.y, (age - 2700 - 60 * k) / 950);
        if (k > 0) {
          const prev = sim.nodes[members[k - 1]];
          const from = 1500 + 150 * k;
          if (age > from && age < 5200) {
            const fade = Math.min(1, (age - from) / 250) * Math.min(1, (5200 - age) / 600);
            ctx.globalAlpha = 0.4 * fade;
            ctx.strokeStyle = pal.hub;
            ctx.lineWidth = px;
            ctx.beginPath();
            ctx.moveTo(prev.dx, prev.dy);
            ctx.lineTo(n.dx, n.dy);
            ctx.stroke();
            comet(prev.dx, prev.dy, n.dx, n.dy, ((age - from) % 700) / 700);
          }
        }
      });
      const bump = (center: number, width: number) => (Math.abs(age - center) < width / 2 ? 0.5 + 0.5 * Math.cos(((age - center) / (width / 2)) * Math.PI) : 0);
      const g = Math.max(bump(190, 380), bump(3650, 520));
      if (g > 0) this.glow(ctx, gc.x, gc.y, (64 + 90 * g) * px, pal.hub, 0.5 * g);
    }
  }

  private drawLabels(ctx: CanvasRenderingContext2D, pal: Palette, projects: Array<[string, { x: number; y: number }]>, cent: Map<string, { n: number }>) {
    const sim = this.sim!;
    const scale = this.transform.scale;
    type Cand = { key: string; text: string; pri: number; x: number; y: number; r: number; hub: boolean; project: string };
    const cands: Cand[] = [];
    for (const [p, c] of projects) {
      if (!this.labels && p !== this.filterProject) continue;
      const s = this.toScreen(c.x, c.y);
      cands.push({ key: `hub:${p}`, text: cutLabel(p, 28), pri: 10_000_000 + (cent.get(p)?.n ?? 0), x: s.x, y: s.y, r: 10, hub: true, project: p });
    }
    const nodes = sim.nodes;
    const memLabels = this.labels && scale >= 1.15 && nodes.length <= 1500;
    const hot = new Set<number>();
    if (this.hovered !== null) hot.add(this.hovered);
    const now = performance.now();
    if (memLabels || this.hovered !== null) {
      const z = clamp((scale - 1.15) / 1.6, 0, 1);
      const perProject = 1 + Math.round(11 * z);
      const total = 6 + Math.round(46 * z);
      const mem: Cand[] = [];
      nodes.forEach((n, i) => {
        const s = this.toScreen(n.dx, n.dy);
        if (s.x < 40 || s.x > this.w - 40 || s.y < 20 || s.y > this.h - 20) return;
        let pri: number;
        const hl = this.highlights.get(n.id);
        if (i === this.hovered) pri = 1_000_000;
        else if (hl !== undefined && now >= hl && now - hl < 4500) pri = 50_000 + n.imp;
        else if (this.matches.has(i)) pri = 20_000 + n.imp;
        else if (this.hovered !== null && sim.neighbours[this.hovered].has(i)) pri = 5_000 + n.imp;
        else if (memLabels) pri = 100 + 10 * n.imp + Math.min(20, n.degree) + (this.labelPlaced.has(n.id) ? 40 : 0);
        else return;
        const text = cleanLabel(n.label ?? n.content ?? "", i === this.hovered ? 64 : 38);
        mem.push({ key: n.id, text, pri, x: s.x, y: s.y, r: n.r * scale, hub: false, project: n.project ?? "" });
      });
      mem.sort((a, b) => b.pri - a.pri);
      const per = new Map<string, number>();
      let kept = 0;
      for (const c of mem) {
        if (c.pri < 1000) {
          const k = per.get(c.project) ?? 0;
          if (k >= perProject || kept >= total) continue;
          per.set(c.project, k + 1);
        }
        kept += 1;
        cands.push(c);
        if (kept >= 160) break;
      }
    }
    cands.sort((a, b) => b.pri - a.pri);
    const placed: Array<{ x: number; y: number; w: number; h: number }> = [];
    const hubBoxes = projects.map(([, c]) => {
      const s = this.toScreen(c.x, c.y);
      const side = 20 * Math.max(1, 0.6 * scale);
      return { x: s.x - side / 2, y: s.y - side / 2, w: side, h: side };
    });
    const clear = (b: { x: number; y: number; w: number; h: number }) =>
      [...placed, ...hubBoxes].every((o) => b.x + b.w + 3 <= o.x || o.x + o.w + 3 <= b.x || b.y + b.h + 3 <= o.y || o.y + o.h + 3 <= b.y);
    const inside = (b: { x: number; y: number; w: number; h: number }) => b.x >= 4 && b.x + b.w <= this.w - 4 && b.y >= 58 && b.y + b.h <= this.h - 4;
    const limit = projects.length + 52 + (this.hovered !== null ? 12 : 0) + this.matches.size + 8;
    const next = new Map<string, { side: number; alpha: number }>();
    ctx.textBaseline = "middle";
    for (const c of cands) {
      if (next.size >= limit) break;
      ctx.font = c.hub ? "500 11px Geist, sans-serif" : "11px Geist, sans-serif";
      const tw = ctx.measureText(c.text).width + 10;
      const bh = 18;
      const d = 0.62 * c.r + 7;
      const boxes = c.hub
        ? [{ x: c.x - tw / 2, y: c.y + 14, w: tw, h: bh }]
        : [
            { x: c.x + d, y: c.y - bh / 2, w: tw, h: bh },
            { x: c.x - d - tw, y: c.y - bh / 2, w: tw, h: bh },
            { x: c.x - tw / 2, y: c.y - d - bh, w: tw, h: bh },
            { x: c.x - tw / 2, y: c.y + d, w: tw, h: bh },
          ];
      const prev = this.labelPlaced.get(c.key);
      const order = boxes.map((_, i) => i);
      if (prev && prev.side < boxes.length) order.sort((a, b) => (a === prev.side ? -1 : b === prev.side ? 1 : 0));
      for (const side of order) {
        const b = boxes[side];
        if (!inside(b) && !c.hub) continue;
        if (!clear(b)) continue;
        placed.push(b);
        const alpha = this.reduced ? 1 : (prev?.alpha ?? 0) + (1 - (prev?.alpha ?? 0)) * 0.22;
        next.set(c.key, { side, alpha });
        ctx.globalAlpha = alpha * (c.hub ? 0.85 : 0.72);
        ctx.fillStyle = pal.labelBg;
        ctx.beginPath();
        ctx.roundRect(b.x, b.y, b.w, b.h, 4);
        ctx.fill();
        ctx.globalAlpha = alpha;
        ctx.fillStyle = c.key === (this.hovered !== null ? nodes[this.hovered].id : "") ? pal.hub : pal.label;
        ctx.textAlign = "left";
        ctx.fillText(c.text, b.x + 5, b.y + bh / 2);
        break;
      }
    }
    this.labelPlaced = next;
  }

  private drawWheel(ctx: CanvasRenderingContext2D, pal: Palette, light: boolean): void {
    const wheel = this.wheel;
    this.hubPos = [];
    if (!wheel) return;
    const { scale, tx, ty } = this.transform;
    ctx.setTransform(this.dpr * scale, 0, 0, this.dpr * scale, this.dpr * tx, this.dpr * ty);
    const cx = this.w / 2;
    const cy = this.h / 2;
    const n = wheel.hubs.length;
    const R = 0.3 * Math.min(this.w, this.h);
    const q = this.search.trim();
    const matching = wheel.hubs.map((h) => hubMatches(h, q));
    const anyMatch = q === "" || matching.some(Boolean);
    const dimmed = (i: number) => q !== "" && anyMatch && !matching[i];
    ctx.globalCompositeOperation = light ? "source-over" : "lighter";
    wheel.hubs.forEach((hub, i) => {
      const ang = (i / n) * 2 * Math.PI - Math.PI / 2 + this.shownRotation;
      const x = cx + R * Math.cos(ang);
      const y = cy + R * Math.sin(ang);
      const dim = dimmed(i);
      ctx.globalAlpha = dim ? 0.05 : 0.16;
      ctx.strokeStyle = hub.color;
      ctx.lineWidth = 1;
      ctx.beginPath();
      ctx.moveTo(cx, cy);
      ctx.quadraticCurveTo((cx + x) / 2 + 0.1 * (y - cy), (cy + y) / 2 - 0.1 * (x - cx), x, y);
      ctx.stroke();
      const isMemory = hub.kind === "memory";
      const r = isMemory ? 2.5 + (3.5 * (Math.min(10, Math.max(1, Number(hub.memory?.importance ?? 5))) - 1)) / 9 + 1 : 7 + Math.min(9, 2.2 * Math.log2(1 + hub.count));
      if (!isMemory) {
        const spread = Math.min(0.5, (0.42 * 2 * Math.PI) / n);
        hub.leaves.forEach((_, k) => {
          const a = ang + (hub.leaves.length > 1 ? (k / (hub.leaves.length - 1) - 0.5) * 2 * spread : 0);
          const d = 0.065 * Math.min(this.w, this.h) * (0.7 + 0.18 * (k % 3));
          ctx.globalAlpha = dim ? 0.25 : 0.8;
          ctx.fillStyle = nodeGrey(7, light);
          ctx.beginPath();
          ctx.arc(x + d * Math.cos(a), y + d * Math.sin(a), 1.8, 0, 2 * Math.PI);
          ctx.fill();
        });
      }
      const hovered = this.hoveredHub === i;
      this.glow(ctx, x, y, r * (hovered ? 3.4 : 2.6), hub.color, dim ? 0.1 : 0.5);
      ctx.globalAlpha = dim ? 0.22 : 1;
      if (isMemory) {
        ctx.fillStyle = hub.color;
        ctx.beginPath();
        ctx.arc(x, y, r, 0, 2 * Math.PI);
        ctx.fill();
      } else {
        ctx.fillStyle = pal.bgCenter;
        ctx.strokeStyle = hub.color;
        ctx.lineWidth = hovered ? 2 : 1.4;
        ctx.beginPath();
        ctx.arc(x, y, r, 0, 2 * Math.PI);
        ctx.fill();
        ctx.stroke();
        ctx.fillStyle = hub.color;
        ctx.font = "600 11px Geist, sans-serif";
        ctx.textAlign = "center";
        ctx.textBaseline = "middle";
        ctx.fillText(hub.label.replace(/^#/, "").charAt(0).toUpperCase(), x, y);
      }
      const s = this.toScreen(x, y);
      this.hubPos.push({ x: s.x, y: s.y, r: r * scale });
      if (this.labels) {
        const off = r + (isMemory ? 16 : 30);
        const lx = x + off * Math.cos(ang);
        const ly = y + off * Math.sin(ang);
        const c = Math.cos(ang);
        ctx.textAlign = c > 0.25 ? "left" : c < -0.25 ? "right" : "center";
        ctx.fillStyle = pal.label;
        ctx.font = isMemory ? "11px Geist, sans-serif" : "600 11px Geist, sans-serif";
        const text = cutLabel(isMemory ? cleanLabel(hub.label, 38) : hub.label, 21);
        ctx.fillText(isMemory ? text : text.toUpperCase(), lx, ly);
        if (!isMemory) {
          ctx.fillStyle = pal.dimLabel;
          ctx.font = "10px Geist, sans-serif";
          ctx.fillText(hubCount(hub, this.lang), lx, ly + 14);
        }
      }
    });
    // The centre.
    this.glow(ctx, cx, cy, 34, wheel.centerColor, 0.6);
    ctx.globalAlpha = 1;
    ctx.fillStyle = wheel.centerColor;
    ctx.beginPath();
    ctx.arc(cx, cy, 9, 0, 2 * Math.PI);
    ctx.fill();
    const t = performance.now();
    for (let k = 0; k < 14; k++) {
      const a = (k / 14) * 2 * Math.PI + (this.reduced ? 0 : t * 0.0002);
      ctx.globalAlpha = 0.25;
      ctx.fillRect(cx + 22 * Math.cos(a), cy + 22 * Math.sin(a), 1.2, 1.2);
    }
    ctx.globalAlpha = 1;
    ctx.textAlign = "center";
    ctx.font = "600 12px Geist, sans-serif";
    ctx.fillStyle = wheel.centerColor;
    ctx.fillText(cutLabel(wheel.centerLabel, 25).toUpperCase(), cx, cy + 28);
    if (wheel.depth > 0) {
      ctx.fillStyle = pal.dimLabel;
      ctx.font = "10px Geist, sans-serif";
      ctx.fillText(this.lang === "fr" ? "↑ remonter" : "↑ back", cx, cy + 44);
    }
    ctx.globalCompositeOperation = "source-over";
  }
}

/** Helper for the screen: the theme colour of a node's project, or its own. */
export { colorOf };
