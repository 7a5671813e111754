// The control page in a real browser: Debian's chromium, driven through
// playwright-core, against ui_fixture (an agent whose session the test steers
// with one JSON command per line).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { createRequire } from "node:module";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { marksOutsideTheirCell, twoMarks } from "./font_marks.mjs";

const fixturePath = process.env.VK_UI_FIXTURE;
const artifacts = process.env.VK_BROWSER_ARTIFACTS ?? join(import.meta.dirname ?? ".", "artifacts");
const waitLimit = 10_000;

const plainTitle = "Velkaro — Hỗ trợ từ xa";
const askTitle = "⚠ Cần bạn xác nhận — Velkaro";

// The agent under test: commands go in on stdin, events come back on stdout.
class Agent {
  constructor() {
    assert.ok(fixturePath, "VK_UI_FIXTURE names the fixture program");
    this.proc = spawn(fixturePath, [], { stdio: ["pipe", "pipe", "inherit"] });
    this.events = [];
    this.listeners = [];
    createInterface({ input: this.proc.stdout }).on("line", (line) => {
      const event = JSON.parse(line);
      this.events.push(event);
      this.listeners = this.listeners.filter((l) => !l(event));
    });
  }

  // The first event, past or future, that matches.
  event(match, what) {
    const seen = this.events.find(match);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("agent never reported " + what)), waitLimit);
      this.listeners.push((e) => {
        if (!match(e)) return false;
        clearTimeout(timer);
        resolve(e);
        return true;
      });
    });
  }

  // A link that opens the page once.
  async url() {
    return (await this.event((e) => e.event === "url", "its URL")).url;
  }
  // The page's own address, which opens the page but does not act.
  async pageAddress() {
    return (await this.event((e) => e.event === "url", "its URL")).page;
  }
  async freshLink() {
    const events = await this.do({ do: "link" });
    return events.find((e) => e.event === "link").url;
  }

  // Runs one command and waits for its acknowledgement.
  async do(command) {
    const acks = this.events.filter((e) => e.event === "ok").length;
    const replies = this.events.length;
    this.proc.stdin.write(JSON.stringify(command) + "\n");
    await this.event((e) => e.event === "ok" && this.events.filter((x) => x.event === "ok").length > acks,
      "acknowledgement of " + command.do);
    return this.events.slice(replies);
  }

  async log(entry) {
    const events = await this.do({ do: "log", ...entry });
    return events.find((e) => e.event === "logged").index;
  }

  async query() {
    const events = await this.do({ do: "query" });
    return events.find((e) => e.event === "state");
  }

  kill() {
    if (this.proc.exitCode === null) this.proc.kill("SIGKILL");
  }
}

let browser;

// playwright gives every launch a fresh profile (--user-data-dir); nothing
// may reach the network. withScrollBars: as a desktop draws them, which
// headless mode leaves out.
const launch = ({ withScrollBars = false } = {}) => chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  ...(withScrollBars ? { ignoreDefaultArgs: ["--hide-scrollbars"] } : {}),
  args: [
    "--no-sandbox",
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
  ],
});

before(async () => {
  browser = await launch();
});

after(async () => {
  await browser?.close();
});

// A fresh agent and a page open on it; the page's script errors fail the test.
async function open(t, { clockSkewMs = 0, viewport = { width: 900, height: 900 }, deviceScaleFactor = 1, on = browser } = {}) {
  const agent = new Agent();
  t.after(() => agent.kill());
  const url = await agent.url();
  const context = await on.newContext({ viewport, deviceScaleFactor });
  t.after(() => context.close());
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  // A refused connection to a stopped agent is expected; anything else is not.
  page.on("console", (m) => {
    if (m.type() === "error" && !/Failed to load resource/.test(m.text())) errors.push(m.text());
  });
  t.after(() => assert.deepEqual(errors, [], "no script or policy errors on the page"));
  if (clockSkewMs) {
    await page.addInitScript((skew) => {
      const realNow = Date.now;
      Date.now = () => realNow() + skew;
    }, clockSkewMs);
  }
  await page.goto(url);
  return { agent, page, url };
}

async function textOf(page, selector) {
  return page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
}

// Waits until the element's text is the expected one (a string) or matches it
// (a RegExp); a failure names what the page showed instead.
async function waitForText(page, selector, expected) {
  const deadline = Date.now() + waitLimit;
  let actual;
  for (;;) {
    actual = await textOf(page, selector);
    const ok = expected instanceof RegExp ? expected.test(actual ?? "") : actual === expected;
    if (ok) return actual;
    if (Date.now() > deadline) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`${selector} shows ${JSON.stringify(actual)}, expected ${expected}`);
}

async function waitUntil(page, fn, arg, what) {
  try {
    await page.waitForFunction(fn, arg, { timeout: waitLimit, polling: 50 });
  } catch {
    assert.fail("the page never showed " + what);
  }
}

const isVisible = (page, selector) => page.evaluate((s) => {
  const el = document.querySelector(s);
  return Boolean(el) && !el.closest("[hidden]") && el.getClientRects().length > 0;
}, selector);

test("the code shows as dots, then as the agent's code", async (t) => {
  const { agent, page } = await open(t);
  await waitForText(page, "#pillText", "Đang kết nối tới máy chủ…");
  assert.equal(await textOf(page, "#code"), "····-····");
  assert.equal(await page.title(), plainTitle);
  assert.equal(await textOf(page, "#logEmpty"), "Chưa có thao tác nào.");
  await waitForText(page, "#meta", /^Máy: .+ · Linux · Quyền quản trị: không · Phiên bản 0\.1\.0$/);

  await agent.do({ do: "status", status: "waiting", code: "K7QX2M9P" });
  await waitForText(page, "#code", "K7QX-2M9P");
  assert.equal(await textOf(page, "#pillText"), "Chờ kỹ thuật viên nhập mã");
  assert.equal(await page.getAttribute("#pill", "class"), "pill waiting");
  assert.equal(await textOf(page, "#codeHint"),
    "Đọc mã này cho kỹ thuật viên Velkaro. Không đưa mã cho người lạ gọi đến.");

  await agent.do({ do: "elevated", value: true });
  await agent.do({ do: "status", status: "rebooting" });
  await waitForText(page, "#pillText", "rebooting");
  await waitForText(page, "#meta", /Quyền quản trị: có/);
});

