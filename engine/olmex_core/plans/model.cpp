/*
 * Turns decoded JSON into normalised plans, amendments, comments and closures, or throws at the
 * first rule broken. Small readers check single texts and whole numbers; the step normaliser
 * builds on them and serves both whole plans and the amendment operations that carry a step. The
 * plan, amendment and closure functions finish their structural checks first, then gather the
 * resulting texts and screen them for secrets in one pass. Calls share nothing but constant JSON
 * values, and inputs are read without being changed.
 */
#include "olmex_core/plans/model.hpp"

#include <cstdint>

#include <utf8proc.h>

#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/text.hpp"
#include "olmex_core/tools/sensitive_content.hpp"

namespace olmex::plans {

namespace {

// `s` without its surrounding white space, Unicode's included (a no-break space around a
// title is as empty as an ASCII one).
std::string trimmed(std::string_view s) { return std::string(text::trim_white_space(s)); }

// A JSON value read as text: trimmed when it is a string, empty for any other type.
std::string text_of(const Json& value) {
  return value.is_string() ? trimmed(value.get_ref<const std::string&>()) : std::string();
}

// The member `key` of `object`, or null when `object` is not a map or lacks it.
const Json& member(const Json& object, const char* key) {
  // Static because the function returns a reference, which a local value would leave dangling. It
  // holds null, so callers treat an absent member and an explicit null alike.
  static const Json absent;
  if (!object.is_object()) return absent;
  const auto found = object.find(key);
  // The reference points into `object`, so it must not outlive it.
  return found == object.end() ? absent : *found;
}

// Labels nest: "phase 2, step" with 3 gives "phase 2, step 3".
std::string with_number(std::string_view label, std::size_t n) {
  return std::string(label) + " " + std::to_string(n);
}

// The text rule: trimmed, refused when required and empty or when past the field's limit.
std::string read_text(const Json& value, std::string_view field, std::string_view where,
                      bool required = true) {
  // A wrong type becomes "" here, so a required title given as 42 is refused as missing_field.
  std::string out = text_of(value);
  const Json details = {{"field", field}};
  if (required && out.empty()) {
    throw PlanError("missing_field", std::string(where) + ": " + std::string(field) + " is required.",
                    details);
  }
  // `field` must be a name in LIMITS, even for an optional text, or this throws LookupError. The
  // length is taken after trimming, so a title of 200 characters with spaces around it passes.
  const std::size_t limit = limit_of(field);
  if (text::length(out) > limit) {
    throw PlanError("too_long",
                    std::string(where) + ": " + std::string(field) + " is longer than " +
                        std::to_string(limit) + " characters.",
                    details);
  }
  return out;
}

// The whole-number rule for an operation's phase and position: null when optional and absent.
Json read_whole_number(const Json& value, std::string_view field, std::string_view where,
                       bool required) {
  if (value.is_null() && !required) return nullptr;
  // A boolean or a real number is never a phase number, even 1.0.
  const bool whole = value.is_number_unsigned() ? value.get<std::uint64_t>() >= 1
                                                : value.is_number_integer() && value.get<std::int64_t>() >= 1;
  // Unsigned values are compared as unsigned, so one above the signed 64-bit range does not turn
  // negative. 0, -3, 1.0 and true are refused; no upper bound is set here.
  if (!whole) {
    throw PlanError("invalid_operations",
                    std::string(where) + ": " + std::string(field) + " must be a whole number from 1.",
                    {{"field", field}});
  }
  return value;
}

// True when `s` is `prefix` followed by 1 to `max` characters that `allowed` accepts.
template <class Allowed>
bool has_form(std::string_view s, std::string_view prefix, std::size_t max, Allowed allowed) {
  if (!s.starts_with(prefix)) return false;
  const std::string_view rest = s.substr(prefix.size());
  // `max` counts only what follows the prefix: "ai:" alone fails, "ai:" with 40 more characters
  // passes and with 41 fails.
  if (rest.empty() || rest.size() > max) return false;
  for (const char c : rest) {
    if (!allowed(c)) return false;
  }
  return true;
}

// Plain ASCII ranges do not depend on the locale and refuse the bytes of non-ASCII characters.
// Upper case is refused too, so "ai:Bot" is no assistant.
bool is_assistant_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

bool is_runner_char(char c) {
  return is_assistant_char(c) || (c >= 'A' && c <= 'Z') || c == ':' || c == '/';
}

bool is_assistant(std::string_view s) { return has_form(s, "ai:", 40, is_assistant_char); }

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    // The separator goes in once `out` holds something, so the first part must not be empty: "1"
    // and "3" give "1, 3".
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

}  // namespace

std::size_t limit_of(std::string_view field) {
  for (const auto& entry : LIMITS) {
    if (entry.field == field) return entry.limit;
  }
  // An unknown name is a mistake in the calling code, not in the input, hence no PlanError.
  throw LookupError("unknown plan field: " + std::string(field));
}

// The base class is initialised before the members, so what() gets its copy of `code` before the
// move empties it.
PlanError::PlanError(std::string code, std::string message, Json details)
    : std::runtime_error(code),
      code_(std::move(code)),
      message_(std::move(message)),
      details_(std::move(details)) {
  // Tests the member, since the parameter has been moved from. as_dict relies on this to copy the
  // details key by key.
  if (!details_.is_object()) throw std::logic_error("plan refusal details must be an object");
}

Json PlanError::as_dict() const {
  Json out = {{"status", "refused"}, {"code", code_}, {"message", message_}};
  // A detail named "status", "code" or "message" would overwrite the value set above, so details
  // must use other keys.
  for (const auto& [key, value] : details_.items()) out[key] = value;
  return out;
}

std::string check_actor(std::string_view actor) {
  // The whole string must match and nothing is trimmed: " user" is refused.
  if (actor == "user" || is_assistant(actor) || has_form(actor, "runner:", 80, is_runner_char)) {
    return std::string(actor);
  }
  throw ValueError("auteur invalide");
}

std::string check_via(std::string_view via) {
  // Narrower than check_actor: "user" and runners are not accepted as a channel.
  if (via == "dashboard" || is_assistant(via)) return std::string(via);
  throw ValueError("voie de validation invalide");
}

void check_sensitive(const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    if (const auto kind = sensitive_content::sensitive_kind(text)) {
      throw PlanError("sensitive_content", sensitive_content::refusal_message(*kind),
                      {{"reason", *kind}});
    }
  }
}

