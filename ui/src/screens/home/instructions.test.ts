import { describe, expect, it } from "vitest";
import { guideFor, instructionsText } from "./instructions";
import { topProjects } from "./Home";

describe("instructions text", () => {
  it.each(["fr", "en"] as const)("in %s, the save mode ask replaces only the third rule", (lang) => {
    const auto = instructionsText(lang, "auto").split("\n");
    const ask = instructionsText(lang, "ask").split("\n");
    expect(auto).toHaveLength(6);
    expect(ask).toHaveLength(6);
    ask.forEach((line, i) => {
      if (i === 3) {
        expect(line).not.toBe(auto[i]);
        expect(line.startsWith("3. ")).toBe(true);
        expect(line).toMatch(lang === "fr" ? /demande-moi/ : /ask me/);
      } else expect(line).toBe(auto[i]);
    });
  });

  it("falls back to English for another language", () => {
    expect(guideFor("de").mainPrompt).toBe(guideFor("en").mainPrompt);
    expect(guideFor("fr").guides.map((g) => g.id)).toEqual(["claude", "claude-code", "chatgpt", "perplexity"]);
  });
});

describe("top projects", () => {
  it("sorts by count, ties in the engine's order, missing counts as 0, six at most", () => {
    const ps = [{ name: "a", count: 1 }, { name: "b" }, { name: "c", count: 5 }, { name: "d", count: 1 }, { name: "e", count: 2 }, { name: "f", count: 0 }, { name: "g", count: 9 }];
    expect(topProjects(ps).map((p) => p.name)).toEqual(["g", "c", "e", "a", "d", "b"]);
  });
});
