#include "olmex_core/sensitive_content.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <vector>

#include "olmex_core/errors.hpp"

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

// Work a match may do before the matcher gives up on a text.
constexpr std::uint32_t kMatchLimit = 10'000'000;
constexpr std::uint32_t kDepthLimit = 1'000'000;
constexpr std::uint32_t kHeapLimitKib = 64 * 1024;

constexpr std::uint32_t kUnicode = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct MatchContextDeleter {
  void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};

// One compiled pattern, shared read-only between threads.
class Pattern {
 public:
  Pattern(const char* source, std::uint32_t options) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source), PCRE2_ZERO_TERMINATED,
                              options, &error, &offset, nullptr));
    if (!code_) {
      std::array<PCRE2_UCHAR, 256> message{};
      pcre2_get_error_message(error, message.data(), message.size());
      throw std::logic_error("sensitive_content pattern: " +
                             std::string(reinterpret_cast<const char*>(message.data())));
    }
  }

  struct Found {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool gave_up = false;  // the match limits were reached: [begin, end) is meaningless
  };

  // The first match at or after `start`, or none.
  std::optional<Found> find(std::string_view subject, std::size_t start,
                            pcre2_match_context* limits) const {
    const std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
        pcre2_match_data_create(1, nullptr));
    if (!data) throw std::bad_alloc();
    const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                               subject.size(), start, 0, data.get(), limits);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) return Found{.gave_up = true};
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    return Found{ovector[0], ovector[1]};
  }

 private:
  std::unique_ptr<pcre2_code, CodeDeleter> code_;
};

struct Matchers {
  Pattern api_key{kApiKeyPattern, kUnicode};
  Pattern card_run{kCardRunPattern, kUnicode};
  Pattern password_line{kPasswordLinePattern, kUnicode | PCRE2_CASELESS | PCRE2_MULTILINE};
  std::unique_ptr<pcre2_match_context, MatchContextDeleter> limits{
      pcre2_match_context_create(nullptr)};

  Matchers() {
    if (!limits) throw std::bad_alloc();
    pcre2_set_match_limit(limits.get(), kMatchLimit);
    pcre2_set_depth_limit(limits.get(), kDepthLimit);
    pcre2_set_heap_limit(limits.get(), kHeapLimitKib);
  }
};

// Compiled once per process, on first use.
const Matchers& matchers() {
  static const Matchers instance;
  return instance;
}

// True when `pattern` matches, or when the matcher gave up on `content`.
bool holds(const Pattern& pattern, std::string_view content) {
  return pattern.find(content, 0, matchers().limits.get()).has_value();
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
  const auto& m = matchers();
  for (std::size_t start = 0;;) {
    const auto run = m.card_run.find(content, start, m.limits.get());
    if (!run) return false;
    if (run->gave_up || run_holds_card(content.substr(run->begin, run->end - run->begin))) {
      return true;
    }
    start = run->end;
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
