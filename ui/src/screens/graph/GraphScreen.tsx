import { useCallback, useEffect, useRef, useState } from "react";
import { dataCall, failureText, latestGate, query } from "../../lib/api";
import { counted } from "../../lib/format";
import { useLang } from "../../lib/lang";
import { GRAPH_LAYOUT_KEY, readKey, writeKey } from "../../lib/storage";
import { Button, Chip, ErrorBox, SearchBox, cx } from "../../kit/kit";
import { useFrame } from "../../frame/context";
import { MemoryDrawer } from "../shared/MemoryDrawer";
import { takeActivity, type ActivityReply } from "./activity";
import { seededRandom } from "./random";
import { buildSim, importanceOf, type GraphRecord, type SimNode } from "./sim";
import { THEMES, themeColor, themeLabel, themeOf } from "./themes";
import { GraphView, type Layout } from "./view";
import { buildWheel, type Hub, type PathStep } from "./wheel";

const SEED = 0x01e7c0de;

export interface LegendProject {
  name: string;
  count: number;
}

/** Named projects of the shown nodes, by count from the largest, then by name. */
export function legendProjects(nodes: Array<{ project?: string }>): LegendProject[] {
  const counts = new Map<string, number>();
  for (const n of nodes) if (n.project) counts.set(n.project, (counts.get(n.project) ?? 0) + 1);
  return Array.from(counts, ([name, count]) => ({ name, count })).sort((a, b) => b.count - a.count || a.name.localeCompare(b.name));
}

/**
 * Keeps the view told which part of the canvas the legend covers, so that a fit leaves it free;
 * answers the ref to put on the legend.
 */
function useLegendCover(viewRef: { current: GraphView | null }) {
  const observer = useRef<ResizeObserver | null>(null);
  return useCallback(
    (el: HTMLDivElement | null) => {
      observer.current?.disconnect();
      observer.current = null;
      const measure = () => {
        const view = viewRef.current;
        if (view) view.cover = el ? { x: el.offsetLeft, y: el.offsetTop, w: el.offsetWidth, h: el.offsetHeight } : null;
      };
      measure();
      if (el && typeof ResizeObserver === "function") {
        observer.current = new ResizeObserver(measure);
        observer.current.observe(el);
      }
    },
    [viewRef],
  );
}

function storedLayout(): Layout {
  const v = readKey(GRAPH_LAYOUT_KEY);
  return v === "wheel" ? "wheel" : "cloud";
}

/** Runs `turn` now and again `wait()` ms after each end, while mounted; pauses while hidden. */
function useWatch(turn: () => Promise<number>, firstDelay: number) {
  const turnRef = useRef(turn);
  turnRef.current = turn;
  useEffect(() => {
    let alive = true;
    let id = 0;
    const run = async () => {
      let wait = 1000;
      if (document.visibilityState !== "hidden") wait = await turnRef.current();
      else wait = 1200;
      if (alive) id = window.setTimeout(run, wait);
    };
    id = window.setTimeout(run, firstDelay);
    return () => {
      alive = false;
      window.clearTimeout(id);
    };
  }, [firstDelay]);
}

