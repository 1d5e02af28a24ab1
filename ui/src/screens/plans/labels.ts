import { ApiError } from "../../lib/api";
import type { Lang } from "../../lib/lang";

type Pair = [string, string];
const pick = (p: Pair, lang: Lang) => (lang === "fr" ? p[0] : p[1]);

const PLAN_STATUS: Record<string, Pair> = {
  draft: ["Brouillon à valider", "Draft to approve"],
  active: ["En cours", "In progress"],
  done: ["Terminé", "Done"],
  abandoned: ["Abandonné", "Abandoned"],
};
const PHASE_STATUS: Record<string, Pair> = {
  validated: ["Validée", "Approved"],
  awaiting_validation: ["À valider", "To approve"],
  open: ["En cours", "In progress"],
  pending: ["À venir", "Upcoming"],
};
const STEP_STATUS: Record<string, Pair> = {
  todo: ["À faire", "To do"],
  in_progress: ["En cours", "In progress"],
  closed: ["Close", "Closed"],
  paused: ["En pause", "Paused"],
};

function label(table: Record<string, Pair>, value: string, lang: Lang): string {
  const p = table[value];
  return p ? pick(p, lang) : value;
}

export const planStatus = (v: string, lang: Lang) => label(PLAN_STATUS, v, lang);
export const phaseStatus = (v: string, lang: Lang) => label(PHASE_STATUS, v, lang);
export const stepStatus = (v: string, lang: Lang) => label(STEP_STATUS, v, lang);

export function actorLabel(actor: string | null | undefined, lang: Lang): string {
  const a = actor ?? "";
  if (a === "user") return lang === "fr" ? "Vous" : "You";
  if (a.startsWith("ai:")) return (lang === "fr" ? "IA · " : "AI · ") + a.slice(3);
  if (a.startsWith("runner:")) return (lang === "fr" ? "Exécutant · " : "Executor · ") + a.slice(7);
  return a;
}

export function channelLabel(via: string | null | undefined, lang: Lang): string | null {
  const v = via ?? "";
  if (v === "dashboard") return lang === "fr" ? "depuis le tableau de bord" : "from the dashboard";
  if (v.startsWith("ai:")) return (lang === "fr" ? "depuis l'IA · " : "from the AI · ") + v.slice(3);
  return null;
}

export interface PlanEvent {
  kind: string;
  step_id?: string | null;
  phase?: number | null;
  version?: number | null;
  actor?: string | null;
  via?: string | null;
  comment?: string | null;
  at?: string | null;
}

/** The history line of an event, or null for the kinds that are never shown. */
export function eventLine(e: PlanEvent, stepTitle: string | null, lang: Lang): string | null {
  const fr = lang === "fr";
  const titled = (frBase: string, enBase: string) =>
    stepTitle ? (fr ? `${frBase} : « ${stepTitle} »` : `${enBase}: "${stepTitle}"`) : fr ? frBase : enBase;
  switch (e.kind) {
    case "closure_memory":
      return null;
    case "plan_created":
      return fr ? "Plan créé" : "Plan created";
    case "plan_validated":
      return fr ? "Plan validé" : "Plan approved";
    case "plan_abandoned":
      return fr ? "Plan abandonné" : "Plan abandoned";
    case "plan_completed":
      return fr ? "Plan terminé" : "Plan completed";
    case "step_closed":
      return titled("Étape close", "Step closed");
    case "phase_completed":
      return fr ? `Phase ${e.phase} terminée` : `Phase ${e.phase} completed`;
    case "phase_validated":
      return fr ? `Phase ${e.phase} validée` : `Phase ${e.phase} approved`;
    case "phase_rejected":
      return fr ? `Phase ${e.phase} refusée` : `Phase ${e.phase} rejected`;
    case "amendment_proposed":
      return fr ? "Avenant proposé" : "Amendment proposed";
    case "amendment_accepted":
      return fr ? `Avenant accepté, version ${e.version}` : `Amendment approved, version ${e.version}`;
    case "amendment_rejected":
      return fr ? "Avenant refusé" : "Amendment rejected";
    case "run_started":
      return fr ? "Exécution automatique lancée" : "Automatic run started";
    case "run_stopped":
      return fr ? "Exécution automatique arrêtée" : "Automatic run stopped";
    case "step_paused":
      return titled("Étape mise en pause", "Step paused");
    case "step_resumed":
      return titled("Étape reprise", "Step resumed");
    default:
      return e.kind;
  }
}

const AMENDMENT_STALE: Pair = [
  "Cet avenant ne s'applique plus au plan actuel. Demandez à votre IA d'en proposer un nouveau.",
  "This amendment no longer applies to the current plan. Ask your AI to propose a new one.",
];

