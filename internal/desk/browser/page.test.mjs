// The desktop window's page in headless chromium, served by the real
// program: a kestrova started with a temporary HOME, the stand-in service as
// its API, the stand-in docker first on its PATH, and a loopback "app" behind
// the port that docker reports, so a test reaches its verdict in seconds.
//
// Set by the ctest that runs this (run-tests): KESTROVA_BIN, KESTROVA_SERVICE_BIN,
// FAKE_DOCKER, KESTROVA_DEFAULT_API, KESTROVA_EXAMPLE_GIT, ARTIFACT_DIR.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

// axe-core's checks, run inside the page under test.
const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run this through run-tests`);
  return value;
};
const kestrovaBin = env("KESTROVA_BIN");
const serviceBin = env("KESTROVA_SERVICE_BIN");
const fakeDocker = env("FAKE_DOCKER");
const defaultAPI = env("KESTROVA_DEFAULT_API");
const exampleGit = env("KESTROVA_EXAMPLE_GIT");
const artifacts = env("ARTIFACT_DIR");

const STEP_MS = 20_000; // any one wait
const TEST_MS = 90_000; // a whole row
const TOKEN = "browser-test-token";
const FIRST_LINE = "Asking Kestrova before measuring anything. The project stays on this computer.";
const SENDING = "Sending 5 people.";
const VERDICT = "That held for 5 people in a container on this computer.";
const UNREACHABLE = "The window's server is not answering. Is kestrova still running?";
const NO_KEY = "Open the address that Kestrova printed.\n";
const INSTALLING = "Installing what the app needs inside the container.";
const STOPPED = "The test was stopped. The container and the local copy were removed.";
const CLEANING = "Removing the container and the local copy";

function deadline(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Resolves with the first match of pattern in what child prints on stdout.
function waitForLine(child, pattern, what) {
  let seen = "";
  let errors = "";
  child.stderr.on("data", (d) => { errors += d; });
  const found = new Promise((resolve, reject) => {
    child.stdout.on("data", (d) => {
      seen += d;
      const m = seen.match(pattern);
      if (m) resolve(m);
    });
    child.on("exit", (code, signal) =>
      reject(new Error(`${what} ended (${code ?? signal}) before printing its address: ${seen}${errors}`)));
  });
  return deadline(found, STEP_MS, what);
}

function stopGroup(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  const ended = new Promise((resolve) => child.once("exit", resolve));
  try { process.kill(-child.pid, "SIGKILL"); } catch { /* already gone */ }
  return deadline(ended, STEP_MS, "stopping a child");
}

// A zip of one stored file, written here so the test needs no zip program.
function crc32(bytes) {
  let crc = ~0;
  for (const b of bytes) {
    crc ^= b;
    for (let k = 0; k < 8; k++) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ~crc >>> 0;
}
function zipOf(name, text) {
  const data = Buffer.from(text);
  const file = Buffer.from(name);
  const crc = crc32(data);
  const local = Buffer.alloc(30);
  local.writeUInt32LE(0x04034b50, 0);
  local.writeUInt16LE(20, 4);
  local.writeUInt32LE(crc, 14);
  local.writeUInt32LE(data.length, 18);
  local.writeUInt32LE(data.length, 22);
  local.writeUInt16LE(file.length, 26);
  const central = Buffer.alloc(46);
  central.writeUInt32LE(0x02014b50, 0);
  central.writeUInt16LE(20, 4);
  central.writeUInt16LE(20, 6);
  central.writeUInt32LE(crc, 16);
  central.writeUInt32LE(data.length, 20);
  central.writeUInt32LE(data.length, 24);
  central.writeUInt16LE(file.length, 28);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(1, 8);
  end.writeUInt16LE(1, 10);
  end.writeUInt32LE(46 + file.length, 12);
  end.writeUInt32LE(30 + file.length + data.length, 16);
  return Buffer.concat([local, file, data, central, file, end]);
}
const ZIP = { name: "notes.zip", mimeType: "application/zip", buffer: zipOf("index.html", "<p>notes</p>\n") };

// The app that the stand-in docker "publishes". hold() keeps its replies
// back, so a test stays running for as long as a row needs it to.
async function startApp() {
  let release = () => {};
  let gate = Promise.resolve();
  const server = http.createServer((req, res) => {
    req.resume();
    const reply = () => { res.writeHead(200, { "Content-Type": "text/plain" }); res.end("ok\n"); };
    deadline(gate, STEP_MS, "held app").then(reply, reply);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    port: server.address().port,
    hold() { gate = new Promise((resolve) => { release = resolve; }); },
    release() { release(); },
    close() { release(); server.closeAllConnections(); return new Promise((r) => server.close(r)); },
  };
}

let service;
let origin;
let app;
let browser;

before(async () => {
  service = spawn(serviceBin, ["--token", TOKEN], { detached: true, stdio: ["ignore", "pipe", "pipe"] });
  [, origin] = await waitForLine(service, /^Kestrova service listening on (\S+)$/m, "kestrova-service");
  app = await startApp();
  browser = await deadline(
    chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: ["--no-sandbox"] }),
    STEP_MS, "launching chromium");
});

after(async () => {
  await browser?.close();
  await app?.close();
  if (service) await stopGroup(service);
});

// One kestrova with a home of its own, for one row; stopped when the row ends.
// port: where the stand-in docker says the app is; extra: more of kestrova's
// environment; `standIn: false` leaves the real docker on its search path.
async function startKestrova(t, { port = app.port, extra = {}, standIn = true } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kestrova-desk-"));
  const bin = path.join(dir, "bin");
  const home = path.join(dir, "home");
  const tmp = path.join(dir, "tmp");
  for (const d of [bin, home, tmp]) fs.mkdirSync(d);
  if (standIn) {
    fs.copyFileSync(fakeDocker, path.join(bin, "docker"));
    fs.chmodSync(path.join(bin, "docker"), 0o755);
  }
  const opened = path.join(dir, "opened");
  fs.writeFileSync(path.join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$*" >>'${opened}'\n`, { mode: 0o755 });
  const childEnv = { ...process.env };
  delete childEnv.KESTROVA_API;
  delete childEnv.KESTROVA_RUNNER_TOKEN;
  delete childEnv.XDG_CONFIG_HOME;
  Object.assign(childEnv, {
    PATH: standIn ? `${bin}:/usr/bin:/bin` : `${bin}:${process.env.PATH}`,
    HOME: home,
    TMPDIR: tmp,
    FAKE_DOCKER_CALLS: path.join(dir, "docker-calls"),
    FAKE_DOCKER_PORT: `127.0.0.1:${port}\n`,
  }, extra);
  const child = spawn(kestrovaBin, [], { env: childEnv, detached: true, stdio: ["ignore", "pipe", "pipe"] });
  t.after(async () => {
    await stopGroup(child);
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const [, url, address, key] = await waitForLine(child,
    /^Kestrova is open at ((http:\/\/127\.0\.0\.1:\d+)\/\?key=([0-9a-f]{64}))\nLeave this running\. Closing it quits the app\.\n/m,
    "kestrova");
  // The window's own requests, with the key as the page sends it.
  const api = (p) => `${address}${p}?key=${key}`;
  return { url, address, key, api, child, opened, tmp };
}

// What the program handed to xdg-open: the path of its launch file.
async function launchFile(k) {
  const opened = await deadline((async () => {
    while (!fs.existsSync(k.opened)) await new Promise((r) => setTimeout(r, 50));
    return fs.readFileSync(k.opened, "utf8");
  })(), STEP_MS, "xdg-open");
  assert.match(opened, /^\S+\n$/);
  return opened.trim();
}

// A page that records what it asks for, so a row can tell what was sent.
async function openPage(t, k, from = k.url, { colorScheme = "light" } = {}) {
  const context = await browser.newContext({ colorScheme });
  t.after(() => context.close());
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_MS);
  const requests = [];
  page.on("request", (r) => requests.push(`${r.method()} ${r.url()}`));
  const loaded = page.waitForResponse((r) => r.url() === k.api("/api/state"));
  await page.goto(from);
  await loaded;
  return { page, requests, context };
}

