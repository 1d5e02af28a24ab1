import type { Lang } from "../../lib/lang";

export interface Theme {
  key: string;
  fr: string;
  en: string;
  hue: number;
  sat: number;
  keywords: string[];
}

// Order matters: it is the order of display and of keyword matching.
export const THEMES: Theme[] = [
  { key: "sante", fr: "Santé", en: "Health", hue: 4, sat: 68, keywords: ["sante", "santé", "health", "medic", "fitness", "marathon", "running", "sport", "gym"] },
  { key: "immobilier", fr: "Immobilier", en: "Real estate", hue: 28, sat: 78, keywords: ["immobilier", "immo", "appartement", "maison"] },
  {
    key: "finance", fr: "Finance", en: "Finance", hue: 140, sat: 60,
    keywords: ["trading", "trade", "budget", "assurance", "retraite", "futures", "bourse", "crypto", "argent", "banque", "finance", "finances", "money", "invest"],
  },
  {
    key: "perso", fr: "Personnel", en: "Personal", hue: 320, sat: 58,
    keywords: ["perso", "van-life", "vanlife", "voiture", "famille", "vie", "home", "family", "friends", "cooking", "recipe", "travel", "trip", "japan", "holiday", "reading", "books", "music", "gigs", "personal"],
  },
  {
    key: "business", fr: "Business / Sites", en: "Business / Sites", hue: 190, sat: 62,
    keywords: ["seo", "streaming", "media", "client", "saas", "site", "freelance", "clients", "career", "newsletter", "consulting", "agency", "marketing"],
  },
  {
    key: "info", fr: "Informatique", en: "Tech", hue: 222, sat: 64,
    keywords: ["olmex", "hyprland", "arch", "linux", "config", "macbook", "mac", "nas", "code", "gaming", "pc", "wallpaper", "-os", "os", "rust", "dev", "design system", "app", "software", "learning"],
  },
  { key: "divers", fr: "Divers", en: "Other", hue: 250, sat: 12, keywords: [] },
];

export const THEME_INDEX = new Map(THEMES.map((t, i) => [t.key, i]));

export function themeLabel(key: string, lang: Lang): string {
  const th = THEMES[THEME_INDEX.get(key) ?? THEMES.length - 1];
  return lang === "fr" ? th.fr : th.en;
}

/** The theme of a project: the first theme with a keyword inside the lower-cased name. */
export function themeOf(project: string | null | undefined): string {
  const name = (project ?? "").toLowerCase();
  if (name === "") return "divers";
  for (const th of THEMES) {
    if (th.keywords.some((k) => name.includes(k))) return th.key;
  }
  return "divers";
}

/** HSL (degrees, percents) to a six-digit hexadecimal colour. */
export function hslHex(h: number, s: number, l: number): string {
  const hue = ((h % 360) + 360) % 360;
  const sat = s / 100;
  const lig = l / 100;
  const a = sat * Math.min(lig, 1 - lig);
  const f = (n: number) => {
    const k = (n + hue / 30) % 12;
    const c = lig - a * Math.max(-1, Math.min(k - 3, 9 - k, 1));
    return Math.round(255 * c)
      .toString(16)
      .padStart(2, "0");
  };
  return `#${f(0)}${f(8)}${f(4)}`;
}

function themeOfKey(key: string): Theme {
  return THEMES[THEME_INDEX.get(key) ?? THEMES.length - 1];
}

export function themeColor(key: string): string {
  const th = themeOfKey(key);
  return hslHex(th.hue, th.sat, 60);
}

/** 32-bit string hash (h = 31·h + code, wrapping), signed. */
export function hash32(text: string): number {
  let h = 0;
  for (let i = 0; i < text.length; i++) h = (Math.imul(31, h) + text.charCodeAt(i)) | 0;
  return h;
}

/** Phase of an id or name: the unsigned hash modulo 6283, over 1000 (0 to 6.282). */
export function phaseOf(text: string): number {
  return (hash32(text) >>> 0) % 6283 / 1000;
}

/** Colours of the loaded project names, spread within each theme's hue. */
export function projectColors(names: string[]): Map<string, string> {
  const distinct = Array.from(new Set(names.filter((n) => n !== ""))).sort();
  const groups = new Map<string, string[]>();
  for (const n of distinct) {
    const k = themeOf(n);
    if (!groups.has(k)) groups.set(k, []);
    groups.get(k)!.push(n);
  }
  const out = new Map<string, string>();
  for (const [key, group] of groups) {
    const th = themeOfKey(key);
    const r = group.length;
    group.forEach((name, i) => {
      const u = r === 1 ? 0.5 : i / (r - 1);
      const hue = (th.hue + (u - 0.5) * 36 + 360) % 360;
      const light = r === 1 ? 62 : 50 + 24 * u;
      const sat = key === "divers" ? 14 + 3 * i : th.sat;
      out.set(name, hslHex(hue, sat, light));
    });
  }
  return out;
}

/** The colour of a name missing from the map: grey when empty, else from its hash. */
export function fallbackColor(name: string): string {
  if (name === "") return "#9C9C9C";
  const th = themeOfKey(themeOf(name));
  const a = Math.abs(hash32(name));
  return hslHex(th.hue + (a % 36) - 18, th.sat, 52 + (a % 22));
}

/** The grey of a node by importance (1..10, clamped). */
export function nodeGrey(importance: number, light: boolean): string {
  const i = Math.min(10, Math.max(1, importance));
  const u = (i - 1) / 9;
  const v = Math.round(light ? 154 + (43 - 154) * u : 107 + (217 - 107) * u);
  const h = v.toString(16).padStart(2, "0");
  return `#${h}${h}${h}`;
}

export const PALETTES = {
  dark: {
    bgCenter: "#0b0b0a", bgEdge: "#000000", hub: "#f5f4f1", hubHalo: "rgba(245,244,241,.18)", edge: "#f5f4f1",
    label: "#d9d9d6", dimLabel: "#8a8a85", labelBg: "rgba(13,13,12,.82)",
  },
  light: {
    bgCenter: "#f5f4f1", bgEdge: "#e8e7e3", hub: "#111111", hubHalo: "rgba(17,17,17,.10)", edge: "#111111",
    label: "#2b2b29", dimLabel: "#63635f", labelBg: "rgba(245,244,241,.88)",
  },
};

export type Palette = (typeof PALETTES)["dark"];

/** A node's radius by importance: 2.5 to 6. */
export function nodeRadius(importance: number): number {
  return 2.5 + (3.5 * (importance - 1)) / 9;
}
