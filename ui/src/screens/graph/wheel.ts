import { counted } from "../../lib/format";
import type { Lang } from "../../lib/lang";
import { colorOf, importanceOf, type GraphNode, type Sim } from "./sim";
import { THEMES, themeColor, themeLabel, themeOf } from "./themes";

export type HubKind = "theme" | "project" | "tag" | "memory";

export interface PathStep {
  kind: HubKind;
  key: string;
  label: string;
  color: string;
}

export interface Hub {
  kind: HubKind;
  key: string;
  label: string;
  color: string;
  count: number;
  /** What the hub's second line counts: projects of a theme, else its memories. */
  sub: number;
  leaves: GraphNode[];
  memory?: GraphNode;
}

const HUB_UNITS: Record<Exclude<HubKind, "memory">, { fr: [string, string]; en: [string, string] }> = {
  theme: { fr: ["projet", "projets"], en: ["project", "projects"] },
  project: { fr: ["tag/souvenir", "tags/souvenirs"], en: ["tag/memory", "tags/memories"] },
  tag: { fr: ["souvenir", "souvenirs"], en: ["memory", "memories"] },
};

/** The second line of a hub other than a memory: "1 projet", "3 souvenirs", … */
export function hubCount(hub: Hub, lang: Lang): string {
  if (hub.kind === "memory") return "";
  const unit = HUB_UNITS[hub.kind];
  return counted(hub.sub, lang, unit.fr, unit.en);
}

export interface Wheel {
  centerLabel: string;
  centerColor: string;
  depth: number;
  hubs: Hub[];
}

const UNTAGGED = "\u0000untagged";

/** The wheel at a path: themes, then a theme's projects, a project's tags, a tag's memories. */
export function buildWheel(nodes: GraphNode[], sim: Pick<Sim, "colors">, path: PathStep[], activeProject: string | null, lang: Lang): Wheel {
  const fr = lang === "fr";
  const sorted = nodes.slice().sort((a, b) => importanceOf(b) - importanceOf(a));
  let hubs: Hub[] = [];
  let centerLabel = activeProject ?? (fr ? "Mémoire" : "Memory");
  let centerColor = "#aab3d6";
  if (path.length === 0) {
    for (const th of THEMES) {
      const mine = sorted.filter((n) => themeOf(n.project) === th.key);
      if (mine.length === 0) continue;
      hubs.push({ kind: "theme", key: th.key, label: themeLabel(th.key, lang), color: themeColor(th.key), count: mine.length, sub: new Set(mine.map((n) => n.project ?? "")).size, leaves: mine.slice(0, 12) });
    }
  } else if (path.length === 1) {
    const theme = path[0];
    centerLabel = theme.label;
    centerColor = theme.color;
    const groups = new Map<string, GraphNode[]>();
    for (const n of sorted) {
      if (themeOf(n.project) !== theme.key) continue;
      const p = n.project ?? "";
      if (!groups.has(p)) groups.set(p, []);
      groups.get(p)!.push(n);
    }
    hubs = Array.from(groups.entries()).map(([p, list]) => ({
      kind: "project" as const,
      key: p,
      label: p === "" ? (fr ? "(sans projet)" : "(no project)") : p,
      color: p === "" ? "#8b90ad" : colorOf(sim, p),
      count: list.length,
      sub: list.length,
      leaves: list.slice(0, 12),
    }));
  } else if (path.length === 2) {
    const project = path[1];
    centerLabel = project.label;
    centerColor = project.color;
    const groups = new Map<string, GraphNode[]>();
    for (const n of sorted) {
      if ((n.project ?? "") !== project.key || themeOf(n.project) !== path[0].key) continue;
      const tags = Array.isArray(n.tags) && n.tags.length > 0 ? n.tags : [UNTAGGED];
      for (const tag of tags) {
        if (!groups.has(tag)) groups.set(tag, []);
        groups.get(tag)!.push(n);
      }
    }
    hubs = Array.from(groups.entries()).map(([tag, list]) => ({
      kind: "tag" as const,
      key: tag,
      label: tag === UNTAGGED ? (fr ? "(sans étiquette)" : "(no tag)") : `#${tag}`,
      color: project.color,
      count: list.length,
      sub: list.length,
      leaves: list.slice(0, 12),
    }));
  } else {
    const project = path[1];
    const tag = path[2];
    centerLabel = tag.label;
    centerColor = tag.color;
    for (const n of sorted) {
      if ((n.project ?? "") !== project.key) continue;
      const tags = Array.isArray(n.tags) && n.tags.length > 0 ? n.tags : [UNTAGGED];
      if (!tags.includes(tag.key)) continue;
      hubs.push({ kind: "memory", key: n.id, label: n.label ?? n.content ?? "", color: tag.color, count: 1, sub: 1, leaves: [], memory: n });
    }
  }
  hubs.sort((a, b) => b.count - a.count || a.label.localeCompare(b.label));
  return { centerLabel, centerColor, depth: path.length, hubs };
}

/** Whether a hub matches a wheel search: its label, its memory's tags, its leaves' labels and tags. */
export function hubMatches(hub: Hub, text: string): boolean {
  const q = text.trim().toLowerCase();
  if (q === "") return true;
  const has = (s: string | undefined) => (s ?? "").toLowerCase().includes(q);
  if (has(hub.label)) return true;
  const nodes = hub.memory ? [hub.memory, ...hub.leaves] : hub.leaves;
  return nodes.some((n) => has(n.label) || (n.tags ?? []).some((t) => has(t)));
}