test("a pending prompt shows its card and countdown; allowing it removes the card at once", async (t) => {
  const { agent, page } = await open(t);
  await agent.do({
    do: "ask", kind: "command", seconds: 90,
    title: "Kỹ thuật viên muốn chạy lệnh",
    detail: "Remove-Item C:\\Temp\\*.log -Recurse\nRestart-Service Spooler",
    reason: "Lệnh xóa file",
  });
  await waitUntil(page, () => document.querySelectorAll(".prompt").length === 1, undefined, "the prompt card");
  assert.equal(await page.title(), askTitle);
  assert.equal(await textOf(page, ".prompt h2"), "Kỹ thuật viên muốn chạy lệnh");
  assert.equal(await textOf(page, ".prompt .why"), "Vì sao hỏi bạn: Lệnh xóa file");
  assert.equal(await textOf(page, ".prompt pre"), "Remove-Item C:\\Temp\\*.log -Recurse\nRestart-Service Spooler");
  const seconds = Number((await waitForText(page, ".countdown", /^Tự từ chối sau \d+ giây$/)).match(/\d+/)[0]);
  assert.ok(seconds >= 85 && seconds <= 90, "countdown " + seconds);

  await page.click("text=Cho phép");
  assert.equal(await page.locator(".prompt").count(), 0, "gone before the next poll");
  const answered = await agent.event((e) => e.event === "answered", "the answer");
  assert.deepEqual(answered, { event: "answered", title: "Kỹ thuật viên muốn chạy lệnh", allowed: true, answered: true });
  await waitUntil(page, (t) => document.title === t, plainTitle, "the plain title again");
  assert.equal(await page.locator(".prompt").count(), 0, "the card does not come back");
});

test("refusing a pairing question sends false; its detail keeps line breaks", async (t) => {
  const { agent, page } = await open(t);
  await agent.do({ do: "ask", kind: "pair", seconds: 110, title: "Cho phép kỹ thuật viên kết nối?",
    detail: "Kỹ thuật viên: Anh Tuấn\nMáy: PC-KETOAN", reason: "" });
  await waitUntil(page, () => document.querySelectorAll(".prompt").length === 1, undefined, "the pairing card");
  assert.equal(await page.locator(".prompt .why").count(), 0, "no reason line without a reason");
  assert.equal(await page.locator(".prompt pre").count(), 0);
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector(".prompt p")).whiteSpace), "pre-line");
  await page.click("text=Từ chối");
  const answered = await agent.event((e) => e.event === "answered", "the answer");
  assert.equal(answered.allowed, false);
  assert.equal(answered.answered, true);
});

test("countdowns follow the agent's clock when the browser's is 5 minutes off", async (t) => {
  for (const skew of [5 * 60_000, -5 * 60_000]) {
    const { agent, page } = await open(t, { clockSkewMs: skew });
    await agent.do({ do: "ask", kind: "command", seconds: 90, title: "Chạy lệnh?", detail: "ipconfig /all" });
    const text = await waitForText(page, ".countdown", /^Tự từ chối sau \d+ giây$/);
    const seconds = Number(text.match(/\d+/)[0]);
    assert.ok(seconds >= 85 && seconds <= 90, `skew ${skew}: countdown ${seconds}`);
    await agent.do({ do: "end", reason: "Bạn đã ngắt kết nối." });
  }
});

test("the ask-every box posts its state and is not overwritten while focused", async (t) => {
  const { agent, page } = await open(t);
  await waitForText(page, "#pillText", "Đang kết nối tới máy chủ…");
  await page.click("#askEvery");
  await waitUntilAgent(agent, (s) => s.askEvery === true, "askEvery on");

  // The agent turns it off while the box has the focus: the box keeps its tick.
  await agent.do({ do: "askEvery", value: false });
  const polls = await countStatePolls(page, 2);
  assert.ok(polls >= 2);
  assert.equal(await page.isChecked("#askEvery"), true);

  await page.evaluate(() => document.activeElement.blur());
  await waitUntil(page, () => !document.querySelector("#askEvery").checked, undefined, "the box following the agent");

  await page.click("#askEvery");
  await waitUntilAgent(agent, (s) => s.askEvery === true, "askEvery on again");
  await page.click("#askEvery");
  await waitUntilAgent(agent, (s) => s.askEvery === false, "askEvery off");
});

test("opened from a file as the agent opens it, the page acts through a cookie that no script sees", async (t) => {
  const agent = new Agent();
  t.after(() => agent.kill());
  const link = await agent.url();
  const folder = mkdtempSync(join(tmpdir(), "vk-browser-"));
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  // The page that the agent leaves for the browser, as it writes it.
  const file = join(folder, "velkaro-agent.html");
  writeFileSync(file, `<!doctype html><meta charset="utf-8"><meta name="referrer" content="no-referrer">` +
    `<meta http-equiv="refresh" content="0;url=${link}"><title>Velkaro Agent</title>\n`);
  const context = await browser.newContext();
  t.after(() => context.close());
  const page = await context.newPage();
  await page.goto("file://" + file);
  await waitUntil(page, (address) => location.href === address, await agent.pageAddress(), "the page's own address");
  await waitForText(page, "#pillText", "Đang kết nối tới máy chủ…");
  assert.equal(await page.evaluate(() => document.cookie), "", "the cookie is the browser's, not the script's");
  const cookies = await context.cookies();
  assert.equal(cookies.length, 1);
  assert.equal(cookies[0].httpOnly, true);
  assert.equal(cookies[0].sameSite, "Strict");
  await page.click("#askEvery");
  await waitUntilAgent(agent, (s) => s.askEvery === true, "askEvery on from the page");

  // A second browser that has the same link, or the page's address from the
  // first one's history, sees the page but cannot act.
  const other = await browser.newContext();
  t.after(() => other.close());
  const late = await other.newPage();
  const refused = await late.goto(link);
  assert.equal(refused.status(), 403);
  assert.match(await late.textContent("body"), /chỉ mở trang điều khiển Velkaro được một lần/);
  await late.goto(await agent.pageAddress());
  await waitForText(late, "#pillText", "Đang kết nối tới máy chủ…");
  const status = await late.evaluate(async () => (await fetch("settings", {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ askEvery: false }),
  })).status);
  assert.equal(status, 403);
  assert.equal((await agent.query()).askEvery, true, "the first page's setting stands");

  // Opened through a fresh link, the second browser holds the page, and the
  // first one no longer does.
  await late.goto(await agent.freshLink());
  await late.click("#askEvery");
  await waitUntilAgent(agent, (s) => s.askEvery === false, "askEvery off from the page opened last");
  const stale = await page.evaluate(async () => (await fetch("end", {
    method: "POST", headers: { "Content-Type": "application/json" }, body: "{}",
  })).status);
  assert.equal(stale, 403);
  assert.equal((await agent.query()).status, "connecting");
  // Its own button says the click was not taken.
  assert.equal(await isVisible(page, "#stale"), false);
  await page.click("#endBtn");
  await page.waitForSelector("#stale", { state: "visible", timeout: waitLimit });
  assert.match(await textOf(page, "#stale"), /không còn điều khiển được phiên hỗ trợ/);
  assert.equal((await agent.query()).status, "connecting");
});