const REFUSALS: Record<string, Pair> = {
  not_found: ["Ce plan n'existe plus.", "This plan no longer exists."],
  not_draft: ["Ce plan a déjà été validé.", "This plan has already been approved."],
  plan_not_active: ["Ce plan n'est plus en cours.", "This plan is no longer in progress."],
  plan_closed: ["Ce plan est déjà terminé ou abandonné.", "This plan is already completed or abandoned."],
  wrong_phase: [
    "Seule la phase ouverte peut être validée. L'écran vient d'être mis à jour.",
    "Only the open phase can be approved. The screen has just been refreshed.",
  ],
  phase_not_complete: [
    "Cette phase a encore des étapes à clore. L'écran vient d'être mis à jour.",
    "This phase still has steps to close. The screen has just been refreshed.",
  ],
  unknown_amendment: ["Cet avenant n'existe plus.", "This amendment no longer exists."],
  amendment_decided: ["Cet avenant a déjà été tranché.", "This amendment has already been decided."],
  step_closed: [
    "Une étape visée par cet avenant vient d'être close, il ne peut plus s'appliquer. Demandez à votre IA d'en proposer un nouveau.",
    "A step targeted by this amendment has just been closed, so it can no longer apply. Ask your AI to propose a new one.",
  ],
  unknown_step: AMENDMENT_STALE,
  duplicate_target: AMENDMENT_STALE,
  invalid_phase: AMENDMENT_STALE,
  phase_validated: AMENDMENT_STALE,
  empty_phase: AMENDMENT_STALE,
  too_many_steps: AMENDMENT_STALE,
  sensitive_content: [
    "Votre commentaire semble contenir une donnée sensible (carte, clé, mot de passe). Retirez-la puis réessayez.",
    "Your comment seems to contain sensitive data (card, key, password). Remove it and try again.",
  ],
  too_long: ["Votre commentaire dépasse 1 000 caractères.", "Your comment is over 1,000 characters."],
  plans_unavailable: ["Le suivi n'est pas encore activé sur votre compte.", "Plans aren't enabled on your account yet."],
};

/**
 * The text of a failed plan call. A refusal is recognised by its `code`; a reply that carries
 * the code as its message (the hosted service) is recognised too.
 */
export function refusalText(err: unknown, lang: Lang): string {
  if (err instanceof ApiError) {
    for (const key of [err.code, err.message]) {
      if (key && Object.hasOwn(REFUSALS, key)) return pick(REFUSALS[key], lang);
    }
  }
  return lang === "fr" ? "L'action n'a pas abouti. Réessayez dans un instant." : "The action didn't go through. Try again in a moment.";
}

export interface Operation {
  op?: string;
  step_id?: string | null;
  target_title?: string | null;
  step?: { title?: string } | null;
  phase?: number | null;
  position?: number | null;
}

export function operationLine(o: Operation, lang: Lang): string {
  const fr = lang === "fr";
  const target = o.target_title ?? "";
  const title = o.step?.title ?? "";
  if (o.step_id && !o.target_title) {
    if (o.op === "remove") return fr ? "Retirer une étape qui n'est plus dans le plan" : "Remove a step no longer in the plan";
    return fr ? "Changer une étape qui n'est plus dans le plan" : "Change a step no longer in the plan";
  }
  if (o.op === "add") return fr ? `Ajouter « ${title} » en phase ${o.phase}` : `Add "${title}" to phase ${o.phase}`;
  if (o.op === "remove") return fr ? `Retirer « ${target} »` : `Remove "${target}"`;
  if (o.op === "modify") return fr ? `Remplacer « ${target} » par « ${title} »` : `Replace "${target}" with "${title}"`;
  const base = fr ? `Déplacer « ${target} » en phase ${o.phase}` : `Move "${target}" to phase ${o.phase}`;
  return o.position !== undefined && o.position !== null ? `${base}, position ${o.position}` : base;
}

/** Whether the user's last word on a completed phase was a rejection. */
export function phaseRejected(events: PlanEvent[], phase: number): boolean {
  let last: string | null = null;
  for (const e of events) {
    if (e.phase === phase && (e.kind === "phase_rejected" || e.kind === "phase_completed")) last = e.kind;
  }
  return last === "phase_rejected";
}

export type Decision = "accept" | "reject";

export function planDecision(decision: Decision) {
  return { target: "plan", decision };
}

export function phaseDecision(decision: Decision, phase: number, comment?: string) {
  const body: Record<string, unknown> = { target: "phase", decision, phase };
  const c = (comment ?? "").trim();
  if (c !== "") body.comment = c;
  return body;
}

export function amendmentDecision(decision: Decision, amendmentId: string) {
  return { target: "amendment", decision, amendment_id: amendmentId };
}

/** Lower-cases under French rules for comparing project names. */
export function sameProject(a: string | null | undefined, b: string): boolean {
  return (a ?? "").toLocaleLowerCase("fr") === b.toLocaleLowerCase("fr");
}

/** Groups plans by project, groups sorted by name ignoring case and accents, plans in order. */
export function groupByProject<T extends { project?: string | null }>(plans: T[], lang: Lang): Array<[string, T[]]> {
  const groups = new Map<string, T[]>();
  for (const p of plans) {
    const k = p.project ?? "";
    if (!groups.has(k)) groups.set(k, []);
    groups.get(k)!.push(p);
  }
  const collator = new Intl.Collator(lang === "fr" ? "fr" : "en", { sensitivity: "base" });
  return Array.from(groups.entries()).sort((a, b) => collator.compare(a[0], b[0]));
}