async function saveSettings(k, api, token) {
  const reply = await deadline(fetch(k.api("/api/login"), {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ api, token }),
  }), STEP_MS, "saving settings");
  assert.equal(reply.status, 200, await reply.text());
}

async function state(k) {
  const reply = await deadline(fetch(k.api("/api/state")), STEP_MS, "reading the state");
  return reply.json();
}

async function startTest(page, { token = "", tier = "sample" } = {}) {
  await page.fill("[name=app]", "Notes");
  await page.fill("[name=about]", "A small notes app.");
  if (token) await page.fill("[name=token]", token);
  await page.setInputFiles("[name=zip]", ZIP);
  await page.selectOption("[name=tier]", tier);
  await page.click("#go");
}

const logText = (page) => page.locator("#log").evaluate((e) => e.textContent);
const logClass = (page) => page.locator("#log").evaluate((e) => e.className);
const buttonEnabled = (page) => page.waitForFunction(() => !document.getElementById("go").disabled);
const logHas = (page, text) =>
  page.waitForFunction((t) => document.getElementById("log").textContent.includes(t), text);
// The box above the log: how the test ended ("pass", "stopped", "error"), or
// hidden.
const outcome = (page) => page.locator("#outcome").evaluate((e) => ({
  kind: e.className, text: e.textContent, hidden: e.hidden,
}));
const outcomeIs = (page, kind) => page.waitForSelector(`#outcome.${kind}:not([hidden])`);
const noOutcome = { kind: "", text: "", hidden: true };
// The log once a test has ended, built from the server's own state: its
// lines only, the verdict or the error standing in the box.
const shown = (job) => (job.lines ?? []).join("\n");
// The box's text and kind that the server's state calls for.
const outcomeOf = (job) => job.error !== ""
  ? { kind: job.stopped ? "stopped" : "error", text: job.error, hidden: false }
  : { kind: "pass", text: job.done, hidden: false };

