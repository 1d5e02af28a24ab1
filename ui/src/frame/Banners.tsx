import { useEffect, useRef, useState } from "react";
import { engineCall, latestGate } from "../lib/api";
import { useLang } from "../lib/lang";
import { Button } from "../kit/kit";

interface ModelStatus {
  installed?: boolean;
  state?: string;
  message?: string;
  size_mb?: number;
}

/** Shown while the embedding model is missing; offers its download and follows it. */
export function ModelBanner({ onInstalled }: { onInstalled: () => void }) {
  const { t } = useLang();
  const [status, setStatus] = useState<ModelStatus | null>(null);
  const alive = useRef(true);
  const installedRef = useRef(onInstalled);
  installedRef.current = onInstalled;
  const wasMissing = useRef(false);

  const reads = useRef(latestGate());

  const read = async () => {
    const me = reads.current.begin();
    try {
      const s = await engineCall<ModelStatus>("/models/status");
      // Only the newest read counts: a check started before the download must not undo it.
      if (!alive.current || !s || !reads.current.isCurrent(me)) return;
      setStatus(s);
      if (s.installed) {
        if (wasMissing.current) installedRef.current();
        wasMissing.current = false;
      } else wasMissing.current = true;
    } catch {
      /* a failed read leaves the banner as it was */
    }
  };

  useEffect(() => {
    alive.current = true;
    void read();
    return () => {
      alive.current = false;
    };
  }, []);

  useEffect(() => {
    if (status?.state !== "downloading") return;
    const id = window.setTimeout(() => void read(), 2000);
    return () => window.clearTimeout(id);
  }, [status]);

  if (!status || status.installed) return null;

  const download = async () => {
    setStatus((s) => ({ ...s, state: "downloading" }));
    try {
      await engineCall("/models/download", { method: "POST" });
    } catch {
      if (!alive.current) return;
      setStatus((s) => ({ ...s, state: "error", message: t("Le téléchargement n'a pas pu démarrer.", "The download could not start.") }));
      return;
    }
    await read();
  };

  let text: string;
  let button: string | null = null;
  if (status.state === "downloading") {
    text = t("Téléchargement du modèle en cours… vous pouvez laisser la fenêtre ouverte.", "Downloading the model… you can leave this window open.");
  } else if (status.state === "error") {
    text = status.message ?? "";
    button = t("Réessayer", "Try again");
  } else {
    const size = status.size_mb ?? 0;
    text = t(
      `Il manque le modèle qui comprend vos souvenirs (${size} Mo, une seule fois). Tout reste sur cet ordinateur.`,
      `The model that understands your memories is missing (${size} MB, once). Everything stays on this computer.`,
    );
    button = t("Télécharger le modèle", "Download the model");
  }
  return (
    <div className="mdl-banner" role="status">
      <div>
        <strong>{t("Olmex ne peut pas encore mémoriser", "Olmex can't remember anything yet")}</strong>
        <p>{text}</p>
      </div>
      {button ? (
        <Button variant="primary" size="small" onClick={() => void download()}>
          {button}
        </Button>
      ) : null}
    </div>
  );
}

/** Follows the shell's "olmex-engine" events: hidden while the engine is up. */
export function EngineBanner() {
  const { t } = useLang();
  const [state, setState] = useState("up");
  useEffect(() => {
    const on = (e: Event) => {
      const detail = (e as CustomEvent<{ state?: unknown }>).detail;
      setState(typeof detail?.state === "string" ? detail.state : "");
    };
    window.addEventListener("olmex-engine", on);
    return () => window.removeEventListener("olmex-engine", on);
  }, []);
  return (
    <div className="eng-banner-slot" role="status" aria-live="polite">
      {state === "up" ? null : (
        <div className="eng-banner">
          {state === "down"
            ? t("Le moteur ne répond plus. Olmex le relance ; vos souvenirs sont intacts.", "The engine stopped answering. Olmex is restarting it; your memories are safe.")
            : t("Le moteur redémarre…", "The engine is restarting…")}
        </div>
      )}
    </div>
  );
}
