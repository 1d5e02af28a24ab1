// The settings and account pages against a real engine: the retrieval levels worded by the
// dashboard in the chosen language, and the shell's reason when it refuses to save an export.
import assert from "node:assert/strict";
import { test } from "node:test";
import { go, keepScreenshot, nav, suite } from "./harness.mjs";

const local = suite();

test("in English the retrieval levels are worded in English and the cost says tokens once", async (t) => {
  await local.env.engine.api("POST", "/api/settings/ui-lang", { lang: "en" });
  t.after(() => local.env.engine.api("POST", "/api/settings/ui-lang", { lang: "fr" }));
  const engineLevels = (await local.env.engine.api("GET", "/api/settings/retrieval")).body;
  assert.equal(engineLevels.level, "max");
  const { page, problems } = await local.env.open();
  await nav(page).waitFor();
  await go(page, "Settings");
  const levels = page.locator(".set-level");
  await levels.first().waitFor();
  assert.deepEqual(await levels.locator(".set-level-name").allTextContents(), ["Essential", "Balanced", "Detailed", "Complete"]);
  assert.deepEqual(await levels.locator(".set-level-tokens").allTextContents(), engineLevels.order.map((k) => engineLevels.levels[k].tokens));
  const line = await page.locator(".set-level-desc").textContent();
  assert.equal(line, `Complete — 8 memories, whole text and graph neighbours. (${engineLevels.levels.max.tokens} / search)`);
  assert.doesNotMatch(line, /tokens tokens|≈ ~/);
  await keepScreenshot(page, "settings-levels-en");
  assert.deepEqual(problems, []);
  await page.close();
});

// The shell's command bridge as its page script gives it: a refusal rejects with the reason as text.
const REASON = "écriture impossible : No space left on device";
const refusingShell = (reason) => {
  window.__OLMEX_INVOKE__ = (command) => (command === "save_download" ? Promise.reject(reason) : Promise.resolve(false));
};

test("a save the shell refuses shows the shell's reason on the settings card and on the account page", async () => {
  const { page } = await local.env.open({ init: [refusingShell, REASON] });
  await nav(page).waitFor();
  await go(page, "Réglages");
  await page.getByRole("button", { name: "Exporter (JSON)" }).click();
  await page.getByText(REASON, { exact: true }).waitFor({ timeout: 10_000 });
  assert.equal(await page.getByText("Échec de l'export.").count(), 0);
  await keepScreenshot(page, "settings-export-refused");

  await go(page, "Olmex Cloud");
  await page.getByRole("button", { name: "Exporter mes souvenirs" }).click();
  await page.getByText(`L'export a échoué : ${REASON}.`, { exact: true }).waitFor({ timeout: 10_000 });
  await keepScreenshot(page, "account-export-refused");
  await page.close();
});
