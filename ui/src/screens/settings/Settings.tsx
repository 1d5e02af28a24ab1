import { useEffect, useRef, useState, type ReactNode } from "react";
import { dataCall, failureText, query } from "../../lib/api";
import { inShell } from "../../lib/globals";
import { useLang, type LangSetting } from "../../lib/lang";
import { autostartGet, autostartSet, saveDownload } from "../../lib/shell";
import { Button, PageHeader, Spinner, Toast, cx, useCopied } from "../../kit/kit";
import { useFrame } from "../../frame/context";
import { fileMemories, readAiReply, utcDate } from "./importing";
import { levelDesc, levelLabel, levelLine, tokensText, type LevelInfo } from "./levels";
import { CONNECTED_MESSAGE, listMessage } from "./messages";

function Panel({ title, text, children, className }: { title: string; text?: ReactNode; children?: ReactNode; className?: string }) {
  return (
    <section className={cx("k-card set-card", className)}>
      <h2 className="set-title">{title}</h2>
      {text ? <p className="set-text">{text}</p> : null}
      {children}
    </section>
  );
}

/** Reads a setting once; null until it answers, "failed" after a failed read. */
function useSetting<T>(path: string): [T | null | "failed", (v: T | null | "failed") => void] {
  const [value, setValue] = useState<T | null | "failed">(null);
  useEffect(() => {
    let alive = true;
    dataCall<T>(path)
      .then((r) => alive && setValue(r ?? "failed"))
      .catch(() => alive && setValue("failed"));
    return () => {
      alive = false;
    };
  }, [path]);
  return [value, setValue];
}

/**
 * Shows a new value at once and sends it; on failure the old value comes back with the error's
 * message (or `failed`), on success `done` is shown when given.
 */
async function writeShown<T>(
  show: (v: T) => void,
  before: T,
  next: T,
  path: string,
  body: Record<string, unknown>,
  toast: (s: string) => void,
  failed: string,
  done?: string,
): Promise<void> {
  show(next);
  try {
    await dataCall(path, { method: "POST", body });
    if (done) toast(done);
  } catch (err) {
    show(before);
    toast(failureText(err, failed));
  }
}

interface Retrieval {
  level: string;
  editable?: boolean;
  order?: string[];
  levels?: Record<string, LevelInfo>;
}

export function Settings() {
  const { t } = useLang();
  const f = useFrame();
  const [toast, setToast] = useState("");
  const cloud = f.mode === "cloud";
  return (
    <div className="set-page">
      <PageHeader
        title={t("Réglages", "Settings")}
        lead={
          cloud
            ? t("Votre compte Olmex Cloud et la façon dont vos IA utilisent sa mémoire.", "Your Olmex Cloud account and the way your AIs use its memory.")
            : t("Vos données et la façon dont vos IA utilisent votre mémoire. Tout reste sur cet ordinateur.", "Your data and the way your AIs use your memory. Everything stays on this computer.")
        }
      />
      <ModeCard />
      {!cloud && inShell() ? <AutostartCard toast={setToast} /> : null}
      <LanguageCard toast={setToast} />
      <RetrievalCard toast={setToast} />
      <SaveModeCard toast={setToast} />
      <UpkeepCard toast={setToast} />
      {!cloud ? <NightShiftCard toast={setToast} /> : null}
      <ImportFromAiCard />
      <DataCard toast={setToast} />
      <Toast text={toast} onClose={() => setToast("")} />
    </div>
  );
}

