import { describe, expect, it } from "vitest";
import { levelLabel, levelLine } from "./levels";

// The engine's reply for a level: French texts, tokens already worded.
const MAX = { label: "Complet", tokens: "~1200 tokens", desc: "8 souvenirs, texte entier et voisins du graphe." };

describe("retrieval level texts", () => {
  it.each([
    ["max", MAX, "fr", "Complet — 8 souvenirs, texte entier et voisins du graphe. (~1200 tokens / recherche)"],
    ["max", MAX, "en", "Complete — 8 memories, whole text and graph neighbours. (~1200 tokens / search)"],
    ["low", { label: "Essentiel", tokens: "~100 tokens", desc: "x" }, "en", "Essential — The 3 closest memories, in short excerpts. (~100 tokens / search)"],
    // A bare estimate gets its unit once; a level the dashboard does not know keeps the engine's texts.
    ["mid", { tokens: 400 }, "fr", "Équilibré — 5 souvenirs, extraits moyens. (≈ 400 tokens / recherche)"],
    ["ultra", { label: "Ultra", tokens: "~3000 tokens", desc: "Tout." }, "en", "Ultra — Tout. (~3000 tokens / search)"],
  ] as const)("%s in %s", (name, info, lang, line) => {
    expect(levelLine(name, info, lang)).toBe(line);
  });

  it("names a level without a label by its key", () => {
    expect(levelLabel("ultra", {}, "fr")).toBe("ultra");
  });
});
