import { ApiError } from "../lib/api";
import type { Lang } from "../lib/lang";

const BY_MESSAGE: Array<[string[], string, string]> = [
  [["cloud_unreachable"], "Olmex Cloud ne répond pas. Vérifiez votre connexion à Internet.", "Olmex Cloud isn't answering. Check your Internet connection."],
  [["Invalid credentials"], "Identifiant ou mot de passe incorrect.", "Wrong username or password."],
  [["email_not_verified"], "Confirmez d'abord votre adresse e-mail avec le lien reçu, puis reconnectez-vous.", "Confirm your e-mail address with the link you received first, then sign in again."],
  [["Code 2FA invalide.", "Code incorrect."], "Code incorrect.", "Wrong code."],
  [["no_pending_login", "Code expiré ou invalide.", "Trop de tentatives, reconnectez-vous."], "Ce code n'est plus valable. Reconnectez-vous.", "This code is no longer valid. Sign in again."],
  [["Compte désactivé."], "Ce compte est désactivé.", "This account is disabled."],
];

/** The text shown under the sign-in form for a failed call. */
export function loginErrorText(err: unknown, lang: Lang): string {
  const fr = lang === "fr";
  if (!(err instanceof ApiError)) {
    return fr ? "Le moteur ne répond pas. Réessayez dans un instant." : "The engine isn't answering. Try again in a moment.";
  }
  // A refusal that carries its `code` is known by it; the hosted service's own refusals come
  // relayed with their code word or sentence as the message.
  for (const key of [err.code, err.message]) {
    if (key === null) continue;
    for (const [words, frText, enText] of BY_MESSAGE) {
      if (words.includes(key)) return fr ? frText : enText;
    }
  }
  if (err.status === 429) return fr ? "Trop de tentatives. Réessayez dans quelques minutes." : "Too many attempts. Try again in a few minutes.";
  return err.message;
}

/** A failed code check that sends the user back to the password step. */
export function endsPendingLogin(err: unknown): boolean {
  if (!(err instanceof ApiError)) return false;
  return err.code === "no_pending_login" || err.message === "no_pending_login" || err.message.startsWith("Trop de tentatives");
}