Json normalize_step(const Json& raw, std::string_view where) {
  const std::string label(where);
  if (!raw.is_object()) throw PlanError("invalid_step", label + ": each step must be an object.");
  // A missing checklist reads as null and fails the array test, so it gets the same refusal as an
  // empty one or one of 7 criteria.
  const Json& checklist = member(raw, "checklist");
  if (!checklist.is_array() || checklist.size() < static_cast<std::size_t>(MIN_CRITERIA) ||
      checklist.size() > static_cast<std::size_t>(MAX_CRITERIA)) {
    throw PlanError("invalid_checklist", label + ": the checklist needs 1 to 6 criteria.",
                    {{"max_criteria", MAX_CRITERIA}});
  }
  // Only the four known members go into a fresh object; any other key of `raw` is dropped.
  Json step = Json::object();
  step["title"] = read_text(member(raw, "title"), "title", where);
  step["instruction"] = read_text(member(raw, "instruction"), "instruction", where);
  Json criteria = Json::array();
  for (std::size_t k = 0; k < checklist.size(); ++k) {
    // A blank criterion is refused rather than skipped, so criteria keep their places and proofs
    // can later be matched to them by index.
    criteria.push_back(read_text(checklist[k], "criterion", label + ", criterion " + std::to_string(k + 1)));
  }
  step["checklist"] = std::move(criteria);
  step["deliverable"] = read_text(member(raw, "deliverable"), "deliverable", where);
  return step;
}

std::vector<std::string> step_texts(const Json& step) {
  // at() throws on a missing member, so `step` must have the shape normalize_step gives.
  std::vector<std::string> texts = {step.at("title").get<std::string>(),
                                    step.at("instruction").get<std::string>(),
                                    step.at("deliverable").get<std::string>()};
  for (const auto& criterion : step.at("checklist")) texts.push_back(criterion.get<std::string>());
  return texts;
}

