import { useState, type ReactNode } from "react";
import { useLang, type Pair } from "../lib/lang";
import { cx } from "../kit/kit";
import { Drawer } from "../kit/layers";
import { useFrame } from "./context";
import { Mark } from "./Mark";
import type { View } from "./types";

const ICONS: Record<View, ReactNode> = {
  dashboard: <path d="M3 11l9-7 9 7v9a1 1 0 0 1-1 1h-5v-6h-6v6H4a1 1 0 0 1-1-1z" />,
  memory: <path d="M5 4h14v16H5zM8 8h8M8 12h8M8 16h5" />,
  graph: <path d="M6 6a2 2 0 1 0 0 .1M18 8a2 2 0 1 0 0 .1M12 18a2 2 0 1 0 0 .1M7.5 7l9 1M7 8l4.5 8.5M17 10l-4 6.5" />,
  plans: <path d="M5 5h14M5 12h14M5 19h9M3 5h.01M3 12h.01M3 19h.01" />,
  setup: <path d="M9 3v5M15 3v5M6 8h12v4a6 6 0 0 1-12 0zM12 18v3" />,
  settings: <path d="M12 9a3 3 0 1 0 0 6a3 3 0 1 0 0-6zM12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1" />,
  cloud: <path d="M7 18h10a4 4 0 0 0 .5-8A6 6 0 0 0 6 9.5A4.3 4.3 0 0 0 7 18z" />,
};

export const NAV_LABELS: Record<View, Pair> = {
  dashboard: { fr: "Accueil", en: "Home" },
  memory: { fr: "Souvenirs", en: "Memories" },
  graph: { fr: "Graphe", en: "Graph" },
  plans: { fr: "Suivi", en: "Plans" },
  setup: { fr: "Connecter une IA", en: "Connect an AI" },
  settings: { fr: "Réglages", en: "Settings" },
  cloud: { fr: "Olmex Cloud", en: "Olmex Cloud" },
};

export const VIEW_TITLES: Record<View, Pair> = {
  dashboard: { fr: "Tableau de bord", en: "Dashboard" },
  graph: { fr: "Graphe", en: "Graph" },
  memory: { fr: "Mémoire", en: "Memory" },
  plans: { fr: "Suivi", en: "Plans" },
  setup: { fr: "Connecter une IA", en: "Connect an AI" },
  settings: { fr: "Réglages", en: "Settings" },
  cloud: { fr: "Olmex Cloud", en: "Olmex Cloud" },
};

const MAIN: View[] = ["dashboard", "memory", "graph", "plans", "setup"];
const FOOT: View[] = ["settings", "cloud"];

function Icon({ view }: { view: View }) {
  return (
    <svg className="app-icon" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      {ICONS[view]}
    </svg>
  );
}

/** The number of memories of the mode badge: identity first, then the statistics, else 0. */
export function memoryCount(identityCount: unknown, statsTotal: unknown): number {
  if (typeof identityCount === "number") return identityCount;
  if (typeof statsTotal === "number") return statsTotal;
  return 0;
}

function ModeBadge() {
  const { t } = useLang();
  const f = useFrame();
  const name = f.mode === "cloud" ? (f.account?.username ? `Olmex Cloud · ${f.account.username}` : "Olmex Cloud") : t("Cet ordinateur", "This computer");
  return (
    <div className="app-mode">
      <span className="app-mode-name">{name}</span>
      <span className="app-mode-count">{memoryCount(f.identity?.memory_count, f.stats?.total).toLocaleString()}</span>
    </div>
  );
}

function Item({ view, onPick }: { view: View; onPick: (v: View) => void }) {
  const { pick } = useLang();
  const f = useFrame();
  const on = f.view === view;
  return (
    <button type="button" className={cx("app-item", on && "app-item-on")} aria-current={on ? "page" : undefined} onClick={() => onPick(view)}>
      <Icon view={view} />
      <span>{pick(NAV_LABELS[view])}</span>
    </button>
  );
}

function Neurons({ after }: { after?: () => void }) {
  const { t } = useLang();
  const f = useFrame();
  const choose = (name: string | null) => {
    f.pickProject(name);
    after?.();
  };
  return (
    <div className="app-neurons">
      <div className="app-group-title">{t("Neurones", "Neurons")}</div>
      <button type="button" className={cx("app-neuron", f.activeProject === null && "app-neuron-on")} aria-pressed={f.activeProject === null} onClick={() => choose(null)}>
        {t("Tous", "All")}
      </button>
      {f.projects.map((p) => (
        <button
          key={p.name}
          type="button"
          className={cx("app-neuron", f.activeProject === p.name && "app-neuron-on")}
          aria-pressed={f.activeProject === p.name}
          onClick={() => choose(p.name)}
        >
          <span className="app-neuron-name">{p.name}</span>
          {typeof p.count === "number" ? <span className="app-neuron-count">{p.count}</span> : null}
        </button>
      ))}
    </div>
  );
}

export function SideNav() {
  const { t } = useLang();
  const f = useFrame();
  return (
    <nav className="app-side" aria-label={t("Navigation principale", "Main navigation")}>
      <div className="app-brand">
        <Mark size={22} />
        <span>Olmex</span>
      </div>
      <ModeBadge />
      <div className="app-group">
        {MAIN.map((v) => (
          <Item key={v} view={v} onPick={f.navigate} />
        ))}
      </div>
      <Neurons />
      <div className="app-group app-foot">
        {FOOT.map((v) => (
          <Item key={v} view={v} onPick={f.navigate} />
        ))}
        <button type="button" className="k-link app-another" onClick={() => f.navigate("setup")}>
          {t("Brancher une autre IA", "Connect another AI")}
        </button>
      </div>
    </nav>
  );
}

export function BottomBar() {
  const { t } = useLang();
  const f = useFrame();
  const [more, setMore] = useState(false);
  const go = (v: View) => {
    f.navigate(v);
    setMore(false);
  };
  return (
    <>
      <nav className="app-bottom" aria-label={t("Navigation mobile", "Mobile navigation")}>
        {MAIN.slice(0, 4).map((v) => (
          <Item key={v} view={v} onPick={go} />
        ))}
        <button type="button" className="app-item" onClick={() => setMore(true)}>
          <span className="app-more-dots" aria-hidden="true">
            ···
          </span>
          <span>{t("Plus", "More")}</span>
        </button>
      </nav>
      {more ? (
        <Drawer title={t("Plus", "More")} onClose={() => setMore(false)}>
          <ModeBadge />
          <div className="app-group">
            {(["setup", "settings", "cloud"] as View[]).map((v) => (
              <Item key={v} view={v} onPick={go} />
            ))}
          </div>
          <Neurons after={() => setMore(false)} />
          <button type="button" className="k-link app-another" onClick={() => go("setup")}>
            {t("Brancher une autre IA", "Connect another AI")}
          </button>
        </Drawer>
      ) : null}
    </>
  );
}