test("without saved settings the page shows its defaults and asks for nothing else", { timeout: TEST_MS }, async (t) => {
  const k = await startKestrova(t);
  const { page, requests } = await openPage(t, k);
  assert.equal(await page.title(), "Kestrova");
  assert.equal(await page.locator("h1").textContent(), "Kestrova");
  assert.equal(await page.inputValue("[name=api]"), defaultAPI);
  assert.equal(await page.getAttribute("[name=token]", "placeholder"),
    "Paste from Account. Leave blank to keep the saved token.");
  assert.equal(await page.getAttribute("[name=git]", "placeholder"), exampleGit);
  assert.equal(await page.inputValue("[name=tier]"), "full");
  assert.equal(await logText(page), "Waiting.");
  assert.equal(await page.isEnabled("#go"), true);
  assert.deepEqual(requests, [`GET ${k.url}`, `GET ${k.api("/api/state")}`]);
});

test("the browser is opened with a launch file that only its owner reads and that leads to the page", { timeout: TEST_MS }, async (t) => {
  const k = await startKestrova(t);
  const file = await launchFile(k);
  // The key stands in the file, not on xdg-open's command line.
  assert.ok(!file.includes(k.key), file);
  assert.equal(path.dirname(file), k.tmp);
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  const { page, requests } = await openPage(t, k, `file://${file}`);
  assert.equal(page.url(), k.url);
  assert.equal(await page.inputValue("[name=api]"), defaultAPI);
  assert.deepEqual(requests.filter((r) => !r.startsWith("GET file:")), [`GET ${k.url}`, `GET ${k.api("/api/state")}`]);
});

test("the window without its key shows how to get in and nothing else", { timeout: TEST_MS }, async (t) => {
  const k = await startKestrova(t);
  const context = await browser.newContext();
  t.after(() => context.close());
  const page = await context.newPage();
  for (const target of [`${k.address}/`, `${k.address}/?key=${"0".repeat(64)}`]) {
    const reply = await page.goto(target);
    assert.equal(reply.status(), 403);
    assert.equal(await reply.text(), NO_KEY);
  }
});

test("with saved settings the page shows the saved address and says a token is saved", { timeout: TEST_MS }, async (t) => {
  const k = await startKestrova(t);
  await saveSettings(k, `${origin}/`, TOKEN);
  const { page } = await openPage(t, k);
  assert.equal(await page.inputValue("[name=api]"), origin);
  assert.equal(await page.inputValue("[name=token]"), "");
  assert.equal(await page.getAttribute("[name=token]", "placeholder"), "A token is already saved on this computer.");
});

test("no zip and a git address of spaces is refused on the page and sends nothing", { timeout: TEST_MS }, async (t) => {
  const k = await startKestrova(t);
  const { page, requests } = await openPage(t, k);
  await page.fill("[name=app]", "Notes");
  await page.fill("[name=git]", "   ");
  await page.click("#go");
  await buttonEnabled(page);
  assert.equal(await logText(page), "Add a zip or a git address.");
  assert.ok(!requests.some((r) => r.includes("/api/run")), requests.join("\n"));
  const s = await state(k);
  assert.deepEqual(s.job, { done: "", error: "", lines: null, running: false, step: null, stopped: false });
});

test("a sample test with a zip shows its lines, and the verdict in its own box", { timeout: TEST_MS }, async (t) => {
  const k = await startKestrova(t);
  await saveSettings(k, origin, TOKEN);
  const { page } = await openPage(t, k);
  assert.deepEqual(await outcome(page), noOutcome);
  await startTest(page);
  await outcomeIs(page, "pass");
  await buttonEnabled(page);
  const text = await logText(page);
  const { job } = await state(k);
  assert.equal(job.running, false);
  assert.equal(job.error, "");
  assert.equal(job.stopped, false);
  assert.equal(text, shown(job));
  assert.ok(text.startsWith(`${FIRST_LINE}\n`), text);
  assert.ok(!text.includes(VERDICT), text);
  assert.deepEqual(await outcome(page), { kind: "pass", text: VERDICT, hidden: false });
  assert.equal(await logClass(page), "");
  // The upload copy went with the test.
  assert.deepEqual(fs.readdirSync(k.tmp).filter((f) => f.startsWith("kestrova-upload-")), []);
  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, "desk-page.png"), fullPage: true });
  await page.screenshot({ path: path.join(artifacts, "desk-passed.png"), fullPage: true });
});

test("a second test while one runs is refused with the server's text", { timeout: TEST_MS }, async (t) => {
  const k = await startKestrova(t);
  await saveSettings(k, origin, TOKEN);
  app.hold();
  t.after(() => app.release());
  // The second page is open before the test starts: one opened later
  // follows the running test instead (below).
  const first = await openPage(t, k);
  const second = await openPage(t, k);
  await startTest(first.page);
  await logHas(first.page, SENDING);
  await startTest(second.page);
  await buttonEnabled(second.page);
  assert.equal(await logText(second.page), "A test is already running.\n");
  // The held replies were slow, so the verdict may be a weaker one; the
  // first test ends all the same, undisturbed by the refusal.
  app.release();
  await buttonEnabled(first.page);
  const { job } = await state(k);
  assert.equal(job.running, false);
  assert.equal(await logText(first.page), shown(job));
  assert.deepEqual(await outcome(first.page), outcomeOf(job));
  assert.ok(job.lines.includes(SENDING), job.lines.join("\n"));
});

