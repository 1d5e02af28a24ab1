import { useEffect, useRef, useState, type FormEvent } from "react";
import { engineCall } from "../lib/api";
import { useLang } from "../lib/lang";
import { SIGNUP_URL, SITE_NAME } from "../lib/links";
import { openLink } from "../lib/shell";
import { Button } from "../kit/kit";
import { endsPendingLogin, loginErrorText } from "./loginText";
import { Mark } from "./Mark";
import type { Account } from "./types";

interface LoginReply {
  status?: string;
  vault_setup?: boolean;
}

/** The hosted sign-in: password step, then the e-mailed code step when the service asks. */
export function Login({ account, onBack, onDone }: { account: Account | null; onBack: () => void; onDone: (vaultSetup: boolean) => void }) {
  const { t, lang } = useLang();
  const [step, setStep] = useState<"password" | "otp">("password");
  const [username, setUsername] = useState(account?.username ?? "");
  const [password, setPassword] = useState("");
  const [totp, setTotp] = useState("");
  const [needTotp, setNeedTotp] = useState(false);
  const [code, setCode] = useState("");
  const [remember, setRemember] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const userRef = useRef<HTMLInputElement>(null);
  const passRef = useRef<HTMLInputElement>(null);
  const codeRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (step === "otp") codeRef.current?.focus();
    else if ((account?.username ?? "") !== "") passRef.current?.focus();
    else userRef.current?.focus();
  }, [step, account]);

  const handle = (reply: LoginReply | null) => {
    const status = reply?.status;
    if (status === "signed_in") {
      onDone(reply?.vault_setup === true);
    } else if (status === "otp_required") {
      setCode("");
      setStep("otp");
    } else {
      setNeedTotp(true);
      setError(t("Ce compte est protégé par une application d'authentification : saisissez son code.", "This account is protected by an authenticator app: enter its code."));
    }
  };

  const submitPassword = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || username.trim() === "" || password === "") return;
    setBusy(true);
    setError("");
    try {
      const reply = await engineCall<LoginReply>("/account/login", {
        method: "POST",
        body: { username: username.trim(), password, totp_code: needTotp ? totp.trim() : "" },
      });
      handle(reply);
    } catch (err) {
      setError(loginErrorText(err, lang));
    } finally {
      setBusy(false);
    }
  };

  const submitCode = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || code.trim().length < 6) return;
    setBusy(true);
    setError("");
    try {
      handle(await engineCall<LoginReply>("/account/verify-otp", { method: "POST", body: { code: code.trim(), remember } }));
    } catch (err) {
      setError(loginErrorText(err, lang));
      if (endsPendingLogin(err)) setStep("password");
    } finally {
      setBusy(false);
    }
  };

  const lead =
    step === "otp"
      ? t("Un code à 6 chiffres vient de vous être envoyé par e-mail.", "A 6-digit code has just been sent to you by e-mail.")
      : account?.expired
        ? t("Votre session a expiré. Reconnectez-vous pour retrouver la mémoire de votre compte.", "Your session has expired. Sign in again to open your account's memory.")
        : t("Avec votre identifiant Olmex et votre mot de passe.", "With your Olmex username and password.");

  return (
    <main className="wl-page">
      <div className="wl-box">
        <Mark className="wl-mark" />
        <h1 className="wl-title">{t("Se connecter à Olmex Cloud", "Sign in to Olmex Cloud")}</h1>
        <p className="wl-lead">{lead}</p>
        {step === "password" ? (
          <form className="wl-form" onSubmit={submitPassword}>
            <label className="wl-field">
              <span>
                {t("Identifiant Olmex", "Olmex username")} <span className="wl-hint">{t("(pas votre e-mail)", "(not your e-mail)")}</span>
              </span>
              <input ref={userRef} className="k-input" autoComplete="username" value={username} onChange={(e) => setUsername(e.target.value)} />
            </label>
            <label className="wl-field">
              <span>{t("Mot de passe", "Password")}</span>
              <input ref={passRef} className="k-input" type="password" autoComplete="current-password" value={password} onChange={(e) => setPassword(e.target.value)} />
            </label>
            {needTotp ? (
              <label className="wl-field">
                <span>{t("Code de l'application d'authentification", "Authenticator app code")}</span>
                <input className="k-input" inputMode="numeric" maxLength={6} required value={totp} onChange={(e) => setTotp(e.target.value)} />
              </label>
            ) : null}
            {error ? <p className="wl-error" role="alert">{error}</p> : null}
            <Button type="submit" variant="primary" disabled={busy || username.trim() === "" || password === ""}>
              {busy ? t("Connexion…", "Signing in…") : t("Se connecter", "Sign in")}
            </Button>
            <div className="wl-links">
              <button type="button" className="k-link" onClick={() => openLink(SIGNUP_URL)}>
                {t("Créer un compte", "Create an account")}
              </button>
              <button type="button" className="k-link" onClick={onBack}>
                {t("Retour", "Back")}
              </button>
            </div>
            <p className="wl-note">
              {t("Le compte se crée sur ", "Accounts are created on ")}
              {SITE_NAME}
              {t(" (vérification de l'e-mail, phrase de récupération). Revenez ensuite ici pour vous connecter.", " (e-mail check, recovery phrase). Then come back here to sign in.")}
            </p>
          </form>
        ) : (
          <form className="wl-form" onSubmit={submitCode}>
            <label className="wl-field">
              <span>{t("Code reçu par e-mail", "Code from the e-mail")}</span>
              <input ref={codeRef} className="k-input" inputMode="numeric" maxLength={6} value={code} onChange={(e) => setCode(e.target.value)} />
            </label>
            <label className="wl-check">
              <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} />
              <span>{t("Se souvenir de cet ordinateur pendant 30 jours", "Remember this computer for 30 days")}</span>
            </label>
            {error ? <p className="wl-error" role="alert">{error}</p> : null}
            <Button type="submit" variant="primary" disabled={busy || code.trim().length < 6}>
              {busy ? t("Vérification…", "Checking…") : t("Valider", "Confirm")}
            </Button>
            <div className="wl-links">
              <button
                type="button"
                className="k-link"
                onClick={() => {
                  setStep("password");
                  setError("");
                }}
              >
                {t("Retour", "Back")}
              </button>
            </div>
          </form>
        )}
      </div>
    </main>
  );
}
