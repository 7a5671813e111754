// The session record in a real browser with scripts on: texts from outside
// show as text, and opening it runs nothing and asks for nothing.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { createRequire } from "node:module";
import { chromium } from "playwright-core";
import { marksOutsideTheirCell } from "./font_marks.mjs";

const fixturePath = process.env.VK_RECORD_FIXTURE;
const artifacts = process.env.VK_BROWSER_ARTIFACTS ?? join(import.meta.dirname ?? ".", "artifacts");

let browser;
let folder;
let recordPath;
let cutPath;

before(async () => {
  assert.ok(fixturePath, "VK_RECORD_FIXTURE names the fixture program");
  folder = mkdtempSync(join(tmpdir(), "vk-record-browser-"));
  recordPath = execFileSync(fixturePath, [folder], { encoding: "utf8" }).trim();
  const cutFolder = join(folder, "cut");
  mkdirSync(cutFolder);
  cutPath = execFileSync(fixturePath, [cutFolder, "cut"], { encoding: "utf8" }).trim();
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

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const wcagTags = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"];

async function assertAxeClean(page, what) {
  // Evaluated through the debugger, which the record's own policy does not govern.
  if (!(await page.evaluate(() => typeof window.axe !== "undefined"))) await page.evaluate(axeSource);
  const result = await page.evaluate((tags) => window.axe.run(document, { runOnly: { type: "tag", values: tags } }),
    wcagTags);
  const found = result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  assert.deepEqual(found, [], what + ": axe-core violations");
  assert.ok(result.passes.length > 0, what + ": axe-core ran its rules");
}

test("the summary stands at the top, the record reflows at 320 px and passes axe-core, closed or cut", async (t) => {
  for (const [state, path] of [["closed", recordPath], ["cut", cutPath]]) {
    for (const width of [1280, 320]) {
      const what = `${state} at ${width} px`;
      const context = await browser.newContext({ viewport: { width, height: 800 } });
      t.after(() => context.close());
      const page = await context.newPage();
      await page.goto(pathToFileURL(path).href);
      const shown = await page.evaluate(() => {
        const top = (s) => document.querySelector(s).getBoundingClientRect().top;
        const lines = (el) => Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight));
        return {
          summary: top("#summary"), head: top("#head"), events: top("#events"),
          overflow: document.documentElement.scrollWidth - document.documentElement.clientWidth,
          // Every date the record gives, in the line it stands in.
          dates: [...new Set([...document.querySelectorAll(".when")].map((w) => w.parentElement))]
            .map((el) => ({ text: el.textContent.slice(0, 60), lines: lines(el) })),
          completeness: document.querySelector("#summary p").textContent,
        };
      });
      assert.ok(shown.summary < shown.head && shown.summary < shown.events, `${what}: the summary comes first`);
      assert.ok(shown.overflow <= 0, `${what}: nothing reaches past the screen (${shown.overflow} px)`);
      assert.ok(shown.dates.length >= (state === "cut" ? 2 : 4), `${what}: the dates are there`);
      // A date alone on its line, or the summary's sentence that holds one.
      for (const d of shown.dates)
        assert.ok(d.lines <= (d.text.startsWith("Biên bản") ? 3 : 1), `${what}: ${d.text} takes ${d.lines} lines`);
      if (state === "cut") {
        assert.match(shown.completeness, /^Biên bản chưa được đóng: .* 1 thao tác đã bắt đầu mà chưa có kết quả\.$/);
      } else {
        assert.match(shown.completeness, /^Biên bản đã được đóng lúc \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(UTC[+-]\d\d:\d\d\)\.$/);
      }
      await assertAxeClean(page, what);
      mkdirSync(artifacts, { recursive: true });
      await page.screenshot({ path: join(artifacts, `record-${state}-${width}.png`) });
    }
  }
});
