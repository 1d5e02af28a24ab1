#include "olmex_core/tools/sensitive_content.hpp"

#include <array>
#include <memory>
#include <stdexcept>
#include <vector>

#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/regex.hpp"
#include "olmex_core/base/text.hpp"

namespace olmex::sensitive_content {

namespace {

// Private-key blocks and API tokens; case-sensitive, ASCII classes.
constexpr const char* kApiKeyPattern =
    // Opening line of a PEM private-key block, with or without words naming the key type.
    "-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY-----"
    // AI provider secret key: a run of 20 or more that holds a digit.
    "|(?<![A-Za-z0-9_-])sk-(?=[A-Za-z_-]*+[0-9])[A-Za-z0-9_-]{20,}"
    // Code-hosting classic tokens, one type letter each.
    "|(?<![A-Za-z0-9_])gh[pousr]_[A-Za-z0-9]{30,}"
    // Code-hosting fine-grained personal access tokens.
    "|(?<![A-Za-z0-9_])github_pat_[A-Za-z0-9_]{20,}"
    // Cloud access-key identifiers: exactly 16 after the prefix.
    "|(?<![A-Z0-9])AKIA[A-Z0-9]{16}(?![A-Z0-9])"
    // Chat workspace bot and user tokens.
    "|(?<![A-Za-z0-9])xox[bp]-[A-Za-z0-9-]{10,}";

// A run of digit groups that stands on its own: not inside an identifier, a decimal, a dotted
// version or a date with two-digit parts. Word characters in the Unicode sense.
constexpr const char* kCardRunPattern =
    "(?<![\\w.\\-])[0-9]{3,19}(?:[ \\-][0-9]{3,19})*(?![\\w\\-]|\\.[0-9])";

// A whole line "[bullet] [up to 30 characters] label : value" with a one-word value. The blanks
// are white space other than a line feed. Possessive where nothing can be given back, so a long
// line costs little.
constexpr const char* kPasswordLinePattern =
    "(*LF)^[^\\S\\n]*+(?:[-*\u2022][^\\S\\n]*+)?+[^\\n:=]{0,30}"
    "\\b(?:password|passwd|mot de passe|mdp)"
    "[^\\S\\n]*+[:=][^\\S\\n]*+\\S++[^\\S\\n]*+$";

struct Matchers {
  regex::Pattern api_key{kApiKeyPattern};
  regex::Pattern card_run{kCardRunPattern};
  regex::Pattern password_line{kPasswordLinePattern, regex::kCaseless | regex::kMultiline};
};

// Compiled once per process, on first use.
const Matchers& matchers() {
  static const Matchers instance;
  return instance;
}

// True when `pattern` matches, or when the matcher gave up on `content`.
bool holds(const regex::Pattern& pattern, std::string_view content) {
  try {
    return pattern.find(content).has_value();
  } catch (const regex::LimitExceeded&) {
    return true;
  }
}

// Luhn: from the rightmost digit, every second digit doubled (less 9 above 9); the sum ends in 0.
bool passes_luhn(std::string_view digits) {
  int sum = 0;
  bool doubled = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int digit = *it - '0';
    if (doubled) {
      digit *= 2;
      if (digit > 9) digit -= 9;
    }
    sum += digit;
    doubled = !doubled;
  }
  return sum % 10 == 0;
}

// 13 to 19 digits that begin like a card and pass the Luhn check. A 13-digit card begins with 4
// and a 14-digit one with 3, which keeps 14-digit company registration numbers out.
bool is_card_like(std::string_view digits) {
  const std::size_t n = digits.size();
  if (n < 13 || n > 19) return false;
  const char first = digits.front();
  if (first < '2' || first > '6') return false;
  if (n == 13 && first != '4') return false;
  if (n == 14 && first != '3') return false;
  return passes_luhn(digits);
}

// Whether some sequence of consecutive groups of `run` joins into a card-like number. A sequence
// stops growing past 19 digits, so a long run costs a bounded amount per group.
bool run_holds_card(std::string_view run) {
  std::vector<std::string_view> groups;
  for (std::size_t start = 0; start <= run.size();) {
    const std::size_t stop = run.find_first_of(" -", start);
    const std::size_t end = stop == std::string_view::npos ? run.size() : stop;
    groups.push_back(run.substr(start, end - start));
    start = end + 1;
  }
  std::string joined;
  for (std::size_t first = 0; first < groups.size(); ++first) {
    joined.clear();
    for (std::size_t last = first; last < groups.size(); ++last) {
      joined += groups[last];
      if (joined.size() > 19) break;
      if (is_card_like(joined)) return true;
    }
  }
  return false;
}

bool holds_card(std::string_view content) {
  const auto& card_run = matchers().card_run;
  try {
    for (std::size_t start = 0;;) {
      const auto run = card_run.find(content, start);
      if (!run) return false;
      if (run_holds_card(content.substr(run->first, run->second - run->first))) return true;
      start = run->second;
    }
  } catch (const regex::LimitExceeded&) {
    return true;  // a text the matcher gives up on is refused
  }
}

struct Labels {
  std::string_view kind;
  std::string_view english;
  std::string_view french;
};

constexpr std::array<Labels, 3> kLabels = {{
    {PAYMENT_CARD, "a payment card number", "un numéro de carte bancaire"},
    {API_KEY, "an API key or private key", "une clé d'API ou une clé privée"},
    {PASSWORD, "a password", "un mot de passe"},
}};

}  // namespace

std::optional<std::string_view> sensitive_kind(std::string_view content) {
  if (content.empty()) return std::nullopt;
  // The matcher never matches an invalid byte, so a stray one would hide a password line that
  // the stored text shows plainly once written with U+FFFD in its place: judge that text.
  if (!text::is_valid_utf8(content)) return sensitive_kind(text::repair_utf8(content));
  const auto& m = matchers();
  if (holds(m.api_key, content)) return API_KEY;
  if (holds_card(content)) return PAYMENT_CARD;
  if (holds(m.password_line, content)) return PASSWORD;
  return std::nullopt;
}

std::string refusal_message(std::string_view kind) {
  for (const auto& labels : kLabels) {
    if (labels.kind != kind) continue;
    std::string text = "Not saved: this content appears to contain ";
    text += labels.english;
    text +=
        ". Olmex does not store payment card numbers, API keys or passwords; remove it and try "
        "again. Non enregistré : ce contenu semble contenir ";
    text += labels.french;
    text +=
        ". Olmex ne stocke ni numéros de carte, ni clés d'API, ni mots de passe ; retirez-le puis "
        "réessayez.";
    return text;
  }
  throw LookupError("type de contenu sensible inconnu : " + std::string(kind));
}

}  // namespace olmex::sensitive_content
