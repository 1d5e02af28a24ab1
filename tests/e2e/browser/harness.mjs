// Shared pieces of the browser tests: the built dashboard served under the application's page
// policy, a real `olmex-core serve` on a temporary data folder with the test model, and Debian's
// Chromium driven by playwright-core.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { createServer } from "node:http";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

const env = process.env;
export const DASHBOARD = env.OLMEX_DASHBOARD ?? path.resolve(import.meta.dirname, "../../../ui/out-build");
export const CORE = env.OLMEX_CORE ?? path.resolve(import.meta.dirname, "../../../build/test/olmex-core");
export const TEST_MODEL = env.OLMEX_TEST_MODEL ?? path.resolve(import.meta.dirname, "../../../build/test/test-model");
export const ARTEFACTS = env.OLMEX_ARTEFACTS ?? path.resolve(import.meta.dirname, "../../../build/browser-artefacts");
const CHROMIUM = env.OLMEX_CHROMIUM ?? "/usr/bin/chromium";

/** Polls `probe` until it returns a value other than undefined, or fails after `ms`. */
export async function until(probe, ms = 10_000, what = "condition") {
  const deadline = Date.now() + ms;
  let last;
  while (Date.now() < deadline) {
    try {
      const v = await probe();
      if (v !== undefined && v !== false && v !== null) return v;
    } catch (err) {
      last = err;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
}

/** SHA-256 source of one inline script, as a page policy names it. */
export function scriptHash(text) {
  return `'sha256-${createHash("sha256").update(text, "utf8").digest("base64")}'`;
}

/** The inline scripts of a page (script elements without src), in document order. */
export function inlineScripts(html) {
  const out = [];
  const re = /<script(\s[^>]*)?>([\s\S]*?)<\/script>/gi;
  for (let m; (m = re.exec(html)); ) {
    if (!/\ssrc\s*=/.test(m[1] ?? "")) out.push(m[2]);
  }
  return out;
}

/** The application's page policy for one page: every script asset and inline script hashed. */
export function pagePolicy(html) {
  const assets = fs.existsSync(path.join(DASHBOARD, "assets")) ? fs.readdirSync(path.join(DASHBOARD, "assets")).filter((f) => f.endsWith(".js")) : [];
  const hashes = [
    ...assets.map((f) => scriptHash(fs.readFileSync(path.join(DASHBOARD, "assets", f), "utf8"))).sort(),
    ...inlineScripts(html).map(scriptHash),
  ];
  return [
    "default-src 'self'",
    "img-src 'self' data: blob:",
    "style-src 'self' 'unsafe-inline'",
    "font-src 'self' data:",
    `script-src 'self' 'unsafe-inline' ${hashes.join(" ")}`,
    "connect-src 'self' http://127.0.0.1:*",
  ].join("; ");
}

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2", ".png": "image/png", ".svg": "image/svg+xml", ".ico": "image/x-icon" };

/** Serves the built dashboard on 127.0.0.1 with the page policy on every page. */
export async function serveDashboard() {
  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    let file = decodeURIComponent(url.pathname);
    if (file === "/") file = "/index.html";
    const full = path.join(DASHBOARD, path.normalize(file));
    if (!full.startsWith(DASHBOARD) || !fs.existsSync(full) || fs.statSync(full).isDirectory()) {
      res.writeHead(404).end("not found");
      return;
    }
    const body = fs.readFileSync(full);
    const ext = path.extname(full);
    const headers = { "Content-Type": TYPES[ext] ?? "application/octet-stream" };
    if (ext === ".html") headers["Content-Security-Policy"] = pagePolicy(body.toString("utf8"));
    res.writeHead(200, headers).end(body);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { origin, close: () => new Promise((r) => server.close(r)) };
}

/** A temporary data folder holding the test model as the local model. */
export function makeHome() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "olmex-browser-"));
  const home = path.join(root, "olmex");
  const model = path.join(home, "models", "e5-small");
  fs.mkdirSync(model, { recursive: true });
  for (const f of ["model.onnx", "sentencepiece.bpe.model"]) fs.copyFileSync(path.join(TEST_MODEL, f), path.join(model, f));
  const userHome = path.join(root, "user");
  fs.mkdirSync(userHome);
  return { root, home, userHome };
}

