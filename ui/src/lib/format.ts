import type { Lang } from "./lang";

const TYPE_LABELS: Record<string, [string, string]> = {
  technical_decision: ["Décision", "Decision"],
  preference: ["Préférence", "Preference"],
  intention: ["Intention", "Intention"],
  context: ["Contexte", "Context"],
  note: ["Note", "Note"],
  todo: ["À faire", "To-do"],
  bug: ["Problème", "Issue"],
  architecture: ["Architecture", "Architecture"],
};

/** The noun that goes with a count: singular for one (in French for zero too), else plural. */
export function nounFor(n: number, lang: Lang, fr: [string, string], en: [string, string]): string {
  const [one, many] = lang === "fr" ? fr : en;
  const single = lang === "fr" ? Math.abs(n) < 2 : n === 1;
  return single ? one : many;
}

/** "<n> <noun>", the noun in the number that the count asks for. */
export function counted(n: number, lang: Lang, fr: [string, string], en: [string, string]): string {
  return `${n} ${nounFor(n, lang, fr, en)}`;
}

/** A memory type as shown; an empty or missing type is a note, unknown types show unchanged. */
export function typeLabel(type: string | null | undefined, lang: Lang): string {
  const key = type && type !== "" ? type : "note";
  const pair = TYPE_LABELS[key];
  if (!pair) return key;
  return lang === "fr" ? pair[0] : pair[1];
}

/** The type of a memory item, "note" when the engine gave none or an empty one. */
export function memoryType(type: unknown): string {
  return typeof type === "string" && type !== "" ? type : "note";
}

/** The importance of an item (1..10 as a number), or null when absent or empty. */
export function importanceOf(v: unknown): number | null {
  if (typeof v === "number" && Number.isFinite(v)) return v;
  if (typeof v === "string" && v.trim() !== "") {
    const n = Number(v);
    return Number.isFinite(n) ? n : null;
  }
  return null;
}

/** Lit dots of the importance: rounded and clamped to 0..10, 5 when absent. */
export function importanceDots(v: unknown): number {
  const n = importanceOf(v);
  if (n === null) return 5;
  return Math.min(10, Math.max(0, Math.round(n)));
}

/** "il y a 3 min" / "3 min ago", … or the date itself beyond 30 days; "" for no date. */
export function relativeTime(date: string | null | undefined, now: number, lang: Lang): string {
  if (!date) return "";
  const at = Date.parse(date);
  if (Number.isNaN(at)) return "";
  const age = Math.max(0, (now - at) / 1000);
  const fr = lang === "fr";
  if (age < 60) return fr ? "à l'instant" : "just now";
  if (age < 3600) {
    const m = Math.floor(age / 60);
    return fr ? `il y a ${m} min` : `${m} min ago`;
  }
  if (age < 86400) {
    const h = Math.floor(age / 3600);
    return fr ? `il y a ${h} h` : `${h} h ago`;
  }
  const d = Math.floor(age / 86400);
  if (d < 30) {
    const s = d > 1 ? "s" : "";
    return fr ? `il y a ${d} jour${s}` : `${d} day${s} ago`;
  }
  return new Date(at).toLocaleDateString(fr ? "fr-FR" : "en-GB", {
    day: "numeric",
    month: "short",
    year: "numeric",
    timeZone: "Europe/Paris",
  });
}

/** A date and time with the medium date and short time styles, in the computer's time zone. */
export function dateTime(date: string | null | undefined, lang: Lang): string {
  if (!date) return "";
  const at = Date.parse(date);
  if (Number.isNaN(at)) return "";
  return new Date(at).toLocaleString(lang === "fr" ? "fr-FR" : "en-GB", {
    dateStyle: "medium",
    timeStyle: "short",
  });
}

/** Cuts a text to `max` code points, adding "…" when it was longer. */
export function cut(text: string, max: number): string {
  const chars = Array.from(text);
  return chars.length <= max ? text : `${chars.slice(0, max).join("")}…`;
}

/** The tags of an item as a list of texts (a missing value is none). */
export function tagsOf(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
}
