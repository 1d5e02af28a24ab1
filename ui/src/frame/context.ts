import { createContext, useContext } from "react";
import type { Account, Identity, Mode, Project, Stats, View } from "./types";

export interface Frame {
  mode: Mode;
  account: Account | null;
  /** The hosted account's MCP address, from the engine's mode reply ("" until one came). */
  mcpUrl: string;
  identity: Identity | null;
  projects: Project[];
  projectsLoaded: boolean;
  stats: Stats | null;
  activeProject: string | null;
  view: View;
  refresh: () => void;
  pickProject: (name: string | null) => void;
  navigate: (view: View) => void;
  useLocal: () => void;
  useCloud: () => void;
  signOut: () => void;
  toast: (text: string) => void;
}

const noop = () => undefined;

export const FrameContext = createContext<Frame>({
  mode: "local",
  account: null,
  mcpUrl: "",
  identity: null,
  projects: [],
  projectsLoaded: false,
  stats: null,
  activeProject: null,
  view: "dashboard",
  refresh: noop,
  pickProject: noop,
  navigate: noop,
  useLocal: noop,
  useCloud: noop,
  signOut: noop,
  toast: noop,
});

export function useFrame(): Frame {
  return useContext(FrameContext);
}
