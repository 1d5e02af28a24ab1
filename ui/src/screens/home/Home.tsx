import { useEffect, useState } from "react";
import { failureText } from "../../lib/api";
import { memoryType, relativeTime, typeLabel } from "../../lib/format";
import { useLang } from "../../lib/lang";
import { INSTRUCTIONS_KEY, readKey, writeKey } from "../../lib/storage";
import { Button, Card, EmptyState, PageHeader, SkeletonCard, Stat, Toast } from "../../kit/kit";
import { useFrame } from "../../frame/context";
import type { Project } from "../../frame/types";
import { listMemories, type MemoryItem } from "../shared/memory";
import { MemoryDrawer } from "../shared/MemoryDrawer";
import { InstructionsCard } from "./InstructionsCard";

/** The six projects with the most memories, largest first; ties keep the engine's order. */
export function topProjects(projects: Project[]): Project[] {
  const count = (p: Project) => (typeof p.count === "number" ? p.count : 0);
  return projects
    .map((p, i) => ({ p, i }))
    .sort((a, b) => count(b.p) - count(a.p) || a.i - b.i)
    .slice(0, 6)
    .map((x) => x.p);
}

export function Home() {
  const { t, lang } = useLang();
  const f = useFrame();
  const [recent, setRecent] = useState<MemoryItem[]>([]);
  const [loading, setLoading] = useState(true);
  const [toast, setToast] = useState("");
  const [open, setOpen] = useState<MemoryItem | null>(null);
  const [instructionsOk, setInstructionsOk] = useState(() => readKey(INSTRUCTIONS_KEY) === "1");

  useEffect(() => {
    let alive = true;
    listMemories(6, null)
      .then((r) => alive && setRecent(Array.isArray(r?.memories) ? r.memories : []))
      .catch((err) => alive && setToast(failureText(err, t("Impossible de charger les souvenirs récents.", "Couldn't load your recent memories."))))
      .finally(() => alive && setLoading(false));
    return () => {
      alive = false;
    };
    // Read once per mount.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const top = topProjects(f.projects);
  const total = typeof f.stats?.total === "number" ? f.stats.total : null;
  const memoriesValue = total ?? (f.stats ? recent.length : loading ? "—" : recent.length);
  const newest = recent[0];
  const now = Date.now();

  return (
    <div className="home-page">
      <PageHeader title={t("Accueil", "Home")} lead={t("Votre mémoire, partagée par toutes vos IA.", "Your memory, shared by all your AIs.")} />
      {instructionsOk ? null : (
        <InstructionsCard
          compact
          onDone={() => {
            writeKey(INSTRUCTIONS_KEY, "1");
            setInstructionsOk(true);
          }}
        />
      )}
      <div className="home-stats">
        <Stat label={t("Souvenirs", "Memories")} value={memoriesValue} />
        <Stat label={t("Neurones", "Neurons")} value={f.projectsLoaded ? f.projects.length : "—"} />
        <Stat label={t("Neurone le plus actif", "Most active neuron")} value={top[0]?.name ?? "—"} />
        <Stat label={t("Dernière activité", "Last activity")} value={loading ? "—" : (newest && relativeTime(newest.created_at, now, lang)) || "—"} />
      </div>
      <div className="home-quick">
        <Card onActivate={() => f.navigate("graph")} className="home-quick-card">
          <strong>{t("Explorer le graphe", "Explore the graph")}</strong>
          <span>{t("Les liens entre vos souvenirs, en direct.", "The links between your memories, live.")}</span>
        </Card>
        <Card onActivate={() => f.navigate("memory")} className="home-quick-card">
          <strong>{t("Parcourir les souvenirs", "Browse your memories")}</strong>
          <span>{t("Rechercher, lire, ajouter.", "Search, read, add.")}</span>
        </Card>
        <Card onActivate={() => f.navigate("setup")} className="home-quick-card">
          <strong>{t("Connecter une IA", "Connect an AI")}</strong>
          <span>{t("Claude, Cursor, VS Code : un clic, et ils se souviennent.", "Claude, Cursor, VS Code: one click, and they remember.")}</span>
        </Card>
      </div>
      <div className="home-columns">
        <section className="home-col">
          <h2 className="k-section-title">{t("Récemment", "Recently")}</h2>
          {loading ? (
            <>
              <SkeletonCard />
              <SkeletonCard />
              <SkeletonCard />
            </>
          ) : recent.length === 0 ? (
            <EmptyState
              title={t("Rien de récent", "Nothing recent")}
              lead={t("Les derniers souvenirs enregistrés par vos IA apparaîtront ici.", "The latest memories saved by your AIs will appear here.")}
              action={<Button onClick={() => f.navigate("memory")}>{t("Parcourir les souvenirs", "Browse your memories")}</Button>}
            />
          ) : (
            recent.map((m) => (
              <Card key={m.id} onActivate={() => setOpen(m)} className="home-mem">
                <p className="home-mem-text">{m.content}</p>
                <div className="home-mem-meta">
                  {m.project ? <span>{m.project}</span> : null}
                  <span>{typeLabel(memoryType(m.type), lang)}</span>
                  <span>{relativeTime(m.created_at, now, lang)}</span>
                </div>
              </Card>
            ))
          )}
        </section>
        <section className="home-col">
          <h2 className="k-section-title">{t("Vos neurones", "Your neurons")}</h2>
          {f.projects.length === 0 ? (
            <EmptyState
              title={t("Aucun neurone", "No neurons yet")}
              lead={t("Vos souvenirs sont classés en neurones dès qu'une IA en enregistre.", "Your memories are sorted into neurons as soon as an AI saves one.")}
              action={<Button onClick={() => f.navigate("memory")}>{t("Ajouter un souvenir", "Add a memory")}</Button>}
            />
          ) : (
            top.map((p) => (
              <button
                key={p.name}
                type="button"
                className="home-neuron"
                onClick={() => {
                  f.pickProject(p.name);
                  f.navigate("graph");
                }}
              >
                <span>{p.name}</span>
                <span className="home-neuron-count">{typeof p.count === "number" ? p.count : 0}</span>
              </button>
            ))
          )}
        </section>
      </div>
      {open ? (
        <MemoryDrawer
          memory={open}
          onClose={() => setOpen(null)}
          onDeleted={(id) => {
            setRecent((list) => list.filter((m) => m.id !== id));
            f.refresh();
          }}
        />
      ) : null}
      <Toast text={toast} onClose={() => setToast("")} />
    </div>
  );
}
