// The dashboard's screens in a real browser against a real engine: memories from the add box to
// the graph and back out, a plan decided from the plan screen, a client connected, settings kept.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { ARTEFACTS, keepScreenshot, setup, until } from "./harness.mjs";

let env;
before(async () => {
  env = await setup();
  // Past the welcome: the local mode.
  const mode = await env.engine.api("POST", "/api/app/mode", { mode: "local" });
  assert.equal(mode.status, 200, JSON.stringify(mode.body));
});
after(async () => {
  await env?.teardown();
});

const nav = (page) => page.getByRole("navigation", { name: /Navigation principale|Main navigation/ });
const go = (page, item) => nav(page).getByRole("button", { name: item, exact: true }).click();

test("a memory added in the memories view is listed, opened and deleted", async () => {
  const { page, problems } = await env.open();
  await nav(page).waitFor();
  await go(page, "Souvenirs");
  const text = "Le projet Olmex garde sa base SQLite en mode WAL";
  await page.getByLabel("Ajouter un souvenir").fill(text);
  await page.getByRole("button", { name: "Ajouter", exact: true }).click();
  const card = page.locator(".mem-card", { hasText: text });
  await card.waitFor({ timeout: 15_000 });
  await keepScreenshot(page, "memories-list");

  await card.click();
  const drawer = page.getByRole("dialog");
  await drawer.getByText(text).waitFor();
  await drawer.getByRole("button", { name: "Supprimer" }).click();
  const confirm = page.getByRole("alertdialog", { name: "Supprimer ce souvenir ?" });
  await confirm.waitFor();
  await keepScreenshot(page, "memory-delete-confirm");
  await confirm.getByRole("button", { name: "Supprimer" }).click();
  await until(async () => (await card.count()) === 0, 10_000, "the card to leave");
  const list = await env.engine.api("GET", "/api/memory/list?limit=10");
  assert.equal(list.body.memories.some((m) => m.content === text), false);
  assert.deepEqual(problems, []);
  await page.close();
});

test("a stored memory is found by search and drawn in the graph", async () => {
  const text = "Les sauvegardes du NAS partent chaque nuit vers le disque externe";
  const stored = await env.engine.api("POST", "/api/memory/smart-store", { content: text, type: "note", force_project: "nas maison" });
  assert.ok(stored.status === 200 || stored.status === 201, JSON.stringify(stored.body));
  const { page } = await env.open();
  await nav(page).waitFor();
  await go(page, "Souvenirs");
  await page.getByRole("searchbox").fill("sauvegardes NAS");
  await page.locator(".mem-card", { hasText: text }).waitFor({ timeout: 10_000 });
  await keepScreenshot(page, "memories-search");
  await go(page, "Graphe");
  const canvas = page.locator("canvas.gr-canvas");
  await until(async () => Number(await canvas.getAttribute("data-nodes")) >= 1, 10_000, "the node in the graph");
  await page.waitForTimeout(800);
  await keepScreenshot(page, "graph-one-memory");
  await page.close();
});

async function mcpClient() {
  const { Client } = await import("@modelcontextprotocol/sdk/client/index.js");
  const { StreamableHTTPClientTransport } = await import("@modelcontextprotocol/sdk/client/streamableHttp.js");
  const client = new Client({ name: "browser-test", version: "1.0.0" });
  await client.connect(
    new StreamableHTTPClientTransport(new URL(`${env.engine.base}/mcp`), { requestInit: { headers: { Authorization: `Bearer ${env.engine.token}` } } }),
  );
  const call = async (name, args) => {
    const r = await client.callTool({ name, arguments: args });
    return JSON.parse(r.content[0].text);
  };
  return { client, call };
}

test("a plan created by an AI is approved from the plan screen, then its completed phase", async () => {
  const { client, call } = await mcpClient();
  try {
    const created = await call("plan_create", {
      project: "olmex",
      goal: "Publier la documentation",
      phases: [{ title: "Rédaction", steps: [{ title: "Écrire le guide", instruction: "Rédiger le guide", checklist: ["relu"], deliverable: "guide.md" }] }],
    });
    const planId = created.plan?.plan_id ?? created.plan_id;
    assert.ok(planId, JSON.stringify(created));

    const { page, problems } = await env.open();
    await nav(page).waitFor();
    await go(page, "Suivi");
    await page.getByText("Publier la documentation").click();
    await page.getByText("Ce plan attend votre validation").waitFor();
    await keepScreenshot(page, "plan-draft");
    await page.getByRole("button", { name: "Valider le plan" }).click();
    await until(async () => (await page.getByText("Ce plan attend votre validation").count()) === 0, 10_000, "the plan to be approved");

    const status = await call("plan_status", { plan_id: planId });
    const step = (status.plan ?? status).phases[0].steps[0];
    const closed = await call("plan_close_step", { plan_id: planId, step_id: step.step_id, deliverable: "Le guide est écrit.", proofs: ["Relu par Paul"] });
    assert.notEqual(closed.status, "refused", JSON.stringify(closed));

    await page.getByRole("button", { name: "← Tous les plans" }).click();
    await page.getByText("Publier la documentation").click();
    await page.getByText("La phase 1 est terminée").waitFor();
    await keepScreenshot(page, "plan-phase-complete");
    await page.getByRole("button", { name: "Valider la phase" }).click();
    await until(async () => (await page.getByText("La phase 1 est terminée").count()) === 0, 10_000, "the phase to be approved");
    const detail = await env.engine.api("GET", `/api/plans/${encodeURIComponent(planId)}`);
    assert.equal(detail.body.plan.phases[0].status, "validated");
    await keepScreenshot(page, "plan-done");
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await client.close();
  }
});

