/*
 * Puts the plan service behind MCP tools. Each tool pairs a JSON schema with a captureless handler
 * that reads the arguments, derives an actor from the client name when the tool writes, and runs
 * the service inside plan_call. That wrapper turns plan refusals and database failures into
 * ordinary result maps, so the assistant reads them as answers. Lists of records go through
 * dump_records first, so a null field and an absent one look the same to the service. The only
 * data kept between calls is constant text, built during static initialization, so add_plan_tools
 * must run after that.
 */
#include "olmex_core/server/mcp_plan_tools.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <optional>

#include <spdlog/spdlog.h>

#include "olmex_core/base/text.hpp"
#include "olmex_core/plans/model.hpp"
#include "olmex_core/plans/service.hpp"
#include "olmex_core/server/mcp_tools.hpp"
#include "olmex_core/storage/sqlite.hpp"

namespace olmex::mcp {

namespace {

// The limits quoted here (200 steps, 1 to 6 criteria) are prose only: step_schema asks for an
// array of strings without a length. Whoever changes a limit has to change this text by hand, and
// the new_plan prompt repeats the checklist range.
const std::string kPlanCreateDescription =
    "Creates a step-by-step plan as a draft, attached to one of the user's projects. Use it when "
    "the user wants to reach a goal through ordered phases and steps, and to follow it from one "
    "conversation or assistant to another.\n"
    "- project: the project the plan belongs to (see `project_list`).\n"
    "- goal: what the plan should achieve.\n"
    "- phases: ordered phases, each with a title and ordered steps. Each step has a title, an "
    "instruction, a checklist of 1 to 6 verifiable criteria that define when it is done, and the "
    "expected deliverable.\n"
    "A plan has at most 200 steps. The plan stays a draft until the user approves it: show it to "
    "the user, and only after they agree explicitly call `plan_validate` with target plan.\n"
    "Refused by the server, with nothing saved: content containing a payment card number, an API "
    "key or private key, or a password.";

const std::string kPlanListDescription =
    "Lists the user's plans, optionally for one project, newest first, with their status (draft, "
    "active, done or abandoned), current version, progress (closed steps out of the steps of the "
    "current version) and the number of amendments waiting for the user's decision.";

const std::string kPlanStatusDescription =
    "Returns where a plan stands: status, current version, progress, each phase with its steps "
    "and their status, the current step, the amendments waiting for the user's decision and the "
    "next action. Use it when the user asks where a plan stands, or to find a step id before "
    "proposing an amendment.";

const std::string kPlanCurrentStepDescription =
    "Returns the working frame of the current step of an active plan: the plan goal, the phase "
    "and step numbers, the step instruction, its checklist of done criteria, the expected "
    "deliverable, the deliverables of the steps already closed in this phase, and the rule to "
    "follow. Only one step is current at a time: the first step not closed in the open phase. "
    "When a phase is complete, no step is returned until the user validates the phase.";

// Proofs are matched to criteria by position, not by a key, which is why the text insists on
// checklist order and points to the tool that shows it.
const std::string kPlanCloseStepDescription =
    "Closes the current step of an active plan with its deliverable and one proof per checklist "
    "item, in checklist order (`plan_current_step` gives the step and its checklist). The server "
    "refuses, listing exactly what is missing, when the deliverable is empty or a criterion has "
    "no proof, and refuses any step other than the current one. A closed step never changes: to "
    "fix it, propose a correction step with `plan_propose_amendment`. Each closure is also saved "
    "as a memory in the plan's project. When the closure completes a phase, stop and ask the "
    "user to validate the phase.\n"
    "Refused by the server, with nothing saved: content containing a payment card number, an API "
    "key or private key, or a password.";

const std::string kPlanProposeAmendmentDescription =
    "Proposes a change to an active plan, with a justification. Each operation is one of:\n"
    "- add: a new step in a phase (phase number, optional position, step);\n"
    "- remove: a step that is not closed (step_id);\n"
    "- modify: new content for a step that is not closed (step_id, step);\n"
    "- move: a step that is not closed to another place (step_id, phase, optional position).\n"
    "Closed steps and validated phases cannot change; to correct a closed step, add a correction "
    "step. The amendment changes nothing until the user accepts it, in the Olmex dashboard or "
    "through `plan_validate` after they agree explicitly.";

// The wording about explicit agreement goes with the check at the top of the plan_validate
// handler: the assistant is told here when to set confirmed_by_user, and the handler refuses
// without it.
const std::string kPlanValidateDescription =
    "Records the user's decision on a draft plan, a completed phase or a proposed amendment. Call "
    "it only after the user has explicitly agreed or refused in this conversation, and set "
    "confirmed_by_user to true; do not call it on your own initiative. The user can also decide "
    "in the Olmex dashboard; the plan history records which way each decision came from.\n"
    "- target: plan | phase | amendment; decision: accept | reject.\n"
    "- phase: the phase number, for target phase; amendment_id: for target amendment; comment: "
    "optional note from the user.\n"
    "Accepting a plan makes it active (version 1) and rejecting it abandons it. Accepting a phase "
    "opens the next one; rejecting it keeps it open for correction steps. Accepting an amendment "
    "creates the next version of the plan.";

const std::string kUnavailableMessage =
    "Plans are not available on this account yet. Nothing was changed.";

// SQLite has no code of its own for a missing table: it reports the generic SQLITE_ERROR, as it
// does for a syntax error, so the message text has to tell them apart. The mask keeps the primary
// code, held in the low eight bits, in case extended codes are enabled.
bool is_missing_table(const sqlite::Error& error) {
  return (error.code & 0xff) == SQLITE_ERROR &&
         std::string_view(error.what()).find("no such table") != std::string_view::npos;
}

// Extended codes carry their detail above the low byte: SQLITE_BUSY_SNAPSHOT is 517 (0x205), and
// 517 & 0xff gives 5, SQLITE_BUSY. Without the mask such variants would fall through to the
// general failure message, which does not suggest trying again.
bool is_busy(const sqlite::Error& error) {
  const int primary = error.code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Shared by plan creation and by amendment operations, so a field added or made required here
// changes the input of both tools.
Json step_schema() {
  return object_schema("PlanStepIn", {required_field("title", string_schema()),
                                      required_field("instruction", string_schema()),
                                      required_field("checklist", array_schema(string_schema())),
                                      required_field("deliverable", string_schema())});
}

Json phase_schema() {
  return object_schema("PlanPhaseIn", {required_field("title", string_schema()),
                                       required_field("steps", array_schema(step_schema()))});
}

// Only op is required, because the other fields depend on it: remove needs step_id, add needs
// phase and step. The schema does not express that dependency, so a move without a phase still
// fits it. The null defaults are dropped later by dump_records.
Json operation_schema() {
  return object_schema(
      "PlanOperationIn",
      {required_field("op", enum_schema({"add", "remove", "modify", "move"})),
       optional_field("step_id", nullable(string_schema()), nullptr),
       optional_field("phase", nullable(integer_schema()), nullptr),
       optional_field("position", nullable(integer_schema()), nullptr),
       optional_field("step", nullable(step_schema()), nullptr)});
}

// Records as plain maps without their null fields (a nested step likewise); an absent list is
// an empty list.
Json dump_records(const Json& records) {
  // Only null fields of the records, and of objects nested in them, are dropped; arrays inside a
  // record are copied as they stand, nulls included. For example [{"op": "remove", "step_id":
  // "s1", "phase": null}] becomes [{"op": "remove", "step_id": "s1"}]. A caller whose records hold
  // a list of further records must pass that list through separately.
  Json out = Json::array();
  if (!records.is_array()) return out;
  for (const Json& record : records) {
    // An entry that is not an object is kept rather than skipped, so the output has as many
    // entries as the input, in the same order.
    if (!record.is_object()) {
      out.push_back(record);
      continue;
    }
    Json map = Json::object();
    for (const auto& [key, value] : record.items()) {
      if (value.is_null()) continue;
      // The nested object is wrapped in a one-element array to reuse this function. Taking [0] is
      // valid because each input entry yields exactly one output entry; an object whose fields are
      // all null comes back as {}.
      map[key] = value.is_object() ? dump_records(Json::array({value}))[0] : value;
    }
    out.push_back(std::move(map));
  }
  return out;
}

}  // namespace

// The first needle found wins, so the order of CLIENT_NAMES decides for a name that holds several.
// "Claude Desktop" is lowered to "claude desktop", contains "claude" and gives "ai:claude";
// "OpenAI client" gives "ai:chatgpt". Needles must be written in lower case, since only the client
// name is lowered.
std::string ai_actor(std::string_view client_name) {
  const std::string name = text::ascii_lower(client_name);
  for (const auto& [needle, category] : CLIENT_NAMES) {
    if (name.find(needle) != std::string::npos) return "ai:" + std::string(category);
  }
  return "ai:other";
}

// The callback runs before this function returns, which is what lets the handlers capture their
// locals by reference; deferring it would leave those references dangling. Only what is thrown
// inside the callback is translated, so work done before plan_call, such as reading a required
// argument, throws straight to the caller. The operation name serves the log lines only.
Json plan_call(std::string_view operation, const std::function<Json()>& call) {
  try {
    return call();
  } catch (const plans::PlanError& refusal) {
    // A refusal is an expected outcome, such as closing a step that is not the current one, so it
    // is returned without a log line.
    return refusal.as_dict();
  } catch (const sqlite::Error& error) {
    // The specific causes are tested before the general one. The first two cannot both match, as
    // one needs primary code SQLITE_ERROR and the other SQLITE_BUSY or SQLITE_LOCKED; all
    // remaining database errors reach the last return.
    if (is_missing_table(error)) {
      spdlog::error("plans : tables du suivi absentes");
      return Json{{"status", "unavailable"}, {"message", kUnavailableMessage}};
    }
    if (is_busy(error)) {
      spdlog::error("plans : base occupée pendant {} ({})", operation, error.what());
      return Json{{"status", "error"},
                  {"message", "The plan database is busy (another program is writing to it). "
                              "Try again in a few seconds."}};
    }
    spdlog::error("plans : erreur de la base pendant {} ({})", operation, error.what());
    return Json{{"status", "error"},
                {"message", "The plan database failed: " + std::string(error.what()) + "."}};
  }
}

// An ordinary result rather than an exception, so the assistant reads the message, can ask the
// user and then repeat the call with the flag set.
Json confirmation_required() {
  return Json{{"status", "refused"},
              {"code", "confirmation_required"},
              {"message", "Nothing was changed. Ask the user first, then call this tool only "
                          "after they explicitly agree or refuse, with confirmed_by_user set to "
                          "true."}};
}

// Registration order is the listed order. Tools that change a plan carry write_annotations and
// take the call context for the client's name; the three that only read carry read_annotations and
// ignore it.
void add_plan_tools(Server& server) {
  server.add_tool(make_tool(
      "plan_create", "Create a plan", write_annotations(), kPlanCreateDescription,
      object_schema("plan_createArguments",
                    {required_field("project", string_schema()),
                     required_field("goal", string_schema()),
                     required_field("phases", array_schema(phase_schema()))}),
      [](const Json& arguments, const CallContext& call) {
        const std::string actor = ai_actor(call.client_name);
        Json phases = Json::array();
        // Two passes are needed because dump_records does not enter arrays: the outer one cleans
        // each phase, the inner one each step of its list. A phase whose steps field was null has
        // lost it by then, hence the contains test. The loop runs over a temporary, which the
        // range-for keeps alive until it ends.
        for (const Json& phase : dump_records(arguments.at("phases"))) {
          Json copy = phase;
          if (copy.contains("steps")) copy["steps"] = dump_records(copy["steps"]);
          phases.push_back(std::move(copy));
        }
        return plan_call("plan_create", [&] {
          return plans::create_plan(arguments.at("project"), arguments.at("goal"), phases, actor);
        });
      }));
  server.add_tool(make_tool(
      "plan_list", "List plans", read_annotations(), kPlanListDescription,
      object_schema("plan_listArguments", {optional_field("project", string_schema(), "")}),
      [](const Json& arguments, const CallContext&) {
        const std::string project = string_field(arguments, "project");
        return plan_call("plan_list", [&] {
          // An empty project means no filter, which matches the schema's default of "".
          return project.empty() ? plans::list_plans() : plans::list_plans(project);
        });
      }));
  server.add_tool(make_tool(
      "plan_status", "Get plan status", read_annotations(), kPlanStatusDescription,
      object_schema("plan_statusArguments", {required_field("plan_id", string_schema())}),
      [](const Json& arguments, const CallContext&) {
        const std::string plan_id = string_field(arguments, "plan_id");
        return plan_call("plan_status", [&] { return plans::plan_status(plan_id); });
      }));
  server.add_tool(make_tool(
      "plan_current_step", "Get current plan step", read_annotations(), kPlanCurrentStepDescription,
      object_schema("plan_current_stepArguments", {required_field("plan_id", string_schema())}),
      [](const Json& arguments, const CallContext&) {
        const std::string plan_id = string_field(arguments, "plan_id");
        return plan_call("plan_current_step", [&] { return plans::current_step(plan_id); });
      }));
  server.add_tool(make_tool(
      "plan_close_step", "Close a plan step", write_annotations(), kPlanCloseStepDescription,
      object_schema("plan_close_stepArguments",
                    {required_field("plan_id", string_schema()),
                     required_field("step_id", string_schema()),
                     required_field("deliverable", string_schema()),
                     required_field("proofs", array_schema(string_schema()))}),
      [](const Json& arguments, const CallContext& call) {
        const std::string actor = ai_actor(call.client_name);
        return plan_call("plan_close_step", [&] {
          // The ids are read as strings, while the deliverable and the proofs are handed over as
          // the JSON the client sent.
          return plans::close_step(string_field(arguments, "plan_id"),
                                   string_field(arguments, "step_id"), arguments.at("deliverable"),
                                   arguments.at("proofs"), actor);
        });
      }));
  server.add_tool(make_tool(
      "plan_propose_amendment", "Propose a plan amendment", write_annotations(),
      kPlanProposeAmendmentDescription,
      object_schema("plan_propose_amendmentArguments",
                    {required_field("plan_id", string_schema()),
                     required_field("justification", string_schema()),
                     required_field("operations", array_schema(operation_schema()))}),
      [](const Json& arguments, const CallContext& call) {
        const std::string actor = ai_actor(call.client_name);
        // One pass is enough here, unlike in plan_create: the step of an operation is a single
        // object, which dump_records cleans by recursion, and its checklist is a plain list of
        // strings.
        const Json operations = dump_records(arguments.at("operations"));
        return plan_call("plan_propose_amendment", [&] {
          return plans::propose_amendment(string_field(arguments, "plan_id"),
                                          arguments.at("justification"), operations, actor);
        });
      }));
  server.add_tool(make_tool(
      "plan_validate", "Validate a plan, phase or amendment", write_annotations(),
      kPlanValidateDescription,
      object_schema("plan_validateArguments",
                    {required_field("plan_id", string_schema()),
                     required_field("target", enum_schema({"plan", "phase", "amendment"})),
                     required_field("decision", enum_schema({"accept", "reject"})),
                     required_field("confirmed_by_user", boolean_schema()),
                     optional_field("phase", nullable(integer_schema()), nullptr),
                     optional_field("amendment_id", string_schema(), ""),
                     optional_field("comment", string_schema(), "")}),
      [](const Json& arguments, const CallContext& call) {
        // Tested before anything reaches the plan service, so an unconfirmed call cannot change a
        // plan. The comparison is with the JSON value true: an absent flag, null, the string
        // "true" and the number 1 are all refused.
        if (arguments.value("confirmed_by_user", Json(false)) != Json(true)) {
          return confirmation_required();
        }
        const std::string channel = ai_actor(call.client_name);
        const Json phase_field = arguments.value("phase", Json());
        // Only a JSON integer counts as a phase number: 2 gives 2, while null, an absent field or
        // 2.0 gives nullopt. The type is tested first because get would throw on null.
        const std::optional<std::int64_t> phase =
            phase_field.is_number_integer() ? std::optional<std::int64_t>(phase_field.get<std::int64_t>())
                                            : std::nullopt;
        const std::string amendment_id = string_field(arguments, "amendment_id");
        return plan_call("plan_validate", [&] {
          // An empty amendment_id, the schema's default, is passed on as null, so the service sees
          // no id rather than an empty one.
          return plans::validate(string_field(arguments, "plan_id"), arguments.at("target"),
                                 arguments.at("decision"), channel, phase,
                                 amendment_id.empty() ? Json() : Json(amendment_id),
                                 arguments.value("comment", Json("")));
        });
      }));
}

}  // namespace olmex::mcp
