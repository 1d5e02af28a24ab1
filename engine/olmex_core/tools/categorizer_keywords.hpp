#pragma once
// The word lists behind the categorizer: the keywords of each generic category, the default
// projects with their descriptions, and the topics a new project may be proposed for. Pure
// data, French and English; a keyword holding a space is a phrase, looked for inside the text.
// A word listed twice in one category counts twice; a keyword holding a hyphen never matches
// (texts are cut into words at hyphens).

#include <array>
#include <string_view>

namespace olmex::categorizer::keywords {

inline constexpr std::array<std::string_view, 18> SPORT = {
    "sport",   "vélo",     "velo",    "marathon", "course",   "running", "natation",
    "natation", "piscine", "muscu",   "musculation", "entraînement", "training", "footing",
    "trail",   "yoga",     "tennis",  "workout"};

inline constexpr std::array<std::string_view, 15> SANTE = {
    "santé",    "sante",    "médecin",  "medecin", "docteur",   "doctor",  "sommeil",
    "sleep",    "nutrition", "régime",  "douleur", "médicament", "health", "bien être",
    "bien-être"};

inline constexpr std::array<std::string_view, 20> TECH = {
    "docker",     "serveur",    "server",  "code",     "python",  "linux",  "api",
    "bug",        "git",        "github",  "database", "sql",     "cloud",  "setup",
    "ordinateur", "computer",   "intelligence artificielle", "machine learning", "lm studio",
    "kubernetes"};

inline constexpr std::array<std::string_view, 14> PERSO = {
    "famille", "family", "ami",    "amis",    "friends", "voyage", "travel",
    "vacances", "sortie", "anniversaire", "birthday", "enfants", "maison", "weekend"};

inline constexpr std::array<std::string_view, 14> FINANCE = {
    "budget",  "facture",  "invoice",  "dépense", "dépenses", "salaire", "loyer",
    "loyer",   "banque",   "bank",     "épargne", "impôts",   "revenus", "investissement"};

inline constexpr std::array<std::string_view, 10> PROJETS = {
    "projet",   "project", "sprint", "deadline", "objectif", "objectifs",
    "roadmap",  "tâche",   "milestone", "livrable"};

// Technology words that become tags when they occur anywhere in a text, in this order.
inline constexpr std::array<std::string_view, 13> TECH_TAGS = {
    "linux", "macos", "windows", "docker", "kubernetes", "ollama", "llm",
    "python", "rust", "react", "pytorch", "postgres", "nginx"};

struct DefaultProject {
  std::string_view name;
  std::string_view description;
};

inline constexpr std::array<DefaultProject, 7> DEFAULT_PROJECTS = {{
    {"global", "Notes générales, informations sans catégorie spécifique"},
    {"sport", "Activités sportives, entraînements, performances"},
    {"sante", "Santé, bien-être, médical, nutrition"},
    {"tech", "Technologie, code, setup, outils numériques"},
    {"perso", "Vie personnelle, famille, amis, sorties, voyages"},
    {"finance", "Budget, dépenses, revenus, investissements"},
    {"projets", "Projets en cours, tâches, objectifs"},
}};

inline constexpr std::array<std::string_view, 7> TRADING = {
    "trading", "trader", "bourse", "crypto", "bitcoin", "action", "forex"};
inline constexpr std::array<std::string_view, 6> NUTRITION = {
    "nutrition", "alimentation", "calories", "protéines", "macro", "régime alimentaire"};
inline constexpr std::array<std::string_view, 6> GAMING = {
    "jeux vidéo", "gaming", "steam", "playstation", "xbox", "nintendo"};
inline constexpr std::array<std::string_view, 7> MUSIQUE = {
    "musique", "guitare", "piano", "dj", "beatmaking", "studio", "fl studio"};
inline constexpr std::array<std::string_view, 5> LECTURE = {
    "lecture", "livre", "roman", "bouquin", "bibliothèque"};
inline constexpr std::array<std::string_view, 6> ENTREPRENEURIAT = {
    "entreprise", "startup", "business", "clients", "freelance", "lancer"};

}  // namespace olmex::categorizer::keywords
