// The dashboard's screens in a real browser against a real engine: memories from the add box to
// the graph and back out, a plan decided from the plan screen, a client connected, settings kept.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { ARTEFACTS, frames, go, keepScreenshot, mcpClient, nav, suite, until } from "./harness.mjs";

// Past the welcome: the local mode.
const local = suite();

test("a memory added in the memories view is found by search, drawn in the graph and deleted", async () => {
  // Another memory already there, so the list, the search and the graph each have to pick.
  const otherText = "Les sauvegardes du NAS partent chaque nuit vers le disque externe";
  const other = await local.env.engine.api("POST", "/api/memory/smart-store", { content: otherText, type: "note", force_project: "nas maison" });
  assert.ok(other.status === 200 || other.status === 201, JSON.stringify(other.body));
  const { page, problems } = await local.env.open();
  await nav(page).waitFor();
  await go(page, "Souvenirs");
  const text = "Le projet Olmex garde sa base SQLite en mode WAL";
  await page.getByLabel("Ajouter un souvenir").fill(text);
  await page.getByRole("button", { name: "Ajouter", exact: true }).click();
  const card = page.locator(".mem-card", { hasText: text });
  await card.waitFor({ timeout: 15_000 });
  const stored = (await local.env.engine.api("GET", "/api/memory/list?limit=10")).body.memories.find((m) => m.content === text);
  assert.ok(stored, "the engine keeps the added memory");
  await keepScreenshot(page, "memories-list");

  await page.getByRole("searchbox").fill("base SQLite WAL");
  await until(async () => (await page.locator(".mem-card").first().textContent())?.includes(text), 10_000, "the memory first among the results");
  await keepScreenshot(page, "memories-search");

  await go(page, "Graphe");
  const canvas = page.locator("canvas.gr-canvas");
  await until(async () => Number(await canvas.getAttribute("data-nodes")) === 2, 10_000, "both memories in the graph");
  await page.getByRole("searchbox").fill("sqlite");
  await until(async () => (await canvas.getAttribute("data-matches")) === "1", 5000, "the memory found in the graph");
  await keepScreenshot(page, "graph-memories");

  await go(page, "Souvenirs");
  await card.click();
  const drawer = page.getByRole("dialog");
  await drawer.getByText(text).waitFor();
  await drawer.getByRole("button", { name: "Supprimer" }).click();
  const confirm = page.getByRole("alertdialog", { name: "Supprimer ce souvenir ?" });
  await confirm.waitFor();
  await keepScreenshot(page, "memory-delete-confirm");
  await confirm.getByRole("button", { name: "Supprimer" }).click();
  await until(async () => (await card.count()) === 0, 10_000, "the card to leave");
  const list = await local.env.engine.api("GET", "/api/memory/list?limit=10");
  assert.deepEqual(list.body.memories.map((m) => m.content), [otherText]);

  await go(page, "Graphe");
  await until(async () => Number(await canvas.getAttribute("data-nodes")) === 1, 10_000, "the graph without the deleted memory");
  await page.getByRole("searchbox").fill("sqlite");
  await until(async () => (await canvas.getAttribute("data-matches")) === "0", 5000, "no match left");
  assert.deepEqual(problems, []);
  await page.close();
});

test("a plan created by an AI is approved from the plan screen, then its completed phase", async () => {
  const { client, call } = await mcpClient(local.env.engine);
  try {
    const created = await call("plan_create", {
      project: "olmex",
      goal: "Publier la documentation",
      phases: [{ title: "Rédaction", steps: [{ title: "Écrire le guide", instruction: "Rédiger le guide", checklist: ["relu"], deliverable: "guide.md" }] }],
    });
    const planId = created.plan?.plan_id ?? created.plan_id;
    assert.ok(planId, JSON.stringify(created));

    const { page, problems } = await local.env.open();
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
    const detail = await local.env.engine.api("GET", `/api/plans/${encodeURIComponent(planId)}`);
    assert.equal(detail.body.plan.phases[0].status, "validated");
    await keepScreenshot(page, "plan-done");
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await client.close();
  }
});

