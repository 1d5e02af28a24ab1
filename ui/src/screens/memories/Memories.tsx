import { useCallback, useEffect, useRef, useState } from "react";
import { failureText, latestGate } from "../../lib/api";
import { importanceDots, memoryType, relativeTime, typeLabel } from "../../lib/format";
import { useLang } from "../../lib/lang";
import { Button, Card, Chip, EmptyState, ErrorBox, ImportanceDots, PageHeader, SearchBox, SkeletonCard } from "../../kit/kit";
import { useFrame } from "../../frame/context";
import { listMemories, searchMemories, storeMemory, type MemoryItem } from "../shared/memory";
import { MemoryDrawer } from "../shared/MemoryDrawer";

/** Types of a list in order of first appearance, with their counts. */
export function typeCounts(list: MemoryItem[]): Array<[string, number]> {
  const counts = new Map<string, number>();
  for (const m of list) {
    const k = memoryType(m.type);
    counts.set(k, (counts.get(k) ?? 0) + 1);
  }
  return Array.from(counts.entries());
}

/** The text typed, in force once it has not changed for `ms`. */
export function useSettled(value: string, ms: number): string {
  const [settled, setSettled] = useState(value);
  useEffect(() => {
    const id = window.setTimeout(() => setSettled(value), ms);
    return () => window.clearTimeout(id);
  }, [value, ms]);
  return settled;
}

export function Memories() {
  const { t, lang } = useLang();
  const f = useFrame();
  const project = f.activeProject;
  const [list, setList] = useState<MemoryItem[]>([]);
  const [typed, setTyped] = useState("");
  const inForce = useSettled(typed, 300);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState("");
  const [draft, setDraft] = useState("");
  const [adding, setAdding] = useState(false);
  const [filter, setFilter] = useState<string | null>(null);
  const [open, setOpen] = useState<MemoryItem | null>(null);
  const gate = useRef(latestGate());

  const load = useCallback(async () => {
    const me = gate.current.begin();
    setLoading(true);
    setError("");
    const text = inForce.trim();
    try {
      const reply = text !== "" ? await searchMemories(text, project) : await listMemories(100, project);
      if (!gate.current.isCurrent(me)) return;
      setList(Array.isArray(reply?.memories) ? reply.memories : []);
    } catch (err) {
      if (!gate.current.isCurrent(me)) return;
      setError(failureText(err, t("Erreur de chargement", "Loading error")));
    }
    setLoading(false);
    // The language is a trigger of its own: a new language loads again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [inForce, project, lang]);

  useEffect(() => {
    void load();
  }, [load]);

  useEffect(() => () => gate.current.cancel(), []);

  useEffect(() => {
    setFilter(null);
  }, [project, inForce]);

  const add = async () => {
    const content = draft.trim();
    if (content === "" || adding) return;
    setAdding(true);
    try {
      await storeMemory(content, project);
      setDraft("");
      void load();
      f.refresh();
    } catch (err) {
      setError(failureText(err, t("Échec de l'ajout", "Failed to add")));
    } finally {
      setAdding(false);
    }
  };

  const types = typeCounts(list);
  const shown = filter === null ? list : list.filter((m) => memoryType(m.type) === filter);
  const now = Date.now();

  let body;
  if (loading) {
    body = (
      <>
        <SkeletonCard />
        <SkeletonCard />
        <SkeletonCard />
        <SkeletonCard />
      </>
    );
  } else if (shown.length === 0 && typed !== "") {
    body = (
      <EmptyState
        title={t("Aucun résultat", "No results")}
        lead={t(`Rien ne correspond à « ${typed} ».`, `Nothing matches "${typed}".`)}
        action={<Button onClick={() => setTyped("")}>{t("Effacer la recherche", "Clear search")}</Button>}
      />
    );
  } else if (shown.length === 0) {
    body = (
      <EmptyState
        title={project ? t(`Aucun souvenir dans ${project}`, `No memories in ${project}`) : t("Aucun souvenir pour l'instant", "No memories yet")}
        lead={t(
          "Connectez une IA ou ajoutez votre premier souvenir ci-dessus : il sera classé automatiquement.",
          "Connect an AI or add your first memory above: it will be sorted automatically.",
        )}
      />
    );
  } else {
    body = shown.map((m) => (
      <Card key={m.id} onActivate={() => setOpen(m)} className="mem-card">
        <p className="mem-text">{m.content}</p>
        <div className="mem-meta">
          {m.project ? <span className="mem-project">{m.project}</span> : null}
          <span>{typeLabel(memoryType(m.type), lang)}</span>
          <span>{relativeTime(m.created_at, now, lang)}</span>
          <ImportanceDots n={importanceDots(m.importance)} />
        </div>
      </Card>
    ));
  }

  return (
    <div className="mem-page">
      <PageHeader
        eyebrow={project ?? t("Tous les neurones", "All neurons")}
        title={t("Souvenirs", "Memories")}
        lead={t("Tout ce que vos IA savent de vous, au même endroit.", "Everything your AIs know about you, in one place.")}
      />
      <SearchBox value={typed} onChange={setTyped} slash placeholder={project ? t(`Rechercher dans ${project}`, `Search in ${project}`) : t("Rechercher", "Search")} />
      <form
        className="mem-add"
        onSubmit={(e) => {
          e.preventDefault();
          void add();
        }}
      >
        <input
          className="k-input"
          aria-label={t("Ajouter un souvenir", "Add a memory")}
          placeholder={t("Ajouter un souvenir (classé automatiquement)", "Add a memory (sorted automatically)")}
          value={draft}
          onChange={(e) => setDraft(e.target.value)}
        />
        <Button type="submit" variant="primary" disabled={draft.trim() === "" || adding}>
          {adding ? t("Ajout…", "Adding…") : t("Ajouter", "Add")}
        </Button>
      </form>
      {types.length > 1 ? (
        <div className="mem-chips">
          <Chip pressed={filter === null} onClick={() => setFilter(null)}>
            {t("Tous", "All")}
          </Chip>
          {types.map(([type, n]) => (
            <Chip key={type} pressed={filter === type} onClick={() => setFilter(filter === type ? null : type)}>
              {`${typeLabel(type, lang)} ${n}`}
            </Chip>
          ))}
        </div>
      ) : null}
      {error ? <ErrorBox message={error} onRetry={() => void load()} /> : null}
      <div className="mem-list">{body}</div>
      {open ? (
        <MemoryDrawer
          memory={open}
          onClose={() => setOpen(null)}
          onDeleted={(id) => {
            setList((l) => l.filter((m) => m.id !== id));
            f.refresh();
          }}
        />
      ) : null}
    </div>
  );
}