Json normalize_plan(const Json& project, const Json& goal, const Json& phases) {
  Json plan = Json::object();
  plan["project"] = read_text(project, "project", "plan");
  plan["goal"] = read_text(goal, "goal", "plan");
  if (!phases.is_array() || phases.empty() || phases.size() > static_cast<std::size_t>(MAX_PHASES)) {
    throw PlanError("invalid_phases", "A plan needs 1 to 50 phases.");
  }
  Json normalised_phases = Json::array();
  std::size_t total_steps = 0;
  // Counts from 1 so that messages and the `phase` detail number phases as a reader would.
  for (std::size_t p = 1; p <= phases.size(); ++p) {
    const Json& phase = phases[p - 1];
    if (!phase.is_object()) {
      throw PlanError("invalid_phases", with_number("Phase", p) + " must be an object.");
    }
    const Json& steps = member(phase, "steps");
    if (!steps.is_array() || steps.empty()) {
      throw PlanError("empty_phase", with_number("Phase", p) + " needs at least one step.",
                      {{"phase", p}});
    }
    // Counted before this phase's texts are read, so an oversized plan is refused as such.
    total_steps += steps.size();
    // With phases of 120 and 81 steps, the total reaches 201 at the second, which is refused
    // before its texts are read. The first phase's texts have been checked by then, so a fault
    // there is reported instead.
    if (total_steps > static_cast<std::size_t>(MAX_STEPS)) {
      throw PlanError("too_many_steps", "A plan is limited to 200 steps.", {{"max_steps", MAX_STEPS}});
    }
    const std::string phase_label = with_number("phase", p);
    Json normalised = Json::object();
    normalised["title"] = read_text(member(phase, "title"), "title", phase_label);
    Json normalised_steps = Json::array();
    for (std::size_t i = 1; i <= steps.size(); ++i) {
      normalised_steps.push_back(normalize_step(steps[i - 1], with_number(phase_label + ", step", i)));
    }
    normalised["steps"] = std::move(normalised_steps);
    normalised_phases.push_back(std::move(normalised));
  }
  plan["phases"] = std::move(normalised_phases);

  // The order here decides which secret is reported: project, goal, all phase titles, then the
  // steps phase by phase.
  std::vector<std::string> texts = {plan["project"].get<std::string>(), plan["goal"].get<std::string>()};
  for (const auto& phase : plan["phases"]) texts.push_back(phase["title"].get<std::string>());
  for (const auto& phase : plan["phases"]) {
    for (const auto& step : phase["steps"]) {
      // step_texts returns fresh copies, so moving them out leaves the plan intact.
      for (auto& text : step_texts(step)) texts.push_back(std::move(text));
    }
  }
  check_sensitive(texts);
  return plan;
}

