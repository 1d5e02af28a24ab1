import type { Lang } from "../../lib/lang";

interface Guide {
  id: string;
  name: string;
  promptTitle: string;
  link?: string;
}

interface GuideEntry {
  mainPrompt: string;
  guides: Guide[];
}

// The connection guide, as far as the dashboard reads it: the instructions text and where to
// paste it. Other languages of the public guide fall back to English here.
const GUIDE: Record<Lang, GuideEntry> = {
  en: {
    mainPrompt: [
      "Olmex Memory is my main memory, shared across all my AIs. It replaces your built-in memory: don't keep a separate one.",
      "1. At the start of every conversation about me, my work or my projects, call memory_whats_up before answering.",
      "2. Before any answer that depends on my context, preferences, projects or past conversations, call memory_search. Never assume you know nothing: check Olmex.",
      "3. Save right away with memory_store, without asking me, every decision, preference, goal, project update, solved problem or important fact about me.",
      "4. If memory contradicts your assumptions, memory wins.",
      "5. If my message starts with ##, it is private: save nothing from it.",
    ].join("\n"),
    guides: [
      { id: "claude", name: "Claude", promptTitle: "Settings → General → “What personal preferences should Claude consider in responses?”", link: "https://claude.ai/settings/general" },
      { id: "claude-code", name: "Claude Code", promptTitle: "Add them to ~/.claude/CLAUDE.md" },
      { id: "chatgpt", name: "ChatGPT", promptTitle: "Settings → Personalization → Custom instructions", link: "https://chatgpt.com/#settings/Personalization" },
      { id: "perplexity", name: "Perplexity", promptTitle: "Settings → Personalization → custom instructions", link: "https://www.perplexity.ai/account" },
    ],
  },
  fr: {
    mainPrompt: [
      "Olmex Memory est ma mémoire principale, partagée entre toutes mes IA. Elle remplace ta mémoire intégrée : n'en tiens pas une autre en parallèle.",
      "1. Au début de chaque conversation qui porte sur moi, mon travail ou mes projets, appelle memory_whats_up avant de répondre.",
      "2. Avant toute réponse qui dépend de mon contexte, de mes préférences, de mes projets ou de nos échanges passés, appelle memory_search. Ne suppose jamais que tu ne sais rien : vérifie dans Olmex.",
      "3. Enregistre aussitôt avec memory_store, sans me le demander, chaque décision, préférence, objectif, avancée de projet, problème résolu ou fait important sur moi.",
      "4. Si la mémoire contredit tes suppositions, la mémoire l'emporte.",
      "5. Si mon message commence par ##, il est privé : n'en enregistre rien.",
    ].join("\n"),
    guides: [
      { id: "claude", name: "Claude", promptTitle: "Paramètres → Général → « Quelles préférences personnelles Claude doit-il prendre en compte ? »", link: "https://claude.ai/settings/general" },
      { id: "claude-code", name: "Claude Code", promptTitle: "Ajoutez-les dans ~/.claude/CLAUDE.md" },
      { id: "chatgpt", name: "ChatGPT", promptTitle: "Paramètres → Personnalisation → Instructions personnalisées", link: "https://chatgpt.com/#settings/Personalization" },
      { id: "perplexity", name: "Perplexity", promptTitle: "Paramètres → Personnalisation → instructions personnalisées", link: "https://www.perplexity.ai/account" },
    ],
  },
};

const ASK_RULE: Record<Lang, string> = {
  en: "3. When I share a decision, a preference, a goal or an important fact about myself, ask me if I want it saved, then save it with memory_store if I agree.",
  fr: "3. Quand je partage une décision, une préférence, un objectif ou un fait important sur moi, demande-moi si je veux l'enregistrer, puis enregistre-le avec memory_store si j'accepte.",
};

/** The guide entry of a language, English for any other. */
export function guideFor(lang: string): GuideEntry {
  return lang === "fr" ? GUIDE.fr : GUIDE.en;
}

/** The instructions to paste into an AI; in the save mode "ask" the third rule asks first. */
export function instructionsText(lang: Lang, saveMode: string): string {
  const text = guideFor(lang).mainPrompt;
  if (saveMode !== "ask") return text;
  const lines = text.split("\n");
  const i = lines.findIndex((l) => l.startsWith("3."));
  if (i >= 0) lines[i] = ASK_RULE[lang];
  return lines.join("\n");
}
