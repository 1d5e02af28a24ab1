import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { LANG_KEY, readKey, writeKey } from "./storage";

export type Lang = "fr" | "en";
export type LangSetting = "auto" | Lang;

/** A text in both languages. */
export interface Pair {
  fr: string;
  en: string;
}

/** The stored setting: "fr" or "en", anything else reads as "auto". */
export function storedSetting(raw: string | null): LangSetting {
  return raw === "fr" || raw === "en" ? raw : "auto";
}

/** The browser's language: "fr" when its first two letters are "fr", else "en". */
export function browserLang(language: string | undefined): Lang {
  return (language ?? "").slice(0, 2).toLowerCase() === "fr" ? "fr" : "en";
}

export function resolveLang(setting: LangSetting, browser: Lang): Lang {
  return setting === "auto" ? browser : setting;
}

/** Turns a value of the engine (`ui_lang`) into a setting; null and unknown values are "auto". */
export function settingFromEngine(v: unknown): LangSetting {
  return v === "fr" || v === "en" ? v : "auto";
}

export interface LangContext {
  lang: Lang;
  setting: LangSetting;
  setSetting: (s: LangSetting) => void;
  /** The French text when the language is French, else the English one. */
  t: (fr: string, en: string) => string;
  pick: (p: Pair) => string;
  locale: "fr-FR" | "en-GB";
}

function makeContext(lang: Lang, setting: LangSetting, setSetting: (s: LangSetting) => void): LangContext {
  return {
    lang,
    setting,
    setSetting,
    t: (fr, en) => (lang === "fr" ? fr : en),
    pick: (p) => (lang === "fr" ? p.fr : p.en),
    locale: lang === "fr" ? "fr-FR" : "en-GB",
  };
}

const Ctx = createContext<LangContext>(makeContext("fr", "auto", () => undefined));

export function AppLangProvider({ children }: { children: ReactNode }) {
  const [setting, setSettingState] = useState<LangSetting>("auto");
  const [browser, setBrowser] = useState<Lang | null>(null);

  useEffect(() => {
    setSettingState(storedSetting(readKey(LANG_KEY)));
    setBrowser(browserLang(navigator.language));
  }, []);

  const lang: Lang = browser === null ? "en" : resolveLang(setting, browser);

  useEffect(() => {
    document.documentElement.lang = lang;
  }, [lang]);

  const setSetting = useCallback((s: LangSetting) => {
    writeKey(LANG_KEY, s === "auto" ? null : s);
    setSettingState(s);
  }, []);

  const value = useMemo(() => makeContext(lang, setting, setSetting), [lang, setting, setSetting]);
  return <Ctx.Provider value={value}>{children}</Ctx.Provider>;
}

export function useLang(): LangContext {
  return useContext(Ctx);
}
