import { useLang } from "../lib/lang";
import { SIGNUP_URL } from "../lib/links";
import { openLink } from "../lib/shell";
import { Card } from "../kit/kit";
import { Mark } from "./Mark";

/** First start: where the memory lives, this computer or the hosted account. */
export function Welcome({ busy, onLocal, onCloud }: { busy: boolean; onLocal: () => void; onCloud: () => void }) {
  const { t } = useLang();
  const guard = (fn: () => void) => () => {
    if (!busy) fn();
  };
  return (
    <main className="wl-page">
      <div className="wl-box wl-box-wide">
        <Mark className="wl-mark" />
        <h1 className="wl-title">{t("Bienvenue", "Welcome")}</h1>
        <p className="wl-lead">
          {t("Choisissez où vit la mémoire de vos IA. Vous pourrez changer plus tard dans Réglages.", "Choose where your AIs' memory lives. You can change this later in Settings.")}
        </p>
        <div className="wl-choices" aria-busy={busy}>
          <Card className="wl-choice" onActivate={guard(onLocal)}>
            <div className="wl-tag">{t("Gratuit · sans compte", "Free · no account")}</div>
            <div className="wl-choice-title">{t("Utiliser Olmex sur cet ordinateur", "Use Olmex on this computer")}</div>
            <p className="wl-choice-text">{t("Votre mémoire reste sur cette machine. Rien ne part sur Internet.", "Your memory stays on this machine. Nothing goes online.")}</p>
          </Card>
          <Card className="wl-choice" onActivate={guard(onCloud)}>
            <div className="wl-tag">{t("Compte Olmex", "Olmex account")}</div>
            <div className="wl-choice-title">{t("Se connecter à Olmex Cloud", "Sign in to Olmex Cloud")}</div>
            <p className="wl-choice-text">{t("Retrouvez la mémoire de votre compte, la même sur tous vos appareils.", "Open your account's memory, the same on all your devices.")}</p>
          </Card>
        </div>
        <p className="wl-foot">
          {t("Pas encore de compte ? ", "No account yet? ")}
          <button type="button" className="k-link" onClick={() => openLink(SIGNUP_URL)}>
            {t("Créer un compte", "Create an account")}
          </button>
        </p>
      </div>
    </main>
  );
}
