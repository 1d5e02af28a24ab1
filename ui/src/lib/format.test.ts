import { describe, expect, it } from "vitest";
import { counted, cut, importanceDots, memoryType, relativeTime, typeLabel } from "./format";

const NOW = Date.parse("2026-03-10T12:00:00Z");
const ago = (s: number) => new Date(NOW - s * 1000).toISOString();

describe("relative time", () => {
  it.each([
    [ago(0), "à l'instant", "just now"],
    [ago(59), "à l'instant", "just now"],
    [ago(-300), "à l'instant", "just now"],
    [ago(60), "il y a 1 min", "1 min ago"],
    [ago(3599), "il y a 59 min", "59 min ago"],
    [ago(3600), "il y a 1 h", "1 h ago"],
    [ago(86399), "il y a 23 h", "23 h ago"],
    [ago(86400), "il y a 1 jour", "1 day ago"],
    [ago(2 * 86400), "il y a 2 jours", "2 days ago"],
    [ago(29 * 86400 + 100), "il y a 29 jours", "29 days ago"],
    ["", "", ""],
    ["not a date", "", ""],
  ])("%s", (date, fr, en) => {
    expect(relativeTime(date, NOW, "fr")).toBe(fr);
    expect(relativeTime(date, NOW, "en")).toBe(en);
  });

  it("shows the Paris date beyond 30 days", () => {
    const d = "2026-01-31T23:30:00Z"; // already 1 February in Paris
    expect(relativeTime(d, NOW, "fr")).toBe("1 févr. 2026");
    expect(relativeTime(d, NOW, "en")).toBe("1 Feb 2026");
  });
});

describe("memory formatting", () => {
  it.each([
    ["technical_decision", "Décision", "Decision"],
    ["todo", "À faire", "To-do"],
    ["bug", "Problème", "Issue"],
    ["path_reference", "path_reference", "path_reference"],
    ["", "Note", "Note"],
    [undefined, "Note", "Note"],
  ])("type %s", (type, fr, en) => {
    expect(typeLabel(type, "fr")).toBe(fr);
    expect(typeLabel(type, "en")).toBe(en);
  });

  it("counts an empty type as a note", () => {
    expect(memoryType("")).toBe("note");
    expect(memoryType(null)).toBe("note");
    expect(memoryType("bug")).toBe("bug");
  });

  it.each([
    [7, 7],
    [7.6, 8],
    [12, 10],
    [-3, 0],
    [undefined, 5],
    ["", 5],
    ["9", 9],
  ])("importance %s lights %s dots", (v, n) => {
    expect(importanceDots(v)).toBe(n);
  });

  it("cuts by code points", () => {
    expect(cut("😀😀😀", 2)).toBe("😀😀…");
    expect(cut("abc", 3)).toBe("abc");
  });
});

describe("counted nouns", () => {
  it.each([
    [0, "0 souvenir", "0 memories"],
    [1, "1 souvenir", "1 memory"],
    [2, "2 souvenirs", "2 memories"],
    [12, "12 souvenirs", "12 memories"],
  ])("%i", (n, fr, en) => {
    expect(counted(n, "fr", ["souvenir", "souvenirs"], ["memory", "memories"])).toBe(fr);
    expect(counted(n, "en", ["souvenir", "souvenirs"], ["memory", "memories"])).toBe(en);
  });
});
