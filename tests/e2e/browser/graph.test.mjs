// The graph screen against a real engine: what the AIs did before the screen opened stays out of
// the live activity, the open legend keeps its part of the canvas free, and the wheel words its
// counts in the singular for one.
import assert from "node:assert/strict";
import { test } from "node:test";
import { frames, go, keepScreenshot, mcpClient, nav, suite, until } from "./harness.mjs";

const local = suite();
const goToGraph = (page) => go(page, "Graphe");

test("opening the graph on a long access log plays none of it; one read by an AI after it opened is one pulse", async () => {
  const texts = [
    "Le NAS sauvegarde les photos chaque nuit",
    "Paul court le marathon de Lyon en avril",
    "Le budget des vacances est de deux mille euros",
    "La maison de Nantes a un toit à refaire",
    "Le projet Olmex garde sa base en mode WAL",
  ];
  for (const content of texts) {
    const stored = await local.env.engine.api("POST", "/api/memory/smart-store", { content, type: "note" });
    assert.ok(stored.status === 200 || stored.status === 201, JSON.stringify(stored.body));
  }
  const ids = (await local.env.engine.api("GET", "/api/memory/list?limit=10")).body.memories.map((m) => m.id);
  assert.equal(ids.length, texts.length);
  const { client, call } = await mcpClient(local.env.engine);
  try {
    // Weeks of an AI's reads: well past one page (200 rows) of the feed, in many calls.
    for (let i = 0; i < 50; i += 1) await call("memory_get", { ids });
    const logEnd = (await local.env.engine.api("GET", "/api/graph/activity?from=latest")).body.last;
    assert.ok(logEnd > 250, `access log of ${logEnd} rows`);

    const { page, problems } = await local.env.open();
    const activity = [];
    page.on("request", (r) => {
      if (r.url().includes("/graph/activity")) activity.push(new URL(r.url()).search);
    });
    const answered = [];
    page.on("requestfinished", (r) => {
      if (r.url().includes("/graph/activity")) answered.push(r.url());
    });
    await nav(page).waitFor();
    await goToGraph(page);
    const canvas = page.locator("canvas.gr-canvas");
    await until(async () => Number(await canvas.getAttribute("data-nodes")) === texts.length, 10_000, "the memories drawn");
    // Two polls after the first: what the log held is known and nothing of it played.
    await until(() => answered.length >= 3, 10_000, "three answered activity polls");
    assert.equal(await canvas.getAttribute("data-pulses"), "0");

    await call("memory_get", { ids: [ids[0]] });
    await page.getByRole("status").getByText("Votre IA consulte un souvenir").waitFor({ timeout: 10_000 });
    const seen = answered.length;
    await until(() => answered.length >= seen + 2, 10_000, "two more polls");
    assert.equal(await canvas.getAttribute("data-pulses"), "1");
    await keepScreenshot(page, "graph-one-pulse");

    // Opening cost one read of the feed, whatever its length; every later one starts past the old rows.
    assert.equal(activity[0], "?from=latest");
    for (const search of activity.slice(1)) {
      const cursor = Number(new URLSearchParams(search).get("after"));
      assert.ok(cursor >= logEnd, `poll ${search} reads rows from before the screen opened (log end ${logEnd})`);
    }
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await client.close();
  }
});

// A record of `count` memories over `projects` projects, as the engine's graph route shapes it.
function record(count, projects) {
  const nodes = Array.from({ length: count }, (_, i) => ({
    id: `n${i}`,
    label: `Souvenir ${i}`,
    content: `Souvenir ${i}`,
    project: projects[i % projects.length],
    tags: [`t${i % 4}`],
    importance: (i % 10) + 1,
    type: "note",
    created_at: "2026-01-01T00:00:00+00:00",
  }));
  const edges = nodes.slice(projects.length).map((n, i) => ({ source: nodes[i].id, target: n.id }));
  return { nodes, edges };
}

async function openWithRecord(rec) {
  const opened = await local.env.open();
  await opened.page.route("**/api/memory/graph*", (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(rec) }));
  await nav(opened.page).waitFor();
  await goToGraph(opened.page);
  return opened;
}

test("on a wide window the fit draws the cloud beside the open legend, not under it", async () => {
  const projects = Array.from({ length: 20 }, (_, i) => ["olmex", "ma vie", "budget", "immo lyon", "marathon"][i % 5] + ` ${i}`);
  const { page } = await openWithRecord(record(800, projects));
  const canvas = page.locator("canvas.gr-canvas");
  await until(async () => (await canvas.getAttribute("data-nodes")) === "800", 20_000, "800 nodes");
  const legend = page.locator(".gr-legend");
  assert.equal(await legend.getByRole("button", { name: /Neurones/ }).getAttribute("aria-expanded"), "true");
  await until(async () => (await canvas.getAttribute("data-settled")) === "1" && (await canvas.getAttribute("data-fitted")) === "1", 120_000, "a settled, fitted picture");
  await frames(page, 5);
  const [x, y, w, h] = (await canvas.getAttribute("data-drawn-box")).split(" ").map(Number);
  const c = await canvas.boundingBox();
  const l = await legend.boundingBox();
  const lRight = l.x + l.width - c.x;
  const lBottom = l.y + l.height - c.y;
  await keepScreenshot(page, "graph-legend-fit");
  // The middle of the cloud lies right of the legend or below it, and inside the canvas.
  assert.ok(x >= lRight || y >= lBottom, `drawn box ${[x, y, w, h]} under the legend (right ${lRight}, bottom ${lBottom})`);
  assert.ok(x + w <= c.width && y + h <= c.height && w > c.width / 4, `drawn box ${[x, y, w, h]} in a ${c.width}×${c.height} canvas`);
  await page.close();
});

test("the wheel says 1 projet and 2 projets", async () => {
  // Canvas texts are recorded as they are drawn.
  const init = () => {
    window.__drawnTexts = new Set();
    const fill = CanvasRenderingContext2D.prototype.fillText;
    CanvasRenderingContext2D.prototype.fillText = function (text, ...rest) {
      window.__drawnTexts.add(String(text));
      return fill.call(this, text, ...rest);
    };
  };
  const rec = record(6, ["ma vie", "budget", "trading"]);
  const { page } = await local.env.open({ init });
  await page.route("**/api/memory/graph*", (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(rec) }));
  await nav(page).waitFor();
  await goToGraph(page);
  const canvas = page.locator("canvas.gr-canvas");
  await until(async () => (await canvas.getAttribute("data-nodes")) === "6", 10_000, "the record drawn");
  await page.getByRole("button", { name: "Roue", exact: true }).click();
  const drawn = () => page.evaluate(() => Array.from(window.__drawnTexts));
  await until(async () => (await drawn()).includes("2 projets"), 10_000, "the finance hub's count");
  await keepScreenshot(page, "graph-wheel-counts");
  const texts = await drawn();
  assert.ok(texts.includes("1 projet"), JSON.stringify(texts));
  assert.ok(!texts.some((s) => /^1 \w+s$/.test(s)), JSON.stringify(texts));
  await page.getByRole("button", { name: "Roue", exact: true }).click();
  await page.close();
});
