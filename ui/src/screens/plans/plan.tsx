// What the plan list and a plan's detail both show of a plan, and where a plan's page is.
import { seg } from "../../lib/api";
import { useLang } from "../../lib/lang";
import { Badge } from "../../kit/kit";
import { planStatus } from "./labels";

export interface Progress {
  closed?: number;
  total?: number;
  percent?: number;
}

/** What the list and the detail both say of a plan. */
export interface PlanHead {
  project?: string;
  goal?: string;
  status: string;
  version?: number;
  progress?: Progress;
  phases_validated?: number;
  phase_count?: number;
}

export function PlanBadge({ status }: { status: string }) {
  const { lang } = useLang();
  const strong = status === "active" || status === "done";
  return (
    <Badge tone={strong ? "neutral" : "muted"} dot={status === "active"}>
      {planStatus(status, lang)}
    </Badge>
  );
}

export function planPath(id: string): string {
  return `/plans/${seg(id)}`;
}