test("a failed test shows its lines, and its error in a red box of its own", { timeout: TEST_MS }, async (t) => {
  const k = await startKestrova(t);
  await saveSettings(k, origin, TOKEN);
  const { page } = await openPage(t, k);
  await startTest(page, { token: "not-the-runner-token" });
  await outcomeIs(page, "error");
  await buttonEnabled(page);
  const { job } = await state(k);
  assert.equal(job.running, false);
  assert.notEqual(job.error, "");
  assert.equal(job.stopped, false);
  assert.equal(job.done, "");
  const text = await logText(page);
  assert.equal(text, shown(job));
  assert.equal(text, FIRST_LINE);
  assert.deepEqual(await outcome(page), { kind: "error", text: job.error, hidden: false });
  // The lines keep the log's one colour; only the box is red.
  assert.equal(await logClass(page), "");
  const colours = await page.evaluate(() => ({
    log: getComputedStyle(document.getElementById("log")).color,
    body: getComputedStyle(document.body).color,
    box: getComputedStyle(document.getElementById("outcome")).color,
  }));
  assert.equal(colours.log, colours.body);
  assert.equal(colours.box, "rgb(142, 47, 47)");
  fs.mkdirSync(artifacts, { recursive: true });
  await page.locator("#log").locator("..").screenshot({ path: path.join(artifacts, "desk-page-failed.png") });
});

test("a server that stops during a test is reported and the button comes back", { timeout: TEST_MS }, async (t) => {
  const k = await startKestrova(t);
  await saveSettings(k, origin, TOKEN);
  app.hold();
  t.after(() => app.release());
  const { page } = await openPage(t, k);
  await startTest(page);
  await logHas(page, SENDING);
  await stopGroup(k.child);
  await outcomeIs(page, "error");
  await buttonEnabled(page);
  const text = await logText(page);
  assert.ok(text.startsWith(`${FIRST_LINE}\n`), text);
  assert.ok(text.endsWith(SENDING), text);
  assert.deepEqual(await outcome(page), { kind: "error", text: UNREACHABLE, hidden: false });
  // A new submission that cannot reach the server says so too.
  const refused = page.waitForEvent("requestfailed", (r) => r.url().includes("/api/run"));
  await page.click("#go");
  await refused;
  await outcomeIs(page, "error");
  await buttonEnabled(page);
  assert.equal(await logText(page), "Starting.");
  assert.deepEqual(await outcome(page), { kind: "error", text: UNREACHABLE, hidden: false });
});

// The crowds drawn under the log. Rows read the drawing's data, not its
// pixels, and compare it with the step lines of the server's own state.

const STEP_LINE = /^(\d+) people\. Typical wait (\d+) ms\. (\d+)% of requests failed\.$/;
const stepsOf = (job) => (job.lines ?? []).map((l) => STEP_LINE.exec(l)).filter((m) => m)
  .map((m) => ({ people: Number(m[1]), wait: Number(m[2]), failed: Number(m[3]) }));
const said = (s) => `${s.people.toLocaleString("en-US")} people, typical wait ${s.wait.toLocaleString("en-US")} ms, ${s.failed}% failed`;

const chart = (page) => page.locator("#crowds").evaluate((box) => {
  const svg = box.querySelector("svg");
  return {
    hidden: box.hidden,
    visible: box.getBoundingClientRect().height > 0,
    steps: [...box.querySelectorAll("[data-people]")].map((g) => ({
      people: Number(g.dataset.people), wait: Number(g.dataset.wait), failed: Number(g.dataset.failed),
    })),
    stopped: [...box.querySelectorAll("[data-stopped=true]")].map((g) => Number(g.dataset.people)),
    limit: [...box.querySelectorAll("[data-limit]")].map((l) => Number(l.dataset.limit)),
    label: svg?.getAttribute("aria-label") ?? null,
    title: svg?.querySelector(":scope > title")?.textContent ?? null,
    width: svg ? svg.getBoundingClientRect().width : 0,
    room: box.parentElement.getBoundingClientRect().width,
  };
});
const noChart = { hidden: true, visible: false, steps: [], stopped: [], limit: [], label: null, title: null };
const withoutSize = ({ width, room, ...rest }) => rest;

