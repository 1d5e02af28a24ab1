import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { CLOUD_SESSION_EVENT, dataCall, engineCall, latestGate, setDataMode } from "../lib/api";
import { globalsReady } from "../lib/globals";
import { settingFromEngine, useLang } from "../lib/lang";
import { SITE_NAME } from "../lib/links";
import { Toast } from "../kit/kit";
import { EngineBanner, ModelBanner } from "./Banners";
import { FrameContext, type Frame } from "./context";
import { ErrorBoundary } from "./ErrorPages";
import { Login } from "./Login";
import { Mark } from "./Mark";
import { BottomBar, SideNav, VIEW_TITLES } from "./Nav";
import { Screens } from "./Screens";
import { modeOutcome, UNREADABLE_MODE, type Account, type Identity, type Mode, type ModeOutcome, type ModeReply, type Project, type Screen, type Stats, type View } from "./types";
import { Welcome } from "./Welcome";

/** True once the shell's page globals are there; checks every 100 ms until then. */
export function useGlobalsReady(): boolean {
  const [ready, setReady] = useState(globalsReady);
  useEffect(() => {
    if (ready) return;
    const id = window.setInterval(() => {
      if (globalsReady()) {
        window.clearInterval(id);
        setReady(true);
      }
    }, 100);
    return () => window.clearInterval(id);
  }, [ready]);
  return ready;
}

