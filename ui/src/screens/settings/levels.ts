import type { Lang } from "../../lib/lang";

/** One retrieval level as the engine describes it (its texts are French only). */
export interface LevelInfo {
  label?: string;
  tokens?: string | number;
  desc?: string;
}

// The dashboard's own texts for the engine's level keys, in both languages.
const LEVEL_TEXTS: Record<string, { label: [string, string]; desc: [string, string] }> = {
  low: { label: ["Essentiel", "Essential"], desc: ["Les 3 souvenirs les plus proches, en extraits courts.", "The 3 closest memories, in short excerpts."] },
  mid: { label: ["Équilibré", "Balanced"], desc: ["5 souvenirs, extraits moyens.", "5 memories, medium excerpts."] },
  high: { label: ["Détaillé", "Detailed"], desc: ["6 souvenirs, texte entier.", "6 memories, whole text."] },
  max: { label: ["Complet", "Complete"], desc: ["8 souvenirs, texte entier et voisins du graphe.", "8 memories, whole text and graph neighbours."] },
};

const pick = (pair: [string, string], lang: Lang) => (lang === "fr" ? pair[0] : pair[1]);

/** The level's name as shown: our own text for a known key, else the engine's label, else the key. */
export function levelLabel(name: string, info: LevelInfo, lang: Lang): string {
  const own = LEVEL_TEXTS[name];
  return own ? pick(own.label, lang) : info.label || name;
}

/** The level's description: our own text for a known key, else the engine's. */
export function levelDesc(name: string, info: LevelInfo, lang: Lang): string {
  const own = LEVEL_TEXTS[name];
  return own ? pick(own.desc, lang) : info.desc ?? "";
}

/**
 * The token cost as shown. The engine already sends it worded ("~1200 tokens"), which stays as
 * it is; a bare estimate gets its unit: "≈ 1200 tokens".
 */
export function tokensText(tokens: string | number | undefined): string {
  const text = tokens === undefined ? "" : String(tokens).trim();
  if (text === "" || /tokens?\b/i.test(text)) return text;
  return `≈ ${text} tokens`;
}

/** The line under the levels: "<label> — <desc> (<tokens> / recherche)". */
export function levelLine(name: string, info: LevelInfo, lang: Lang): string {
  const per = lang === "fr" ? "recherche" : "search";
  return `${levelLabel(name, info, lang)} — ${levelDesc(name, info, lang)} (${tokensText(info.tokens)} / ${per})`;
}