test("connecting a client writes its configuration into the home folder", async () => {
  const { page } = await local.env.open();
  await nav(page).waitFor();
  await go(page, "Connecter une IA");
  const card = page.locator('[data-client="claude-code"]');
  await card.waitFor();
  const configPath = (await card.locator(".cn-path").textContent()).trim();
  assert.ok(configPath.startsWith(local.env.dirs.userHome), configPath);
  await card.getByRole("button", { name: "Connecter" }).click();
  await card.getByText("✓ Connecté").waitFor({ timeout: 10_000 });
  await keepScreenshot(page, "connect-client");
  const written = JSON.parse(fs.readFileSync(configPath, "utf8"));
  assert.ok(written.mcpServers?.olmex ?? written.servers?.olmex, JSON.stringify(written));
  await page.close();
});

test("the language and the retrieval level chosen in settings are kept after a reload", async (t) => {
  const { page } = await local.env.open();
  t.after(() => local.env.engine.api("POST", "/api/settings/ui-lang", { lang: "fr" }));
  await nav(page).waitFor();
  await go(page, "Réglages");
  // The choice applies once the engine has kept it, so the radio turns on after the reply.
  await page.getByRole("radio", { name: "English" }).click();
  await page.getByRole("heading", { name: "Settings", exact: true }).waitFor();
  assert.equal(await page.getByRole("radio", { name: "English" }).isChecked(), true);
  assert.equal((await local.env.engine.api("GET", "/api/me")).body.ui_lang, "en");
  const levels = page.locator(".set-level");
  await levels.first().waitFor();
  await levels.first().click();
  await until(async () => (await levels.first().getAttribute("aria-pressed")) === "true", 5000, "the level to be chosen");
  await until(async () => (await local.env.engine.api("GET", "/api/settings/retrieval")).body.level === "low", 5000, "the level to be saved");
  await page.reload();
  await page.getByRole("navigation", { name: "Main navigation" }).waitFor();
  await go(page, "Settings");
  await until(async () => (await page.locator(".set-level").first().getAttribute("aria-pressed")) === "true", 5000, "the kept level");
  assert.equal(await page.getByRole("radio", { name: "English" }).isChecked(), true);
  await keepScreenshot(page, "settings-kept");
  await page.close();
});

test("imports go through the engine's import: an AI's reply without its secret, then an exported file back", async () => {
  const { page, problems } = await local.env.open();
  await nav(page).waitFor();
  await go(page, "Réglages");
  await page.getByRole("tab", { name: "IA non connectée" }).click();
  const kept = "Paul préfère les réunions le matin";
  const secret = "Compte de la banque\nmot de passe : hunter2";
  const reply = `Voici ce que je sais de vous :\n${JSON.stringify([{ content: kept, type: "preference", project: "perso" }, { content: secret, type: "note", project: "perso" }])}\nBonne journée !`;
  await page.getByLabel("Réponse de votre IA").fill(reply);
  await page.getByRole("button", { name: "Importer dans Olmex" }).click();
  await page.locator(".imp-status").getByText("1 souvenir(s) importé(s).").waitFor();
  const contents = async () => (await local.env.engine.api("GET", "/api/memory/list?limit=100")).body.memories.map((m) => m.content);
  assert.ok((await contents()).includes(kept));
  assert.equal((await contents()).some((c) => c.includes("hunter2")), false);

  // Outside the application the export is a browser download.
  const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Exporter (JSON)" }).click()]);
  assert.match(download.suggestedFilename(), /^olmex-memory-export-\d{4}-\d{2}-\d{2}\.json$/);
  const file = path.join(local.env.dirs.root, download.suggestedFilename());
  await download.saveAs(file);
  const exported = JSON.parse(fs.readFileSync(file, "utf8"));
  const memory = exported.memories.find((m) => m.content === kept);
  assert.ok(memory, "the export holds the imported memory");
  const removed = await local.env.engine.api("DELETE", `/api/memory/${encodeURIComponent(memory.id)}`);
  assert.equal(removed.status, 200, JSON.stringify(removed.body));

  const asked = [];
  page.on("dialog", (d) => {
    asked.push(d.message());
    void d.accept();
  });
  await page.getByTestId("import-file").setInputFiles(file);
  await page.locator(".set-result").getByText(`Import terminé : 1 importé(s), ${exported.memories.length - 1} ignoré(s), 0 erreur(s).`).waitFor();
  assert.deepEqual(asked, ["Importer les souvenirs de ce fichier ?"]);
  assert.ok((await contents()).includes(kept));
  await keepScreenshot(page, "settings-import");
  assert.deepEqual(problems, []);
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
  const { page } = await local.env.open();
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
  await frames(page, 90);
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