test("journal rows: status updates, danger lines, raw names and details as text", async (t) => {
  const { agent, page } = await open(t);
  const running = await agent.log({ tool: "run_command", detail: "Get-Service", status: "running", danger: "" });
  await waitForText(page, "#log li:first-child .tag", "Đang chạy");
  assert.equal(await isVisible(page, "#logEmpty"), false);
  assert.equal(await page.getAttribute("#log li:first-child .tag", "class"), "tag running");
  assert.match(await textOf(page, "#log li:first-child .time"), /^\d\d:\d\d:\d\d$/);

  await agent.do({ do: "setlog", index: running, status: "ok" });
  await waitForText(page, "#log li:first-child .tag", "Xong");

  await agent.log({ tool: "write_file", detail: "C:\\Windows\\System32\\drivers\\etc\\hosts",
    status: "waiting", danger: "Ghi vào thư mục hệ thống" });
  await waitForText(page, "#log li:first-child .danger", "⚠ Ghi vào thư mục hệ thống");
  assert.equal(await textOf(page, "#log li:first-child .tool"), "Ghi file");
  assert.equal(await textOf(page, "#log li:first-child .tag"), "Chờ bạn");

  const hostile = "<script>window.__ran = true</script><img src=x onerror=\"window.__ran = true\">";
  await agent.log({ tool: "format_disk", detail: hostile, status: "queued", danger: "" });
  await waitForText(page, "#log li:first-child .detail", hostile);
  assert.equal(await textOf(page, "#log li:first-child .tool"), "format_disk", "unknown tool by its raw name");
  assert.equal(await textOf(page, "#log li:first-child .tag"), "queued", "unknown status by its raw name");
  assert.equal(await page.locator("#log script, #log img").count(), 0);
  assert.equal(await page.evaluate(() => window.__ran), undefined);

  const rows = await page.$$eval("#log li .tool", (els) => els.map((e) => e.textContent));
  assert.deepEqual(rows, ["format_disk", "Ghi file", "Chạy lệnh"], "newest first");
});

// Thirty harmless lines with a deletion on line 15, far below the box's fold.
const longCommand = Array.from({ length: 30 }, (_, i) =>
  i === 14 ? "rm -rf \"/home/kh/Tài liệu\"" : `echo "bước ${i + 1}: kiểm tra máy in"`).join("\n");

test("a long command's dangerous line is shown in the question without scrolling", async (t) => {
  const withBars = await launch({ withScrollBars: true });
  t.after(() => withBars.close());
  const { agent, page } = await open(t, { on: withBars });
  await agent.do({ do: "ask", kind: "command", seconds: 90, title: "Kỹ thuật viên muốn: chạy một lệnh",
    detail: longCommand, reason: "Lệnh xóa file hoặc thư mục" });
  await waitUntil(page, () => document.querySelectorAll(".prompt pre").length === 1, undefined, "the command card");
  const seen = await page.evaluate(() => {
    const holder = [...document.querySelectorAll(".prompt *")].find((e) =>
      /dòng 15/.test(e.textContent) && e.textContent.includes("rm -rf") && !e.closest("pre") && e.children.length <= 2);
    if (!holder) return "nowhere outside the box";
    const r = holder.getBoundingClientRect();
    for (let up = holder.parentElement; up; up = up.parentElement) {
      if (getComputedStyle(up).overflowY === "visible") continue;
      const box = up.getBoundingClientRect();
      if (up !== document.documentElement && up !== document.body && (r.top < box.top || r.bottom > box.bottom))
        return "hidden inside " + up.tagName + "." + up.className;
    }
    return r.top >= 0 && r.bottom <= innerHeight ? "in view" : `off the window (${r.top}..${r.bottom})`;
  });
  assert.equal(seen, "in view");
  assert.equal(await textOf(page, ".prompt .marked li"), "dòng 15: rm -rf \"/home/kh/Tài liệu\" — Lệnh xóa file hoặc thư mục");
  assert.equal(await textOf(page, ".prompt .lines"), "30 dòng");
  // The box scrolls, and shows a bar that says so.
  const box = await page.evaluate(() => {
    const pre = document.querySelector(".prompt pre");
    const s = getComputedStyle(pre);
    const bar = pre.offsetWidth - pre.clientWidth - parseFloat(s.borderLeftWidth) - parseFloat(s.borderRightWidth);
    return { scrolls: pre.scrollHeight > pre.clientHeight, bar };
  });
  assert.equal(box.scrolls, true);
  assert.ok(box.bar > 0, "a scroll bar " + box.bar + " px wide");
  await keepScreenshot(page, "long-command.png");
  await page.click(".prompt .btn.deny");
  await agent.event((e) => e.event === "answered", "the answer");
});

