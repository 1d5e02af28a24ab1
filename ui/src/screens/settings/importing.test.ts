import { describe, expect, it } from "vitest";
import { fileMemories, readAiReply, utcDate } from "./importing";

describe("reading an AI's reply", () => {
  it("takes the list between the first [ and the last ]", () => {
    const reply = 'Voici : [{"content": " Je code en Rust ", "type": "preference", "project": " dev "}] Bonne journée [sic]';
    expect(readAiReply(reply)).toBeNull(); // "[sic]" closes the span after the list: not JSON
    const ok = 'Voici la liste :\n[{"content": " Je code en Rust ", "type": "preference", "project": " dev "}]\nBonne journée.';
    expect(readAiReply(ok)).toEqual([{ content: "Je code en Rust", type: "preference", project: "dev" }]);
  });

  it("keeps accepted types, drops blank contents, defaults the rest", () => {
    const items = readAiReply(JSON.stringify([{ content: "a", type: "architecture" }, { content: "   " }, { content: "b", type: "bug", project: 3 }, "text", null]));
    expect(items).toEqual([
      { content: "a", type: "note", project: "" },
      { content: "b", type: "bug", project: "" },
    ]);
  });

  it("cuts long texts and sends at most 1,000 items", () => {
    const many = Array.from({ length: 1500 }, (_, i) => ({ content: `fact ${i}`, project: "p".repeat(100) }));
    const items = readAiReply(JSON.stringify(many))!;
    expect(items).toHaveLength(1000);
    expect(items[0].project).toHaveLength(80);
    expect(readAiReply(JSON.stringify([{ content: "x".repeat(12000) }]))![0].content).toHaveLength(10000);
  });

  it.each(["no list here", "] before [", "[1, 2]", "[]", '{"content": "x"}'])("finds no list in %j", (text) => {
    expect(readAiReply(text)).toBeNull();
  });
});

describe("import files", () => {
  it("sends the memories of an export and a bare list whole", () => {
    const list = [{ id: "1" }];
    expect(fileMemories({ memories: list, plans: [{}], projects: [] })).toBe(list);
    expect(fileMemories(list)).toBe(list);
    expect(fileMemories({ data: [] })).toBeNull();
    expect(fileMemories("x")).toBeNull();
  });

  it("names export files by the UTC date", () => {
    expect(utcDate(new Date("2026-03-01T23:30:00-05:00"))).toBe("2026-03-02");
  });
});
