// The session record in a real browser with scripts on: texts from outside
// show as text, and opening it runs nothing and asks for nothing.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { chromium } from "playwright-core";
import { marksOutsideTheirCell } from "./font_marks.mjs";

const fixturePath = process.env.VK_RECORD_FIXTURE;
const artifacts = process.env.VK_BROWSER_ARTIFACTS ?? join(import.meta.dirname ?? ".", "artifacts");

let browser;
let folder;
let recordPath;

before(async () => {
  assert.ok(fixturePath, "VK_RECORD_FIXTURE names the fixture program");
  folder = mkdtempSync(join(tmpdir(), "vk-record-browser-"));
  recordPath = execFileSync(fixturePath, [folder], { encoding: "utf8" }).trim();
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run"],
  });
});

after(async () => {
  await browser?.close();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

test("the record runs nothing, loads nothing and shows every hostile text as text", async (t) => {
  const context = await browser.newContext({ javaScriptEnabled: true, viewport: { width: 900, height: 900 } });
  t.after(() => context.close());
  const page = await context.newPage();
  const dialogs = [];
  const requests = [];
  page.on("dialog", (d) => { dialogs.push(d.message()); d.dismiss(); });
  page.on("request", (r) => requests.push(r.url()));
  const url = pathToFileURL(recordPath).href;
  await page.goto(url);
  await page.waitForTimeout(500);

  assert.deepEqual(dialogs, [], "no dialog opened");
  // The document itself, and the thumbnail carried inside it.
  assert.deepEqual(requests.filter((r) => r !== url && !r.startsWith("data:")), [], "nothing fetched");
  const counts = await page.evaluate(() => ({
    scripts: document.scripts.length,
    links: document.querySelectorAll("a, link, iframe, meta[http-equiv=refresh]").length,
    handlers: [...document.querySelectorAll("*")].filter((e) => [...e.attributes].some((a) => a.name.startsWith("on"))).length,
    images: [...document.images].map((i) => ({ src: i.src.slice(0, 23), width: i.naturalWidth })),
    lang: document.documentElement.lang,
    title: document.title,
    text: document.body.innerText,
  }));
  assert.equal(counts.scripts, 0);
  assert.equal(counts.links, 0);
  assert.equal(counts.handlers, 0);
  assert.equal(counts.lang, "vi");
  assert.match(counts.title, /^Biên bản phiên hỗ trợ Velkaro — \d{4}-\d\d-\d\d \d\d:\d\d$/);
  assert.deepEqual(counts.images, [{ src: "data:image/jpeg;base64,", width: 320 }], "the thumbnail decodes");
  for (const shown of ["</title><script>alert('script')</script>", "<img src=x onerror=alert('img')>",
    "<a href=\"javascript:alert('link')\">bấm</a>", "tài liệu\\u202etxt.exe", "\\x1b[2J\\x1b]0;pwned\\x07",
    "bad \\xff\\xfe bytes"])
    assert.ok(counts.text.includes(shown), "shown as text: " + shown);

  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, "session-record.png"), fullPage: true });
});

test("Vietnamese letters with two marks are drawn whole in the record's monospaced lines", async (t) => {
  const context = await browser.newContext({ viewport: { width: 900, height: 900 } });
  t.after(() => context.close());
  const page = await context.newPage();
  await page.goto(pathToFileURL(recordPath).href);
  await page.evaluate(() => document.fonts.ready);
  // The record and the control page draw text from outside in one stack.
  const pageStack = readFileSync(join(import.meta.dirname, "../../src/ui/assets/page.html"), "utf8")
    .match(/--mono: ([^;]+);/)[1];
  const stackOf = (s) => s.split(",").map((f) => f.trim().replace(/["']/g, ""));
  const detail = "li.entry[data-tool=list_dir] pre.detail";
  const code = "#end code";
  for (const selector of [detail, code]) {
    const family = await page.evaluate((s) => getComputedStyle(document.querySelector(s)).fontFamily, selector);
    assert.deepEqual(stackOf(family), stackOf(pageStack), `${selector} uses the control page's stack`);
    assert.deepEqual(await marksOutsideTheirCell(page, selector), [], `${selector} (${family}) sets marks beside their letters`);
    // What a plain Debian desktop falls back to draws them right as well.
    assert.deepEqual(await marksOutsideTheirCell(page, selector, { without: ["Noto Sans Mono"] }), [],
      `${selector} without Noto Sans Mono sets marks beside their letters`);
  }
  mkdirSync(artifacts, { recursive: true });
  await page.locator(detail).screenshot({ path: join(artifacts, "record-vietnamese-detail.png") });
});
