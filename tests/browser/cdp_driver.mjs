// Drives the page that the connector opened in its browser window, for a test written in
// C++ that also holds the service simulator, the OpenSSH client and the processes.
//
// One JSON request per line on standard input, one JSON reply per line on standard output:
//   {"seq": N, "op": ..., ...}  ->  {"seq": N, "ok": true, "value": ...} or {"seq": N, "ok": false, "error": "..."}
// Ops:
//   attach {profile, timeoutMs}  wait for the browser started with --user-data-dir=profile to
//                                publish its DevTools port, connect, and take its one page
//   click {id} | fill {id, text} by element id
//   waitFor {js, timeoutMs}      until the page expression is truthy; its value
//   eval {js}                    the page expression's value
//   confirm {accept}             how to answer confirm dialogs from now on (default: decline)
//   dialogs                      every dialog the page opened since attach: [{type, message}]
//   screenshot {path, width, height, colorScheme}
//   close                        close the browser the way closing its window does
//   detach                       drop the connection, leaving the browser as it is
// The driver ends at the end of its input.
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import readline from "node:readline";

import { chromium } from "./chromium.mjs";

let browser = null;
let page = null;
let acceptConfirm = false;
const dialogs = [];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The address the browser itself says its one page shows: the word on where the window is.
async function browserPageURL() {
  const session = await browser.newBrowserCDPSession();
  try {
    const { targetInfos } = await session.send("Target.getTargets");
    return targetInfos.find((t) => t.type === "page")?.url ?? "";
  } finally {
    await session.detach().catch(() => {});
  }
}

async function connect(port, deadline) {
  browser = await chromium.connectOverCDP("http://127.0.0.1:" + port, {
    timeout: Math.max(1, deadline - Date.now()),
  });
  page = null;
  while (!page) {
    page = browser.contexts().flatMap((c) => c.pages())[0] ?? null;
    if (!page) {
      if (Date.now() > deadline) throw new Error("the browser shows no page");
      await sleep(50);
    }
  }
}

async function attach({ profile, timeoutMs = 20000 }) {
  // With --remote-debugging-port=0 chromium picks a free port and writes it, once it
  // listens, as the first line of this file in its profile.
  const portFile = path.join(profile, "DevToolsActivePort");
  const deadline = Date.now() + timeoutMs;
  let port = "";
  while (!(port = existsSync(portFile) ? readFileSync(portFile, "utf8").split("\n")[0].trim() : "")) {
    if (Date.now() > deadline) throw new Error("no DevToolsActivePort in " + profile);
    await sleep(50);
  }
  await connect(port, deadline);
  // The window's page exists before it has navigated to the app: its address is the local
  // file that forwards to the app (or empty) until the app's document commits. That commit
  // happens in a new renderer, as the app is another site than the file; a driver that
  // attaches while the renderers swap can be left with the file's address for good, so once
  // the browser reports the app and the driver does not, the driver connects afresh.
  let lastCheck = Date.now();
  while (!/^https?:/.test(page.url())) {
    if (Date.now() > deadline) {
      const shown = await browserPageURL().catch((e) => "unknown (" + e.message + ")");
      throw new Error("the page never loaded the app: " + page.url() + "; the browser shows " + shown);
    }
    if (Date.now() - lastCheck > 1000) {
      lastCheck = Date.now();
      if (/^https?:/.test(await browserPageURL().catch(() => ""))) {
        await browser.close().catch(() => {});
        await connect(port, deadline);
        continue;
      }
    }
    await sleep(50);
  }
  page.on("dialog", (d) => {
    dialogs.push({ type: d.type(), message: d.message() });
    (d.type() === "confirm" && acceptConfirm ? d.accept() : d.dismiss()).catch(() => {});
  });
  await page.waitForLoadState("domcontentloaded", { timeout: Math.max(1, deadline - Date.now()) });
  return page.url();
}

const ops = {
  attach,
  click: ({ id }) => page.click("#" + id, { timeout: 10000 }),
  fill: ({ id, text }) => page.fill("#" + id, text, { timeout: 10000 }),
  // Polled from here: the page's content security policy forbids the string evaluation
  // that waiting inside the page would use.
  async waitFor({ js, timeoutMs = 30000 }) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const value = await page.evaluate(js);
      if (value) return value;
      if (Date.now() > deadline) throw new Error("timed out");
      await sleep(100);
    }
  },
  eval: ({ js }) => page.evaluate(js),
  confirm({ accept }) {
    acceptConfirm = !!accept;
  },
  dialogs: () => dialogs,
  async screenshot({ path: file, width = 820, height = 780, colorScheme = "dark" }) {
    await page.setViewportSize({ width, height });
    await page.emulateMedia({ colorScheme });
    // Two frames, so that the new width is laid out and painted, scrolling boxes included.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.screenshot({ path: file, fullPage: true, animations: "disabled", caret: "hide" });
  },
  async close() {
    const session = await browser.newBrowserCDPSession();
    // The browser ends as it does when its last window is closed; the reply may not come.
    await session.send("Browser.close").catch(() => {});
    browser = page = null;
  },
  async detach() {
    await browser?.close();
    browser = page = null;
  },
};

const out = (reply) => process.stdout.write(JSON.stringify(reply) + "\n");

// Requests are handled one at a time, in order: the test waits for each reply.
const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
  if (!line.trim()) continue;
  let seq = null;
  try {
    const request = JSON.parse(line);
    seq = request.seq;
    const op = ops[request.op];
    if (!op) throw new Error("unknown op " + request.op);
    if (!page && !["attach", "dialogs", "confirm"].includes(request.op)) throw new Error("not attached");
    const value = await op(request);
    out({ seq, ok: true, value: value ?? null });
  } catch (e) {
    out({ seq, ok: false, error: String(e?.message ?? e) });
  }
}
await browser?.close().catch(() => {});
process.exit(0);