function ModeCard() {
  const { t } = useLang();
  const f = useFrame();
  const cloud = f.mode === "cloud";
  const user = f.account?.username ?? "";
  const signedIn = !!f.account?.signed_in;
  const text = cloud
    ? t(`Connecté à Olmex Cloud${user ? ` avec l'identifiant ${user}` : ""}. Les écrans montrent la mémoire de ce compte.`, `Signed in to Olmex Cloud${user ? ` as ${user}` : ""}. The screens show this account's memory.`)
    : t("Votre mémoire vit sur cet ordinateur, sans compte. Vous pouvez à la place ouvrir celle de votre compte Olmex Cloud.", "Your memory lives on this computer, with no account. You can open your Olmex Cloud account's memory instead.");
  return (
    <Panel title="Mode" text={text}>
      <div className="set-radios" role="radiogroup" aria-label="Mode">
        <label className="set-radio">
          <input type="radio" name="mode" checked={!cloud} onChange={() => cloud && f.useLocal()} />
          <span>{t("Cet ordinateur", "This computer")}</span>
        </label>
        <label className="set-radio">
          <input type="radio" name="mode" checked={cloud} onChange={() => !cloud && f.useCloud()} />
          <span>{signedIn && user ? `Olmex Cloud · ${user}` : "Olmex Cloud"}</span>
        </label>
      </div>
      {signedIn ? <Button onClick={f.signOut}>{t("Se déconnecter", "Sign out")}</Button> : null}
    </Panel>
  );
}

function AutostartCard({ toast }: { toast: (s: string) => void }) {
  const { t } = useLang();
  const [value, setValue] = useState<boolean | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let alive = true;
    void autostartGet().then((v) => alive && setValue(v));
    return () => {
      alive = false;
    };
  }, []);
  if (value === null) return null;
  const change = async (enabled: boolean) => {
    setBusy(true);
    try {
      setValue(await autostartSet(enabled));
    } catch {
      toast(t("Le réglage n'a pas pu être enregistré.", "The setting could not be saved."));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Panel
      title={t("Lancer Olmex à l'ouverture de la session", "Start Olmex when I log in")}
      text={t("Vos IA trouvent la mémoire sans que vous ayez à ouvrir l'application.", "Your AIs find the memory without you opening the app.")}
    >
      <label className="set-check">
        <input type="checkbox" checked={value} disabled={busy} onChange={(e) => void change(e.target.checked)} />
        <span>{t("Démarrer automatiquement", "Start automatically")}</span>
      </label>
    </Panel>
  );
}

function LanguageCard({ toast }: { toast: (s: string) => void }) {
  const { t, setting, setSetting } = useLang();
  const [busy, setBusy] = useState(false);
  const choose = async (lang: LangSetting) => {
    if (lang === setting || busy) return;
    setBusy(true);
    try {
      await dataCall("/settings/ui-lang", { method: "POST", body: { lang } });
      setSetting(lang);
    } catch (err) {
      toast(failureText(err, t("Échec de la mise à jour.", "The update failed.")));
    } finally {
      setBusy(false);
    }
  };
  const options: Array<[LangSetting, string]> = [
    ["auto", t("Automatique (langue du navigateur)", "Automatic (browser language)")],
    ["fr", "Français"],
    ["en", "English"],
  ];
  return (
    <Panel title="Langue / Language" text={t("Choisissez la langue du tableau de bord.", "Choose the dashboard's language.")}>
      <div className="set-radios" role="radiogroup" aria-label="Langue / Language">
        {options.map(([v, label]) => (
          <label key={v} className="set-radio">
            <input type="radio" name="ui-lang" value={v} checked={setting === v} disabled={busy} onChange={() => void choose(v)} />
            <span>{label}</span>
          </label>
        ))}
      </div>
    </Panel>
  );
}

function RetrievalCard({ toast }: { toast: (s: string) => void }) {
  const { t, lang } = useLang();
  const [data, setData] = useSetting<Retrieval>("/settings/retrieval");
  const [busy, setBusy] = useState(false);
  const title = t("Puissance du rappel mémoire", "Memory recall strength");
  if (data === "failed") return null;
  if (data === null) {
    return (
      <Panel title={title}>
        <Spinner label={t("Chargement…", "Loading…")} />
      </Panel>
    );
  }
  const order = Array.isArray(data.order) ? data.order : [];
  const levels = data.levels ?? {};
  const current = order.includes(data.level) ? data.level : order[0];
  const editable = data.editable !== false;
  const info = current ? levels[current] ?? {} : {};
  const choose = async (level: string) => {
    if (!editable || busy || level === current) return;
    setBusy(true);
    await writeShown(setData, data, { ...data, level }, "/settings/retrieval", { level }, toast, t("Échec de la mise à jour", "The update failed"));
    setBusy(false);
  };
  return (
    <Panel
      title={title}
      text={t(
        "Réglez la quantité de contexte que vos IA reçoivent à chaque recherche. Plus c’est élevé, plus les réponses sont riches — mais plus vos conversations consomment de tokens.",
        "Set how much context your AIs get on each search. The higher it is, the richer the answers — but the more tokens your conversations use.",
      )}
    >
      <div className={cx("set-levels", !editable && "set-locked")}>
        {order.map((name) => {
          const l = levels[name] ?? {};
          return (
            <button
              key={name}
              type="button"
              className={cx("set-level", name === current && "set-level-on")}
              aria-pressed={name === current}
              disabled={!editable}
              title={levelDesc(name, l, lang)}
              onClick={() => void choose(name)}
            >
              <span className="set-level-name">{levelLabel(name, l, lang)}</span>
              <span className="set-level-tokens">{tokensText(l.tokens)}</span>
            </button>
          );
        })}
      </div>
      {current ? (
        <p className="set-level-desc">
          {levelLine(current, info, lang)}
        </p>
      ) : null}
    </Panel>
  );
}

function SaveModeCard({ toast }: { toast: (s: string) => void }) {
  const { t } = useLang();
  const [data, setData] = useSetting<{ mode?: string }>("/settings/save-mode");
  const [busy, setBusy] = useState(false);
  if (data === null) return null;
  const mode = data === "failed" ? "auto" : data.mode === "ask" ? "ask" : "auto";
  const choose = async (next: "auto" | "ask") => {
    if (next === mode || busy) return;
    setBusy(true);
    const done = next === "auto" ? t("Vos IA enregistrent désormais sans demander.", "Your AIs now save without asking.") : t("Vos IA vous demanderont avant d'enregistrer.", "Your AIs will ask you before saving.");
    await writeShown(setData, data, { mode: next }, "/settings/save-mode", { mode: next }, toast, t("Échec de la mise à jour.", "The update failed."), done);
    setBusy(false);
  };
  return (
    <Panel
      title={t("Enregistrement des souvenirs", "Saving memories")}
      text={t(
        "Choisissez comment vos IA connectées enregistrent ce que vous leur racontez. Par défaut, elles enregistrent sans demander et vous disent en une ligne ce qu'elles ont gardé : vous pouvez le supprimer à tout moment dans Souvenirs. Si vous avez collé les instructions Olmex dans votre IA, recopiez-les après un changement (Connecter une IA).",
        "Choose how your connected AIs save what you tell them. By default, they save without asking and tell you in one line what they kept: you can delete it at any time in Memories. If you pasted the Olmex instructions into your AI, copy them again after a change (Connect an AI).",
      )}
    >
      <div className="set-radios" role="radiogroup">
        <label className="set-radio">
          <input type="radio" name="save-mode" checked={mode === "auto"} onChange={() => void choose("auto")} />
          <span>{t("Enregistrer sans demander (par défaut, recommandé)", "Save without asking (default, recommended)")}</span>
        </label>
        <label className="set-radio">
          <input type="radio" name="save-mode" checked={mode === "ask"} onChange={() => void choose("ask")} />
          <span>{t("Me demander avant d'enregistrer", "Ask me before saving")}</span>
        </label>
      </div>
    </Panel>
  );
}

function UpkeepCard({ toast }: { toast: (s: string) => void }) {
  const { t } = useLang();
  const [data, setData] = useSetting<{ enabled?: boolean }>("/settings/memory-upkeep");
  const [busy, setBusy] = useState(false);
  if (data === null || data === "failed") return null;
  const enabled = data.enabled === true;
  const change = async (next: boolean) => {
    setBusy(true);
    const done = next ? t("Entretien automatique activé.", "Automatic upkeep activated.") : t("Entretien automatique désactivé.", "Automatic upkeep disabled.");
    await writeShown(setData, data, { enabled: next }, "/settings/memory-upkeep", { enabled: next }, toast, t("Échec de la mise à jour.", "The update failed."), done);
    setBusy(false);
  };
  return (
    <Panel
      title={t("Entretien automatique de la mémoire", "Automatic memory upkeep")}
      text={t(
        "Une fois par jour, sur les serveurs d'Olmex Cloud et sans IA extérieure, l'entretien relie les souvenirs qui parlent du même sujet et signale les doublons, sans rien fusionner ni supprimer. Ce réglage est enregistré ici ; l'application locale ne lance pas cet entretien elle-même.",
        "Once a day, on Olmex Cloud's servers and with no outside AI, the upkeep links memories about the same topic and flags duplicates, without merging or deleting anything. The setting is kept here; the local app does not run this upkeep itself.",
      )}
    >
      <label className="set-check">
        <input type="checkbox" checked={enabled} disabled={busy} onChange={(e) => void change(e.target.checked)} />
        <span>{t("Activer l'entretien automatique", "Activate automatic upkeep")}</span>
      </label>
    </Panel>
  );
}

function NightShiftCard({ toast }: { toast: (s: string) => void }) {
  const { t } = useLang();
  const [data, setData] = useSetting<{ apply_destructive?: boolean }>("/settings/night-shift");
  const [busy, setBusy] = useState(false);
  const ready = data !== null && data !== "failed";
  const on = ready && data.apply_destructive === true;
  const flip = async () => {
    if (!ready || busy) return;
    const next = !on;
    setBusy(true);
    const done = next ? t("Mode destructif activé.", "Destructive mode activated.") : t("Mode destructif désactivé.", "Destructive mode disabled.");
    await writeShown(setData, data, { apply_destructive: next }, "/settings/night-shift", { apply_destructive: next }, toast, t("Échec de la mise à jour.", "The update failed."), done);
    setBusy(false);
  };
  return (
    <Panel
      title="Night Shift"
      text={t(
        "Job nocturne qui enrichit automatiquement votre mémoire chaque nuit à 3h : tissage du graphe de liens, consolidation par projet, déduplication et archivage des souvenirs anciens.",
        "Nightly job that automatically enriches your memory every night at 3am: link graph weaving, per-project consolidation, deduplication and archiving of old memories.",
      )}
    >
      <div className="set-ns">
        <div>
          <h3 className="set-ns-title">{t("Toujours actif", "Always active")}</h3>
          <ul>
            <li>
              <strong>{t("Tissage du graphe", "Graph weaving")}</strong> — {t("Crée des liens entre les souvenirs sémantiquement proches.", "Creates links between semantically close memories.")}
            </li>
            <li>
              <strong>Consolidation</strong> — {t("Résume les souvenirs similaires d'un même projet (archive les originaux).", "Summarises similar memories within the same project (archives the originals).")}
            </li>
          </ul>
        </div>
        <div>
          <h3 className="set-ns-title">{t("Mode destructif", "Destructive mode")}</h3>
          <ul>
            <li className={cx(on && "set-warn")}>
              <strong>{t("Déduplication", "Deduplication")}</strong> — {t("Fusionne les doublons détectés. Irréversible.", "Merges detected duplicates. Irreversible.")}
            </li>
            <li className={cx(on && "set-warn")}>
              <strong>{t("Archivage stale", "Stale archiving")}</strong> — {t("Archive les souvenirs non consultés depuis 90j. Réversible.", "Archives memories not viewed for 90 days. Reversible.")}
            </li>
          </ul>
        </div>
      </div>
      <Button variant={on ? "danger" : "secondary"} disabled={!ready || busy} onClick={() => void flip()}>
        {busy ? "…" : on ? t("Désactiver le mode destructif", "Disable destructive mode") : t("Activer le mode destructif", "Activate destructive mode")}
      </Button>
    </Panel>
  );
}

interface ImportResult {
  imported?: number;
  skipped?: number;
  errors?: number;
}

function ImportFromAiCard() {
  const { t, lang } = useLang();
  const [tab, setTab] = useState<"connectee" | "liste">("connectee");
  const [copied, copy] = useCopied(2000);
  const [reply, setReply] = useState("");
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState("");
  const message = tab === "connectee" ? CONNECTED_MESSAGE[lang] : listMessage(lang);
  const send = async () => {
    const items = readAiReply(reply);
    if (items === null) {
      setStatus(t("Je ne trouve pas de liste lisible : recopiez toute la réponse de votre IA.", "I can't find a readable list: paste the whole reply from your AI."));
      return;
    }
    setBusy(true);
    try {
      const r = await dataCall<ImportResult>("/memory/import", { method: "POST", body: { data: items, overwrite: false } });
      const imported = r?.imported ?? 0;
      const skipped = r?.skipped ?? 0;
      let line = t(`${imported} souvenir(s) importé(s)`, `${imported} memory(ies) imported`);
      if (skipped > 0) line += t(`, ${skipped} déjà présent(s)`, `, ${skipped} already present`);
      setStatus(`${line}.`);
      setReply("");
    } catch (err) {
      setStatus(failureText(err, t("Échec de l'import.", "Import failed.")));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section className="k-card set-card imp-card">
      <div className="imp-label">{t("Importez ce que vos IA savent déjà", "Import what your AIs already know")}</div>
      <h2 className="set-title">{t("Partez avec une mémoire déjà remplie.", "Start out with a memory that's already full.")}</h2>
      <p className="set-text">
        {t(
          "Vos IA vous connaissent déjà un peu. Donnez-leur ce message : elles relisent leur propre mémoire et vos conversations passées, et tout arrive dans Olmex.",
          "Your AIs already know a bit about you. Give them this message: they'll reread their own memory and your past conversations, and everything lands in Olmex.",
        )}
      </p>
      <div className="imp-tabs" role="tablist" aria-label={t("Votre IA est-elle connectée à Olmex ?", "Is your AI connected to Olmex?")}>
        <button type="button" role="tab" aria-selected={tab === "connectee"} className={cx("imp-tab", tab === "connectee" && "imp-tab-on")} onClick={() => setTab("connectee")}>
          {t("IA connectée à Olmex", "AI connected to Olmex")}
        </button>
        <button type="button" role="tab" aria-selected={tab === "liste"} className={cx("imp-tab", tab === "liste" && "imp-tab-on")} onClick={() => setTab("liste")}>
          {t("IA non connectée", "AI not connected")}
        </button>
      </div>
      <p className="imp-hint">
        {tab === "connectee"
          ? t("Collez ce message dans une nouvelle conversation : votre IA enregistre elle-même chaque fait dans Olmex.", "Paste this message into a new conversation: your AI saves each fact into Olmex by itself.")
          : t("Collez ce message dans votre IA, puis recopiez sa réponse ci-dessous.", "Paste this message into your AI, then copy its reply below.")}
      </p>
      <pre className="imp-message">{message}</pre>
      <Button onClick={() => void copy(message)}>{copied ? t("Copié", "Copied") : t("Copier le message", "Copy the message")}</Button>
      {tab === "liste" ? (
        <div className="imp-reply">
          <textarea
            className="k-input"
            rows={5}
            aria-label={t("Réponse de votre IA", "Your AI's reply")}
            placeholder={t("Collez ici la réponse de votre IA (la liste entre crochets [ … ])", "Paste your AI's reply here (the list between brackets [ … ])")}
            value={reply}
            onChange={(e) => setReply(e.target.value)}
          />
          <Button variant="primary" disabled={busy || reply.trim() === ""} onClick={() => void send()}>
            {busy ? t("Import…", "Importing…") : t("Importer dans Olmex", "Import into Olmex")}
          </Button>
        </div>
      ) : null}
      {status ? <p className="imp-status" role="status">{status}</p> : null}
      <div className="imp-tips">
        <div className="imp-tips-title">{t("Selon votre IA", "Depending on your AI")}</div>
        <p>
          <strong>Claude</strong>{" "}
          {t(
            "Le temps de l'import, activez la mémoire et la recherche dans les conversations passées dans ses Paramètres pour qu'il retrouve un maximum de choses.",
            "For the import only, turn on memory and search across past conversations in its Settings, so it finds as much as possible.",
          )}
        </p>
        <p>
          <strong>ChatGPT</strong>{" "}
          {t("Le temps de l'import, sa mémoire doit être activée : Paramètres → Personnalisation → Mémoire.", "For the import only, its memory must be turned on: Settings → Personalisation → Memory.")}
        </p>
        <p>
          <strong>Le Chat (Mistral)</strong> {t("Utilise ses « Mémoires » si elles sont activées.", "Uses its “Memories” if they're turned on.")}
        </p>
        <p>
          <strong>{t("Gemini, Perplexity, autres", "Gemini, Perplexity, others")}</strong>{" "}
          {t(
            "Ce qu'ils retiennent de vous varie : demandez-leur, au pire ils partiront des conversations visibles.",
            "What they retain about you varies: ask them, at worst they'll work from the visible conversations.",
          )}
        </p>
      </div>
      <p className="imp-final">
        {t(
          "Import terminé ? Recoupez la mémoire de Claude et de ChatGPT : Olmex prend le relais, sinon elle lui fait concurrence.",
          "Import done? Turn Claude's and ChatGPT's memory back off: Olmex takes over, otherwise it competes with it.",
        )}
      </p>
    </section>
  );
}

/** Fetches the export and saves it; returns the count and where it went. */
export async function exportMemories(name: string): Promise<{ count: number; path: string | null }> {
  const doc = await dataCall<{ count?: number }>(`/memory/export${query({ include_archived: "false" })}`);
  const path = await saveDownload(name, JSON.stringify(doc, null, 2));
  return { count: typeof doc?.count === "number" ? doc.count : 0, path };
}

function DataCard({ toast }: { toast: (s: string) => void }) {
  const { t } = useLang();
  const [exporting, setExporting] = useState(false);
  const [importing, setImporting] = useState(false);
  const [overwrite, setOverwrite] = useState(false);
  const [result, setResult] = useState("");
  const input = useRef<HTMLInputElement>(null);

  const doExport = async () => {
    setExporting(true);
    const name = `olmex-memory-export-${utcDate(new Date())}.json`;
    try {
      const { count, path } = await exportMemories(name);
      setResult(
        path
          ? t(`${count} souvenir(s) exporté(s) : ${path}`, `${count} memory/memories exported: ${path}`)
          : t(`${count} souvenir(s) exporté(s) dans « ${name} ».`, `${count} memory/memories exported to “${name}”.`),
      );
    } catch (err) {
      toast(failureText(err, t("Échec de l'export.", "Export failed.")));
    } finally {
      setExporting(false);
    }
  };

  const onFile = async (file: File | undefined) => {
    if (input.current) input.current.value = "";
    if (!file) return;
    const question = overwrite
      ? t("Importer ce fichier et ÉCRASER les souvenirs existants portant le même identifiant ?", "Import this file and OVERWRITE existing memories with the same ID?")
      : t("Importer les souvenirs de ce fichier ?", "Import the memories from this file?");
    if (!window.confirm(question)) return;
    let text: string;
    try {
      text = await file.text();
    } catch {
      toast(t("Impossible de lire le fichier.", "Couldn't read the file."));
      return;
    }
    setImporting(true);
    try {
      const memories = fileMemories(JSON.parse(text));
      if (memories === null) throw new Error(t("Format de fichier invalide.", "Invalid file format."));
      const r = await dataCall<ImportResult>("/memory/import", { method: "POST", body: { data: memories, overwrite } });
      setResult(
        t(
          `Import terminé : ${r?.imported ?? 0} importé(s), ${r?.skipped ?? 0} ignoré(s), ${r?.errors ?? 0} erreur(s).`,
          `Import complete: ${r?.imported ?? 0} imported, ${r?.skipped ?? 0} skipped, ${r?.errors ?? 0} error(s).`,
        ),
      );
    } catch (err) {
      toast(err instanceof Error && err.message ? err.message : t("Échec de l'import.", "Import failed."));
    } finally {
      setImporting(false);
    }
  };

  return (
    <Panel title={t("Données", "Data")} text={t("Sauvegardez ou restaurez vos souvenirs au format JSON.", "Back up or restore your memories as JSON.")}>
      <div className="set-actions">
        <Button disabled={exporting} onClick={() => void doExport()}>
          {exporting ? t("Export…", "Exporting…") : t("Exporter (JSON)", "Export (JSON)")}
        </Button>
        <Button disabled={importing} onClick={() => input.current?.click()}>
          {importing ? t("Import…", "Importing…") : t("Importer un fichier", "Import a file")}
        </Button>
        <input ref={input} type="file" accept=".json,application/json" hidden data-testid="import-file" onChange={(e) => void onFile(e.target.files?.[0])} />
      </div>
      <label className="set-check">
        <input type="checkbox" checked={overwrite} onChange={(e) => setOverwrite(e.target.checked)} />
        <span>{t("Écraser les souvenirs existants (même identifiant)", "Overwrite existing memories (same ID)")}</span>
      </label>
      {result ? <p className="set-result" role="status">{result}</p> : null}
    </Panel>
  );
}
