import { useEffect, useState } from "react";
import { dataCall } from "../../lib/api";
import { useLang } from "../../lib/lang";
import { SITE_URL } from "../../lib/links";
import { openLink } from "../../lib/shell";
import { Button, useCopied } from "../../kit/kit";
import { guideFor, instructionsText } from "./instructions";

/** The ready text that makes an AI use the memory on its own, with where to paste it. */
export function InstructionsCard({ compact, onDone }: { compact?: boolean; onDone?: () => void }) {
  const { t, lang } = useLang();
  const [saveMode, setSaveMode] = useState("auto");
  const [copied, copy] = useCopied(2000);

  useEffect(() => {
    let alive = true;
    dataCall<{ mode?: string }>("/settings/save-mode")
      .then((r) => {
        if (alive && typeof r?.mode === "string") setSaveMode(r.mode);
      })
      .catch(() => undefined);
    return () => {
      alive = false;
    };
  }, []);

  const text = instructionsText(lang, saveMode);
  const ask = saveMode === "ask";
  return (
    <section className="k-card ins-card">
      <div className="ins-label">{t("Rendez votre IA automatique", "Make your AI automatic")}</div>
      <h2 className="ins-title">{t("Collez ces instructions dans votre IA, une seule fois.", "Paste these instructions into your AI, just once.")}</h2>
      <p className="ins-text">
        {t("Le connecteur donne l'accès. Ces instructions font que votre IA s'en sert d'elle-même :", "The connector gives access. These instructions make your AI use it on its own:")}{" "}
        {t("elle consulte Olmex avant de répondre et ", "it checks Olmex before answering and ")}
        {ask
          ? t("vous demande avant d'enregistrer, comme vous l'avez choisi dans les Réglages.", "asks you before saving, as you chose in Settings.")
          : t(
              "enregistre ce que vous lui racontez sans vous demander « voulez-vous que je l'enregistre ? » (réglage par défaut, modifiable dans les Réglages).",
              "saves what you tell it without asking “do you want me to save this?” (default setting, changeable in Settings).",
            )}
      </p>
      <div className="ins-actions">
        <Button variant="primary" onClick={() => void copy(text)}>
          {copied ? t("Copié", "Copied") : t("Copier les instructions", "Copy the instructions")}
        </Button>
        {onDone ? <Button onClick={onDone}>{t("C'est fait", "Done")}</Button> : null}
      </div>
      {compact ? null : <pre className="ins-prompt">{text}</pre>}
      <div className="ins-where">
        <div className="ins-where-title">{t("Où les coller", "Where to paste them")}</div>
        {guideFor(lang).guides.map((g) => (
          <div key={g.id} className="ins-where-line">
            <strong>{g.name}</strong> <span>{g.promptTitle}</span>{" "}
            {g.link ? (
              <button type="button" className="k-link" onClick={() => openLink(g.link as string)}>
                {t(`Ouvrir ${g.name} ↗`, `Open ${g.name} ↗`)}
              </button>
            ) : null}
          </div>
        ))}
      </div>
      <p className="ins-note">{t("Commencez un message par ## et rien n'en sera enregistré.", "Start a message with ## and nothing from it will be saved.")}</p>
      <p className="ins-note">
        {t(
          "Coupez aussi la mémoire propre de votre IA : elle se périme et fait concurrence à Olmex. Claude : dans ses paramètres, tapez « mémoire » dans la recherche. ChatGPT : Paramètres → Personnalisation → Mémoire.",
          "Also turn off your AI’s own memory: it goes out of date and competes with Olmex. Claude: in its settings, search for “memory”. ChatGPT: Settings → Personalization → Memory.",
        )}{" "}
        <button type="button" className="k-link" onClick={() => openLink(`${SITE_URL}${lang === "fr" ? "/fr/connect/" : "/en/connect/"}#memoire-principale`)}>
          {t("Pourquoi ?", "Why?")}
        </button>
      </p>
    </section>
  );
}
