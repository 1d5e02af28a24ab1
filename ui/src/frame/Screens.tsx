import { Home } from "../screens/home/Home";
import { Memories } from "../screens/memories/Memories";
import { GraphScreen } from "../screens/graph/GraphScreen";
import { Plans } from "../screens/plans/Plans";
import { Setup } from "../screens/setup/Setup";
import { Settings } from "../screens/settings/Settings";
import { CloudPage } from "../screens/cloud/CloudPage";
import type { View } from "./types";

export function Screens({ view }: { view: View }) {
  switch (view) {
    case "dashboard":
      return <Home />;
    case "memory":
      return <Memories />;
    case "graph":
      return <GraphScreen />;
    case "plans":
      return <Plans />;
    case "setup":
      return <Setup />;
    case "settings":
      return <Settings />;
    case "cloud":
      return <CloudPage />;
  }
}
