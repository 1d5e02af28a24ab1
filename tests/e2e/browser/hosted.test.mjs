// The connection screen in hosted mode against a real engine holding a signed-in account: the
// address it shows, copies and puts in the terminal command is the one of the engine's mode reply,
// and the one the engine writes into a client's configuration. The hosted service is a stand-in
// on 127.0.0.1 that answers every relayed call with an empty object.
import assert from "node:assert/strict";
import fs from "node:fs";
import { createServer } from "node:http";
import path from "node:path";
import { after, test } from "node:test";
import { go, keepScreenshot, suite } from "./harness.mjs";

const hosted = createServer((req, res) => res.writeHead(200, { "Content-Type": "application/json" }).end("{}"));
await new Promise((r) => hosted.listen(0, "127.0.0.1", r));
after(() => new Promise((r) => hosted.close(r)));

const signedInAt = Date.now() / 1000;
const account = suite({
  mode: "cloud",
  prepare: ({ home }) =>
    fs.writeFileSync(
      path.join(home, "cloud_session.json"),
      JSON.stringify({ token: "account-token", username: "paul", plan: "free", expires_at: signedInAt + 3600, signed_in_at: signedInAt }),
      { mode: 0o600 },
    ),
  engineEnv: { OLMEX_CLOUD_API: `http://127.0.0.1:${hosted.address().port}/api` },
});

test("the hosted connection screen and the written configuration use the engine's one address", async () => {
  const { env } = account;
  const { mcp_url: address } = (await env.engine.api("GET", "/api/app/mode")).body;
  assert.match(address, /^https:\/\//);
  const { page } = await env.open();
  await env.browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: env.dash.origin });
  await go(page, "Connecter une IA");
  await page.getByText("Serveur MCP du compte").waitFor();
  const copyBoxes = await page.locator(".cn-page .k-copy-value").allTextContents();
  const shown = await page.locator(".cn-steps code").first().textContent();
  assert.equal(shown, address);
  assert.ok(copyBoxes.includes(address), JSON.stringify(copyBoxes));
  assert.ok(copyBoxes.includes(`claude mcp add --transport http --scope user olmex ${address}`), JSON.stringify(copyBoxes));
  await page.getByRole("button", { name: "Copier l'adresse" }).click();
  await page.getByRole("button", { name: "Adresse copiée" }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), address);

  const cursor = page.locator('[data-client="cursor"]');
  await cursor.getByRole("button", { name: "Brancher sur le compte" }).click();
  await cursor.getByText("✓ Branché sur le compte").waitFor({ timeout: 10_000 });
  await keepScreenshot(page, "hosted-connect");
  const clients = (await env.engine.api("GET", "/api/clients?target=cloud")).body.clients;
  const written = JSON.parse(fs.readFileSync(clients.find((c) => c.id === "cursor").config_path, "utf8"));
  assert.equal(written.mcpServers.olmex.url, address);
  await page.close();
});