test("a journal row opens to its whole detail and stays open", async (t) => {
  const { agent, page } = await open(t);
  const lines = Array.from({ length: 40 }, (_, i) => `Get-Item C:\\Dữ liệu\\tệp-${i + 1}.txt`).join("\n");
  const huge = "ổ".repeat(2500);  // past the journal's 2000-code-point cut
  const short = await agent.log({ tool: "read_file", status: "running", danger: "", detail: "C:\\nhật ký.txt" });
  await agent.log({ tool: "run_command", status: "ok", danger: "", detail: lines });
  await agent.log({ tool: "run_command", status: "ok", danger: "", detail: huge });
  await waitUntil(page, () => document.querySelectorAll("#log li").length === 3, undefined, "three rows");
  assert.equal(await page.locator("#log li:nth-child(3) .more").count(), 0, "a short detail has nothing to open");
  for (const [row, whole] of [[2, lines], [1, "ổ".repeat(2000) + "…"]]) {
    const detail = `#log li:nth-child(${row}) .detail`;
    const more = `#log li:nth-child(${row}) .more`;
    assert.equal(await page.getAttribute(more, "aria-expanded"), "false");
    assert.ok(await page.evaluate((d) => document.querySelector(d).scrollHeight > document.querySelector(d).clientHeight,
      detail), "cut before it is opened");
    await page.click(more);
    assert.equal(await page.getAttribute(more, "aria-expanded"), "true");
    assert.equal(await page.getAttribute(more, "aria-controls"), await page.getAttribute(detail, "id"));
    const shown = await page.evaluate((d) => {
      const e = document.querySelector(d);
      return { whole: e.scrollHeight <= e.clientHeight + 1, text: e.textContent };
    }, detail);
    assert.deepEqual(shown, { whole: true, text: whole });
  }
  // A poll that rebuilds the journal keeps the rows open.
  await agent.do({ do: "setlog", index: short, status: "ok" });
  await waitForText(page, "#log li:nth-child(3) .tag", "Xong");
  assert.equal(await page.getAttribute("#log li:nth-child(2) .more", "aria-expanded"), "true");
  // The keyboard closes it again.
  await page.focus("#log li:nth-child(2) .more");
  await page.keyboard.press("Enter");
  assert.equal(await page.getAttribute("#log li:nth-child(2) .more", "aria-expanded"), "false");
});

test("each way a call ends has its own tag, and a ran-but-failed command is not green", async (t) => {
  const { agent, page } = await open(t);
  const green = "rgb(53, 208, 138)";
  const cases = [
    { status: "ok", tag: "Xong", green: true },
    { status: "ok", outcome: "exit_code", exitCode: 3, tag: "Xong — mã thoát 3", green: false },
    { status: "ok", outcome: "timed_out", exitCode: 0, tag: "Hết thời gian", green: false },
    { status: "ok", outcome: "stopped", exitCode: 0, tag: "Đã dừng khi ngắt kết nối", green: false },
    { status: "error", outcome: "stopped", exitCode: 0, tag: "Đã dừng khi ngắt kết nối", green: false },
    { status: "denied", outcome: "lapsed", exitCode: 0, tag: "Hết giờ, không chạy", green: false },
    { status: "denied", tag: "Đã từ chối", green: false },
    { status: "error", outcome: "busy", exitCode: 0, tag: "Agent từ chối: đang bận", green: false },
  ];
  for (const c of cases) {
    const index = await agent.log({ tool: "run_command", status: "running", danger: "", detail: "exit 3" });
    await agent.do({ do: "setlog", index, status: c.status, ...(c.outcome ? { outcome: c.outcome, exitCode: c.exitCode } : {}) });
    const text = await waitForText(page, "#log li:first-child .tag", c.tag).catch((e) => e.message);
    assert.equal(text, c.tag, JSON.stringify(c));
    const colour = await page.evaluate(() => getComputedStyle(document.querySelector("#log li:first-child .tag")).color);
    assert.equal(colour === green, c.green, `${c.tag}: colour ${colour}`);
  }
  await assertAxeClean(page, "the journal with every ending");
  await keepScreenshot(page, "call-endings.png");
});

test("after a refusal or a lapse the announcement gives the outcome, not \"(Chờ bạn)\"", async (t) => {
  const { agent, page } = await open(t);
  await agent.log({ tool: "system_info", status: "ok", danger: "", detail: "Xem cấu hình máy" });
  await waitUntil(page, () => document.querySelectorAll("#log li").length === 1, undefined, "the first row");
  for (const [status, outcome, said] of [["denied", "lapsed", "Hết giờ, không chạy"], ["denied", undefined, "Đã từ chối"]]) {
    const index = await agent.log({ tool: "run_command", status: "waiting", danger: "", detail: "ipconfig /all" });
    await waitForText(page, "#announce", "Chạy lệnh: ipconfig /all (Chờ bạn)");
    await agent.do({ do: "setlog", index, status, ...(outcome ? { outcome } : {}) });
    await waitForText(page, "#announce", `Chạy lệnh: ipconfig /all (${said})`);
  }
});

test("disconnecting shows the end screen and polling stops", async (t) => {
  const { agent, page } = await open(t);
  await agent.do({ do: "pair", operator: "Anh Tuấn" });
  await waitForText(page, "#codeHint",
    "Đang trong phiên hỗ trợ với Anh Tuấn. Bấm “Ngắt kết nối” bất cứ lúc nào để dừng.");
  await page.click("#endBtn");
  const ended = await agent.event((e) => e.event === "ended", "the end of the session");
  assert.equal(ended.reason, "Bạn đã ngắt kết nối.");
  await waitForText(page, "#endReason", "Bạn đã ngắt kết nối.");
  assert.equal(await isVisible(page, "#ended"), true);
  assert.equal(await isVisible(page, "#live"), false);
  assert.equal(await textOf(page, "#pillText"), "Đã ngắt kết nối");
  assert.equal(await page.getAttribute("#pill", "class"), "pill ended");
  assert.equal(await countStatePolls(page, 0, 2500), 0, "no poll after the end");
  assert.equal(await isVisible(page, "#endNothing"), true, "nothing was left running");
  await keepScreenshot(page, "ended.png");
});

