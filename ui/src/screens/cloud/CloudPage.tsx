import { useState } from "react";
import { useLang } from "../../lib/lang";
import { ACCOUNT_URL, CLAUDE_WEB_NAME, PRICING_URL } from "../../lib/links";
import { openLink } from "../../lib/shell";
import { Badge, Button, PageHeader, Section } from "../../kit/kit";
import { useFrame } from "../../frame/context";
import { exportMemories } from "../settings/Settings";
import { utcDate } from "../settings/importing";

/** The plan's name as shown: first letter in capitals; null for no plan or the free one. */
export function planName(plan: unknown): string | null {
  if (typeof plan !== "string" || plan === "" || plan === "free") return null;
  return plan.charAt(0).toUpperCase() + plan.slice(1);
}

export function CloudPage() {
  const { t } = useLang();
  const f = useFrame();
  const cloud = f.mode === "cloud";
  if (!cloud) {
    return (
      <div className="cl-page">
        <PageHeader
          eyebrow={t("Offre payante", "Paid plan")}
          title="Olmex Cloud"
          lead={t(
            "L'application que vous utilisez est gratuite et le restera : votre mémoire vit sur cet ordinateur. L'hébergement Olmex sert à la rendre joignable quand cet ordinateur est éteint.",
            "The app you are using is free and will stay free: your memory lives on this computer. Olmex hosting makes it reachable when this computer is off.",
          )}
        />
        <section className="k-card cl-card">
          <h2 className="set-title">{t("Ce que l'hébergement ajoute", "What hosting adds")}</h2>
          <ul className="cl-list">
            <li>
              {t("Votre mémoire répond jour et nuit, même PC éteint : ", "Your memory answers day and night, even with this PC off: ")}
              {CLAUDE_WEB_NAME}
              {t(" dans le navigateur, l'application mobile, ChatGPT.", " in the browser, the mobile app, ChatGPT.")}
            </li>
            <li>{t("Plusieurs appareils sur la même mémoire.", "Several devices on one memory.")}</li>
            <li>{t("Sauvegardes gardées pour vous.", "Backups kept for you.")}</li>
          </ul>
          <div className="cl-actions">
            <Button variant="primary" onClick={() => openLink(PRICING_URL)}>
              {t("Voir les offres", "See the plans")}
            </Button>
            <Button onClick={f.useCloud}>{t("J'ai un compte : me connecter", "I have an account: sign in")}</Button>
          </div>
        </section>
        <ExportSection />
      </div>
    );
  }
  const plan = planName(f.identity?.plan ?? f.account?.plan);
  return (
    <div className="cl-page">
      <PageHeader
        eyebrow={t("Votre compte", "Your account")}
        title="Olmex Cloud"
        lead={t(
          "Les écrans de l'application montrent la mémoire de ce compte, la même que sur le site et dans vos IA connectées.",
          "The app's screens show this account's memory, the same as on the website and in your connected AIs.",
        )}
      />
      <section className="k-card cl-card">
        <div className="cl-user">{f.account?.username || "Olmex Cloud"}</div>
        <div className="cl-user-label">{t("Identifiant Olmex", "Olmex username")}</div>
        <Badge tone={plan ? "neutral" : "muted"}>
          {t("Offre", "Plan")} {plan ?? t("Gratuite", "Free")}
        </Badge>
        <div className="cl-actions">
          {plan ? (
            <Button onClick={() => openLink(ACCOUNT_URL)}>{t("Ouvrir mon compte sur le site", "Open my account on the website")}</Button>
          ) : (
            <Button onClick={() => openLink(PRICING_URL)}>{t("Voir les offres sur le site", "See the plans on the website")}</Button>
          )}
        </div>
      </section>
      <ExportSection />
    </div>
  );
}

function ExportSection() {
  const { t } = useLang();
  const f = useFrame();
  const [busy, setBusy] = useState(false);
  const [line, setLine] = useState("");
  const run = async () => {
    setBusy(true);
    const name = `olmex-export-${utcDate(new Date())}.json`;
    try {
      const { count, path } = await exportMemories(name);
      setLine(
        path
          ? t(`${count} souvenir(s) enregistré(s) : ${path}`, `${count} memory(ies) saved: ${path}`)
          : t(`${count} souvenir(s) exporté(s) dans « ${name} ».`, `${count} memory(ies) exported to “${name}”.`),
      );
    } catch (err) {
      const msg = err instanceof Error && err.message ? err.message : t("raison inconnue", "unknown reason");
      setLine(t(`L'export a échoué : ${msg}.`, `The export failed: ${msg}.`));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Section
      title={t("Emporter vos souvenirs", "Take your memories with you")}
      lead={
        f.mode === "cloud"
          ? t(
              "Un fichier JSON, lisible, avec les souvenirs de ce compte : vous pouvez l'importer dans Olmex sur cet ordinateur ou le garder en sauvegarde.",
              "A readable JSON file with this account's memories: you can import it into Olmex on this computer or keep it as a backup.",
            )
          : t(
              "Un fichier JSON, lisible, au même format que l'hébergement : vous le téléchargez, puis vous l'importez là où vous voulez. Rien ne part d'ici sans ce geste.",
              "A readable JSON file, in the same format as the hosted version: you download it, then import it wherever you want. Nothing leaves this machine without that step.",
            )
      }
    >
      <Button disabled={busy} onClick={() => void run()}>
        {busy ? t("Export en cours…", "Exporting…") : t("Exporter mes souvenirs", "Export my memories")}
      </Button>
      {line ? <p className="set-result" role="status">{line}</p> : null}
    </Section>
  );
}
