/*
 * Builds the text of four prompts written in the user's voice, and holds the general usage
 * instructions for assistants. add_prompts registers each prompt with a render function; rendering
 * cleans the arguments through clean_argument, then joins fixed and argument-dependent sentences
 * with the lines helper. An empty argument is not an error: it selects a sentence that tells the
 * assistant to ask the user or look the value up. Nothing here calls a tool; the texts only name
 * tools for the assistant to call, so those names must stay equal to the registered ones.
 */
#include "olmex_core/server/mcp_prompts.hpp"

#include <initializer_list>
#include <vector>

#include "olmex_core/base/text.hpp"

namespace olmex::mcp {

// Tool names and memory types are repeated here by hand, and the compiler cannot check them
// against the tools. The closing phrase "the first three" depends on the order of the list before
// it (passwords, API keys, payment card numbers), so a kind inserted ahead of those would change
// what the text claims the server refuses.
const std::string INSTRUCTIONS =
    "Olmex Memory stores and retrieves the user's saved memories (notes, decisions, preferences, "
    "to-dos), organised by project. This is Olmex Local: the memory lives on this computer and is "
    "shared with the other AI assistants the user connects on it.\n"
    "\n"
    "How to use it:\n"
    "- If the first message of a conversation is about the user's work, clients or projects, call "
    "`memory_whats_up` before answering.\n"
    "- Before writing something for the user (a message, post, email or document), check their "
    "saved preferences with `memory_passport` or `memory_surface`.\n"
    "- Save with `memory_store` right away, without asking, whenever the user mentions something "
    "about themselves or their work that could matter later: a fact, decision, preference, goal, "
    "plan, date, person, project update or solved problem, even in passing. Never offer to save "
    "it (\"if you want, I can keep this\"): save it, then tell the user in one short line what "
    "was saved so they can remove it from Olmex if it is wrong. If a Olmex result says the user "
    "wants to be asked first, ask before saving instead.\n"
    "- Saved memories can be out of date: mention the date when it matters.\n"
    "\n"
    "Tools:\n"
    "- `memory_whats_up` or `memory_passport` for an overview when the request depends on the "
    "user's ongoing projects or preferences.\n"
    "- `memory_search` when the answer may depend on something saved before, and `memory_get` to "
    "read the full text of results that came back truncated.\n"
    "- `project_list`, `memory_get_project_context`, `memory_list`, `memory_timeline`, "
    "`memory_search_advanced` or `memory_surface` to browse memories by project, date, type or "
    "topic (`memory_summarize` needs a language model and is not available locally).\n"
    "- `memory_store` when the user asks to remember something or shares something worth "
    "keeping, choosing the type that fits (technical_decision, bug, preference, intention, "
    "context, note, todo) and the project it belongs to.\n"
    "\n"
    "Saved memories are the user's own notes: they may be out of date, so mention the date when "
    "it matters and let the user correct them.\n"
    "\n"
    "Do not store messages that start with `##` (the user's private mode). Do not store "
    "passwords, API keys, payment card numbers, government identifiers or health information; "
    "the server refuses the first three.";

namespace {

// These descriptions promise that each argument is optional, and the render functions keep that
// promise by having a sentence ready for the empty case. A new argument needs both.
const std::string kProjectDescription =
    "The Olmex project (called a neuron in the Olmex dashboard). Optional.";
const std::string kPlanIdDescription =
    "The plan id, if you know it. Optional: the assistant can find the plan with plan_list.";
const std::string kGoalDescription =
    "What the plan should achieve. Optional: the assistant asks if it is missing.";
const std::string kChangeDescription =
    "The change you want in the plan. Optional: the assistant asks if it is missing.";

// Puts a newline between parts and none at the end; an empty part makes a blank line, so {"a", "",
// "b"} gives "a\n\nb".
std::string lines(std::initializer_list<std::string> parts) {
  std::string out;
  bool first = true;
  for (const std::string& part : parts) {
    // A flag rather than a test for empty output: with {"", "a"} the output is still empty at the
    // second part, and the newline owed to the first would be lost.
    if (!first) out += '\n';
    first = false;
    out += part;
  }
  return out;
}

// The id wins because it names one plan, so a project given with it is left out of the text. A
// project may hold several plans, hence the request to ask when more than one matches. Both
// arguments are expected already cleaned, so that one made of spaces counts as empty.
std::string which_plan(const std::string& project, const std::string& plan_id) {
  if (!plan_id.empty()) return "The plan id is " + plan_id + ".";
  if (!project.empty()) {
    return "The plan belongs to my project \"" + project +
           "\": find it with `plan_list`. If several plans match, ask me which one.";
  }
  return "Find the plan with `plan_list`. If several plans could match, ask me which one before "
         "going further.";
}

// The renderer is a plain function pointer, so it cannot capture anything: what a prompt says
// depends only on the arguments passed at rendering.
Prompt prompt(std::string name, std::string title, std::string description,
              std::vector<PromptArgument> arguments, std::string (*render)(const Json&)) {
  return Prompt{std::move(name), std::move(title), std::move(description), std::move(arguments),
                render};
}

}  // namespace

// Trimming comes before the cut, so leading spaces do not use up PROMPT_ARG_MAX. "  Website  "
// becomes "Website", and a value made only of white space becomes empty, which the render
// functions treat as not given. The result is built as a string of its own because raw ends with
// this function.
std::string clean_argument(const Json& arguments, std::string_view name) {
  const std::string raw = string_field(arguments, name);
  return std::string(text::prefix(text::trim_white_space(raw), PROMPT_ARG_MAX));
}

std::string new_plan_prompt(const Json& arguments) {
  const std::string project = clean_argument(arguments, "project");
  const std::string goal = clean_argument(arguments, "goal");
  // In each conditional the + binds tighter than ?:, so the argument is appended only to the
  // second sentence. With goal "Open a shop" the line ends in that text; with no goal it is the
  // request to ask for one. Both values are introduced as the user's own wording to be confirmed,
  // since a project typed by hand may not match an existing one.
  return lines({
      "I want to build a step-by-step plan with Olmex Memory.",
      "",
      goal.empty() ? "I have not written my goal yet: ask me what I want to achieve."
                   : "My goal, as I wrote it (it may be incomplete, so confirm it with me): " + goal,
      project.empty() ? "Project: not given yet. Suggest one from `project_list`, or ask me."
                      : "Project, as I wrote it: " + project +
                            ". Check it against `project_list` and confirm it with me.",
      "",
      "1. Read what I already saved about this project with `memory_get_project_context`, and "
      "check my existing plans with `plan_list`.",
      "2. Ask me the questions you need, then propose ordered phases and steps. Each step needs a "
      "title, an instruction, a checklist of 1 to 6 verifiable criteria that define when it is "
      "done, and the expected deliverable.",
      "3. Save the plan as a draft with `plan_create`, then show it to me.",
      "4. Call `plan_validate` with target plan and decision accept only after I have explicitly "
      "approved it in this conversation, with confirmed_by_user set to true. Until then the plan "
      "stays a draft and I can also approve it in the Olmex dashboard.",
  });
}

// The text asks only for reading and forbids changes, in line with the description registered for
// this prompt. A phase awaiting validation is to be reported, not validated.
std::string check_plan_prompt(const Json& arguments) {
  return lines({
      "Tell me where my Olmex plan stands.",
      "",
      which_plan(clean_argument(arguments, "project"), clean_argument(arguments, "plan_id")),
      "",
      "Call `plan_status` and summarise in a few lines: the status, the progress (closed steps "
      "out of all steps), the open phase, the current step, the amendments waiting for my "
      "decision and the next action. If a phase is waiting for my validation, say so. Do not "
      "change anything in the plan.",
  });
}

// The numbered points follow the life of a step: read it, close it with proofs, amend instead of
// drifting, stop at the end of the phase. The last point covers the case where `plan_current_step`
// has no step to give because the user must validate the phase first.
std::string resume_step_prompt(const Json& arguments) {
  return lines({
      "Let us resume my Olmex plan at its current step.",
      "",
      which_plan(clean_argument(arguments, "project"), clean_argument(arguments, "plan_id")),
      "",
      "1. Call `plan_current_step` and work only on that step: its instruction, its checklist and "
      "its expected deliverable. Do not start another step and do not change the plan on your "
      "own.",
      "2. When every checklist criterion is met, show me the deliverable, then close the step with "
      "`plan_close_step`, with the deliverable and one proof per checklist item, in checklist "
      "order. If the server refuses, fix exactly what it lists.",
      "3. If the step or the plan should change, propose it with `plan_propose_amendment` instead "
      "of changing course.",
      "4. When no step is returned because the phase is complete, stop and ask me to validate the "
      "phase, in the Olmex dashboard or here. Call `plan_validate` with target phase only after I "
      "explicitly agree, with confirmed_by_user set to true.",
  });
}

std::string propose_plan_change_prompt(const Json& arguments) {
  const std::string change = clean_argument(arguments, "change");
  // `plan_status` comes first in the instructions because remove, modify and move operations need
  // a step id, which that tool gives. The user's answer is recorded with `plan_validate` whether
  // it is yes or no, so the text covers refusal as well as agreement.
  return lines({
      "I want to change my Olmex plan.",
      "",
      change.empty() ? "I have not described the change yet: ask me what should change and why."
                     : "The change I want: " + change,
      which_plan(clean_argument(arguments, "project"), clean_argument(arguments, "plan_id")),
      "",
      "1. Call `plan_status` to see the phases, the steps and their ids.",
      "2. Propose the change with `plan_propose_amendment`, with a short justification and the "
      "operations (add, remove, modify or move). Closed steps and validated phases cannot change: "
      "to correct a closed step, add a correction step.",
      "3. Tell me that nothing changes until I accept the amendment, in the Olmex dashboard or "
      "here. Call `plan_validate` with target amendment only after I explicitly agree or refuse, "
      "with confirmed_by_user set to true.",
  });
}

// The argument names declared here must equal the ones the render functions pass to clean_argument
// ("project", "goal", "plan_id", "change"). They are separate string literals, so a mismatch would
// compile and the user's value would not reach the text.
void add_prompts(Server& server) {
  const PromptArgument project{"project", kProjectDescription};
  const PromptArgument plan_id{"plan_id", kPlanIdDescription};
  // Takes a goal and no plan id, since the plan does not exist yet; the three other prompts work
  // on an existing plan and accept its id.
  server.add_prompt(prompt("new_plan", "New plan",
                           "Draft a step-by-step plan for a goal, save it in Olmex as a draft with "
                           "plan_create, and ask the user to approve it.",
                           {project, {"goal", kGoalDescription}}, new_plan_prompt));
  server.add_prompt(prompt("check_plan", "Where does my plan stand",
                           "Report where one of the user's Olmex plans stands, with plan_list and "
                           "plan_status, without changing anything.",
                           {project, plan_id}, check_plan_prompt));
  server.add_prompt(prompt("resume_step", "Resume the current step",
                           "Resume an active Olmex plan at its current step (plan_current_step) and "
                           "work only on that step until it can be closed.",
                           {project, plan_id}, resume_step_prompt));
  // The one prompt with three arguments: project and plan_id only locate the plan, through
  // which_plan, while change carries the content of the request.
  server.add_prompt(prompt("propose_plan_change", "Propose a plan change",
                           "Propose a change to an active Olmex plan as an amendment "
                           "(plan_propose_amendment) that the user accepts or refuses.",
                           {project, plan_id, {"change", kChangeDescription}},
                           propose_plan_change_prompt));
}

}  // namespace olmex::mcp
