const ACCEPTED_TYPES = new Set(["preference", "technical_decision", "context", "intention", "note", "todo", "bug"]);

export interface ImportItem {
  content: string;
  type: string;
  project: string;
}

function cutChars(text: string, max: number): string {
  const chars = Array.from(text);
  return chars.length <= max ? text : chars.slice(0, max).join("");
}

/**
 * Reads the list an AI answered with: the text from its first "[" to its last "]", parsed as a
 * JSON list of {content, type, project}. Returns null when no usable item is found.
 */
export function readAiReply(text: string): ImportItem[] | null {
  const start = text.indexOf("[");
  const end = text.lastIndexOf("]");
  if (start < 0 || end < start) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text.slice(start, end + 1));
  } catch {
    return null;
  }
  if (!Array.isArray(parsed)) return null;
  const items: ImportItem[] = [];
  for (const el of parsed) {
    if (typeof el !== "object" || el === null || Array.isArray(el)) continue;
    const o = el as Record<string, unknown>;
    if (typeof o.content !== "string" || o.content.trim() === "") continue;
    items.push({
      content: cutChars(o.content.trim(), 10_000),
      type: typeof o.type === "string" && ACCEPTED_TYPES.has(o.type) ? o.type : "note",
      project: typeof o.project === "string" ? cutChars(o.project.trim(), 80) : "",
    });
    if (items.length === 1000) break;
  }
  return items.length > 0 ? items : null;
}

/** The memories of an import file: a list as it is, or the `memories` list of an export. */
export function fileMemories(parsed: unknown): unknown[] | null {
  if (Array.isArray(parsed)) return parsed;
  if (typeof parsed === "object" && parsed !== null) {
    const m = (parsed as Record<string, unknown>).memories;
    if (Array.isArray(m)) return m;
  }
  return null;
}

/** Today's UTC date as YYYY-MM-DD, for export file names. */
export function utcDate(now: Date): string {
  return now.toISOString().slice(0, 10);
}
