import { describe, expect, it } from "vitest";
import { ApiError } from "../../lib/api";
import { actorLabel, channelLabel, eventLine, groupByProject, operationLine, phaseDecision, phaseRejected, refusalText, sameProject } from "./labels";
import { historyLine, verdictNote } from "./PlanDetail";

describe("plan refusals", () => {
  it("chooses the text by the refusal code, whatever the message says", () => {
    const err = new ApiError(400, "Phase 2 has steps still open.", { status: "refused", code: "phase_not_complete", message: "Phase 2 has steps still open." });
    expect(refusalText(err, "fr")).toBe("Cette phase a encore des étapes à clore. L'écran vient d'être mis à jour.");
  });

  it.each([
    [new ApiError(404, "x", { code: "not_found" }), "This plan no longer exists."],
    [new ApiError(400, "too_many_steps"), "This amendment no longer applies to the current plan. Ask your AI to propose a new one."],
    [new ApiError(400, "constructor"), "The action didn't go through. Try again in a moment."],
    [new ApiError(400, "something", { code: "brand_new" }), "The action didn't go through. Try again in a moment."],
    [new TypeError("Failed to fetch"), "The action didn't go through. Try again in a moment."],
  ])("%s", (err, text) => {
    expect(refusalText(err, "en")).toBe(text);
  });
});

describe("plan labels", () => {
  it.each([
    ["user", "Vous"],
    ["ai:claude", "IA · claude"],
    ["runner:ci", "Exécutant · ci"],
    ["someone", "someone"],
  ])("actor %s", (actor, fr) => expect(actorLabel(actor, "fr")).toBe(fr));

  it("labels channels", () => {
    expect(channelLabel("dashboard", "en")).toBe("from the dashboard");
    expect(channelLabel("ai:cursor", "fr")).toBe("depuis l'IA · cursor");
    expect(channelLabel("mcp", "fr")).toBeNull();
  });

  it("writes event lines, hides closure memories and keeps unknown kinds", () => {
    expect(eventLine({ kind: "step_closed" }, "Écrire", "fr")).toBe("Étape close : « Écrire »");
    expect(eventLine({ kind: "step_closed" }, null, "en")).toBe("Step closed");
    expect(eventLine({ kind: "amendment_accepted", version: 3 }, null, "en")).toBe("Amendment approved, version 3");
    expect(eventLine({ kind: "closure_memory" }, null, "fr")).toBeNull();
    expect(eventLine({ kind: "brand_new_kind" }, null, "fr")).toBe("brand_new_kind");
  });

  it("joins a history line and leaves out the comment of a stopped run", () => {
    expect(historyLine({ kind: "phase_rejected", phase: 2, actor: "user", via: "dashboard", comment: "Tests manquants" }, null, "fr")).toBe(
      "Phase 2 refusée · Vous, depuis le tableau de bord · « Tests manquants »",
    );
    expect(historyLine({ kind: "run_stopped", actor: "runner:x", comment: "why" }, null, "en")).toBe("Automatic run stopped · Executor · x");
  });

  it.each([
    [{ op: "remove", step_id: "s1" }, "Retirer une étape qui n'est plus dans le plan"],
    [{ op: "modify", step_id: "s1" }, "Changer une étape qui n'est plus dans le plan"],
    [{ op: "add", step: { title: "Test" }, phase: 2 }, "Ajouter « Test » en phase 2"],
    [{ op: "remove", step_id: "s1", target_title: "Old" }, "Retirer « Old »"],
    [{ op: "modify", step_id: "s1", target_title: "Old", step: { title: "New" } }, "Remplacer « Old » par « New »"],
    [{ op: "move", step_id: "s1", target_title: "Old", phase: 3, position: 1 }, "Déplacer « Old » en phase 3, position 1"],
  ])("operation %#", (op, text) => expect(operationLine(op, "fr")).toBe(text));

  it("counts a phase as rejected only when its last word was a rejection", () => {
    const ev = (kind: string, phase: number) => ({ kind, phase });
    expect(phaseRejected([ev("phase_completed", 1), ev("phase_rejected", 1)], 1)).toBe(true);
    expect(phaseRejected([ev("phase_rejected", 1), ev("phase_completed", 1)], 1)).toBe(false);
    expect(phaseRejected([ev("phase_rejected", 2), ev("phase_completed", 1)], 1)).toBe(false);
  });

  it("sends no comment for a refusal of blanks", () => {
    expect(phaseDecision("reject", 2, "   ")).toEqual({ target: "phase", decision: "reject", phase: 2 });
    expect(phaseDecision("reject", 2, " fix it ")).toEqual({ target: "phase", decision: "reject", phase: 2, comment: "fix it" });
  });

  it("matches projects whatever their case, and orders groups ignoring accents", () => {
    expect(sameProject("Olmex", "olmex")).toBe(true);
    const groups = groupByProject([{ project: "zeta" }, { project: "Été" }, { project: "alpha" }, { project: "zeta" }], "fr");
    expect(groups.map(([name, list]) => [name, list.length])).toEqual([["alpha", 1], ["Été", 1], ["zeta", 2]]);
  });

  it("notes who checked a closure", () => {
    const c = { verdict: { by: "runner:judge", criteria: [{ verdict: "ok" }, { verdict: "missing" }, { verdict: "ok" }] } };
    expect(verdictNote(c, "en")).toBe(" · checked by the checker AI · judge (2/3 criteria met)");
    expect(verdictNote({}, "en")).toBe("");
  });
});
