export type Screen = "loading" | "welcome" | "login" | "app";
export type View = "dashboard" | "memory" | "graph" | "plans" | "setup" | "settings" | "cloud";
export type Mode = "local" | "cloud";

export interface Account {
  signed_in?: boolean;
  username?: string | null;
  plan?: string | null;
  expires_at?: string | null;
  expired?: boolean;
}

export interface ModeReply {
  mode?: Mode | null;
  account?: Account | null;
  mcp_url?: string;
}

export interface Identity {
  username?: string | null;
  memory_count?: number | null;
  ui_lang?: string | null;
  plan?: string | null;
  [key: string]: unknown;
}

export interface Project {
  name: string;
  description?: string;
  count?: number | null;
  created_at?: string;
  parent?: string | null;
}

export interface Stats {
  total?: number;
  [key: string]: unknown;
}

export interface ModeOutcome {
  dataMode: Mode;
  mode: Mode | null;
  screen: Screen;
  account: Account | null;
  /** The hosted account's MCP address as the engine gives it; null when the reply has none. */
  mcpUrl: string | null;
  /** Set when the outcome sends the user to the sign-in screen. */
  loginReturn?: "welcome" | "app";
}

/** What a reply of the application mode asks the frame to show. */
export function modeOutcome(reply: ModeReply | null): ModeOutcome {
  const account = reply?.account ?? null;
  const mode = reply?.mode ?? null;
  const mcpUrl = typeof reply?.mcp_url === "string" && reply.mcp_url.trim() !== "" ? reply.mcp_url.trim() : null;
  if (mode === null || (mode !== "local" && mode !== "cloud")) {
    return { dataMode: "local", mode: null, screen: "welcome", account, mcpUrl };
  }
  if (mode === "cloud" && !account?.signed_in) {
    return { dataMode: "cloud", mode: "cloud", screen: "login", account, mcpUrl, loginReturn: "welcome" };
  }
  return { dataMode: mode, mode, screen: "app", account, mcpUrl };
}

/** The outcome when the mode could not be read: the application in local mode. */
export const UNREADABLE_MODE: ModeOutcome = { dataMode: "local", mode: "local", screen: "app", account: null, mcpUrl: null };
