// The connector page's own behaviour in a real chromium, against a stub of the local API
// whose replies each case sets: what the real server cannot easily be made to do (a reply
// that is not JSON, a server that vanishes and comes back, hostile texts) is shown here.
// The page itself is the file that is compiled into the executable.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { launchChromium } from "./chromium.mjs";

const pageDir = path.join(path.dirname(fileURLToPath(import.meta.url)), "../../src/ui/page");
const pageHtml = readFileSync(path.join(pageDir, "index.html"), "utf8").replaceAll("__VERSION__", "0.4.5");
const iconSvg = readFileSync(path.join(pageDir, "icon.svg"));
const basePath = "/0123456789abcdef0123456789abcdef0123456789abcdef/";

const unpaired = { paired: false, running: false, connected: false, busy: false, status: "等待连接", error: "", logs: null, workspace: null };

// The stub API: `state` answers api/state, `replies[route]` any other route (default 200
// {"ok":true}); `gone` makes every request end without an answer, as when the connector
// has shut its server down.
class StubApi {
  constructor() {
    this.reset();
    this.server = http.createServer((req, res) => this.handle(req, res));
  }
  reset() {
    this.state = { ...unpaired };
    this.replies = {};
    this.requests = [];
    this.gone = false;
    this.polls = 0;
    this.refused = 0;
  }
  listen() {
    return new Promise((resolve) => this.server.listen(0, "127.0.0.1", () => resolve()));
  }
  get url() {
    return `http://127.0.0.1:${this.server.address().port}${basePath}`;
  }
  calls(route) {
    return this.requests.filter((r) => r.route === route);
  }
  handle(req, res) {
    let body = "";
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      if (this.gone) {
        this.refused++;
        req.socket.destroy();
        return;
      }
      if (!req.url.startsWith(basePath)) {
        res.writeHead(404).end("404 page not found\n");
        return;
      }
      const name = req.url.slice(basePath.length);
      if (name === "icon.svg") {
        res.writeHead(200, { "Content-Type": "image/svg+xml" }).end(iconSvg);
        return;
      }
      if (!name.startsWith("api/")) {
        res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" }).end(pageHtml);
        return;
      }
      const route = name.slice(4);
      if (route === "state") {
        this.polls++;
        res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(this.state));
        return;
      }
      this.requests.push({ route, method: req.method, contentType: req.headers["content-type"], body });
      const reply = this.replies[route] ?? { status: 200, body: '{"ok":true}' };
      res.writeHead(reply.status, { "Content-Type": reply.contentType ?? "application/json" }).end(reply.body);
    });
  }
}

let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

// One case: its own stub server and its own browser context, so that cases run side by
// side (most of their time is spent waiting for the page's once-a-second poll).
async function open(t) {
  const api = new StubApi();
  await api.listen();
  const context = await browser.newContext({ viewport: { width: 820, height: 780 } });
  const page = await context.newPage();
  t.after(async () => {
    await context.close();
    api.server.closeAllConnections();
    api.server.close();
  });
  const f = {
    api,
    page,
    dialogs: [],
    // Confirmation dialogs are declined unless a case accepts them; any other dialog is
    // a fault of the page and is recorded.
    acceptConfirm: false,
    value: (id) => page.inputValue("#" + id),
    text: (id) => page.textContent("#" + id),
    disabled: (id) => page.isDisabled("#" + id),
    readOnly: (id) => page.$eval("#" + id, (e) => e.readOnly),
    active: async (id) => /\bactive\b/.test(await page.getAttribute("#" + id, "class")),
    dotClass: () => page.$eval("#statusDot", (e) => e.className),
    toast: async () => ((await page.isVisible("#toast")) ? page.textContent("#toast") : null),
    waitToast: (t) => page.waitForFunction((t) => document.getElementById("toast").textContent === t, t),
    async setState(state) {
      api.state = { ...unpaired, ...state };
      const polls = api.polls;
      // The page asks again only after it has rendered the previous answer, so the
      // second poll after the change proves the new state is on screen.
      while (api.polls < polls + 2) await page.waitForTimeout(50);
    },
  };
  page.on("dialog", (d) => {
    f.dialogs.push({ type: d.type(), message: d.message() });
    d.type() === "confirm" && f.acceptConfirm ? d.accept() : d.dismiss();
  });
  await page.goto(api.url);
  return f;
}

