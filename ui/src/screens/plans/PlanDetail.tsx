import { useCallback, useEffect, useRef, useState } from "react";
import { dataCall, latestGate } from "../../lib/api";
import { dateTime, nounFor } from "../../lib/format";
import { useLang, type Lang } from "../../lib/lang";
import { Badge, Button, ProgressBar, Section, SkeletonCard, Toast, cx } from "../../kit/kit";
import {
  actorLabel,
  amendmentDecision,
  channelLabel,
  eventLine,
  operationLine,
  phaseDecision,
  phaseRejected,
  phaseStatus,
  planDecision,
  refusalText,
  stepStatus,
  type Operation,
  type PlanEvent,
} from "./labels";
import { PlanBadge, planPath, type PlanHead } from "./plan";

interface Closure {
  author?: string;
  created_at?: string;
  deliverable?: string;
  proofs?: string[];
  verdict?: { by?: string; criteria?: Array<{ verdict?: string }> } | null;
}

interface Step {
  step_id: string;
  number: number;
  title: string;
  status: string;
  instruction?: string;
  checklist?: string[];
  deliverable?: string;
  closure?: Closure | null;
}

interface Phase {
  number: number;
  title: string;
  status: string;
  steps: Step[];
}

interface Amendment {
  amendment_id: string;
  author?: string;
  created_at?: string;
  justification?: string;
  operations?: Operation[];
}

interface VersionEntry {
  version: number;
  amendment_id?: string | null;
  justification?: string;
  created_at?: string;
}

interface PlanView extends PlanHead {
  phases?: Phase[];
  pending_amendments?: Amendment[] | number;
  versions?: VersionEntry[];
  events?: PlanEvent[];
}

interface DetailReply {
  plan?: PlanView;
  phases?: Phase[];
  pending_amendments?: Amendment[];
  versions?: VersionEntry[];
  events?: PlanEvent[];
}

/** The detail's parts, whether the engine nests them in `plan` or puts them beside it. */
function unpack(r: DetailReply | null) {
  const plan: PlanView = r?.plan ?? { status: "" };
  const arr = <T,>(a: unknown, b: unknown): T[] => (Array.isArray(a) ? a : Array.isArray(b) ? b : []) as T[];
  return {
    plan,
    phases: arr<Phase>(plan.phases, r?.phases),
    amendments: arr<Amendment>(plan.pending_amendments, r?.pending_amendments),
    versions: arr<VersionEntry>(plan.versions, r?.versions),
    events: arr<PlanEvent>(plan.events, r?.events),
  };
}

export function verdictNote(c: Closure, lang: Lang): string {
  if (!c.verdict) return "";
  const criteria = c.verdict.criteria ?? [];
  const ok = criteria.filter((x) => x.verdict === "ok").length;
  const by = c.verdict.by ?? "";
  const who = by.startsWith("runner:") ? (lang === "fr" ? "l'IA vérificatrice · " : "the checker AI · ") + by.slice(7) : actorLabel(by, lang);
  const met = nounFor(criteria.length, lang, ["critère rempli", "critères remplis"], ["criterion met", "criteria met"]);
  return lang === "fr" ? ` · vérifié par ${who} (${ok}/${criteria.length} ${met})` : ` · checked by ${who} (${ok}/${criteria.length} ${met})`;
}

