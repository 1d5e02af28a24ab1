// The dashboard's frame in a real browser against a real engine: boot, welcome and mode,
// banners, navigation, both languages, the page policy and the splash page.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { keepScreenshot, setup, until } from "./harness.mjs";

let env;
before(async () => {
  env = await setup();
});
after(async () => {
  await env?.teardown();
});

const nav = (page) => page.getByRole("navigation", { name: /Navigation principale|Main navigation/ });

test("a fresh data folder shows the welcome; this computer saves the local mode", async () => {
  const { page, problems } = await env.open();
  await page.getByRole("heading", { name: "Bienvenue" }).waitFor();
  await keepScreenshot(page, "frame-welcome");
  await page.getByText("Utiliser Olmex sur cet ordinateur").click();
  await nav(page).waitFor();
  const mode = await env.engine.api("GET", "/api/app/mode");
  assert.equal(mode.body.mode, "local");
  await page.reload();
  await nav(page).waitFor();
  assert.deepEqual(problems, []);
  await page.close();
});

test("without the page globals the page keeps the product mark, then boots once they appear", async () => {
  const { page } = await env.open({ globals: false });
  await page.locator(".app-loading").waitFor();
  await page.waitForTimeout(300);
  assert.equal(await page.locator(".app-loading").count(), 1);
  await page.evaluate(({ base, token }) => {
    window.__OLMEX_API__ = `${base}/`;
    window.__OLMEX_TOKEN__ = token;
  }, { base: env.engine.base, token: env.engine.token });
  await nav(page).waitFor({ timeout: 5000 });
  await page.close();
});

test("every view opens from the navigation with its title", async () => {
  const { page, problems } = await env.open();
  await nav(page).waitFor();
  const views = [
    ["Accueil", "Tableau de bord · Olmex", "Accueil"],
    ["Souvenirs", "Mémoire · Olmex", "Souvenirs"],
    ["Graphe", "Graphe · Olmex", null],
    ["Suivi", "Suivi · Olmex", "Suivi"],
    ["Connecter une IA", "Connecter une IA · Olmex", "Connecter une IA"],
    ["Réglages", "Réglages · Olmex", "Réglages"],
    ["Olmex Cloud", "Olmex Cloud · Olmex", "Olmex Cloud"],
  ];
  for (const [item, title, heading] of views) {
    await nav(page).getByRole("button", { name: item, exact: true }).click();
    await until(async () => (await page.title()) === title, 5000, `title ${title}`);
    if (heading) await page.getByRole("heading", { level: 1, name: heading, exact: true }).waitFor();
    await page.waitForTimeout(200);
    await keepScreenshot(page, `frame-view-${item.replace(/\W+/g, "-").toLowerCase()}`);
  }
  assert.deepEqual(problems, []);
  await page.close();
});

test("the engine banner follows the shell's engine events", async () => {
  const { page } = await env.open();
  await nav(page).waitFor();
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("olmex-engine", { detail: { state: "down" } })));
  await page.getByText("Le moteur ne répond plus. Olmex le relance ; vos souvenirs sont intacts.").waitFor();
  await keepScreenshot(page, "frame-engine-down");
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("olmex-engine", { detail: { state: "restarting" } })));
  await page.getByText("Le moteur redémarre…").waitFor();
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("olmex-engine", { detail: { state: "up", port: 1 } })));
  await until(async () => (await page.locator(".eng-banner").count()) === 0, 3000, "the banner to hide");
  await page.close();
});

test("the interface follows the language kept by the engine, in both languages", async (t) => {
  t.after(() => env.engine.api("POST", "/api/settings/ui-lang", { lang: "fr" }));
  const set = await env.engine.api("POST", "/api/settings/ui-lang", { lang: "en" });
  assert.equal(set.status, 200);
  const { page } = await env.open();
  await page.getByRole("navigation", { name: "Main navigation" }).waitFor();
  await page.getByRole("heading", { name: "Home", exact: true }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
  await keepScreenshot(page, "frame-english");
  await env.engine.api("POST", "/api/settings/ui-lang", { lang: "fr" });
  await page.reload();
  await page.getByRole("heading", { name: "Accueil", exact: true }).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("olmex-ui-lang")), "fr");
  await page.close();
});

test("the page policy lets calls reach 127.0.0.1 on any port and nothing else", async () => {
  const { page } = await env.open();
  await nav(page).waitFor();
  const port = new URL(env.engine.base).port;
  const outcome = await page.evaluate(async (p) => {
    const tryFetch = (url) => fetch(url).then(() => "reached", () => "blocked");
    return { loopback: await tryFetch(`http://127.0.0.1:${p}/health`), named: await tryFetch(`http://localhost:${p}/health`) };
  }, port);
  assert.deepEqual(outcome, { loopback: "reached", named: "blocked" });
  await page.close();
});

test("the splash page shows a failure with an empty detail, and its retry restores the start texts", async () => {
  const page = await env.browser.context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  page.on("console", (m) => /Content Security Policy|Refused/.test(m.text()) && problems.push(m.text()));
  await page.addInitScript(() => {
    window.__calls = [];
    window.__OLMEX_INVOKE__ = (command) => {
      window.__calls.push(command);
      return Promise.resolve(null);
    };
  });
  await page.goto(`${env.dash.origin}/splash.html`);
  assert.equal(await page.locator("#title").textContent(), "Démarrage du moteur…");
  await page.evaluate(() => window.__olmexFailed("Le moteur n'a pas démarré", "<b>Regardez</b> le journal"));
  assert.equal(await page.evaluate(() => document.body.classList.contains("failed")), true);
  assert.equal(await page.locator("#lead").textContent(), "<b>Regardez</b> le journal");
  assert.equal(await page.locator("#detail").textContent(), "");
  assert.equal(await page.locator("#retry").isVisible(), true);
  await keepScreenshot(page, "splash-failed");
  await page.locator("#retry").click();
  assert.equal(await page.locator("#title").textContent(), "Démarrage du moteur…");
  assert.equal(await page.locator("#lead").textContent(), "Votre mémoire reste sur cet ordinateur.");
  assert.deepEqual(await page.evaluate(() => window.__calls), ["retry_engine"]);
  assert.deepEqual(problems, []);
  await page.close();
});