// Most of a case's time is spent waiting for the page's once-a-second poll.
const parallel = { concurrency: true };

describe("connector page", parallel, () => {
  describe("start", parallel, () => {
    test("the first poll replaces the start texts and the buttons start as described", async (t) => {
      const f = await open(t);
      assert.equal(await f.page.title(), "Halvane 连接器");
      assert.equal(await f.page.getAttribute("html", "lang"), "zh-CN");
      assert.equal(await f.text("statusText"), "等待连接");
      assert.equal(await f.disabled("disconnect"), true);
      assert.equal(await f.disabled("addWorkspace"), true);
      assert.equal(await f.disabled("connect"), false);
      assert.equal(await f.active("temporaryMode"), true);
      assert.equal(await f.page.isVisible("#workspaceResult"), false);
      assert.equal(await f.toast(), null);
      await f.page.waitForFunction(() => document.getElementById("log").textContent === "等待操作…");
      assert.match(await f.page.textContent("footer"), /Halvane Connector 0\.4\.5/);
      assert.equal(await f.page.getAttribute("#code", "maxlength"), "32");
      assert.equal(await f.page.getAttribute("#workspaceName", "maxlength"), "48");
      // The favicon must resolve under the random base path, where the server answers it.
      assert.equal(await f.page.$eval('link[rel="icon"]', (l) => l.href), f.api.url + "icon.svg");
      assert.equal(await f.page.$eval(".logo img", (i) => i.naturalWidth > 0), true);
    });

    test("the status pill gives way at 620 px and less, and nothing overflows sideways", async (t) => {
      const f = await open(t);
      const cases = [
        [621, true],
        [620, false],
        [360, false],
      ];
      for (const [width, pill] of cases) {
        await f.page.setViewportSize({ width, height: 780 });
        assert.equal(await f.page.isVisible("#statusText"), pill, `pill at ${width}`);
        const overflow = await f.page.evaluate(() => document.documentElement.scrollWidth - innerWidth);
        assert.equal(overflow, 0, `horizontal overflow at ${width}`);
      }
    });
  });

  describe("rendering", parallel, () => {
    test("the status dot follows connected, then running, then error", async (t) => {
      const f = await open(t);
      const cases = [
        [{ connected: true, running: true, error: "x" }, "dot online"],
        [{ running: true, error: "x" }, "dot connecting"],
        [{ error: "连接失败" }, "dot error"],
        [{}, "dot"],
      ];
      for (const [state, expected] of cases) {
        await f.setState(state);
        assert.equal(await f.dotClass(), expected, JSON.stringify(state));
      }
    });

    test("an empty status falls back to the waiting text", async (t) => {
      const f = await open(t);
      await f.setState({ status: "连接成功：已通过 SSH 连接" });
      assert.equal(await f.text("statusText"), "连接成功：已通过 SSH 连接");
      await f.setState({ status: "" });
      assert.equal(await f.text("statusText"), "等待连接");
    });

    test("buttons follow running and busy", async (t) => {
      const f = await open(t);
      const cases = [
        [{ running: true }, { connect: true, disconnect: false, clear: false }],
        [{ busy: true }, { connect: true, disconnect: true, clear: true }],
        [{}, { connect: false, disconnect: true, clear: false }],
      ];
      for (const [state, expected] of cases) {
        await f.setState(state);
        for (const [id, want] of Object.entries(expected)) {
          assert.equal(await f.disabled(id), want, `${id} in ${JSON.stringify(state)}`);
        }
      }
    });

    test("texts from the server are shown as text, never as markup", async (t) => {
      const f = await open(t);
      const hostile = '<img src=x onerror="window.__owned=1">';
      await f.setState({
        paired: true,
        status: hostile,
        logs: ["10:00:00  " + hostile],
        deviceName: hostile,
        workspace: { id: "w", name: hostile, path: "/tmp/<b>" },
      });
      assert.equal(await f.text("statusText"), hostile);
      assert.equal(await f.text("log"), "10:00:00  " + hostile);
      assert.equal(await f.text("workspaceResult"), "已添加工作区：" + hostile + " · /tmp/<b>");
      assert.equal(await f.value("code"), "已配对：" + hostile);
      assert.equal(await f.page.$$eval("img", (imgs) => imgs.length), 1); // the logo only
      assert.equal(await f.page.evaluate(() => window.__owned), undefined);
    });

    test("the log shows its lines and keeps its end in view", async (t) => {
      const f = await open(t);
      const logs = Array.from({ length: 100 }, (_, i) => `10:00:${String(i % 60).padStart(2, "0")}  第 ${i + 1} 行`);
      await f.setState({ logs });
      assert.equal(await f.text("log"), logs.join("\n"));
      const atEnd = await f.page.$eval("#log", (e) => e.scrollHeight - e.scrollTop - e.clientHeight < 2);
      assert.equal(atEnd, true);
      await f.setState({ logs: [] });
      assert.equal(await f.text("log"), "等待操作…");
    });

    test("a paired state fills the fields and locks them; losing the pairing keeps the text but unlocks", async (t) => {
      const f = await open(t);
      await f.setState({ paired: true, deviceName: "workstation", persistent: true, relay: { host: "192.168.1.20", name: "Pixel" } });
      assert.equal(await f.value("code"), "已配对：workstation");
      assert.equal(await f.value("phoneHost"), "192.168.1.20");
      assert.equal(await f.value("phoneCode"), "已保存");
      assert.equal(await f.page.isChecked("#viaPhone"), true);
      for (const id of ["code", "phoneHost", "phoneCode"]) assert.equal(await f.readOnly(id), true, id);
      assert.equal(await f.disabled("viaPhone"), true);
      assert.equal(await f.disabled("discoverPhone"), true);
      assert.equal(await f.active("persistentMode"), true);

      // An authorization failure: the service dropped the device.
      await f.setState({ paired: false, status: "授权已失效，请重新配对", error: "设备授权已失效，请重新配对" });
      assert.equal(await f.value("code"), "已配对：workstation");
      assert.equal(await f.readOnly("code"), false);
      assert.equal(await f.disabled("discoverPhone"), false);
      assert.equal(await f.dotClass(), "dot error");
    });

    test("a paired device without a name or relay", async (t) => {
      const f = await open(t);
      await f.setState({ paired: true, deviceName: "", persistent: false });
      assert.equal(await f.value("code"), "已配对：已完成配对");
      assert.equal(await f.page.isChecked("#viaPhone"), false);
      assert.equal(await f.value("phoneCode"), "");
      assert.equal(await f.active("temporaryMode"), true);
    });

    test("values of the wrong type count as absent", async (t) => {
      const f = await open(t);
      await f.setState({ paired: "yes", status: 7, logs: "not a list", workspace: "w", deviceName: 3 });
      assert.equal(await f.text("statusText"), "等待连接");
      assert.equal(await f.text("log"), "等待操作…");
      assert.equal(await f.page.isVisible("#workspaceResult"), false);
    });
  });

  describe("actions", parallel, () => {
    test("connect sends the fields as typed and the chosen mode", async (t) => {
      const f = await open(t);
      await f.page.fill("#code", "  abcd-efgh ");
      await f.page.click("#persistentMode");
      await f.page.check("#viaPhone");
      await f.page.fill("#phoneHost", "10.0.0.2");
      await f.page.fill("#phoneCode", " 1234 ");
      await f.page.click("#connect");
      await f.waitToast("正在连接设备");
      const [call] = f.api.calls("connect");
      assert.equal(call.method, "POST");
      assert.equal(call.contentType, "application/json");
      assert.deepEqual(JSON.parse(call.body), {
        code: "  abcd-efgh ",
        persistent: true,
        viaPhone: true,
        phoneHost: "10.0.0.2",
        phoneCode: " 1234 ",
      });
    });

    test("a mode click while paired changes nothing", async (t) => {
      const f = await open(t);
      await f.setState({ paired: true, deviceName: "pc", persistent: false });
      await f.page.click("#persistentMode");
      assert.equal(await f.active("temporaryMode"), true);
      assert.equal(await f.active("persistentMode"), false);
      // Unlocked again, the same click takes effect.
      await f.setState({});
      await f.page.click("#persistentMode");
      await f.page.click("#connect");
      await f.waitToast("正在连接设备");
      assert.equal(JSON.parse(f.api.calls("connect")[0].body).persistent, true);
    });

    test("failed replies show the server's error, or the status when the body is not JSON", async (t) => {
      const f = await open(t);
      const cases = [
        [{ status: 400, body: '{"error":"配对码无效或已使用"}' }, "配对码无效或已使用"],
        [{ status: 502, body: "<html>Bad Gateway</html>", contentType: "text/html" }, "请求失败 (502)"],
        [{ status: 409, body: '{"error":""}' }, "请求失败 (409)"],
        [{ status: 500, body: '["error"]' }, "请求失败 (500)"],
        [{ status: 500, body: "" }, "请求失败 (500)"],
      ];
      for (const [reply, expected] of cases) {
        f.api.replies.clear = reply;
        f.acceptConfirm = true;
        await f.page.click("#clear");
        await f.waitToast(expected);
        await f.page.evaluate(() => (document.getElementById("toast").textContent = ""));
      }
      assert.equal(f.dialogs.length, cases.length); // the confirmations, nothing else
    });

    test("discovery fills the phone address and names the phone", async (t) => {
      const f = await open(t);
      f.api.replies["discover-phone"] = { status: 200, body: '{"host":"192.168.8.3","apiPort":1,"tunnelPort":2,"name":""}' };
      await f.page.fill("#phoneCode", "abcd");
      await f.page.click("#discoverPhone");
      await f.waitToast("已发现手机：192.168.8.3");
      assert.equal(await f.value("phoneHost"), "192.168.8.3");
      assert.equal(await f.page.isChecked("#viaPhone"), true);
      assert.equal(await f.disabled("discoverPhone"), false);
      assert.deepEqual(JSON.parse(f.api.calls("discover-phone")[0].body), { phoneCode: "abcd" });
    });

    test("adding a workspace: disabled until a folder is given, even when paired", async (t) => {
      const f = await open(t);
      await f.setState({ paired: true, deviceName: "pc" });
      assert.equal(await f.disabled("addWorkspace"), true);
      await f.page.fill("#folder", "   ");
      assert.equal(await f.disabled("addWorkspace"), true);
      await f.setState({ paired: true, deviceName: "pc" });
      assert.equal(await f.disabled("addWorkspace"), true);

      f.api.replies["choose-folder"] = { status: 200, body: '{"path":"/home/u/proj","name":"proj"}' };
      await f.page.click("#choose");
      await f.page.waitForFunction(() => document.getElementById("folder").value === "/home/u/proj");
      assert.deepEqual(JSON.parse(f.api.calls("choose-folder")[0].body), { initial: "   " });
      assert.equal(await f.value("workspaceName"), "proj");
      assert.equal(await f.disabled("addWorkspace"), false);

      f.api.replies.workspace = { status: 201, body: '{"workspace":{"id":"w1","name":"proj","path":"/home/u/proj"}}' };
      await f.page.click("#addWorkspace");
      await f.waitToast("工作区已添加到 Halvane 左侧");
      assert.equal(await f.text("workspaceResult"), "已添加工作区：proj · /home/u/proj");
      assert.equal(await f.page.isVisible("#workspaceResult"), true);
      assert.deepEqual(JSON.parse(f.api.calls("workspace")[0].body), { path: "/home/u/proj", name: "proj" });

      // Added at the service but not saved here: the page says so instead of the success.
      f.api.replies.workspace = {
        status: 201,
        body: '{"workspace":{"id":"w2","name":"proj","path":"/home/u/proj"},"warning":"工作区已添加，但无法保存到本机设置：x"}',
      };
      await f.page.click("#addWorkspace");
      await f.waitToast("工作区已添加，但无法保存到本机设置：x");
    });

    test("a cancelled folder dialog shows its message and changes no field", async (t) => {
      const f = await open(t);
      f.api.replies["choose-folder"] = { status: 400, body: '{"error":"没有选择文件夹"}' };
      await f.page.fill("#folder", "/srv");
      await f.page.click("#choose");
      await f.waitToast("没有选择文件夹");
      assert.equal(await f.value("folder"), "/srv");
      assert.equal(await f.disabled("choose"), false);
    });

    test("declining the clear confirmation sends no request", async (t) => {
      const f = await open(t);
      await f.page.fill("#code", "ABCD");
      await f.page.click("#clear");
      await f.page.waitForTimeout(300);
      assert.deepEqual(f.dialogs, [
        { type: "confirm", message: "清除本机连接设置，并撤销 Halvane 上的这台设备？相关远程工作区会移除，对话会保留到本地 Chat。" },
      ]);
      assert.equal(f.api.calls("clear").length, 0);
      assert.equal(await f.value("code"), "ABCD");
    });

    test("an accepted clear empties the fields and goes back to a temporary pairing", async (t) => {
      const f = await open(t);
      await f.setState({
        paired: true,
        deviceName: "pc",
        persistent: true,
        relay: { host: "10.0.0.9", name: "" },
        workspace: { id: "w", name: "n", path: "/p" },
      });
      await f.page.fill("#folder", "/p");
      await f.page.fill("#workspaceName", "n");
      f.api.replies.clear = { status: 200, body: '{"ok":true,"warning":"旧服务器授权已经失效或无法访问；本机设置仍已清除，可以重新配对。"}' };
      f.api.state = { ...unpaired, status: "连接设置已清除" };
      f.acceptConfirm = true;
      await f.page.click("#clear");
      await f.waitToast("连接设置已清除");
      for (const id of ["code", "phoneHost", "phoneCode", "folder", "workspaceName"]) assert.equal(await f.value(id), "", id);
      assert.equal(await f.page.isChecked("#viaPhone"), false);
      assert.equal(await f.page.isVisible("#workspaceResult"), false);
      assert.equal(await f.active("temporaryMode"), true);
      assert.deepEqual(f.api.calls("clear").map((c) => JSON.parse(c.body)), [{}]);
    });
  });
});