export function PlanDetail({ planId, onBack }: { planId: string; onBack: () => void }) {
  const { t, lang } = useLang();
  const [reply, setReply] = useState<DetailReply | null>(null);
  const [failure, setFailure] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const [toast, setToast] = useState("");
  const [refuseFor, setRefuseFor] = useState<number | null>(null);
  const [comment, setComment] = useState("");
  const loaded = useRef(false);
  const gate = useRef(latestGate());

  const load = useCallback(async () => {
    const me = gate.current.begin();
    try {
      const r = await dataCall<DetailReply>(planPath(planId));
      if (!gate.current.isCurrent(me)) return;
      loaded.current = true;
      setFailure(null);
      setReply(r);
    } catch (err) {
      if (!gate.current.isCurrent(me)) return;
      if (loaded.current) setToast(refusalText(err, lang));
      else setFailure(err ?? new Error("failed"));
    }
  }, [planId, lang]);

  useEffect(() => {
    void load();
    const g = gate.current;
    return () => g.cancel();
    // Loads once per plan; a language change does not reload.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [planId]);

  const decide = async (body: Record<string, unknown>, confirmText?: string) => {
    if (confirmText && !window.confirm(confirmText)) return;
    setBusy(true);
    try {
      await dataCall(`${planPath(planId)}/decision`, { method: "POST", body });
      setRefuseFor(null);
      setComment("");
    } catch (err) {
      setToast(refusalText(err, lang));
    }
    await load();
    setBusy(false);
  };

  const back = (
    <button type="button" className="k-link pl-back" onClick={onBack}>
      {t("← Tous les plans", "← All plans")}
    </button>
  );

  if (reply === null) {
    return (
      <div className="pl-page">
        {back}
        {failure !== null ? (
          <Section title={refusalText(failure, lang)} lead={t("Vérifiez votre connexion, puis réessayez.", "Check your connection, then try again.")}>
            <Button onClick={() => void load()}>{t("Réessayer", "Try again")}</Button>
          </Section>
        ) : (
          <>
            <SkeletonCard />
            <SkeletonCard />
          </>
        )}
        <Toast text={toast} onClose={() => setToast("")} />
      </div>
    );
  }

  const { plan, phases, amendments, versions, events } = unpack(reply);
  const steps = new Map<string, string>();
  for (const ph of phases) for (const s of ph.steps ?? []) steps.set(s.step_id, s.title);
  const pr = plan.progress ?? {};
  const percent = pr.percent ?? 0;
  const awaiting = phases.find((p) => p.status === "awaiting_validation");
  const rejected = awaiting ? phaseRejected(events, awaiting.number) : false;
  const closedSteps = nounFor(pr.total ?? 0, lang, ["étape close", "étapes closes"], ["step closed", "steps closed"]);
  const head =
    lang === "fr"
      ? `${pr.closed ?? 0}/${pr.total ?? 0} ${closedSteps} · ${percent} % · Phases validées : ${plan.phases_validated ?? 0}/${plan.phase_count ?? 0} · Version ${plan.version ?? 1}`
      : `${pr.closed ?? 0}/${pr.total ?? 0} ${closedSteps} · ${percent}% · Phases approved: ${plan.phases_validated ?? 0}/${plan.phase_count ?? 0} · Version ${plan.version ?? 1}`;
  const on = (date: string | undefined) => {
    const d = dateTime(date, lang);
    return d ? `${t(", le ", ", on ")}${d}` : "";
  };

  return (
    <div className="pl-page">
      {back}
      <header className="pl-head">
        <div className="k-eyebrow">{plan.project}</div>
        <div className="pl-head-goal">
          <h1 className="k-title">{plan.goal}</h1>
          <PlanBadge status={plan.status} />
        </div>
        <ProgressBar value={percent} />
        <p className="pl-line">{head}</p>
      </header>

      {plan.status === "draft" ? (
        <Section title={t("Ce plan attend votre validation", "This plan is awaiting your approval")}
          lead={t("Relisez les phases et les étapes ci-dessous. Une fois validé, le plan ne change plus que par un avenant que vous acceptez.", "Review the phases and steps below. Once approved, the plan only changes through an amendment you accept.")}>
          <div className="pl-actions">
            <Button variant="primary" disabled={busy} onClick={() => void decide(planDecision("accept"))}>
              {t("Valider le plan", "Approve the plan")}
            </Button>
            <Button variant="danger" disabled={busy}
              onClick={() => void decide(planDecision("reject"), t("Refuser ce brouillon ? Il sera abandonné et votre IA devra en proposer un autre.", "Reject this draft? It will be abandoned and your AI will have to propose another one."))}>
              {t("Refuser ce brouillon", "Reject this draft")}
            </Button>
          </div>
        </Section>
      ) : null}

      {awaiting ? (
        rejected ? (
          <Section title={t(`Vous avez refusé la phase ${awaiting.number}`, `You rejected phase ${awaiting.number}`)}
            lead={t("Elle reste ouverte. Votre IA peut proposer des étapes de correction par un avenant, que vous accepterez ici. Si vous changez d'avis, vous pouvez aussi valider la phase.", "It stays open. Your AI can propose correction steps through an amendment, which you'll accept here. If you change your mind, you can also approve the phase.")}>
            <div className="pl-actions">
              <Button variant="primary" disabled={busy} onClick={() => void decide(phaseDecision("accept", awaiting.number))}>
                {t("Valider la phase", "Approve the phase")}
              </Button>
            </div>
          </Section>
        ) : (
          <Section title={t(`La phase ${awaiting.number} est terminée`, `Phase ${awaiting.number} is complete`)}
            lead={t("Relisez ses livrables ci-dessous. Votre IA ne reçoit plus aucune étape tant que vous n'avez pas validé cette phase.", "Review its deliverables below. Your AI won't receive any further step until you approve this phase.")}>
            <div className="pl-actions">
              <Button variant="primary" disabled={busy} onClick={() => void decide(phaseDecision("accept", awaiting.number))}>
                {t("Valider la phase", "Approve the phase")}
              </Button>
              <Button variant="danger" disabled={busy} onClick={() => { setRefuseFor(awaiting.number); setComment(""); }}>
                {t("Refuser la phase", "Reject the phase")}
              </Button>
            </div>
            {refuseFor === awaiting.number ? (
              <div className="pl-refuse">
                <label className="wl-field">
                  <span>{t("Ce qui doit être corrigé (facultatif)", "What needs correcting (optional)")}</span>
                  <textarea className="k-input" rows={3} maxLength={1000} value={comment} onChange={(e) => setComment(e.target.value)} />
                </label>
                <p className="pl-note">{t("La phase reste ouverte. Votre IA pourra proposer des étapes de correction par un avenant.", "The phase stays open. Your AI can propose correction steps through an amendment.")}</p>
                <div className="pl-actions">
                  <Button variant="danger" disabled={busy} onClick={() => void decide(phaseDecision("reject", awaiting.number, comment))}>
                    {t("Confirmer le refus", "Confirm rejection")}
                  </Button>
                  <Button onClick={() => { setRefuseFor(null); setComment(""); }}>{t("Annuler", "Cancel")}</Button>
                </div>
              </div>
            ) : null}
          </Section>
        )
      ) : null}

      {amendments.length > 0 ? (
        <Section title={t("Avenants en attente", "Amendments pending")}>
          {amendments.map((a) => (
            <div key={a.amendment_id} className="k-card pl-amendment">
              <div className="pl-amendment-by">
                {t("Proposé par ", "Proposed by ")}
                {actorLabel(a.author, lang)}
                {on(a.created_at)}
              </div>
              {a.justification ? <p>{a.justification}</p> : null}
              <ul className="pl-ops">
                {(a.operations ?? []).map((o, i) => (
                  <li key={i}>{operationLine(o, lang)}</li>
                ))}
              </ul>
              <div className="pl-actions">
                <Button variant="primary" disabled={busy} onClick={() => void decide(amendmentDecision("accept", a.amendment_id))}>
                  {t("Accepter", "Approve")}
                </Button>
                <Button disabled={busy} onClick={() => void decide(amendmentDecision("reject", a.amendment_id))}>
                  {t("Refuser", "Reject")}
                </Button>
              </div>
            </div>
          ))}
        </Section>
      ) : null}

      <Section title={t("Phases et étapes", "Phases and steps")}>
        {phases.map((ph) => (
          <div key={ph.number} className="pl-phase">
            <div className="pl-phase-head">
              <strong>{`Phase ${ph.number} · ${ph.title}`}</strong>
              <span className={cx("pl-phase-status", ph.status === "awaiting_validation" && "pl-mark")}>{phaseStatus(ph.status, lang)}</span>
            </div>
            {(ph.steps ?? []).map((s) => (
              <StepLine key={s.step_id} step={s} />
            ))}
          </div>
        ))}
      </Section>

      <Section title={t("Historique", "History")}>
        <ul className="pl-history">
          {versions.map((v) => (
            <li key={`v${v.version}`}>
              {v.amendment_id
                ? t(`Version ${v.version} · avenant accepté : ${v.justification ?? ""}`, `Version ${v.version} · amendment approved: ${v.justification ?? ""}`)
                : t(`Version ${v.version} · plan validé`, `Version ${v.version} · plan approved`)}
              {dateTime(v.created_at, lang) ? ` · ${dateTime(v.created_at, lang)}` : ""}
            </li>
          ))}
          {events
            .slice()
            .reverse()
            .map((e, i) => {
              const line = historyLine(e, e.step_id ? (steps.get(e.step_id) ?? null) : null, lang);
              return line === null ? null : <li key={`e${i}`}>{line}</li>;
            })}
        </ul>
      </Section>
      <Toast text={toast} onClose={() => setToast("")} />
    </div>
  );
}

/** One line of the history: the event, who and from where, the comment and the date. */
export function historyLine(e: PlanEvent, stepTitle: string | null, lang: Lang): string | null {
  const line = eventLine(e, stepTitle, lang);
  if (line === null) return null;
  const parts = [line];
  const actor = actorLabel(e.actor, lang);
  const channel = channelLabel(e.via, lang);
  if (actor) parts.push(channel ? `${actor}, ${channel}` : actor);
  if (e.comment && e.kind !== "run_stopped" && e.kind !== "step_paused") parts.push(lang === "fr" ? `« ${e.comment} »` : `"${e.comment}"`);
  const at = dateTime(e.at, lang);
  if (at) parts.push(at);
  return parts.join(" · ");
}

function StepLine({ step }: { step: Step }) {
  const { t, lang } = useLang();
  const closed = step.status === "closed";
  const c = step.closure;
  const on = (date: string | undefined) => {
    const d = dateTime(date, lang);
    return d ? `${t(", le ", ", on ")}${d}` : "";
  };
  return (
    <details className="pl-step">
      <summary>
        <span className={cx("pl-check", closed && "pl-check-on")} role="img" aria-label={closed ? t("Étape close", "Step closed") : t("Étape non close", "Step not closed")}>
          ✓
        </span>
        <span className={cx("pl-step-title", step.status === "in_progress" && "pl-mark")}>{`${step.number}. ${step.title}`}</span>
        <Badge tone="muted">{stepStatus(step.status, lang)}</Badge>
      </summary>
      <div className="pl-step-body">
        {step.instruction ? (
          <>
            <h4>{t("Consigne", "Instruction")}</h4>
            <p>{step.instruction}</p>
          </>
        ) : null}
        {(step.checklist ?? []).length > 0 ? (
          <>
            <h4>{t("Check-list de fin", "Completion checklist")}</h4>
            <ul>
              {(step.checklist ?? []).map((item, i) => (
                <li key={i}>
                  <span className={cx("pl-check", closed && "pl-check-on")} role="img" aria-label={closed ? t("Critère rempli", "Criterion met") : t("Critère à remplir", "Criterion to meet")}>
                    ✓
                  </span>{" "}
                  {item}
                  {c?.proofs?.[i] ? <span className="pl-proof">{` ${t("Preuve : ", "Proof: ")}${c.proofs[i]}`}</span> : null}
                </li>
              ))}
            </ul>
          </>
        ) : null}
        {step.deliverable ? (
          <>
            <h4>{t("Livrable attendu", "Expected deliverable")}</h4>
            <p>{step.deliverable}</p>
          </>
        ) : null}
        {c ? (
          <div className="pl-closure">
            <div className="pl-closure-by">
              {t(`Livrable rendu par ${actorLabel(c.author, lang)}`, `Deliverable submitted by ${actorLabel(c.author, lang)}`)}
              {on(c.created_at)}
              {verdictNote(c, lang)}
            </div>
            {c.deliverable ? <p className="pl-closure-text">{c.deliverable}</p> : null}
          </div>
        ) : null}
      </div>
    </details>
  );
}
