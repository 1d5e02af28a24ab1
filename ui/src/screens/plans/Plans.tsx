import { useCallback, useEffect, useRef, useState } from "react";
import { dataCall, latestGate } from "../../lib/api";
import { nounFor } from "../../lib/format";
import { useLang } from "../../lib/lang";
import { Badge, Button, Card, EmptyState, ErrorBox, PageHeader, ProgressBar, Section, SkeletonCard } from "../../kit/kit";
import { useFrame } from "../../frame/context";
import { PlanDetail } from "./PlanDetail";
import { groupByProject, refusalText, sameProject } from "./labels";
import { PlanBadge, type PlanHead } from "./plan";

export interface PlanSummary extends PlanHead {
  plan_id: string;
  awaiting_validation?: number | null;
  pending_amendments?: number;
  updated_at?: string;
}

export function Plans() {
  const [openId, setOpenId] = useState<string | null>(null);
  const [round, setRound] = useState(0);
  if (openId !== null) {
    return (
      <PlanDetail
        planId={openId}
        onBack={() => {
          setOpenId(null);
          setRound((r) => r + 1);
        }}
      />
    );
  }
  return <PlanList key={round} onOpen={setOpenId} />;
}

function PlanList({ onOpen }: { onOpen: (id: string) => void }) {
  const { t, lang } = useLang();
  const f = useFrame();
  const [plans, setPlans] = useState<PlanSummary[] | null>(null);
  const [unavailable, setUnavailable] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const gate = useRef(latestGate());

  const load = useCallback(async () => {
    const me = gate.current.begin();
    setError(null);
    setPlans(null);
    try {
      const r = await dataCall<{ status?: string; plans?: PlanSummary[] }>("/plans");
      if (!gate.current.isCurrent(me)) return;
      setUnavailable(r?.status === "unavailable");
      setPlans(Array.isArray(r?.plans) ? r.plans : []);
    } catch (err) {
      if (gate.current.isCurrent(me)) setError(err ?? new Error("failed"));
    }
  }, []);

  useEffect(() => {
    void load();
    const g = gate.current;
    return () => g.cancel();
  }, [load]);

  const project = f.activeProject;
  let body;
  if (error !== null) {
    body = (
      <Section title={t("Impossible de charger vos plans", "Couldn't load your plans")}>
        <ErrorBox message={refusalText(error, lang)} onRetry={() => void load()} retryLabel={t("Réessayer", "Try again")} />
      </Section>
    );
  } else if (plans === null) {
    body = (
      <>
        <SkeletonCard />
        <SkeletonCard />
      </>
    );
  } else if (unavailable) {
    body = (
      <EmptyState
        title={t("Le suivi n'est pas encore activé sur votre compte", "Plans aren't enabled on your account yet")}
        lead={t("Il le sera à la prochaine mise à jour de Olmex. Vos souvenirs ne sont pas concernés.", "It will be at the next Olmex update. Your memories aren't affected.")}
      />
    );
  } else {
    const kept = project === null ? plans : plans.filter((p) => sameProject(p.project, project));
    if (kept.length === 0) {
      body = (
        <EmptyState
          title={project ? t(`Aucun plan pour le neurone ${project}`, `No plan for the neuron ${project}`) : t("Aucun plan pour l'instant", "No plan yet")}
          lead={t(
            "Demandez à votre IA : « Crée un plan Olmex pour … ». Le plan apparaîtra ici en brouillon, et votre IA ne commencera qu'après votre validation.",
            "Ask your AI: “Create a Olmex plan for …”. The plan will appear here as a draft, and your AI won't start until you approve it.",
          )}
        />
      );
    } else {
      body = groupByProject(kept, lang).map(([name, group]) => (
        <section key={name} className="pl-group">
          <h2 className="pl-group-title">{name}</h2>
          {group.map((p) => (
            <PlanCard key={p.plan_id} plan={p} onOpen={() => onOpen(p.plan_id)} />
          ))}
        </section>
      ));
    }
  }

  return (
    <div className="pl-page">
      <PageHeader
        eyebrow={project ?? t("Tous les neurones", "All neurons")}
        title={t("Suivi", "Plans")}
        lead={t(
          "Les plans que vos IA suivent étape par étape. Vous validez le plan, chaque phase et chaque avenant.",
          "The plans your AIs follow step by step. You approve the plan, each phase and each amendment.",
        )}
        actions={<Button onClick={() => void load()}>{t("Actualiser", "Refresh")}</Button>}
      />
      {body}
    </div>
  );
}

function PlanCard({ plan, onOpen }: { plan: PlanSummary; onOpen: () => void }) {
  const { t, lang } = useLang();
  const pr = plan.progress ?? {};
  const closed = pr.closed ?? 0;
  const total = pr.total ?? 0;
  const percent = pr.percent ?? 0;
  const pending = plan.pending_amendments ?? 0;
  return (
    <Card onActivate={onOpen} className="pl-card" label={plan.goal}>
      <div className="pl-card-head">
        <span className="pl-goal">{plan.goal}</span>
        <PlanBadge status={plan.status} />
      </div>
      <ProgressBar value={percent} />
      <div className="pl-line">
        {`${closed}/${total} ${nounFor(total, lang, ["étape", "étapes"], ["step", "steps"])} · ${percent}${lang === "fr" ? " %" : "%"}`}
        {" · "}
        {t(`Phases validées : ${plan.phases_validated ?? 0}/${plan.phase_count ?? 0}`, `Phases approved: ${plan.phases_validated ?? 0}/${plan.phase_count ?? 0}`)}
      </div>
      <div className="pl-marks">
        {plan.status === "draft" ? <Badge>{t("Plan à valider", "Plan to approve")}</Badge> : null}
        {plan.awaiting_validation !== null && plan.awaiting_validation !== undefined ? (
          <Badge>{t(`Phase ${plan.awaiting_validation} à valider`, `Phase ${plan.awaiting_validation} to approve`)}</Badge>
        ) : null}
        {pending > 0 ? (
          <Badge>{pending === 1 ? t("1 avenant en attente", "1 amendment pending") : t(`${pending} avenants en attente`, `${pending} amendments pending`)}</Badge>
        ) : null}
      </div>
    </Card>
  );
}
