import { dataCall, query, seg } from "../../lib/api";

/** A memory as the list and search replies give it. */
export interface MemoryItem {
  id: string;
  content: string;
  type?: string;
  project?: string;
  tags?: string[];
  created_at?: string;
  importance?: number | string;
}

export interface MemoryList {
  memories?: MemoryItem[];
  total?: number;
}

export function listMemories(limit: number, project: string | null): Promise<MemoryList | null> {
  return dataCall<MemoryList>(`/memory/list${query({ limit: String(limit), sort_by: "date", project })}`);
}

export function searchMemories(text: string, project: string | null): Promise<MemoryList | null> {
  return dataCall<MemoryList>("/memory/search", { method: "POST", body: { query: text, project, limit: 20 } });
}

export function storeMemory(content: string, project: string | null): Promise<unknown> {
  return dataCall("/memory/smart-store", { method: "POST", body: { content, type: "note", extra_tags: [], force_project: project } });
}

export function deleteMemory(id: string): Promise<unknown> {
  return dataCall(`/memory/${seg(id)}`, { method: "DELETE" });
}
