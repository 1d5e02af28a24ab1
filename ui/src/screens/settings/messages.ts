import type { Lang } from "../../lib/lang";

export const CONNECTED_MESSAGE: Record<Lang, string> = {
  en: "Retrieve everything you know about me: your built-in memory and our past conversations. For each useful and lasting fact (who I am, my work, my projects, my clients, my preferences, my goals, my decisions, my habits), call Olmex's memory_store: one fact per memory, written in one or two self-contained sentences, with the right type (preference, technical_decision, context, intention or note) and a short project. Don't save any password, banking detail or health information. At the end, tell me how many memories you saved.",
  fr: "Récupère tout ce que tu sais de moi : ta mémoire intégrée et nos conversations passées. Pour chaque fait utile et durable (qui je suis, mon travail, mes projets, mes clients, mes préférences, mes objectifs, mes décisions, mes habitudes), appelle memory_store de Olmex : un fait par souvenir, rédigé en une ou deux phrases compréhensibles seules, avec le bon type (preference, technical_decision, context, intention ou note) et un projet court. N'enregistre ni mot de passe, ni donnée bancaire, ni information de santé. À la fin, dis-moi combien de souvenirs tu as enregistrés.",
};

const SHAPE = '[{"content": "…", "type": "preference | technical_decision | context | intention | note", "project": "…"}]';

const LIST_LEAD: Record<Lang, string> = {
  en: "Retrieve everything you know about me: your built-in memory and our past conversations. Reply only with a JSON array, with no surrounding text, shaped like ",
  fr: "Récupère tout ce que tu sais de moi : ta mémoire intégrée et nos conversations passées. Réponds uniquement avec un tableau JSON, sans texte autour, de la forme ",
};

const LIST_TAIL: Record<Lang, string> = {
  en: ": one useful and lasting fact per item (who I am, my work, my projects, my clients, my preferences, my goals, my decisions), written in one or two self-contained sentences. Don't include any password, banking detail or health information.",
  fr: " : un fait utile et durable par élément (qui je suis, mon travail, mes projets, mes clients, mes préférences, mes objectifs, mes décisions), rédigé en une ou deux phrases compréhensibles seules. N'inclus ni mot de passe, ni donnée bancaire, ni information de santé.",
};

export function listMessage(lang: Lang): string {
  return `${LIST_LEAD[lang]}${SHAPE}${LIST_TAIL[lang]}`;
}