// An app whose answer to its nth request (from 1) rule(n) picks: "ok", "fail"
// (a 500) or "hold" (no answer until release(), or a row's wait at most).
async function startRuledApp(t, rule) {
  let served = 0;
  let release = () => {};
  const gate = new Promise((resolve) => { release = resolve; });
  const server = http.createServer((req, res) => {
    req.resume();
    const how = rule(++served);
    const reply = () => {
      res.writeHead(how === "fail" ? 500 : 200, { "Content-Type": "text/plain" });
      res.end(how === "fail" ? "no\n" : "ok\n");
    };
    if (how === "hold") deadline(gate, STEP_MS, "held app").then(reply, reply);
    else reply();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  t.after(() => { release(); server.closeAllConnections(); return new Promise((r) => server.close(r)); });
  return { port: server.address().port, release: () => release() };
}

test("there is no chart before a test, nor after a test with no step lines", { timeout: TEST_MS }, async (t) => {
  const cases = [
    { name: "refused by the service", start: {}, test: { token: "not-the-runner-token" }, says: "" },
    // The container's own words stand in a line, but that line is no step line.
    { name: "app that did not start",
      start: { extra: { FAKE_DOCKER_FAIL: "run", FAKE_DOCKER_SAYS: "25 people. Typical wait 3 ms. 0% of requests failed.\\n" } },
      test: {}, says: "25 people. Typical wait 3 ms. 0% of requests failed." },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const k = await startKestrova(t, c.start);
      await saveSettings(k, origin, TOKEN);
      const { page } = await openPage(t, k);
      assert.deepEqual(withoutSize(await chart(page)), noChart);
      await startTest(page, c.test);
      await buttonEnabled(page);
      const { job } = await state(k);
      assert.equal(job.running, false);
      assert.equal(await logText(page), shown(job));
      assert.deepEqual(await outcome(page), outcomeOf(job));
      assert.deepEqual(stepsOf(job), [], job.lines?.join("\n"));
      assert.ok((job.lines ?? []).some((l) => l.includes(c.says)), job.lines?.join("\n"));
      assert.deepEqual(withoutSize(await chart(page)), noChart);
    });
  }
});

test("a sample test draws its one step, and the next test takes it away", { timeout: TEST_MS }, async (t) => {
  const k = await startKestrova(t);
  await saveSettings(k, origin, TOKEN);
  const { page } = await openPage(t, k);
  await startTest(page);
  await outcomeIs(page, "pass");
  await buttonEnabled(page);
  const { job } = await state(k);
  const steps = stepsOf(job);
  assert.equal(steps.length, 1, job.lines.join("\n"));
  assert.equal(steps[0].people, 5);
  const c = await chart(page);
  assert.equal(c.hidden, false);
  assert.equal(c.visible, true);
  assert.deepEqual(c.steps, steps);
  assert.deepEqual(c.stopped, []);
  assert.deepEqual(c.limit, [1000]);
  assert.ok(c.label.includes(said(steps[0])), c.label);
  assert.equal(c.title, c.label);
  assert.ok(c.width > 250 && c.width <= c.room, `${c.width} in ${c.room}`);

  // A submission that the page itself refuses replaces the log, and the
  // chart of the test that the log showed goes with it.
  await page.fill("[name=git]", "   ");
  await page.setInputFiles("[name=zip]", []);
  await page.click("#go");
  await buttonEnabled(page);
  assert.equal(await logText(page), "Add a zip or a git address.");
  assert.deepEqual(withoutSize(await chart(page)), noChart);
});

test("a full test that breaks draws each step it sent and marks where the crowds stopped", { timeout: TEST_MS }, async (t) => {
  // 25, 100 and 250 people send requests 1 to 1,500, and hold; 500 people
  // send 1,501 to 3,500, of which three in ten fail, so 1,000 are not sent.
  const ruled = await startRuledApp(t, (n) => (n > 1500 && n <= 3500 && n % 10 < 3 ? "fail" : "ok"));
  const k = await startKestrova(t, { port: ruled.port });
  await saveSettings(k, origin, TOKEN);
  const { page } = await openPage(t, k);
  await startTest(page, { tier: "full" });
  await logHas(page, "people were not sent. Stopped at 500 people.");
  await buttonEnabled(page);
  const { job } = await state(k);
  assert.equal(job.error, "", job.error);
  assert.match(job.done, /^Stopped at 500 people\. /);
  const steps = stepsOf(job);
  assert.deepEqual(steps.map((s) => s.people), [25, 100, 250, 500], job.lines.join("\n"));
  assert.deepEqual(steps.map((s) => s.failed), [0, 0, 0, 30]);
  const c = await chart(page);
  assert.deepEqual(c.steps, steps);
  assert.deepEqual(c.stopped, [500]);
  assert.deepEqual(c.limit, [1000]);
  for (const s of steps) assert.ok(c.label.includes(said(s)), `${said(s)} not in ${c.label}`);
  assert.ok(c.label.includes("stopped at 500 people"), c.label);
  assert.equal(c.title, c.label);
  assert.ok(c.width > 250 && c.width <= c.room, `${c.width} in ${c.room}`);
  fs.mkdirSync(artifacts, { recursive: true });
  await page.locator("#crowds").screenshot({ path: path.join(artifacts, "desk-chart.png") });
  await page.screenshot({ path: path.join(artifacts, "desk-chart-page.png"), fullPage: true });

  // On a phone's width the chart is drawn again at that width, so its
  // figures keep their size instead of shrinking with the drawing.
  await page.setViewportSize({ width: 360, height: 800 });
  await page.waitForFunction(() => {
    const svg = document.querySelector("#crowds svg");
    return svg && Math.abs(svg.viewBox.baseVal.width - svg.getBoundingClientRect().width) < 1;
  });
  const narrow = await chart(page);
  assert.deepEqual(withoutSize(narrow), withoutSize(c));
  assert.ok(narrow.width <= narrow.room && narrow.width < c.width, `${narrow.width} in ${narrow.room}`);
});

