#pragma once
// The validation layer of plan tracking: fixed vocabularies, size limits, the forms of actors
// and channels, the normalisation of every input the plan operations accept (drafts, amendment
// operations, decision comments, step closures), the secret screen of plan texts, and PlanError,
// the refusal every plan operation raises. Pure functions: no storage, no clock, safe from any
// thread. Inputs are decoded JSON values of any type; a wrong type is refused or counts as empty
// as each function says. Refusal messages are English: they go back as they are to the assistant
// that made the call.

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "olmex_core/base/json_text.hpp"

namespace olmex::plans {

// Vocabularies, each in its fixed order.
inline constexpr std::array<std::string_view, 4> PLAN_STATUSES = {"draft", "active", "done",
                                                                  "abandoned"};
inline constexpr std::array<std::string_view, 3> STEP_STATUSES = {"todo", "closed", "paused"};
inline constexpr std::array<std::string_view, 3> AMENDMENT_STATUSES = {"proposed", "accepted",
                                                                       "rejected"};
inline constexpr std::array<std::string_view, 4> OPERATIONS = {"add", "remove", "modify", "move"};
inline constexpr std::array<std::string_view, 3> TARGETS = {"plan", "phase", "amendment"};
inline constexpr std::array<std::string_view, 2> DECISIONS = {"accept", "reject"};
inline constexpr std::array<std::string_view, 2> PAUSE_REASONS = {"disagreement", "budget"};

// Counts: steps of one plan (all phases), phases of a plan, criteria of a checklist, operations
// of one amendment, and characters kept of a pause explanation (cut, not refused).
inline constexpr int MAX_STEPS = 200;
inline constexpr int MAX_PHASES = 50;
inline constexpr int MIN_CRITERIA = 1;
inline constexpr int MAX_CRITERIA = 6;
inline constexpr int MAX_OPERATIONS = 50;
inline constexpr std::size_t PAUSE_TEXT_MAX = 4000;

// Character limit of each text field, in code points after trimming. The field names are the
// ones refusals name.
struct FieldLimit {
  std::string_view field;
  std::size_t limit;
};
inline constexpr std::array<FieldLimit, 10> LIMITS = {{
    {"project", 200},
    {"goal", 2000},
    {"title", 200},
    {"instruction", 4000},
    {"criterion", 300},
    {"deliverable", 300},
    {"closure", 20000},
    {"proof", 2000},
    {"justification", 2000},
    {"comment", 1000},
}};

// The limit of `field`; throws olmex::LookupError for a name LIMITS does not hold.
std::size_t limit_of(std::string_view field);

// A refusal of a plan operation: a stable code, an English message ready to show and further
// values (`details`, a JSON object kept in the order given). what() is the code.
class PlanError : public std::runtime_error {
 public:
  // Throws std::logic_error when `details` is not a JSON object.
  PlanError(std::string code, std::string message, Json details = Json::object());

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const Json& details() const { return details_; }

  // {"status": "refused", "code", "message", then every detail as a further key}.
  Json as_dict() const;

 private:
  std::string code_;
  std::string message_;
  Json details_;
};

// `actor` when it is "user", "ai:<1-40 of a-z 0-9 _ . ->" or "runner:<1-80 of A-Z a-z 0-9
// _ . : / ->"; otherwise throws olmex::ValueError "auteur invalide" (not a refusal: callers
// always pass a valid actor).
std::string check_actor(std::string_view actor);

// `via` when it is "dashboard" or "ai:<1-40 of a-z 0-9 _ . ->"; otherwise throws
// olmex::ValueError "voie de validation invalide".
std::string check_via(std::string_view via);

// Screens `texts` in order and refuses the first one that holds an obvious secret with
// `sensitive_content` (detail `reason`: the kind). The value found is never in the refusal.
void check_sensitive(const std::vector<std::string>& texts);

// {"title", "instruction", "checklist": [criteria], "deliverable"}, every text trimmed. `where`
// is the label refusals start with ("phase 1, step 2", "operation 3"). Refuses invalid_step,
// invalid_checklist (checked before any text), missing_field, too_long. No secret screen.
Json normalize_step(const Json& raw, std::string_view where);

// A normalised step's texts in screen order: title, instruction, deliverable, each criterion.
std::vector<std::string> step_texts(const Json& step);

// {"project", "goal", "phases": [{"title", "steps": [steps]}]}. Every structural check runs
// before the secret screen. Refuses missing_field, too_long, invalid_phases, empty_phase,
// too_many_steps, the step refusals, sensitive_content.
Json normalize_plan(const Json& project, const Json& goal, const Json& phases);

// The trimmed deliverable and proofs of a step closure.
struct Closure {
  std::string deliverable;
  std::vector<std::string> proofs;  // one per criterion, in checklist order
};

// Checks a closure of a step whose checklist (a list of criterion texts) is `checklist`: a
// deliverable and one non-blank proof per criterion, in order. Refuses incomplete_closure (every
// missing part named at once), too_many_proofs, too_long, sensitive_content.
Closure check_closure(const Json& checklist, const Json& deliverable, const Json& proofs);

// The operations of an amendment, each {"op", then by op "step_id", "phase", "position" (null
// when omitted), "step"}; other keys are dropped. Whether the steps and phases exist in the plan
// is not checked here. Refuses invalid_operations, missing_field, the step refusals.
Json normalize_operations(const Json& operations);

// The trimmed justification and the normalised operations of an amendment, screened for
// secrets (justification, then the steps that add and modify carry). Refuses as
// normalize_operations, plus missing_field, too_long, sensitive_content.
std::pair<std::string, Json> normalize_amendment(const Json& justification,
                                                 const Json& operations);

// A decision comment trimmed, "" when absent or blank. Refuses too_long, sensitive_content.
std::string normalize_comment(const Json& comment);

}  // namespace olmex::plans