// Timed cases run alone, after the side-by-side ones: with a dozen pages and their stub servers
// busy in this process, a reply can take longer than the times they measure.
describe("connector page, timed alone", () => {
  test("with the server gone, polling keeps retrying once a second without showing anything, and recovers", async (t) => {
    const f = await open(t);
    await f.setState({ status: "连接成功", connected: true, running: true, logs: ["10:00:00  连接成功"] });
    f.api.gone = true;
    await f.page.waitForTimeout(3500);
    // Once a second: neither a tight loop nor given up.
    assert.ok(f.api.refused >= 2 && f.api.refused <= 5, `attempts while gone: ${f.api.refused}`);
    assert.deepEqual(f.dialogs, []);
    assert.equal(await f.toast(), null);
    assert.equal(await f.text("statusText"), "连接成功");
    assert.equal(await f.text("log"), "10:00:00  连接成功");
    f.api.gone = false;
    await f.setState({ status: "已断开" });
    assert.equal(await f.text("statusText"), "已断开");
  });

  test("the toast hides 2.6 s after the latest message", async (t) => {
    const f = await open(t);
    await f.setState({ running: true });
    // Timed inside the page, when each message is shown and when the toast hides: the test
    // process's own delays must not blur the 2.6 s.
    await f.page.evaluate(() => {
      const toast = document.getElementById("toast");
      window.toastTimes = { shown: [], hidden: [] };
      new MutationObserver((records) => {
        for (const r of records) {
          if (r.type === "childList") window.toastTimes.shown.push(performance.now());
          else if (!toast.classList.contains("show")) window.toastTimes.hidden.push(performance.now());
        }
      }).observe(toast, { childList: true, attributes: true, attributeFilter: ["class"] });
    });
    await f.page.click("#disconnect");
    await f.waitToast("已断开");
    await f.page.waitForTimeout(800);
    // Clicked from inside the page: the test's own click first waits for the page to settle.
    await f.page.$eval("#disconnect", (button) => button.click());
    await f.page.waitForFunction(() => window.toastTimes.shown.length === 2);
    await f.page.waitForSelector("#toast", { state: "hidden", timeout: 10000 });
    const { shown, hidden } = await f.page.evaluate(() => window.toastTimes);
    assert.ok(shown[1] - shown[0] < 2600, `the second message came after the first hid: ${shown}`);
    assert.equal(hidden.length, 1, "a new message restarts the time");
    assert.ok(hidden[0] - shown[1] >= 2500, `hidden ${hidden[0] - shown[1]} ms after the latest message`);
    assert.deepEqual(JSON.parse(f.api.calls("disconnect")[0].body), {});
  });
});