test("a step line that comes in later adds its point to the chart", { timeout: TEST_MS }, async (t) => {
  // The 25 people are answered; from the 100 on, the app holds its answers.
  const ruled = await startRuledApp(t, (n) => (n <= 100 ? "ok" : "hold"));
  const k = await startKestrova(t, { port: ruled.port });
  await saveSettings(k, origin, TOKEN);
  const { page } = await openPage(t, k);
  await startTest(page, { tier: "full" });
  await logHas(page, "Sending 100 people.");
  // The log and the chart change in the same poll, so one look sees both.
  const early = await page.evaluate(() => ({
    log: document.getElementById("log").textContent,
    people: [...document.querySelectorAll("#crowds [data-people]")].map((g) => Number(g.dataset.people)),
  }));
  assert.ok(!/^100 people\. /m.test(early.log), early.log);
  assert.deepEqual(early.people, [25]);
  ruled.release();
  await page.waitForFunction(() => document.querySelectorAll("#crowds [data-people]").length >= 2);
  await buttonEnabled(page);
  const { job } = await state(k);
  const steps = stepsOf(job);
  assert.deepEqual(steps.slice(0, 2).map((s) => s.people), [25, 100], job.lines.join("\n"));
  assert.deepEqual((await chart(page)).steps, steps);
});

// What a test leaves in the window's temporary folder: work directories and
// upload copies (the launch file is the window's own).
const leftBehind = (k) => fs.readdirSync(k.tmp).filter((f) => /^kestrova-(src|upload)-/.test(f));

// Clicks "Stop the test" once the test is in its boot step, and waits for
// the page to show the stop.
async function stopDuringTheBoot(page, bootMs) {
  await page.waitForFunction((t) => document.getElementById("log").textContent.includes(t), INSTALLING,
    { timeout: bootMs });
  assert.equal(await page.isVisible("#stop"), true);
  assert.equal(await page.isEnabled("#stop"), true);
  assert.equal(await page.isEnabled("#go"), false);
  await page.click("#stop");
  await page.waitForSelector("#outcome.stopped:not([hidden])", { timeout: bootMs });
  assert.deepEqual(await outcome(page), { kind: "stopped", text: STOPPED, hidden: false });
  assert.equal(await logClass(page), "");
  await buttonEnabled(page);
  assert.equal(await page.isHidden("#stop"), true);
}

test("a test stopped from the page ends as stopped and leaves nothing behind", { timeout: TEST_MS }, async (t) => {
  // The stand-in docker's boot step never ends by itself.
  const k = await startKestrova(t, { extra: { FAKE_DOCKER_HANG: "boot" } });
  await saveSettings(k, origin, TOKEN);
  const { page, requests } = await openPage(t, k);
  assert.equal(await page.isHidden("#stop"), true);
  await startTest(page);
  await stopDuringTheBoot(page, STEP_MS);
  const { job } = await state(k);
  assert.equal(job.running, false);
  assert.equal(job.error, STOPPED);
  assert.equal(job.stopped, true);
  assert.equal(job.done, "");
  const text = await logText(page);
  assert.equal(text, shown(job));
  assert.ok(text.startsWith(`${FIRST_LINE}\n`), text);
  assert.ok(text.endsWith(INSTALLING), text);
  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, "desk-stopped.png"), fullPage: true });
  assert.equal(await page.isHidden("#stop"), true);
  assert.equal(requests.filter((r) => r.includes("/api/stop")).length, 1, requests.join("\n"));
  assert.ok(requests.includes(`POST ${k.api("/api/stop")}`), requests.join("\n"));
  // The container went last, after the stopped boot step, and the copies with it.
  const calls = fs.readFileSync(path.join(path.dirname(k.tmp), "docker-calls"), "utf8").trim().split("\n");
  assert.equal(calls.at(-1), `rm\t-f\tkestrova-local-${k.child.pid}`);
  assert.deepEqual(leftBehind(k), []);
  // The window takes the next test, which the page follows as ever.
  const again = await fetch(k.api("/api/stop"), { method: "POST" });
  assert.equal(again.status, 409);
  assert.equal(await again.text(), "No test is running.\n");
  await startTest(page);
  await stopDuringTheBoot(page, STEP_MS);
  assert.equal((await state(k)).job.error, STOPPED);
  assert.deepEqual(leftBehind(k), []);
});

test("a page opened again while a test runs follows it and can stop it", { timeout: TEST_MS }, async (t) => {
  const k = await startKestrova(t, { extra: { FAKE_DOCKER_HANG: "boot" } });
  await saveSettings(k, origin, TOKEN);
  const { page } = await openPage(t, k);
  await startTest(page);
  await logHas(page, INSTALLING);
  const loaded = page.waitForResponse((r) => r.url() === k.api("/api/state"));
  await page.reload();
  await loaded;
  await stopDuringTheBoot(page, STEP_MS);
  assert.equal((await state(k)).job.error, STOPPED);
  assert.deepEqual(leftBehind(k), []);
});

