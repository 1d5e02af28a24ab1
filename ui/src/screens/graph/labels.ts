const MONTHS = [
  "janvier", "février", "fevrier", "mars", "avril", "mai", "juin", "juillet", "août", "aout", "septembre", "octobre", "novembre", "décembre", "decembre",
  "janv", "févr", "fevr", "avr", "juil", "sept", "déc",
  "january", "february", "march", "april", "may", "june", "july", "august", "september", "october", "november", "december",
  "jan", "feb", "mar", "apr", "jun", "jul", "aug", "sep", "oct", "nov", "dec",
].sort((a, b) => b.length - a.length);

const MONTH = `(?:${MONTHS.join("|")})\\.?`;
const ORD = "(?:er|st|nd|rd|th)?";
const DATE = [
  "\\d{4}-\\d{1,2}-\\d{1,2}",
  "\\d{1,2}[./-]\\d{1,2}[./-]\\d{2,4}",
  `\\d{1,2}${ORD}\\s+${MONTH}\\s+\\d{4}`,
  `${MONTH}\\s+\\d{1,2}${ORD},?\\s+\\d{4}`,
  `${MONTH}\\s+\\d{4}`,
].join("|");

const KINDS = [
  "décision technique", "decision technique",
  "\\p{L}+ decision",
  "preference(?:\\s+(?:confirmed|noted))?", "préférence",
  "decision(?:\\s+made)?", "décision",
  "problem\\s+(?:solved|fixed)", "problème résolu",
  "note", "to-do", "todo", "intention", "idea", "idée", "context", "contexte", "reminder", "rappel",
].join("|");

const KIND_PREFIX = new RegExp(`^\\s*(?:${KINDS})(?:\\s*[\\[(]?\\s*(?:${DATE})\\s*[\\])]?)?\\s*[:\\-–—]\\s*`, "iu");
const DATE_PREFIX = new RegExp(`^\\s*(?:(?:on|as of|since|depuis le|le|au|en)\\s+)?[\\[(]?(?:${DATE})[\\])]?\\s*[:,\\-–—]?\\s*`, "iu");

/** Cuts a label to `limit` characters at a word when one lies late enough, adding "…". */
export function cutLabel(text: string, limit: number): string {
  const chars = Array.from(text);
  if (chars.length <= limit) return text;
  let s = chars.slice(0, limit - 1).join("");
  const blank = s.lastIndexOf(" ");
  if (blank > 0.6 * limit) s = s.slice(0, blank);
  s = s.replace(/[\s.,;:!?\-–—]+$/u, "");
  return `${s}…`;
}

/** A memory's label without its kind prefix and leading date, cut to `limit`. */
export function cleanLabel(text: string, limit: number): string {
  const whole = text.trim();
  let s = whole;
  for (let i = 0; i < 3; i++) {
    const before = s;
    s = s.replace(KIND_PREFIX, "");
    s = s.replace(DATE_PREFIX, "");
    if (s === before) break;
  }
  s = s.trim();
  if (Array.from(s).length < 3) s = whole;
  return cutLabel(s, limit);
}