export function GraphScreen() {
  const { t, lang } = useLang();
  const f = useFrame();
  const project = f.activeProject;
  const stage = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const viewRef = useRef<GraphView | null>(null);
  const rnd = useRef(seededRandom(SEED));
  const record = useRef<GraphRecord | null>(null);
  const remembered = useRef(new Map<string, { x: number; y: number }>());
  const loads = useRef(latestGate());
  const projectRef = useRef(project);
  projectRef.current = project;
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState("");
  const [empty, setEmpty] = useState(false);
  const [selected, setSelected] = useState<SimNode | null>(null);
  const [legend, setLegend] = useState<LegendProject[]>([]);
  const [density, setDensity] = useState(1);
  const densityRef = useRef(density);
  densityRef.current = density;
  const [nodeCount, setNodeCount] = useState(0);
  const [newCount, setNewCount] = useState(0);
  const [banner, setBanner] = useState<{ kind: string; count: number } | null>(null);
  const [filter, setFilter] = useState<string | null>(null);
  const [search, setSearch] = useState("");
  const [legendOpen, setLegendOpen] = useState(() => window.innerWidth > 640);
  const [labels, setLabels] = useState(true);
  const [layout, setLayout] = useState<Layout>(storedLayout);
  const [path, setPath] = useState<PathStep[]>([]);
  const pathRef = useRef(path);
  pathRef.current = path;
  const [full, setFull] = useState(false);
  const legendRef = useLegendCover(viewRef);

  const rebuildWheel = useCallback(
    (p: PathStep[]) => {
      const view = viewRef.current;
      if (!view || !record.current || !view.sim) return;
      const shown = view.sim.nodes;
      view.wheel = buildWheel(shown, view.sim, p, projectRef.current, lang);
    },
    [lang],
  );

  const build = useCallback(
    (keepIntro: boolean) => {
      const view = viewRef.current;
      const rec = record.current;
      if (!view || !rec) return null;
      const { w, h } = view.size;
      const sim = buildSim(rec, densityRef.current, remembered.current, w, h, rnd.current);
      view.setSim(sim, keepIntro);
      setNodeCount(sim.nodes.length);
      setLegend(legendProjects(sim.nodes));
      return sim;
    },
    [],
  );

  const remember = () => {
    const sim = viewRef.current?.sim;
    if (!sim) return;
    for (const n of sim.nodes) remembered.current.set(n.id, { x: n.x, y: n.y });
  };

  const fullLoad = useCallback(async () => {
    const me = loads.current.begin();
    setLoading(true);
    setError("");
    setSelected(null);
    try {
      const rec = await dataCall<GraphRecord>(`/memory/graph${query({ limit: "1000", project: projectRef.current })}`);
      // A newer load (another project, "Rafraîchir") has been asked for: its reply wins.
      if (!loads.current.isCurrent(me)) return;
      record.current = { nodes: Array.isArray(rec?.nodes) ? rec!.nodes : [], edges: Array.isArray(rec?.edges) ? rec!.edges : [] };
      remembered.current.clear();
      const view = viewRef.current;
      if (view) {
        view.resetTransform();
        view.requestFit();
        view.energy = 1;
      }
      setEmpty(record.current.nodes.length === 0);
      build(false);
      setPath([]);
      if (view) {
        view.rotation = 0;
        view.shownRotation = 0;
      }
      rebuildWheel([]);
    } catch (err) {
      if (!loads.current.isCurrent(me)) return;
      setError(failureText(err, t("Erreur de chargement du graphe", "Error loading the graph")));
    }
    setLoading(false);
  }, [build, rebuildWheel, t]);

  const incremental = useCallback(async (): Promise<boolean> => {
    const asked = projectRef.current;
    const since = loads.current.latest();
    let rec: GraphRecord | null;
    try {
      rec = await dataCall<GraphRecord>(`/memory/graph${query({ limit: "1000", project: asked })}`);
    } catch {
      return false;
    }
    // A full load asked for meanwhile brings the whole record itself.
    if (projectRef.current !== asked || loads.current.latest() !== since) return true;
    const view = viewRef.current;
    if (!view || !rec) return true;
    remember();
    const before = new Set(view.sim?.nodes.map((n) => n.id) ?? []);
    const nodes = Array.isArray(rec.nodes) ? rec.nodes : [];
    const fresh = nodes.filter((n) => importanceOf(n) >= densityRef.current && !before.has(n.id));
    for (const n of fresh) {
      const mates = (view.sim?.nodes ?? []).filter((m) => (m.project ?? "") === (n.project ?? ""));
      if (mates.length > 0) {
        const mx = mates.reduce((s, m) => s + m.x, 0) / mates.length;
        const my = mates.reduce((s, m) => s + m.y, 0) / mates.length;
        remembered.current.set(n.id, { x: mx + (rnd.current() - 0.5) * 6, y: my + (rnd.current() - 0.5) * 6 });
      }
    }
    record.current = { nodes, edges: Array.isArray(rec.edges) ? rec.edges : [] };
    setEmpty(nodes.length === 0);
    build(true);
    const now = performance.now();
    for (const n of fresh) view.births.set(n.id, now);
    if (fresh.length > 0) setNewCount(fresh.length);
    if (view.layout === "wheel") rebuildWheel(pathRef.current);
    return true;
  }, [build, rebuildWheel]);

  // The canvas, its loop and its size.
  useEffect(() => {
    const canvas = canvasRef.current;
    const box = stage.current;
    if (!canvas || !box) return;
    const view = new GraphView(
      canvas,
      {
        select: (n) => setSelected(n),
        closeDrawer: () => setSelected(null),
        chooseHub: (hub: Hub) => {
          if (hub.kind === "memory") {
            const sim = viewRef.current?.sim;
            const i = sim?.byId.get(hub.key);
            if (sim && i !== undefined) setSelected(sim.nodes[i]);
            return;
          }
          setPath((p) => [...p, { kind: hub.kind, key: hub.key, label: hub.label, color: hub.color }]);
        },
        up: () => setPath((p) => p.slice(0, -1)),
      },
      rnd.current,
    );
    viewRef.current = view;
    view.layout = storedLayout();
    const measure = () => view.resize(box.clientWidth || 800, box.clientHeight || 600);
    measure();
    const ro = typeof ResizeObserver === "function" ? new ResizeObserver(measure) : null;
    ro?.observe(box);
    view.start();
    const stats = window.setInterval(() => {
      canvas.dataset.nodes = String(view.sim?.nodes.length ?? 0);
      canvas.dataset.matches = String(view.matches.size);
      canvas.dataset.pulses = String(view.pulsesStarted);
      canvas.dataset.fitted = view.fitted ? "1" : "";
      const drawn = view.drawnBox();
      canvas.dataset.drawnBox = drawn ? [drawn.x, drawn.y, drawn.w, drawn.h].map((v) => v.toFixed(1)).join(" ") : "";
      canvas.dataset.energy = view.energy.toFixed(4);
      const ft = view.frameTimes;
      canvas.dataset.frameMs = ft.length ? (ft.reduce((a, b) => a + b, 0) / ft.length).toFixed(2) : "";
      canvas.dataset.settled = view.settledAt === null ? "" : "1";
      canvas.dataset.frameInterval = view.frameAvg.toFixed(2);
      const st = view.simTimes;
      canvas.dataset.simMs = st.length ? (st.reduce((a, b) => a + b, 0) / st.length).toFixed(2) : "";
      const run = view.run;
      canvas.dataset.runSettleMs = run.settleMs === null ? "" : run.settleMs.toFixed(0);
      canvas.dataset.runFrames = String(run.frames);
      canvas.dataset.runSteps = String(run.steps);
      canvas.dataset.runFrameMs = run.frames ? (run.work / run.frames).toFixed(2) : "";
      canvas.dataset.runIntervalMs = run.frames ? (run.interval / run.frames).toFixed(2) : "";
    }, 250);
    return () => {
      window.clearInterval(stats);
      ro?.disconnect();
      view.stop();
      viewRef.current = null;
    };
  }, []);

  useEffect(() => {
    void fullLoad();
    // A new active project loads again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [project]);

  useEffect(() => {
    const v = viewRef.current;
    if (v) {
      v.lang = lang;
      v.labels = labels;
      v.filterProject = filter;
      v.layout = layout;
    }
  }, [lang, labels, filter, layout]);

  useEffect(() => {
    const v = viewRef.current;
    if (!v) return;
    rebuildWheel(path);
    v.resetTransform();
    v.rotation = 0;
  }, [path, rebuildWheel]);

  useEffect(() => {
    const v = viewRef.current;
    if (!v) return;
    v.setSearch(search);
  }, [search, nodeCount]);

  // Activity: the first call asks where the feed ends now, in one read whatever the log's length;
  // its reply only gives the cursor, so nothing logged before the screen opened plays as live.
  const cursor = useRef<number | null>(null);
  useWatch(async () => {
    const first = cursor.current === null;
    try {
      const reply = await dataCall<ActivityReply>(`/graph/activity${query(first ? { from: "latest" } : { after: cursor.current })}`);
      const got = takeActivity(reply, first, performance.now());
      const v = viewRef.current;
      if (v) {
        v.pulses.push(...got.pulses);
        v.pulsesStarted += got.pulses.length;
        for (const [id, at] of got.highlights) v.highlights.set(id, at);
      }
      if (got.banner) setBanner(got.banner);
      // Without a cursor yet the next turn is a first one again: nothing old is shown as new.
      cursor.current = got.cursor ?? cursor.current;
      return 1200;
    } catch {
      return 15000;
    }
  }, 0);

  // Memory count: a change reloads what is new.
  const knownTotal = useRef<number | null>(null);
  useWatch(async () => {
    try {
      const s = await dataCall<{ total?: number }>("/memory/stats");
      const total = typeof s?.total === "number" ? s.total : null;
      if (total !== null) {
        if (knownTotal.current === null) knownTotal.current = total;
        else if (total !== knownTotal.current && (await incremental())) knownTotal.current = total;
      }
      return 4000;
    } catch {
      return 30000;
    }
  }, 4000);

  useEffect(() => {
    if (!banner) return;
    const id = window.setTimeout(() => setBanner(null), 4000);
    return () => window.clearTimeout(id);
  }, [banner]);

  useEffect(() => {
    if (newCount === 0) return;
    const id = window.setTimeout(() => setNewCount(0), 3000);
    return () => window.clearTimeout(id);
  }, [newCount]);

  // Wheel keys.
  useEffect(() => {
    if (layout !== "wheel") return;
    const onKey = (e: KeyboardEvent) => {
      const el = document.activeElement;
      if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement || document.querySelector('[role="alertdialog"], [role="dialog"]')) return;
      const v = viewRef.current;
      const n = v?.wheel?.hubs.length ?? 0;
      if ((e.key === "Backspace" || e.key === "Escape") && pathRef.current.length > 0) {
        e.preventDefault();
        setPath((p) => p.slice(0, -1));
      } else if ((e.key === "ArrowLeft" || e.key === "ArrowRight") && v && n > 0) {
        e.preventDefault();
        v.rotation += ((e.key === "ArrowRight" ? 1 : -1) * 2 * Math.PI) / n;
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [layout]);

  useEffect(() => {
    const onFull = () => {
      setFull(document.fullscreenElement !== null && document.fullscreenElement === stage.current?.parentElement);
      const v = viewRef.current;
      if (v) {
        v.resetTransform();
        v.requestFit();
      }
    };
    document.addEventListener("fullscreenchange", onFull);
    return () => document.removeEventListener("fullscreenchange", onFull);
  }, []);

  const changeDensity = (d: number) => {
    remember();
    densityRef.current = d;
    setDensity(d);
    build(false);
    rebuildWheel(pathRef.current);
    if (selected && importanceOf(selected) < d) setSelected(null);
  };

  const toggleLayout = () => {
    const next: Layout = layout === "wheel" ? "cloud" : "wheel";
    writeKey(GRAPH_LAYOUT_KEY, next);
    setLayout(next);
    const v = viewRef.current;
    if (v) {
      v.layout = next;
      v.resetTransform();
      v.requestFit();
      v.energy = Math.max(v.energy, 0.6);
      rebuildWheel(pathRef.current);
    }
  };

  const recentre = () => {
    const v = viewRef.current;
    if (!v) return;
    v.resetTransform();
    v.requestFit();
    v.energy = 0.6;
    v.rotation = 0;
  };

  const legendChip = (name: string) => {
    const v = viewRef.current;
    if (layout === "wheel") {
      const th = themeOf(name);
      const color = v?.sim ? (v.sim.colors.get(name) ?? themeColor(th)) : themeColor(th);
      setPath([
        { kind: "theme", key: th, label: themeLabel(th, lang), color: themeColor(th) },
        { kind: "project", key: name, label: name, color },
      ]);
      return;
    }
    setFilter((cur) => (cur === name ? null : name));
    if (v) v.energy = Math.max(v.energy, 0.4);
  };

  const toggleFull = () => {
    const wrap = stage.current?.parentElement;
    try {
      if (document.fullscreenElement) void document.exitFullscreen().catch(() => undefined);
      else void wrap?.requestFullscreen?.().catch(() => undefined);
    } catch {
      /* full screen refused: stays as it is */
    }
  };

  const links = selected ? (record.current?.edges ?? []).filter((e) => e.source === selected.id || e.target === selected.id).length : 0;
  const byTheme = THEMES.map((th) => ({ th, projects: legend.filter((p) => themeOf(p.name) === th.key) })).filter((g) => g.projects.length > 0);

  return (
    <div className={cx("gr-wrap", full && "gr-full")}>
      {full ? null : (
        <div className="gr-toolbar">
          <SearchBox value={search} onChange={setSearch} slash placeholder={t("Rechercher un souvenir", "Search for a memory")} />
          <Chip pressed={layout === "wheel"} onClick={toggleLayout}>
            {t("Roue", "Wheel")}
          </Chip>
          <Button size="small" onClick={recentre}>
            {t("Recentrer", "Recentre")}
          </Button>
          <Button size="small" onClick={() => void fullLoad()}>
            {t("Rafraîchir", "Refresh")}
          </Button>
          <Chip pressed={labels} onClick={() => setLabels((l) => !l)}>
            {t("Textes", "Labels")}
          </Chip>
          {empty ? null : (
            <label className="gr-density">
              <span>{t("Densité", "Density")}</span>
              <input type="range" min={1} max={10} step={1} value={density} aria-label={t("Densité du graphe", "Graph density")} onChange={(e) => changeDensity(Number(e.target.value))} />
              <span className="gr-count">{counted(nodeCount, lang, ["nœud", "nœuds"], ["node", "nodes"])}</span>
            </label>
          )}
          {layout === "cloud" ? (
            <Button size="small" onClick={toggleFull}>
              {t("Plein écran", "Full screen")}
            </Button>
          ) : null}
        </div>
      )}
      {layout === "wheel" && !empty ? (
        <div className="gr-wheelbar">
          <nav className="gr-crumbs" aria-label={t("Mémoire", "Memory")}>
            <button type="button" className="k-link" onClick={() => setPath([])}>
              {t("Mémoire", "Memory")}
            </button>
            {path.map((p, i) => (
              <span key={`${p.kind}:${p.key}`}>
                {" › "}
                <button type="button" className={cx("k-link", i === path.length - 1 && "gr-crumb-on")} aria-current={i === path.length - 1 ? "page" : undefined} onClick={() => setPath(path.slice(0, i + 1))}>
                  {p.label}
                </button>
              </span>
            ))}
          </nav>
          <div className="gr-arrows">
            <Button size="small" aria-label={t("Tourner la roue vers la gauche", "Rotate the wheel left")} onClick={() => { const v = viewRef.current; const n = v?.wheel?.hubs.length ?? 0; if (v && n) v.rotation -= (2 * Math.PI) / n; }}>
              ‹
            </Button>
            <Button size="small" aria-label={t("Tourner la roue vers la droite", "Rotate the wheel right")} onClick={() => { const v = viewRef.current; const n = v?.wheel?.hubs.length ?? 0; if (v && n) v.rotation += (2 * Math.PI) / n; }}>
              ›
            </Button>
          </div>
        </div>
      ) : null}
      <div ref={stage} className="gr-stage">
        <canvas ref={canvasRef} className="gr-canvas" aria-label={t("Graphe des souvenirs", "Memory graph")} />
        {legend.length > 0 && !full ? (
          <div ref={legendRef} className="gr-legend">
            <button type="button" className="gr-legend-head" aria-expanded={legendOpen} onClick={() => setLegendOpen((o) => !o)}>
              {`${legendOpen ? "▾" : "▸"} ${t("Neurones", "Neurons")} · ${legend.length}${filter ? ` · ${filter}` : ""}`}
            </button>
            {legendOpen ? (
              <div className="gr-legend-body">
                {byTheme.map(({ th, projects }) => (
                  <div key={th.key} className="gr-legend-theme">
                    <div className="gr-legend-title">{lang === "fr" ? th.fr : th.en}</div>
                    {projects.map((p) => (
                      <Chip key={p.name} pressed={filter === p.name} onClick={() => legendChip(p.name)}>
                        {`${p.name} ${p.count}`}
                      </Chip>
                    ))}
                  </div>
                ))}
              </div>
            ) : null}
          </div>
        ) : null}
        <div className="gr-status" role="status" aria-live="polite">
          {banner
            ? banner.kind === "store"
              ? t("Votre IA enregistre un souvenir", "Your AI is saving a memory")
              : banner.count === 1
                ? t("Votre IA consulte un souvenir", "Your AI is recalling a memory")
                : t(`Votre IA consulte ${banner.count} souvenirs`, `Your AI is recalling ${banner.count} memories`)
            : newCount > 0
              ? t(`+${newCount} ${newCount === 1 ? "souvenir" : "souvenirs"}`, `+${newCount} ${newCount === 1 ? "memory" : "memories"}`)
              : null}
        </div>
        {loading ? <div className="gr-overlay">{t("Chargement du graphe…", "Loading the graph…")}</div> : null}
        {!loading && error ? (
          <div className="gr-overlay">
            <ErrorBox message={error} onRetry={() => void fullLoad()} />
          </div>
        ) : null}
        {!loading && !error && empty ? (
          <div className="gr-overlay">
            <div className="gr-empty">
              <strong>{t("Votre graphe apparaîtra ici", "Your graph will appear here")}</strong>
              <p>{t("Chaque souvenir enregistré par vos IA devient un point, relié à son projet.", "Every memory saved by your AIs becomes a point, linked to its project.")}</p>
            </div>
          </div>
        ) : null}
      </div>
      {selected ? (
        <MemoryDrawer
          memory={{ ...selected, content: selected.content || selected.label || "", importance: selected.imp }}
          onClose={() => setSelected(null)}
          onDeleted={(id) => {
            if (record.current) {
              record.current = { nodes: record.current.nodes.filter((n) => n.id !== id), edges: record.current.edges.filter((e) => e.source !== id && e.target !== id) };
              remember();
              build(true);
              rebuildWheel(pathRef.current);
            }
            f.refresh();
          }}
          meta={links > 0 ? t(`${links} ${links > 1 ? "liens" : "lien"} dans le graphe`, `${links} ${links > 1 ? "links" : "link"} in the graph`) : undefined}
          extra={
            selected.project ? (
              <Button onClick={() => legendChipFilter(selected.project!, filter, setFilter)}>
                {filter === selected.project ? t("Retirer le filtre", "Remove the filter") : t("Filtrer sur ce projet", "Filter on this project")}
              </Button>
            ) : undefined
          }
        />
      ) : null}
    </div>
  );
}

function legendChipFilter(name: string, current: string | null, set: (v: string | null) => void) {
  set(current === name ? null : name);
}