test("with the real engine a test stopped during its boot leaves no container", {
  timeout: 4 * TEST_MS,
  skip: process.env.KESTROVA_TEST_DOCKER !== "1" &&
    "needs a Docker engine: scripts/docker-engine start, then KESTROVA_TEST_DOCKER=1",
}, async (t) => {
  const k = await startKestrova(t, { standIn: false });
  await saveSettings(k, origin, TOKEN);
  const { page } = await openPage(t, k);
  await page.fill("[name=app]", "Sleeper");
  // An app that never listens, so the boot script waits for it.
  await page.setInputFiles("[name=zip]",
    { name: "sleeper.zip", mimeType: "application/zip", buffer: zipOf("app.py", "import time\ntime.sleep(600)\n") });
  await page.selectOption("[name=tier]", "sample");
  await page.click("#go");
  await stopDuringTheBoot(page, 3 * TEST_MS);
  const { job } = await state(k);
  assert.equal(job.error, STOPPED);
  assert.equal(await page.isHidden("#stop"), true);
  assert.deepEqual(leftBehind(k), []);
  const name = `kestrova-local-${k.child.pid}`;
  const listed = execFileSync("docker", ["ps", "-a", "--filter", `name=${name}`, "--format", "{{.Names}}"],
    { encoding: "utf8", timeout: STEP_MS });
  assert.equal(listed, "");
});

// A proxy in front of the window that records every request the browser
// makes of it, also those that the page's scripts do not make (its icon).
async function recordingProxy(t, k) {
  const target = new URL(k.address);
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(`${req.method} ${req.url}`);
    const forward = http.request({
      host: target.hostname, port: target.port, method: req.method, path: req.url,
      headers: { ...req.headers, host: target.host },
    }, (reply) => {
      res.writeHead(reply.statusCode, reply.headers);
      reply.pipe(res);
    });
    forward.on("error", () => { res.writeHead(502); res.end(); });
    req.pipe(forward);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  t.after(() => { server.closeAllConnections(); return new Promise((r) => server.close(r)); });
  return { url: `http://127.0.0.1:${server.address().port}/?key=${k.key}`, seen };
}

test("the page asks its server for nothing without the key, not even for an icon", { timeout: TEST_MS }, async (t) => {
  const k = await startKestrova(t);
  const proxy = await recordingProxy(t, k);
  const context = await browser.newContext();
  t.after(() => context.close());
  const page = await context.newPage();
  const loaded = page.waitForResponse((r) => r.url().includes("/api/state"));
  await page.goto(proxy.url);
  assert.equal((await loaded).status(), 200);
  assert.equal(await page.inputValue("[name=api]"), defaultAPI);
  // The browser asks for a missing icon once the page has loaded.
  await new Promise((r) => setTimeout(r, 1500));
  assert.ok(proxy.seen.length >= 2, proxy.seen.join("\n"));
  for (const r of proxy.seen) assert.ok(r.includes(`key=${k.key}`), proxy.seen.join("\n"));
});

// What the page shows under the log while a long step runs.
const stepText = (page) => page.locator("#step").evaluate((e) => (e.hidden ? null : e.textContent));
const stepShows = (page, label, seconds) => page.waitForFunction(([l, s]) => {
  const e = document.getElementById("step");
  const m = !e.hidden && /^(.*)\.\.\. (\d+) s$/.exec(e.textContent);
  return m && m[1] === l && Number(m[2]) >= s;
}, [label, seconds]);

test("a long step shows its seconds under the log, the clean-up too, until the test ends", { timeout: TEST_MS }, async (t) => {
  const release = path.join(os.tmpdir(), `kestrova-release-${process.pid}-${Date.now()}`);
  t.after(() => fs.rmSync(release, { force: true }));
  const k = await startKestrova(t, { extra: { FAKE_DOCKER_HANG: "boot", FAKE_DOCKER_RM_WAITS: release } });
  await saveSettings(k, origin, TOKEN);
  const { page } = await openPage(t, k);
  assert.equal(await stepText(page), null);
  await startTest(page);
  await stepShows(page, "Installing what the app needs", 2);
  assert.ok((await logText(page)).endsWith(INSTALLING));
  await page.click("#stop");
  // The removal of the container waits here: the step says so, and the
  // test is not over yet.
  await stepShows(page, CLEANING, 1);
  assert.deepEqual(await outcome(page), noOutcome);
  assert.equal(await page.isEnabled("#go"), false);
  assert.ok((await logText(page)).endsWith(INSTALLING));
  fs.writeFileSync(release, "");
  await outcomeIs(page, "stopped");
  assert.equal(await stepText(page), null);
  assert.deepEqual(leftBehind(k), []);
});

// axe-core's WCAG 2.1 A and AA rules over the whole page as it stands.
async function accessible(page, when) {
  await page.evaluate(axeSource);
  const found = await page.evaluate(() => window.axe.run(document, {
    runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"] },
  }));
  const said = found.violations.map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  assert.deepEqual(said, [], `${when}: ${said.join("; ")}`);
  // A check that looked at nothing would pass anything.
  assert.ok(found.passes.some((p) => p.id === "color-contrast"), `${when}: no contrast was checked`);
}

