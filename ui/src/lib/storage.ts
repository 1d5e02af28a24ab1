// Local storage behind guards: a storage failure reads as an absent key and a write is dropped.

export function readKey(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeKey(key: string, value: string | null): void {
  try {
    if (value === null) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
  } catch {
    /* storage unavailable: the setting lives for this page only */
  }
}

export const LANG_KEY = "olmex-ui-lang";
export const THEME_KEY = "olmex-theme";
export const INSTRUCTIONS_KEY = "olmex_instructions_ok";
export const GRAPH_LAYOUT_KEY = "olmex_graph_layout";
