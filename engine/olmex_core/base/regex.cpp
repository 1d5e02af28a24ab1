/*
 * Wraps PCRE2: the constructor compiles a pattern once and ties it to a match context holding the
 * work limits and the JIT stack callback. Searches only read those two, and write their results to
 * match data that each find or for_each call makes for itself. Every search goes through
 * Pattern::search, which sorts the result code into a match, no match or an exception.
 */
#include "olmex_core/base/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <string>

namespace olmex::regex {

namespace {

// Work one search may do before it gives up; far beyond what any text of the engine needs.
constexpr std::uint32_t kMatchLimit = 10'000'000;
constexpr std::uint32_t kDepthLimit = 1'000'000;
// PCRE2 counts this limit in KiB, so the value is 64 MiB.
constexpr std::uint32_t kHeapLimitKib = 64 * 1024;

std::string error_text(int code) {
  PCRE2_UCHAR message[256];
  pcre2_get_error_message(code, message, sizeof message);
  return reinterpret_cast<const char*>(message);
}

// One JIT stack per thread, shared by every pattern: long runs of repeated groups keep one
// backtracking frame per group, beyond the default 32 KiB.
pcre2_jit_stack* thread_jit_stack(void*) {
  // Starts at 32 KiB, can grow to 4 MiB, and is freed when its thread ends.
  thread_local const std::unique_ptr<pcre2_jit_stack, decltype(&pcre2_jit_stack_free)> stack(
      pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr), &pcre2_jit_stack_free);
  return stack.get();
}

}  // namespace

bool Match::has(int group) const { return spans_[2 * group] != PCRE2_UNSET; }

// An unset group must be caught first: substr throws when its start lies past the end.
std::string_view Match::text(int group) const {
  return has(group) ? subject_.substr(begin(group), end(group) - begin(group))
                    : std::string_view();
}

Pattern::Pattern(std::string_view source, std::uint32_t options) {
  // Without PCRE2_MATCH_INVALID_UTF, a subject with broken bytes would make the search fail, not
  // just match around them.
  std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (options & kCaseless) flags |= PCRE2_CASELESS;
  if (options & kMultiline) flags |= PCRE2_MULTILINE;
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), flags, &error,
                        &offset, nullptr);
  if (code_ == nullptr) {
    throw std::logic_error("invalid pattern at " + std::to_string(offset) + ": " +
                           error_text(error));
  }
  pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // the interpreter serves where JIT cannot
  limits_ = pcre2_match_context_create(nullptr);
  if (limits_ == nullptr) {
    // The destructor does not run when a constructor throws, so the compiled code is freed here.
    pcre2_code_free(code_);
    throw std::bad_alloc();
  }
  pcre2_set_match_limit(limits_, kMatchLimit);
  pcre2_set_depth_limit(limits_, kDepthLimit);
  pcre2_set_heap_limit(limits_, kHeapLimitKib);
  // Passing a callback, not a stack, gives each search the stack of the thread it runs on.
  pcre2_jit_stack_assign(limits_, &thread_jit_stack, nullptr);
}

Pattern::~Pattern() {
  pcre2_match_context_free(limits_);
  pcre2_code_free(code_);
}

Pattern::MatchData::MatchData(const Pattern& pattern)
    : data(pcre2_match_data_create_from_pattern(pattern.code_, nullptr)) {
  if (data == nullptr) throw std::bad_alloc();
}

Pattern::MatchData::~MatchData() { pcre2_match_data_free(data); }

const std::size_t* Pattern::search(std::string_view subject, std::size_t start,
                                   MatchData& data) const {
  // The whole subject is passed with an offset, not a cut suffix, so \b and lookbehinds still see
  // the text before `start`.
  const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                             start, 0, data.data, limits_);
  // No match is a negative code too, so it is tested before the errors.
  if (rc == PCRE2_ERROR_NOMATCH) return nullptr;
  if (rc < 0) throw LimitExceeded("search abandoned: " + error_text(rc));
  return pcre2_get_ovector_pointer(data.data);
}

std::optional<std::pair<std::size_t, std::size_t>> Pattern::find(std::string_view subject,
                                                                 std::size_t start) const {
  // The spans live inside `data`, so both numbers are copied out before it is freed.
  MatchData data(*this);
  const std::size_t* spans = search(subject, start, data);
  if (spans == nullptr) return std::nullopt;
  return std::make_pair(spans[0], spans[1]);
}

}  // namespace olmex::regex