Closure check_closure(const Json& checklist, const Json& deliverable, const Json& proofs) {
  // Proofs stay empty until their number is known to match the checklist.
  Closure closure{text_of(deliverable), {}};
  static const Json no_proofs = Json::array();
  // Proofs that are not a list count as none, so every criterion is then reported missing.
  const Json& given = proofs.is_array() ? proofs : no_proofs;

  Json missing = Json::array();
  std::vector<std::string> missing_numbers;
  for (std::size_t k = 0; k < checklist.size(); ++k) {
    // The size test comes first to keep the index in range. With 3 criteria and proofs "ok" and "
    // ", criteria 2 and 3 are missing.
    if (k < given.size() && !text_of(given[k]).empty()) continue;
    missing.push_back({{"criterion", k + 1}, {"text", checklist[k]}});
    missing_numbers.push_back(std::to_string(k + 1));
  }
  if (closure.deliverable.empty() || !missing.empty()) {
    std::vector<std::string> failures;
    if (closure.deliverable.empty()) failures.emplace_back("the deliverable is empty");
    if (!missing.empty()) failures.push_back("no proof for criteria " + joined(missing_numbers, ", "));
    throw PlanError("incomplete_closure",
                    "Step not closed: " + joined(failures, "; ") +
                        ". Provide the deliverable and one proof per checklist item, in order.",
                    {{"deliverable_missing", closure.deliverable.empty()}, {"missing_proofs", missing}});
  }
  // Every criterion has a proof by now, so the count can only be equal or too high. Past this
  // check both sizes match, which keeps given[i] below in range.
  if (given.size() > checklist.size()) {
    throw PlanError("too_many_proofs", "Expected " + std::to_string(checklist.size()) +
                                           " proofs, one per checklist item, in order.");
  }
  // Uses the "closure" limit, not the shorter "deliverable" one that applies to the text in a
  // step's definition.
  if (text::length(closure.deliverable) > limit_of("closure")) {
    throw PlanError("too_long", "The deliverable is longer than 20000 characters.",
                    {{"field", "deliverable"}});
  }
  for (std::size_t i = 0; i < checklist.size(); ++i) {
    closure.proofs.push_back(text_of(given[i]));
    if (text::length(closure.proofs.back()) > limit_of("proof")) {
      throw PlanError("too_long", with_number("Proof", i + 1) + " is longer than 2000 characters.",
                      {{"field", "proof"}});
    }
  }
  std::vector<std::string> texts = {closure.deliverable};
  texts.insert(texts.end(), closure.proofs.begin(), closure.proofs.end());
  check_sensitive(texts);
  return closure;
}

Json normalize_operations(const Json& operations) {
  if (!operations.is_array() || operations.empty() ||
      operations.size() > static_cast<std::size_t>(MAX_OPERATIONS)) {
    throw PlanError("invalid_operations", "An amendment needs 1 to 50 operations.");
  }
  Json out = Json::array();
  for (std::size_t n = 1; n <= operations.size(); ++n) {
    const Json& raw = operations[n - 1];
    const std::string where = with_number("operation", n);
    const Json& op_value = member(raw, "op");
    // An `op` of another type becomes "" and fails the test below.
    const std::string op = op_value.is_string() ? op_value.get<std::string>() : std::string();
    if (op != "add" && op != "remove" && op != "modify" && op != "move") {
      throw PlanError("invalid_operations", where + ": op must be add, remove, modify or move.");
    }
    Json operation = {{"op", op}};
    if (op != "add") {
      const Json& step_id = member(raw, "step_id");
      // The id is kept as given, without trimming; it only has to be a non-empty string.
      if (!step_id.is_string() || step_id.get_ref<const std::string&>().empty()) {
        throw PlanError("missing_field", where + ": step_id is required.", {{"field", "step_id"}});
      }
      operation["step_id"] = step_id;
    }
    if (op == "add" || op == "move") {
      // Both keys are set for every add and move; remove and modify carry neither.
      operation["phase"] = read_whole_number(member(raw, "phase"), "phase", where, true);
      operation["position"] = read_whole_number(member(raw, "position"), "position", where, false);
    }
    // A missing step reaches normalize_step as null and is refused as invalid_step under this
    // operation's label.
    if (op == "add" || op == "modify") operation["step"] = normalize_step(member(raw, "step"), where);
    out.push_back(std::move(operation));
  }
  return out;
}

std::pair<std::string, Json> normalize_amendment(const Json& justification, const Json& operations) {
  // Read before the operations, so a bad justification is reported first.
  std::string reason = read_text(justification, "justification", "amendment");
  Json normalised = normalize_operations(operations);
  std::vector<std::string> texts = {reason};
  for (const auto& operation : normalised) {
    // Remove and move have no step, and reading the key through a const reference requires that it
    // exists.
    if (!operation.contains("step")) continue;
    for (auto& text : step_texts(operation["step"])) texts.push_back(std::move(text));
  }
  check_sensitive(texts);
  return {std::move(reason), std::move(normalised)};
}

std::string normalize_comment(const Json& comment) {
  // Null, a number and a blank string all give "".
  std::string out = read_text(comment, "comment", "comment", false);
  check_sensitive({out});
  return out;
}

}  // namespace olmex::plans
