import { render } from "@testing-library/react";
import type { ReactNode } from "react";
import { vi } from "vitest";
import { FrameContext, type Frame } from "../frame/context";
import { AppLangProvider } from "../lib/lang";

/** A frame for one screen under test: local mode, nothing active, every action a spy. */
export const testFrame = (over: Partial<Frame> = {}): Frame => ({
  mode: "local",
  account: null,
  mcpUrl: "",
  identity: null,
  projects: [],
  projectsLoaded: true,
  stats: null,
  activeProject: null,
  view: "memory",
  refresh: vi.fn(),
  pickProject: vi.fn(),
  navigate: vi.fn(),
  useLocal: vi.fn(),
  useCloud: vi.fn(),
  signOut: vi.fn(),
  toast: vi.fn(),
  ...over,
});

/** Renders a screen in French inside the language provider and the given frame. */
export function mountScreen(node: ReactNode, f: Frame = testFrame()) {
  localStorage.setItem("olmex-ui-lang", "fr");
  return render(
    <AppLangProvider>
      <FrameContext.Provider value={f}>{node}</FrameContext.Provider>
    </AppLangProvider>,
  );
}
