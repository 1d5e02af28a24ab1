#pragma once
// Regular expressions with Unicode-aware classes (UTF-8 subjects, \w and \b of every script).
// A Pattern is compiled once and is safe to share between threads; every search brings its own
// match data. Each search is bounded: past its work limits it throws LimitExceeded instead of
// running on. Subjects that are not valid UTF-8 are searched as they are, never rejected.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "olmex_core/base/text.hpp"

struct pcre2_real_code_8;
struct pcre2_real_match_context_8;
struct pcre2_real_match_data_8;

namespace olmex::regex {

// A search that gave up at its work limits (or failed inside the matcher).
class LimitExceeded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Compile options beside the Unicode ones, which are always on.
enum Option : std::uint32_t {
  kCaseless = 1u << 0,
  kMultiline = 1u << 1,
};

// One match: byte spans of the whole match (group 0) and of its groups. Valid only during the
// callback that receives it.
class Match {
 public:
  Match(std::string_view subject, const std::size_t* spans) : subject_(subject), spans_(spans) {}
  std::size_t begin(int group = 0) const { return spans_[2 * group]; }
  std::size_t end(int group = 0) const { return spans_[2 * group + 1]; }
  // Whether the group took part in the match.
  bool has(int group) const;
  // The group's text; empty when it did not take part.
  std::string_view text(int group = 0) const;

 private:
  std::string_view subject_;
  const std::size_t* spans_;
};

class Pattern {
 public:
  // Compiles `source`; throws std::logic_error with the compiler's message when it is invalid.
  explicit Pattern(std::string_view source, std::uint32_t options = 0);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The byte span of the first match at or after byte `start`, or none.
  std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view subject,
                                                           std::size_t start = 0) const;

  // Calls `on_match(const Match&)` for every match, leftmost first. The search goes on from the
  // end of each match, or, with `overlapping`, from one code point after its start.
  template <class F>
  void for_each(std::string_view subject, F&& on_match, bool overlapping = false) const;

 private:
  // Match data sized for this pattern, owned by a MatchData.
  struct MatchData {
    explicit MatchData(const Pattern& pattern);
    ~MatchData();
    MatchData(const MatchData&) = delete;
    MatchData& operator=(const MatchData&) = delete;
    pcre2_real_match_data_8* data;
  };
  // Runs one search into `data`; returns the match's spans (held by `data`) or null.
  const std::size_t* search(std::string_view subject, std::size_t start, MatchData& data) const;

  pcre2_real_code_8* code_ = nullptr;
  pcre2_real_match_context_8* limits_ = nullptr;
};

template <class F>
void Pattern::for_each(std::string_view subject, F&& on_match, bool overlapping) const {
  MatchData data(*this);
  std::size_t start = 0;
  while (start <= subject.size()) {
    const std::size_t* spans = search(subject, start, data);
    if (spans == nullptr) return;
    on_match(Match(subject, spans));
    start = (overlapping || spans[1] == spans[0]) ? text::next_code_point(subject, spans[0]) : spans[1];
  }
}

}  // namespace olmex::regex
