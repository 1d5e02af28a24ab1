/*
 * Fills the constant word sets, lookup tables and marker lists by which French and English text is
 * read as fact. Keys are views of string literals, so they stay valid for the whole run. Lookup
 * compares exact bytes, hence words without accents, in lower case except in the two lists about
 * names. HORS_SUJET is derived from tables defined above it, and a static initialiser in another
 * source file must not count on any of this being built yet.
 */
#include "olmex_core/tools/faits_vocabulary.hpp"

namespace olmex::faits::vocabulaire {

// French has no key for 70, 80 or 90: soixante-dix can be met only through its parts, 60 and 10.
// English has one for each ten.
const Table<long long> NOMBRES = {
    // French
    {"zero", 0}, {"un", 1}, {"une", 1}, {"deux", 2}, {"trois", 3}, {"quatre", 4}, {"cinq", 5},
    {"six", 6}, {"sept", 7}, {"huit", 8}, {"neuf", 9}, {"dix", 10}, {"onze", 11}, {"douze", 12},
    {"treize", 13}, {"quatorze", 14}, {"quinze", 15}, {"seize", 16}, {"vingt", 20},
    {"trente", 30}, {"quarante", 40}, {"cinquante", 50}, {"soixante", 60},
    // English (six and zero are shared with French)
    {"one", 1}, {"two", 2}, {"three", 3}, {"four", 4}, {"five", 5}, {"seven", 7}, {"eight", 8},
    {"nine", 9}, {"ten", 10}, {"eleven", 11}, {"twelve", 12}, {"thirteen", 13},
    {"fourteen", 14}, {"fifteen", 15}, {"sixteen", 16}, {"seventeen", 17}, {"eighteen", 18},
    {"nineteen", 19}, {"twenty", 20}, {"thirty", 30}, {"forty", 40}, {"fifty", 50},
    {"sixty", 60}, {"seventy", 70}, {"eighty", 80}, {"ninety", 90},
};

// Kept apart from NOMBRES because these words scale a number instead of adding to it: trois mille
// deux cents means 3 × 1000 + 2 × 100 = 3200.
const Table<long long> MULTIPLICATEURS = {
    {"cent", 100}, {"cents", 100}, {"hundred", 100},
    {"mille", 1000}, {"thousand", 1000},
    {"million", 1000000}, {"millions", 1000000},
};

const Mots LIAISONS = {"et", "and"};

// Signs and words lead to one code. The keys also feed HORS_SUJET, which keeps livre out of
// subject terms even where it means a book.
const Table<std::string_view> DEVISES = {
    {"eur", "EUR"}, {"euro", "EUR"}, {"euros", "EUR"}, {"\u20ac", "EUR"},
    {"usd", "USD"}, {"dollar", "USD"}, {"dollars", "USD"}, {"$", "USD"},
    {"gbp", "GBP"}, {"livre", "GBP"}, {"livres", "GBP"}, {"pound", "GBP"}, {"pounds", "GBP"},
    {"\u00a3", "GBP"},
};

// Both languages meet on a French singular, so weeks and semaines give one unit. The table
// converts nothing: semaine stays distinct from jour.
const Table<std::string_view> UNITES = {
    {"jour", "jour"}, {"jours", "jour"}, {"day", "jour"}, {"days", "jour"},
    {"semaine", "semaine"}, {"semaines", "semaine"}, {"week", "semaine"}, {"weeks", "semaine"},
    {"mois", "mois"}, {"month", "mois"}, {"months", "mois"},
    {"an", "an"}, {"ans", "an"}, {"annee", "an"}, {"annees", "an"}, {"year", "an"},
    {"years", "an"},
};

// may and march are also ordinary English words, so a hit proves a month only with its context,
// such as a day number.
const Table<int> MOIS = {
    {"janvier", 1}, {"fevrier", 2}, {"mars", 3}, {"avril", 4}, {"mai", 5}, {"juin", 6},
    {"juillet", 7}, {"aout", 8}, {"septembre", 9}, {"octobre", 10}, {"novembre", 11},
    {"decembre", 12},
    {"january", 1}, {"february", 2}, {"march", 3}, {"april", 4}, {"may", 5}, {"june", 6},
    {"july", 7}, {"august", 8}, {"september", 9}, {"october", 10}, {"november", 11},
    {"december", 12},
};

// Case matters here: Mars is an entry and mars is not. An accented word is listed in its bare form
// with the capital kept, as in Fevrier.
const Mots JAMAIS_NOMS = {
    "C'est", "Et", "HT", "Je", "La", "Le", "OK", "Ok", "On", "Si", "Un", "We", "EUR", "GBP",
    "Les", "Our", "TTC", "The", "USD", "Une", "Date", "Deal", "Note", "Pour", "Prix", "Rien",
    "Devis", "Maybe", "Budget", "Option", "Contrat", "Facture", "Finally", "Invoice",
    "Contract", "Decision", "Proposal", "Finalement",
    "Janvier", "Fevrier", "Mars", "Avril", "Mai", "Juin", "Juillet", "Aout", "Septembre",
    "Octobre", "Novembre", "Decembre",
    "January", "February", "March", "April", "May", "June", "July", "August", "September",
    "October", "November", "December",
};

const Mots NOTES_CRIEES = {"WIP", "BUGS", "DONE", "FAIT", "IDEE", "INFO", "NOTE", "PLAN", "SPEC",
                           "TODO"};

// n is what remains of n' once a word is split at the apostrophe, so n'est still shows its
// negation.
const Mots NEGATIONS = {"n",     "no",     "non",    "not",    "pas",    "yet",
                        "rien",  "aucun",  "never",  "aucune", "encore", "jamais"};

const Mots CONDITIONS = {"if", "si", "whether"};

// Dropping accents merges forms, so annule stands for both annule and annulé. An entry may span
// several words.
const std::vector<std::string_view> MARQUEURS_ANNULATION = {
    "annule", "annulee", "annules", "annulees", "annuler", "annulons",
    "annulation",
    "abandonne", "abandonnee", "abandonnes", "abandonnees", "abandonner", "abandonnons",
    "cancel", "canceled", "cancelled",
    "called off",
    "scrapped",
    "dropped",
};

// Apostrophes are straight because sans_accents turns U+2019 into one. An entry may contain a
// decision marker, as to be confirmed contains confirmed, so one text can hit both lists and the
// caller must settle which wins.
const std::vector<std::string_view> MARQUEURS_PROPOSITION = {
    "je propose",
    "propose", "proposee", "proposes", "proposees", "proposons", "proposition", "propositions",
    "on pourrait",
    "pourrait",
    "option",
    "devis",
    "a valider",
    "piste",
    "et si",
    "suggere", "suggerons", "suggeree",
    "envisage", "envisageons", "envisagee",
    "hesite", "hesitons",
    "peut-etre",
    "what if",
    "propose", "proposed", "proposal", "proposals",
    "maybe",
    "could",
    "might",
    "suggest", "suggested", "suggestion",
    "quote",
    "draft",
    "tbc",
    "to be confirmed",
    "pending",
    "en attente",
    "pense",
    "pensons",
    "on en reparle",
    "a voir",
    "think", "thinks",
    "thinking",
    "considering",
    "on hesite",
    "je me demande",
    "wondering",
    "estime", "estimee", "estimes", "estimees", "estimation", "estimated", "estimate",
    "pour l'instant",
    "provisoire",
    "a confirmer",
    "a priori",
    "for now",
    "tentative", "tentatively",
    "roughly",
    "ballpark",
    "to be confirmed", "to be validated", "to be agreed", "to be decided",
};

// A hit is not by itself a decision: pas valide contains valide, which is why NEGATIONS and
// CONDITIONS matter beside this list.
const std::vector<std::string_view> MARQUEURS_DECISION = {
    "on part sur",
    "valide", "validee", "valides", "validees",
    "acte", "actee",
    "signe", "signee", "signes", "signees",
    "on garde",
    "finalement",
    "decide", "decidee", "decides", "decidees",
    "c'est bon pour",
    "ok pour",
    "ca marche pour",
    "retenu", "retenue", "retenus", "retenues",
    "on prend",
    "confirme", "confirmee", "confirmed",
    "agreed",
    "decided",
    "signed",
    "deal",
    "final", "finally", "finale",
    "go with", "going with",
    "approved",
    "locked in",
    "settled",
    "on lance",
    "c'est parti",
    "a la place de",
    "instead of",
    "switched to",
    "on passe chez",
    "remplace par",
    "commande passee",
};

const std::string_view MARQUEUR_DECISION_DEBUT = "ok";

// Single letters and qu are what elision leaves when a word is split at its apostrophe: l'offre
// gives l and offre. faits::VIDES refers to this very set, so a word added here also changes the
// word roots of the AI view.
const Mots VIDES = {
    "le", "la", "les", "un", "une", "des", "de", "du", "d", "l", "et", "ou", "a", "au", "aux",
    "en", "dans", "sur", "pour", "par", "avec", "sans", "ce", "cet", "cette", "ces", "qui",
    "que", "quoi", "quel", "quelle", "quels", "quelles", "est", "sont", "suis", "es", "etre",
    "ai", "as", "avons", "ont", "mon", "ma", "mes", "ton", "ta", "tes", "son", "sa", "ses",
    "notre", "nos", "votre", "vos", "leur", "leurs", "je", "tu", "il", "elle", "on", "nous",
    "vous", "ils", "elles", "me", "te", "se", "y", "ne", "pas", "plus", "moi", "lui", "c", "j",
    "n", "s", "qu", "the", "an", "of", "to", "in", "for", "at", "by", "with", "is", "are", "was",
    "were", "be", "been", "do", "does", "did", "my", "you", "your", "she", "her", "he", "his",
    "it", "its", "our", "we", "they", "their", "this", "that", "these", "those", "what",
    "which", "who", "how", "when", "where", "why", "and", "or", "but", "from", "into", "about",
    "tout", "tous", "toute", "toutes", "tres", "bien", "aussi", "encore", "deja", "fait",
    "faire", "peu", "via", "chez", "apres", "avant", "entre", "comme", "ete", "avoir", "sera",
    "seront", "etait", "mais", "donc", "car", "alors", "puis", "sinon", "meme", "autre",
    "autres",
};

namespace {

// The words that are never subject terms on their own account, beside the words of the
// currency, duration, month, number and multiplier tables.
const Mots kHorsSujetPropres = {
    "go", "ht", "ok", "add", "new", "now", "set", "ttc", "acte", "chez", "deal", "fixe", "last",
    "mois", "next", "part", "recu", "vers", "voir", "went", "about", "added", "after", "apres",
    "could", "devis", "draft", "final", "fixee", "garde", "going", "lance", "maybe", "might",
    "piste", "prend", "quand", "quote", "reste", "signe", "still", "adding", "agreed",
    "annule", "around", "decide", "depuis", "inclus", "mettre", "monter", "option", "partir",
    "passer", "plutot", "retenu", "signed", "signee", "valide", "attente", "baisser",
    "compris", "decided", "decidee", "demande", "dernier", "environ", "finally", "incluse",
    "instant", "nouveau", "pending", "propose", "settled", "suggest", "validee", "valider",
    "approved", "canceled", "comprise", "confirme", "derniere", "envisage", "nouveaux",
    "nouvelle", "pourrait", "prochain", "proposal", "toujours", "cancelled", "nouvelles",
    "prochaine", "proposons", "annulation", "finalement", "maintenant", "proposition",
};

// Only keys are taken. insert ignores a word already present, so mois may stand in both UNITES and
// the fixed list.
template <class V>
void ajouter_cles(Mots& mots, const Table<V>& table) {
  for (const auto& [mot, valeur] : table) mots.insert(mot);
}

// A word added to one of these five tables also stops being a subject term. VIDES is not merged
// in, so ignoring stop words takes a separate test.
Mots hors_sujet() {
  Mots mots = kHorsSujetPropres;
  ajouter_cles(mots, DEVISES);
  ajouter_cles(mots, UNITES);
  ajouter_cles(mots, MOIS);
  ajouter_cles(mots, NOMBRES);
  ajouter_cles(mots, MULTIPLICATEURS);
  return mots;
}

}  // namespace

// Objects in one source file are built in order of definition, so a table moved below this line
// would not be built when its keys are read.
const Mots HORS_SUJET = hors_sujet();

// Compared with six-letter roots, not whole words: contrat and contract both shorten to contra,
// while loyer is its own root.
const Mots RACINES_FORTES = {
    "fee", "cost", "date", "lieu", "menu", "plan", "prix", "rate", "rent", "loyer", "price",
    "stand", "tarif", "venue", "abonne", "assure", "budget", "contra", "cotisa", "deadli",
    "demena", "echean", "fourni", "heberg", "hostin", "livrai", "ouvert", "podcas", "presta",
    "recrut", "retain", "salair", "salary", "vendor", "seminai",
};

}  // namespace olmex::faits::vocabulaire