test("connecting a client writes its configuration into the home folder", async () => {
  const { page } = await env.open();
  await nav(page).waitFor();
  await go(page, "Connecter une IA");
  const card = page.locator('[data-client="claude-code"]');
  await card.waitFor();
  const configPath = (await card.locator(".cn-path").textContent()).trim();
  assert.ok(configPath.startsWith(env.dirs.userHome), configPath);
  await card.getByRole("button", { name: "Connecter" }).click();
  await card.getByText("✓ Connecté").waitFor({ timeout: 10_000 });
  await keepScreenshot(page, "connect-client");
  const written = JSON.parse(fs.readFileSync(configPath, "utf8"));
  assert.ok(written.mcpServers?.olmex ?? written.servers?.olmex, JSON.stringify(written));
  await page.close();
});

test("the language and the retrieval level chosen in settings are kept after a reload", async (t) => {
  const { page } = await env.open();
  t.after(() => env.engine.api("POST", "/api/settings/ui-lang", { lang: "fr" }));
  await nav(page).waitFor();
  await go(page, "Réglages");
  // The choice applies once the engine has kept it, so the radio turns on after the reply.
  await page.getByRole("radio", { name: "English" }).click();
  await page.getByRole("heading", { name: "Settings", exact: true }).waitFor();
  assert.equal(await page.getByRole("radio", { name: "English" }).isChecked(), true);
  assert.equal((await env.engine.api("GET", "/api/me")).body.ui_lang, "en");
  const levels = page.locator(".set-level");
  await levels.first().waitFor();
  await levels.first().click();
  await until(async () => (await levels.first().getAttribute("aria-pressed")) === "true", 5000, "the level to be chosen");
  await until(async () => (await env.engine.api("GET", "/api/settings/retrieval")).body.level === "low", 5000, "the level to be saved");
  await page.reload();
  await page.getByRole("navigation", { name: "Main navigation" }).waitFor();
  await go(page, "Settings");
  await until(async () => (await page.locator(".set-level").first().getAttribute("aria-pressed")) === "true", 5000, "the kept level");
  assert.equal(await page.getByRole("radio", { name: "English" }).isChecked(), true);
  await keepScreenshot(page, "settings-kept");
  await page.close();
});

test("the graph at 2,000 nodes settles and keeps its frame time", async () => {
  const projects = ["olmex", "ma vie", "budget", "immo lyon", "marathon", "seo client", "divers"];
  const nodes = Array.from({ length: 2000 }, (_, i) => ({
    id: `n${i}`,
    label: `Souvenir ${i} sur ${projects[i % 7]}`,
    content: `Souvenir ${i}`,
    project: projects[i % 7],
    tags: [`t${i % 5}`],
    importance: (i % 10) + 1,
    type: "note",
    created_at: "2026-01-01T00:00:00+00:00",
  }));
  const edges = nodes.slice(7).map((n, i) => ({ source: nodes[i].id, target: n.id }));
  const { page } = await env.open();
  await nav(page).waitFor();
  // The dashboard asks for 1,000 nodes; the record is widened to the engine's maximum here.
  await page.route("**/api/memory/graph*", (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ nodes, edges }) }));
  const started = Date.now();
  await go(page, "Graphe");
  const canvas = page.locator("canvas.gr-canvas");
  await until(async () => (await canvas.getAttribute("data-nodes")) === "2000", 20_000, "2,000 nodes");
  await until(async () => (await canvas.getAttribute("data-settled")) === "1", 120_000, "a settled layout");
  const settledMs = Date.now() - started;
  const run = await canvas.evaluate((c) => ({ ...c.dataset }));
  // The picture keeps moving once settled: the frame time of that state over the next 90 frames.
  await page.evaluate(() => new Promise((done) => {
    let left = 90;
    const next = () => (--left <= 0 ? done() : requestAnimationFrame(next));
    requestAnimationFrame(next);
  }));
  const idle = await canvas.evaluate((c) => ({ ...c.dataset }));
  await keepScreenshot(page, "graph-2000");
  const figures = {
    settled_from_click_ms: settledMs,
    settle_ms: Number(run.runSettleMs),
    settle_frames: Number(run.runFrames),
    settle_steps: Number(run.runSteps),
    running_frame_work_ms: Number(run.runFrameMs),
    running_frame_interval_ms: Number(run.runIntervalMs),
    settled_frame_work_ms: Number(idle.frameMs),
    settled_frame_interval_ms: Number(idle.frameInterval),
  };
  console.log(`graph 2000 nodes: ${JSON.stringify(figures)}`);
  fs.mkdirSync(ARTEFACTS, { recursive: true });
  fs.writeFileSync(path.join(ARTEFACTS, "graph-2000.txt"), Object.entries(figures).map(([k, v]) => `${k} ${v}`).join("\n") + "\n");
  for (const [k, v] of Object.entries(figures)) assert.ok(Number.isFinite(v) && v > 0, `${k} ${v}`);
  await page.close();
});