test("the page passes axe-core's WCAG 2.1 AA checks in light and dark, during a test and after each ending", { timeout: 4 * TEST_MS }, async (t) => {
  for (const colorScheme of ["light", "dark"]) {
    await t.test(colorScheme, async (t) => {
      // Stopped during its boot.
      let k = await startKestrova(t, { extra: { FAKE_DOCKER_HANG: "boot" } });
      await saveSettings(k, origin, TOKEN);
      let { page } = await openPage(t, k, k.url, { colorScheme });
      assert.equal(await page.evaluate(() => matchMedia("(prefers-color-scheme: dark)").matches), colorScheme === "dark");
      await accessible(page, "before a test");
      await startTest(page);
      await stepShows(page, "Installing what the app needs", 0);
      await accessible(page, "during a test");
      await page.click("#stop");
      await outcomeIs(page, "stopped");
      await accessible(page, "after a stop");
      if (colorScheme === "dark") {
        fs.mkdirSync(artifacts, { recursive: true });
        await page.screenshot({ path: path.join(artifacts, "desk-stopped-dark.png"), fullPage: true });
      }
      // A pass with its chart, then an error.
      k = await startKestrova(t);
      await saveSettings(k, origin, TOKEN);
      ({ page } = await openPage(t, k, k.url, { colorScheme }));
      await startTest(page);
      await outcomeIs(page, "pass");
      assert.equal(await page.isVisible("#crowds"), true);
      await accessible(page, "after a pass");
      await startTest(page, { token: "not-the-runner-token" });
      await outcomeIs(page, "error");
      await accessible(page, "after an error");
    });
  }
});

test("the whole flow works from the keyboard: fill the form, start a test and stop it", { timeout: TEST_MS }, async (t) => {
  const k = await startKestrova(t, { extra: { FAKE_DOCKER_HANG: "boot" } });
  await saveSettings(k, origin, TOKEN);
  const { page } = await openPage(t, k);
  const focused = () => page.evaluate(() => {
    const e = document.activeElement;
    return e === document.body || e === null ? "" : e.name || e.id;
  });
  // Tabs from the top of the page to the named control, at most a page's worth.
  async function tabTo(name) {
    for (let i = 0; i < 20; i++) {
      await page.keyboard.press("Tab");
      if (await focused() === name) return;
    }
    assert.fail(`Tab never reached ${name}; it stopped at ${await focused()}`);
  }
  await page.locator("body").focus();
  await tabTo("app");
  await page.keyboard.type("Notes");
  await tabTo("about");
  await page.keyboard.type("A small notes app.");
  await tabTo("zip");
  // The file chooser opens from the keyboard; the system's dialog picks the file.
  const chooser = page.waitForEvent("filechooser");
  await page.keyboard.press("Space");
  await (await chooser).setFiles(ZIP);
  await tabTo("tier");
  await page.keyboard.press("ArrowDown");
  assert.equal(await page.inputValue("[name=tier]"), "sample");
  await tabTo("go");
  await page.keyboard.press("Enter");
  await logHas(page, INSTALLING);
  if (await focused() !== "stop") await tabTo("stop");
  await page.keyboard.press("Enter");
  await outcomeIs(page, "stopped");
  assert.deepEqual(await outcome(page), { kind: "stopped", text: STOPPED, hidden: false });
  await buttonEnabled(page);
  // The hidden Stop leaves the focus where the next test starts.
  assert.equal(await focused(), "go");
  assert.equal((await state(k)).job.stopped, true);
  assert.deepEqual(leftBehind(k), []);
});

test("a slow state reply is not asked again before it answers, and the next poll keeps its spacing", { timeout: TEST_MS }, async (t) => {
  const SLOW_MS = 2500;
  const k = await startKestrova(t, { extra: { FAKE_DOCKER_HANG: "boot" } });
  await saveSettings(k, origin, TOKEN);
  const { page } = await openPage(t, k);
  // The page's state replies come SLOW_MS late; the server answers at once
  // (no state route of its own is that slow), so the hold is the browser's.
  const polls = [];
  await page.route((url) => url.pathname === "/api/state", async (route) => {
    const poll = { asked: Date.now(), answered: null };
    polls.push(poll);
    await new Promise((r) => setTimeout(r, SLOW_MS));
    await route.continue();
    poll.answered = Date.now();
  });
  await startTest(page);
  await deadline((async () => {
    while (polls.filter((p) => p.answered !== null).length < 3) await new Promise((r) => setTimeout(r, 50));
  })(), STEP_MS, "three slow polls");
  // One poll at a time, each asked at least the spacing after the last answer.
  for (let i = 1; i < polls.length; i++) {
    assert.notEqual(polls[i - 1].answered, null, JSON.stringify(polls));
    assert.ok(polls[i].asked >= polls[i - 1].answered + 650, JSON.stringify(polls));
  }
  // Stop is answered at once, while a poll is held.
  const stopped = page.waitForResponse((r) => r.url().includes("/api/stop"));
  await page.click("#stop");
  assert.equal((await stopped).status(), 200);
  await page.unroute((url) => url.pathname === "/api/state");
  await outcomeIs(page, "stopped");
});