/** Starts `olmex-core serve` on a free port; answers its base address and token. */
export async function startEngine({ home, userHome }, origins = [], extraEnv = {}) {
  const child = spawn(CORE, ["serve", "--port", "0"], {
    env: { ...env, OLMEX_HOME: home, HOME: userHome, OLMEX_CORS_ORIGINS: origins.join(","), OLMEX_LOG_LEVEL: "warning", ...extraEnv },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let log = "";
  child.stderr.on("data", (d) => (log += d));
  const exited = new Promise((r) => child.once("exit", r));
  const port = await until(() => {
    if (child.exitCode !== null) throw new Error(`olmex-core serve exited: ${log}`);
    const p = path.join(home, "port");
    return fs.existsSync(p) ? fs.readFileSync(p, "utf8").trim() || undefined : undefined;
  }, 20_000, "the engine's port file");
  const base = `http://127.0.0.1:${port}`;
  await until(async () => (await fetch(`${base}/health`)).ok, 20_000, "the engine's health");
  const token = fs.readFileSync(path.join(home, "token"), "utf8").trim();
  const api = async (method, p, body) => {
    const res = await fetch(`${base}${p}`, {
      method,
      headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    return { status: res.status, body: text ? JSON.parse(text) : null };
  };
  return {
    base,
    token,
    api,
    log: () => log,
    async stop() {
      if (child.exitCode === null) child.kill("SIGTERM");
      await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))]);
      if (child.exitCode === null) child.kill("SIGKILL");
    },
  };
}

/** A real MCP client (the SDK's) on the engine's /mcp: `call` answers a tool's parsed result. */
export async function mcpClient(engine) {
  const { Client } = await import("@modelcontextprotocol/sdk/client/index.js");
  const { StreamableHTTPClientTransport } = await import("@modelcontextprotocol/sdk/client/streamableHttp.js");
  const client = new Client({ name: "browser-test", version: "1.0.0" });
  await client.connect(
    new StreamableHTTPClientTransport(new URL(`${engine.base}/mcp`), { requestInit: { headers: { Authorization: `Bearer ${engine.token}` } } }),
  );
  const call = async (name, args) => {
    const r = await client.callTool({ name, arguments: args });
    return JSON.parse(r.content[0].text);
  };
  return { client, call };
}

/** Debian's Chromium with a fresh profile. */
export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "olmex-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    viewport: { width: 1280, height: 820 },
    locale: "fr-FR",
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** Opens the dashboard with the page globals the desktop shell would define. */
export async function openDashboard(context, origin, engine, { path: p = "/", globals = true, init = null } = {}) {
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error" && /Content Security Policy|Refused to/.test(m.text())) problems.push(`policy: ${m.text()}`);
  });
  // Everything the page loads ships with it or comes from the engine: nothing from outside.
  page.on("request", (r) => {
    const url = new URL(r.url());
    if (!["data:", "blob:"].includes(url.protocol) && url.hostname !== "127.0.0.1") problems.push(`outside request: ${r.url()}`);
  });
  // A script run before the page's own: a function, or [function, argument].
  if (init) await (Array.isArray(init) ? page.addInitScript(init[0], init[1]) : page.addInitScript(init));
  if (globals) {
    await page.addInitScript(({ base, token }) => {
      window.__OLMEX_API__ = base;
      window.__OLMEX_TOKEN__ = token;
    }, { base: engine.base, token: engine.token });
  }
  await page.goto(`${origin}${p}`);
  return { page, problems };
}

/** Resolves once the page has drawn `frames` more frames. */
export function frames(page, count = 2) {
  return page.evaluate((n) => new Promise((done) => {
    let left = n;
    const next = () => (--left <= 0 ? done() : requestAnimationFrame(next));
    requestAnimationFrame(next);
  }), count);
}

/** Keeps a screenshot under the build folder's artefacts, once what is shown has been drawn. */
export async function keepScreenshot(page, name) {
  await frames(page);
  fs.mkdirSync(ARTEFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTEFACTS, `${name}.png`) });
}

/**
 * One data folder, engine, dashboard server and browser for a whole test file. `prepare` may put
 * files into the data folder before the engine starts; `engineEnv` adds to the engine's
 * environment.
 */
export async function setup({ prepare = () => undefined, engineEnv = {} } = {}) {
  const dirs = makeHome();
  await prepare(dirs);
  const dash = await serveDashboard();
  const engine = await startEngine(dirs, [dash.origin], engineEnv);
  const browser = await launchBrowser();
  return {
    dirs,
    dash,
    engine,
    browser,
    open: (opts) => openDashboard(browser.context, dash.origin, engine, opts),
    async teardown() {
      await browser.close();
      await engine.stop();
      await dash.close();
      fs.rmSync(dirs.root, { recursive: true, force: true });
    },
  };
}

/**
 * One `setup` for a whole test file, past the welcome in `mode`: answers a holder whose `env` is
 * set before the first test runs and torn down after the last.
 */
export function suite({ mode = "local", ...options } = {}) {
  const holder = { env: null };
  before(async () => {
    holder.env = await setup(options);
    const reply = await holder.env.engine.api("POST", "/api/app/mode", { mode });
    assert.equal(reply.status, 200, JSON.stringify(reply.body));
  });
  after(async () => {
    await holder.env?.teardown();
  });
  return holder;
}

/** The dashboard's main navigation, in either language. */
export const nav = (page) => page.getByRole("navigation", { name: /Navigation principale|Main navigation/ });

/** Opens a view from the main navigation by its name. */
export const go = (page, item) => nav(page).getByRole("button", { name: item, exact: true }).click();