// The programs of this machine whose command line is the given one, as /proc
// shows them; an ended one that waits to be collected runs no more.
function runningWith(commandLine) {
  const pids = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readFileSync(`/proc/${name}/cmdline`, "utf8").split("\0").filter(Boolean).join(" ") !== commandLine) continue;
      if (/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${name}/stat`, "utf8"))) continue;
      pids.push(Number(name));
    } catch {
      // ended while being read
    }
  }
  return pids;
}

// Until the condition holds; a failure names what never came.
async function eventually(condition, what) {
  const deadline = Date.now() + waitLimit;
  while (!condition()) {
    if (Date.now() > deadline) assert.fail("never: " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// What a call left behind, in its own session too, is listed under its call.
// The seconds carry this run's number, so that the programs of a suite
// running beside this one on the machine are never counted or ended here.
const mark = process.pid;
const leftBehind = [`sleep 444.${mark}`, `sleep 777.${mark}`];
const leavingCall = `${leftBehind[0]} &\nsetsid nohup ${leftBehind[1]} &`;

const endLeftBehind = () => { for (const c of leftBehind) for (const pid of runningWith(c)) process.kill(pid, "SIGKILL"); };

async function endWithProgramsLeft(t, agent, page) {
  t.after(endLeftBehind);
  await agent.do({ do: "pair", operator: "Anh Tuấn" });
  const ran = await agent.do({ do: "run", command: leavingCall });
  assert.equal(ran.find((e) => e.event === "ran").ok, true);
  // The shell may end before its background children have become sleep.
  for (const c of leftBehind) await eventually(() => runningWith(c).length === 1, c + " runs after its call");
  await page.click("#endBtn");
  await waitUntil(page, () => document.querySelectorAll("#endLeftList li").length === 2, undefined,
    "the two programs left running");
}

test("the end screen lists what a call left running, with its call, and its button ends them", async (t) => {
  const { agent, page } = await open(t);
  await endWithProgramsLeft(t, agent, page);
  const rows = await page.$$eval("#endLeftList li", (items) => items.map((li) => ({
    name: li.querySelector(".name").textContent,
    line: li.querySelector("code").textContent,
    by: li.querySelector(".by").textContent,
  })));
  rows.sort((a, b) => a.line.localeCompare(b.line));
  assert.deepEqual(rows, leftBehind.map((line) => ({ name: "sleep", line, by: "Do thao tác: " + leavingCall })));
  assert.equal(await isVisible(page, "#endNothing"), false, "the sentence is not shown while programs run");
  assert.equal(await isVisible(page, "#endAllBtn"), true);
  await keepScreenshot(page, "ended-left-running.png");

  await page.click("#endAllBtn");
  await waitForText(page, "#endLeftDone", "Đã dừng tất cả. Không còn gì chạy trên máy bạn. Bạn có thể đóng trang này.");
  for (const c of leftBehind) assert.deepEqual(runningWith(c), [], c + " was ended");
  assert.equal(await isVisible(page, "#endAllBtn"), false, "nothing left to choose");
  await agent.event((e) => e.event === "ended", "the end, once settled");
});

test("programs the customer lets run are left running and the page stops asking", async (t) => {
  const { agent, page } = await open(t);
  await endWithProgramsLeft(t, agent, page);
  await page.click("#keepBtn");
  await waitForText(page, "#endLeftDone", "Các chương trình trên vẫn chạy trên máy bạn. Bạn có thể đóng trang này.");
  await agent.event((e) => e.event === "ended", "the end, once settled");
  for (const c of leftBehind) assert.equal(runningWith(c).length, 1, c + " still runs");
  assert.equal(await isVisible(page, "#endNothing"), false);
});

test("an agent killed while it shows what was left says it cannot tell, never that nothing runs", async (t) => {
  const { agent, page } = await open(t);
  await endWithProgramsLeft(t, agent, page);
  agent.kill();
  await waitUntil(page, () => !document.querySelector("#endUnknown").hidden, undefined, "that it cannot tell");
  assert.equal(await isVisible(page, "#endNothing"), false);
  assert.equal(await isVisible(page, "#endAllBtn"), false, "no button that nothing would answer");
});

test("the end screen waits for the end's look at the machine, then lists each change with its call", async (t) => {
  const { agent, page } = await open(t);
  await agent.do({ do: "pair", operator: "Anh Tuấn" });
  await agent.do({ do: "placesFirst" });
  await agent.do({ do: "placesCall", line: "203.0.113.9 vietcombank.com.vn" });
  await agent.do({ do: "end", reason: "Kỹ thuật viên đã kết thúc phiên hỗ trợ." });
  await waitForText(page, "#changesNote", "Đang xem lại những gì phiên đã thay đổi trên máy…");
  assert.ok(await countStatePolls(page, 2) >= 2, "the page keeps asking while the end reads the machine");
  await agent.do({ do: "placesEnd" });
  await waitForText(page, "#changesList li:first-child",
    /^Thêm dòng vào file hosts: 203\.0\.113\.9 vietcombank\.com\.vnDo thao tác: Chạy lệnh lúc \d\d:\d\d:\d\d: echo '203\.0\.113\.9/);
  assert.equal(await page.getAttribute("#changesList li:first-child", "class"), "added");
  assert.equal(await isVisible(page, "#changesNote"), false);
  assert.equal(await countStatePolls(page, 0, 2500), 0, "no poll once the list is in");
  await keepScreenshot(page, "ended-changes.png");
});

test("an agent that is killed leaves the page on its end screen", async (t) => {
  const { agent, page } = await open(t);
  await agent.do({ do: "status", status: "waiting", code: "K7QX2M9P" });
  await waitForText(page, "#code", "K7QX-2M9P");
  agent.kill();
  await waitForText(page, "#endReason", "Chương trình Velkaro Agent đã đóng.");
  assert.equal(await isVisible(page, "#live"), false);
  assert.equal(await isVisible(page, "#endUnknown"), true, "it cannot tell what was left");
  assert.equal(await isVisible(page, "#endNothing"), false, "nor say that nothing runs");
  assert.equal(await page.getAttribute("#pill", "class"), "pill ended");
  assert.equal(await textOf(page, "#pillText"), "Đã ngắt kết nối");
});

const vietnameseDetail = "Ổ đĩa C: · quyền quản trị · hỗ trợ\nD:\\Khách hàng\\Báo cáo tháng 5 (bản sửa đổi).xlsx";

test("Vietnamese letters with two marks are drawn whole in the monospaced lines", async (t) => {
  const { agent, page } = await open(t);
  await agent.log({ tool: "list_dir", status: "ok", danger: "", detail: vietnameseDetail });
  await agent.do({ do: "ask", kind: "command", seconds: 90, title: "Kỹ thuật viên muốn chạy lệnh",
    detail: "Get-ChildItem \"D:\\Khách hàng\\Hỗ trợ\" # Ổ đĩa, quyền, " + twoMarks, reason: "" });
  await waitUntil(page, () => document.querySelectorAll(".prompt pre").length === 1 &&
    document.querySelectorAll("#log li .detail").length === 1, undefined, "the command box and the journal detail");
  await page.evaluate(() => document.fonts.ready);
  mkdirSync(artifacts, { recursive: true });
  await page.locator("#log li .detail").screenshot({ path: join(artifacts, "vietnamese-journal-detail.png") });
  await page.locator(".prompt pre").screenshot({ path: join(artifacts, "vietnamese-command-box.png") });
  for (const selector of ["#log li .detail", ".prompt pre"]) {
    const family = await page.evaluate((s) => getComputedStyle(document.querySelector(s)).fontFamily, selector);
    assert.deepEqual(await marksOutsideTheirCell(page, selector), [],
      `${selector} (${family}) sets marks beside their letters`);
    // A plain Debian desktop lacks the font that scripts/setup.sh installs
    // here: what the list falls back to must draw them right as well.
    assert.deepEqual(await marksOutsideTheirCell(page, selector, { without: ["Noto Sans Mono"] }), [],
      `${selector} without Noto Sans Mono sets marks beside their letters`);
  }
});

test("a paired session with a pending question, as the customer sees it", async (t) => {
  const { agent, page } = await open(t);
  await agent.do({ do: "status", status: "waiting", code: "K7QX2M9P" });
  await agent.do({ do: "pair", operator: "Anh Tuấn" });
  await agent.log({ tool: "connect", status: "ok", danger: "",
    detail: "Bạn đã cho phép Anh Tuấn toàn quyền hỗ trợ trong phiên này" });
  await agent.log({ tool: "system_info", status: "ok", danger: "", detail: "Xem cấu hình máy, ổ đĩa và mạng" });
  await agent.log({ tool: "run_command", status: "ok", danger: "",
    detail: "Get-Printer | Select-Object Name, PrinterStatus" });
  await agent.log({ tool: "read_file", status: "error", danger: "", detail: "C:\\ProgramData\\Printers\\spool.log" });
  await agent.log({ tool: "run_command", status: "running", danger: "Khởi động lại dịch vụ hệ thống",
    detail: "Restart-Service -Name Spooler -Force" });
  await agent.do({ do: "ask", kind: "command", seconds: 90,
    title: "Kỹ thuật viên muốn chạy lệnh",
    detail: "Remove-Item \"C:\\Windows\\System32\\spool\\PRINTERS\\*\" -Force\nStart-Service Spooler",
    reason: "Lệnh xóa file trong thư mục hệ thống" });
  await waitUntil(page, () => document.querySelectorAll(".prompt").length === 1 &&
    document.querySelectorAll("#log li").length === 5, undefined, "the prompt and five journal rows");
  await waitForText(page, "#pillText", "Kỹ thuật viên đang kết nối");
  await keepScreenshot(page, "control-page.png");
  await page.click("text=Từ chối");
  await agent.event((e) => e.event === "answered", "the answer");
});

// Kept under artifacts/ for a person to look at.
async function keepScreenshot(page, name) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, name), fullPage: true });
}

// Counts the page's state requests over a spell; with atLeast > 0, returns as
// soon as that many have completed.
async function countStatePolls(page, atLeast, spellMs = 5000) {
  let count = 0;
  const seen = (r) => { if (r.url().endsWith("/state")) count++; };
  page.on("requestfinished", seen);
  page.on("requestfailed", seen);
  const end = Date.now() + spellMs;
  while (Date.now() < end && !(atLeast > 0 && count >= atLeast)) await new Promise((r) => setTimeout(r, 50));
  page.off("requestfinished", seen);
  page.off("requestfailed", seen);
  return count;
}

async function waitUntilAgent(agent, predicate, what) {
  const deadline = Date.now() + waitLimit;
  for (;;) {
    const state = await agent.query();
    if (predicate(state)) return state;
    if (Date.now() > deadline) assert.fail("the agent never had " + what + ": " + JSON.stringify(state));
    await new Promise((r) => setTimeout(r, 50));
  }
}

// --- The page for every customer: axe-core, keyboard, screen readers, reflow ---

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
// With axe-core's best practices, which hold the order of headings.
const wcagTags = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"];

// axe-core's WCAG 2.1 A and AA rules and best practices on what the page shows now; a violation
// fails with the rule and the elements it names.
async function assertAxeClean(page, what) {
  // Evaluated through the debugger, which the page's own policy does not govern.
  if (!(await page.evaluate(() => typeof window.axe !== "undefined"))) await page.evaluate(axeSource);
  const result = await page.evaluate((tags) => window.axe.run(document, { runOnly: { type: "tag", values: tags } }),
    wcagTags);
  const found = result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  assert.deepEqual(found, [], what + ": axe-core violations");
  assert.ok(result.passes.length > 0, what + ": axe-core ran its rules");
}

// Nothing scrolls sideways and no visible element reaches past the window.
async function assertReflows(page, what) {
  const overflow = await page.evaluate(() => {
    const root = document.documentElement;
    const out = [];
    if (root.scrollWidth > root.clientWidth) out.push(`page ${root.scrollWidth} > ${root.clientWidth}`);
    for (const e of document.querySelectorAll("body *")) {
      if (e.closest("[hidden], .sr-only") || !e.getClientRects().length) continue;
      const r = e.getBoundingClientRect();
      if (r.right > root.clientWidth + 0.5 || r.left < -0.5) out.push(`${e.tagName}.${e.className} ${r.left}..${r.right}`);
      const style = getComputedStyle(e);
      if (style.overflowX === "hidden" && e.scrollWidth > e.clientWidth + 1 && !e.classList.contains("detail"))
        out.push(`${e.tagName}.${e.className} cut ${e.scrollWidth} > ${e.clientWidth}`);
    }
    return out;
  });
  assert.deepEqual(overflow, [], what + ": nothing cut or scrolling sideways");
}

const layouts = [
  { name: "1280px", viewport: { width: 1280, height: 900 }, deviceScaleFactor: 1 },
  { name: "900px", viewport: { width: 900, height: 900 }, deviceScaleFactor: 1 },
  { name: "320px", viewport: { width: 320, height: 640 }, deviceScaleFactor: 1 },
  // A 1280 × 900 window at 200 % zoom lays out 640 × 450 CSS pixels.
  { name: "zoom200", viewport: { width: 640, height: 450 }, deviceScaleFactor: 2 },
];

// Every state a customer meets, in order, on one agent.
const pageStates = [
  ["connecting", async () => {}, (page) => waitForText(page, "#pillText", "Đang kết nối tới máy chủ…")],
  ["waiting", (agent) => agent.do({ do: "status", status: "waiting", code: "K7QX2M9P" }),
    (page) => waitForText(page, "#code", "K7QX-2M9P")],
  ["pairing-prompt", (agent) => agent.do({ do: "ask", kind: "pair", seconds: 110,
    title: "Anh Tuấn muốn kết nối để sửa máy của bạn",
    detail: "Nếu cho phép, kỹ thuật viên có TOÀN QUYỀN thao tác trên máy này trong suốt phiên.\nChỉ bấm Cho phép nếu chính bạn vừa đọc mã.",
    reason: "" }),
  (page) => waitUntil(page, () => document.querySelectorAll(".prompt").length === 1, undefined, "the pairing card")],
  ["paired-journal", async (agent, page) => {
    await page.click(".prompt .btn.allow");
    await agent.event((e) => e.event === "answered", "the answer");
    await agent.do({ do: "pair", operator: "Anh Tuấn" });
    const entries = [
      { tool: "connect", status: "ok", danger: "", detail: "Bạn đã cho phép Anh Tuấn toàn quyền hỗ trợ trong phiên này" },
      { tool: "system_info", status: "ok", danger: "", detail: "Xem cấu hình máy, ổ đĩa và mạng" },
      { tool: "run_command", status: "ok", danger: "", detail: "Get-ChildItem \"C:\\Users\\Khách hàng\\Tài liệu\" -Recurse | Measure-Object" },
      { tool: "read_file", status: "error", danger: "", detail: "C:\\ProgramData\\Printers\\spool.log" },
      { tool: "write_file", status: "ok", danger: "Ghi vào thư mục hệ thống", detail: "C:\\Windows\\System32\\drivers\\etc\\hosts" },
      { tool: "list_dir", status: "ok", danger: "", detail: "D:\\Ảnh gia đình\\2026" },
      { tool: "screenshot", status: "ok", danger: "", detail: "Chụp màn hình" },
      { tool: "run_command", status: "denied", danger: "Lệnh xóa file", detail: "Remove-Item C:\\Temp -Recurse -Force" },
      { tool: "run_command", status: "running", danger: "", detail: "ping -n 20 velkaro.vn" },
    ];
    for (const e of entries) await agent.log(e);
  }, (page) => waitUntil(page, () => document.querySelectorAll("#log li").length === 9, undefined, "nine journal rows")],
  ["ask-every-prompt", async (agent) => {
    await agent.do({ do: "askEvery", value: true });
    await agent.do({ do: "ask", kind: "command", seconds: 90, title: "Kỹ thuật viên muốn chạy lệnh",
      detail: "Remove-Item \"C:\\Windows\\System32\\spool\\PRINTERS\\*\" -Force\nStart-Service Spooler",
      reason: "Lệnh xóa file trong thư mục hệ thống" });
  }, (page) => waitUntil(page, () => document.querySelectorAll(".prompt pre").length === 1, undefined, "the command card")],
  ["long-command-prompt", async (agent, page) => {
    await page.click(".prompt .btn.allow");
    await agent.event((e) => e.event === "answered" && e.allowed, "the allowed command");
    await agent.do({ do: "ask", kind: "command", seconds: 90, title: "Kỹ thuật viên muốn: chạy một lệnh",
      detail: longCommand, reason: "Lệnh xóa file hoặc thư mục" });
    const index = await agent.log({ tool: "run_command", status: "running", danger: "", detail: longCommand });
    await agent.do({ do: "setlog", index, status: "ok", outcome: "exit_code", exitCode: 3 });
    for (const outcome of ["timed_out", "stopped", "lapsed"]) {
      const i = await agent.log({ tool: "run_command", status: "running", danger: "", detail: "sleep 100" });
      await agent.do({ do: "setlog", index: i, status: outcome === "lapsed" ? "denied" : "ok", outcome });
    }
  }, async (page) => {
    await waitUntil(page, () => document.querySelectorAll(".prompt .marked").length === 1 &&
      document.querySelectorAll("#log .tag.lapsed").length === 1 && document.querySelector("#log .more"),
    undefined, "the long command's card and its journal row");
    await page.click("#log .more");
  }],
  ["ended", async (agent, page) => {
    await page.click(".prompt .btn.deny");
    await agent.event((e) => e.event === "answered" && !e.allowed, "the refusal");
    // The journal's call still shown running ends, as the end's kill ends it.
    await agent.do({ do: "setlog", index: 8, status: "ok" });
    await agent.do({ do: "run", command: leftBehind[0] + " &" });
    await agent.do({ do: "end", reason: "Bạn đã ngắt kết nối." });
  }, (page) => waitForText(page, "#endReason", "Bạn đã ngắt kết nối.")],
  ["left-running", async () => {},
    (page) => waitUntil(page, () => document.querySelectorAll("#endLeftList li").length === 1, undefined, "the program left")],
  ["left-ended", (agent, page) => page.click("#endAllBtn"),
    (page) => waitForText(page, "#endLeftDone", /^Đã dừng tất cả/)],
];

test("every state passes axe-core's WCAG 2.1 A and AA rules and reflows at 320 px and 200 % zoom", async (t) => {
  t.after(endLeftBehind);
  for (const layout of layouts) {
    const { agent, page } = await open(t, layout);
    for (const [name, act, shown] of pageStates) {
      await act(agent, page);
      await shown(page);
      const what = `${name} at ${layout.name}`;
      await assertAxeClean(page, what);
      await assertReflows(page, what);
      await keepScreenshot(page, `a11y-${layout.name}-${name}.png`);
    }
    agent.kill();
  }
});

const focusedName = (page) => page.evaluate(() => {
  const e = document.activeElement;
  return e === document.body ? "body" : e.id || e.textContent.trim() || e.tagName;
});

test("the keyboard reaches every control in reading order, and a question takes and gives back the focus", async (t) => {
  const { agent, page } = await open(t);
  await agent.do({ do: "status", status: "waiting", code: "K7QX2M9P" });
  await waitForText(page, "#code", "K7QX-2M9P");
  const order = [];
  for (let i = 0; i < 2; i++) {
    await page.keyboard.press("Tab");
    order.push(await focusedName(page));
  }
  assert.deepEqual(order, ["askEvery", "endBtn"]);
  const ring = await page.evaluate(() => {
    const s = getComputedStyle(document.activeElement);
    return { style: s.outlineStyle, width: parseFloat(s.outlineWidth) };
  });
  assert.notEqual(ring.style, "none", "a visible focus ring");
  assert.ok(ring.width >= 2, "focus ring width " + ring.width);

  await page.keyboard.press("Shift+Tab");
  assert.equal(await focusedName(page), "askEvery");
  await page.keyboard.press("Space");
  await waitUntilAgent(agent, (s) => s.askEvery === true, "askEvery on from the keyboard");

  // A question takes the focus to its title, inside an alert dialog named by
  // the title and described by the reason and the detail.
  await agent.do({ do: "ask", kind: "command", seconds: 90, title: "Kỹ thuật viên muốn chạy lệnh",
    detail: "Get-Service", reason: "Bạn đang bật chế độ hỏi trước mọi thao tác" });
  await waitUntil(page, () => document.activeElement?.matches(".prompt h2"), undefined, "the focus on the question");
  const dialog = await page.evaluate(() => {
    const card = document.activeElement.closest(".prompt");
    const text = (ids) => ids.split(" ").map((id) => document.getElementById(id).textContent).join(" | ");
    return { role: card.getAttribute("role"), name: text(card.getAttribute("aria-labelledby")),
      description: text(card.getAttribute("aria-describedby")), focused: document.activeElement.textContent };
  });
  assert.deepEqual(dialog, { role: "alertdialog", name: "Kỹ thuật viên muốn chạy lệnh",
    description: "Vì sao hỏi bạn: Bạn đang bật chế độ hỏi trước mọi thao tác | 1 dòng | Get-Service",
    focused: "Kỹ thuật viên muốn chạy lệnh" });
  const snapshot = await page.locator(".prompt").ariaSnapshot();
  assert.match(snapshot, /alertdialog "Kỹ thuật viên muốn chạy lệnh"/);
  // The countdown is a timer that is not read out by itself.
  assert.deepEqual(await page.evaluate(() => {
    const c = document.querySelector(".countdown");
    return [c.getAttribute("role"), c.getAttribute("aria-live"), Boolean(c.closest("[aria-live=polite], [role=status]"))];
  }), ["timer", "off", false]);

  // Tab goes through the command's box to the buttons in the order they stand.
  const through = [];
  for (let i = 0; i < 3; i++) {
    await page.keyboard.press("Tab");
    through.push(await focusedName(page));
  }
  assert.match(through[0], /^promptDetail\d+$/);
  assert.deepEqual(through.slice(1), ["Cho phép", "Từ chối"]);
  // Polls do not take the focus away or rebuild the card under it.
  await countStatePolls(page, 2);
  assert.equal(await focusedName(page), "Từ chối");

  // Space answers no, and the focus returns to the box it came from.
  await page.keyboard.press("Space");
  const answered = await agent.event((e) => e.event === "answered", "the answer");
  assert.equal(answered.allowed, false);
  assert.equal(await focusedName(page), "askEvery");

  // A question that comes while the customer presses Enter on the end
  // button takes the focus, and the next Enter grants nothing.
  await page.focus("#endBtn");
  await agent.do({ do: "ask", kind: "pair", seconds: 110, title: "Cho phép kỹ thuật viên kết nối?",
    detail: "Kỹ thuật viên: Anh Tuấn", reason: "" });
  await waitUntil(page, () => document.activeElement?.matches(".prompt h2"), undefined, "the focus on the new question");
  await page.keyboard.press("Enter");
  await page.keyboard.press("Enter");
  await countStatePolls(page, 2);
  assert.equal(agent.events.some((e) => e.event === "answered" && e.title === "Cho phép kỹ thuật viên kết nối?"), false,
    "Enter on the question answers nothing");
  assert.equal(await page.locator(".prompt").count(), 1);
  await page.click(".prompt .btn.deny");
  const refused = await agent.event((e) => e.event === "answered" && e.title === "Cho phép kỹ thuật viên kết nối?",
    "the second answer");
  assert.equal(refused.allowed, false);
  assert.equal(await focusedName(page), "endBtn");
});

test("new journal entries are announced politely, a danger one with its reason", async (t) => {
  const { agent, page } = await open(t);
  await agent.log({ tool: "system_info", status: "ok", danger: "", detail: "Xem cấu hình máy" });
  await waitUntil(page, () => document.querySelectorAll("#log li").length === 1, undefined, "the first row");
  assert.equal(await textOf(page, "#announce"), "", "what was there at the start is not read out");
  assert.equal(await page.getAttribute("#announce", "aria-live"), "polite");
  assert.equal(await page.getAttribute("#pill", "role"), "status");

  await agent.log({ tool: "run_command", status: "running", danger: "Lệnh xóa file", detail: "Remove-Item C:\\Temp -Recurse" });
  await waitForText(page, "#announce", "Chạy lệnh — cảnh báo: Lệnh xóa file: Remove-Item C:\\Temp -Recurse (Đang chạy)");
  await agent.log({ tool: "read_file", status: "ok", danger: "", detail: "C:\\nhật ký.txt" });
  await waitForText(page, "#announce", "Đọc file: C:\\nhật ký.txt (Xong)");
});

test("reduced motion stops the page's transitions", async (t) => {
  const { page } = await open(t);
  const duration = () => page.evaluate(() => getComputedStyle(document.querySelector("#endBtn")).transitionDuration);
  assert.notEqual(await duration(), "0s");
  await page.emulateMedia({ reducedMotion: "reduce" });
  assert.equal(await duration(), "0s");
});