export function App() {
  const { t, pick, setSetting } = useLang();
  const ready = useGlobalsReady();
  const [screen, setScreen] = useState<Screen>("loading");
  const [view, setView] = useState<View>("dashboard");
  const [mode, setMode] = useState<Mode>("local");
  const [account, setAccount] = useState<Account | null>(null);
  const [mcpUrl, setMcpUrl] = useState("");
  const [loginReturn, setLoginReturn] = useState<"welcome" | "app">("welcome");
  const [identity, setIdentity] = useState<Identity | null>(null);
  const [projects, setProjects] = useState<Project[]>([]);
  const [projectsLoaded, setProjectsLoaded] = useState(false);
  const [stats, setStats] = useState<Stats | null>(null);
  const [activeProject, setActiveProject] = useState<string | null>(null);
  const [toast, setToast] = useState("");
  const [modeBusy, setModeBusy] = useState(false);
  // Bumped whenever the screen becomes "app" or the mode changes: a full refresh with cleared data.
  const [epoch, setEpoch] = useState(0);
  const refreshGate = useRef(latestGate());
  const modeGate = useRef(latestGate());
  const screenRef = useRef(screen);
  screenRef.current = screen;
  const modeRef = useRef(mode);
  modeRef.current = mode;

  const apply = useCallback((o: ModeOutcome) => {
    setDataMode(o.dataMode);
    setAccount(o.account);
    // A reply without the address (a failed read) keeps the one the engine gave before.
    if (o.mcpUrl !== null) setMcpUrl(o.mcpUrl);
    const nextMode: Mode = o.mode ?? "local";
    const changed = nextMode !== modeRef.current;
    if (o.mode !== null) setMode(o.mode);
    if (o.loginReturn) setLoginReturn(o.loginReturn);
    if ((o.screen === "app" && screenRef.current !== "app") || (o.screen === "app" && changed)) setEpoch((e) => e + 1);
    setScreen(o.screen);
  }, []);

  const readMode = useCallback(async () => {
    const gate = modeGate.current.begin();
    try {
      const reply = await engineCall<ModeReply>("/app/mode");
      if (modeGate.current.isCurrent(gate)) apply(modeOutcome(reply));
    } catch {
      if (modeGate.current.isCurrent(gate)) apply(UNREADABLE_MODE);
    }
  }, [apply]);

  useEffect(() => {
    if (ready) void readMode();
  }, [ready, readMode]);

  useEffect(() => {
    const onExpiry = () => void readMode();
    window.addEventListener(CLOUD_SESSION_EVENT, onExpiry);
    return () => window.removeEventListener(CLOUD_SESSION_EVENT, onExpiry);
  }, [readMode]);

  const load = useCallback(() => {
    const gate = refreshGate.current.begin();
    const current = () => refreshGate.current.isCurrent(gate);
    dataCall<Identity>("/me")
      .then((me) => {
        if (!current() || !me) return;
        setIdentity(me);
        setSetting(settingFromEngine(me.ui_lang));
      })
      .catch(() => undefined);
    dataCall<{ projects?: Project[] }>("/projects")
      .then((r) => current() && setProjects(Array.isArray(r?.projects) ? r.projects : []))
      .catch(() => undefined)
      .finally(() => current() && setProjectsLoaded(true));
    dataCall<Stats>("/memory/stats")
      .then((s) => current() && setStats(s))
      .catch(() => {
        if (current()) setToast(t("Le moteur ne répond pas. Il redémarre tout seul ; réessayez dans un instant.", "The engine isn't answering. It restarts on its own; try again in a moment."));
      });
  }, [setSetting, t]);

  useEffect(() => {
    if (epoch === 0) return;
    setIdentity(null);
    setStats(null);
    setProjects([]);
    setProjectsLoaded(false);
    setActiveProject(null);
    load();
    // Only a new epoch reloads; `load` changes with the language and must not trigger it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [epoch]);

  const postMode = useCallback(
    async (target: Mode) => {
      const reply = await engineCall<ModeReply>("/app/mode", { method: "POST", body: { mode: target } });
      apply(modeOutcome(reply));
    },
    [apply],
  );

  const useLocal = useCallback(async () => {
    setModeBusy(true);
    try {
      await postMode("local");
    } catch {
      setToast(t("Le choix n'a pas pu être enregistré.", "The choice could not be saved."));
    } finally {
      setModeBusy(false);
    }
  }, [postMode, t]);

  const toLogin = useCallback(() => {
    setLoginReturn(screenRef.current === "app" ? "app" : "welcome");
    setScreen("login");
  }, []);

  const useCloud = useCallback(async () => {
    if (account?.signed_in) {
      try {
        await postMode("cloud");
        return;
      } catch {
        /* falls through to the sign-in screen */
      }
    }
    toLogin();
  }, [account, postMode, toLogin]);

  const signOut = useCallback(async () => {
    try {
      const reply = await engineCall<ModeReply>("/account/logout", { method: "POST" });
      apply(modeOutcome(reply));
      setView("dashboard");
    } catch {
      setToast(t("La déconnexion a échoué.", "Signing out failed."));
    }
  }, [apply, t]);

  const loginDone = useCallback(
    (vaultSetup: boolean) => {
      if (vaultSetup) {
        setToast(t(`Pensez à noter la phrase de récupération de votre compte : connectez-vous une fois sur ${SITE_NAME}`, `Remember to save your account's recovery phrase: sign in once on ${SITE_NAME}`));
      }
      setView("dashboard");
      void readMode();
    },
    [readMode, t],
  );

  useEffect(() => {
    document.title = `${pick(VIEW_TITLES[view])} · Olmex`;
  }, [view, pick]);

  const closeToast = useCallback(() => setToast(""), []);

  const frame: Frame = useMemo(
    () => ({
      mode,
      account,
      mcpUrl,
      identity,
      projects,
      projectsLoaded,
      stats,
      activeProject,
      view,
      refresh: load,
      pickProject: setActiveProject,
      navigate: setView,
      useLocal: () => void useLocal(),
      useCloud: () => void useCloud(),
      signOut: () => void signOut(),
      toast: setToast,
    }),
    [mode, account, mcpUrl, identity, projects, projectsLoaded, stats, activeProject, view, load, useLocal, useCloud, signOut],
  );

  let body;
  if (screen === "loading") {
    body = (
      <div className="app-loading" aria-busy="true">
        <Mark size={56} />
      </div>
    );
  } else if (screen === "welcome") {
    body = (
      <Welcome
        busy={modeBusy}
        onLocal={() => void useLocal()}
        onCloud={() => {
          setLoginReturn("welcome");
          setScreen("login");
        }}
      />
    );
  } else if (screen === "login") {
    body = <Login account={account} onBack={() => setScreen(loginReturn)} onDone={loginDone} />;
  } else {
    body = (
      <div className="app-shell">
        <SideNav />
        <div className="app-main">
          {mode === "local" ? <ModelBanner onInstalled={load} /> : null}
          {view === "graph" ? (
            <div className="app-view-head">
              <span className="app-view-title">{pick(VIEW_TITLES.graph)}</span>
              {activeProject ? <span className="app-view-project">{activeProject}</span> : null}
            </div>
          ) : null}
          <div className="app-body" key={`${mode}:${epoch}`}>
            <ErrorBoundary>
              <Screens view={view} />
            </ErrorBoundary>
          </div>
          <EngineBanner />
        </div>
        <BottomBar />
      </div>
    );
  }

  return (
    <FrameContext.Provider value={frame}>
      <div className="s-app">
        {body}
        <Toast text={toast} onClose={closeToast} />
      </div>
    </FrameContext.Provider>
  );
}
