import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { skipReason, launch, openPage } from "./harness.mjs";

const skip = skipReason();
let browser;
before(async () => {
  if (!skip) browser = await launch();
});
after(async () => browser?.close());

const state = (preference, resolvedLocale, revision) => ({ preference, resolvedLocale, revision });
const catalogueText = (tag, id) =>
  JSON.parse(fs.readFileSync(path.resolve(import.meta.dirname, "../../../i18n/locales", `${tag}.json`), "utf8"))[id];
// The catalogue files a page has read, by locale tag (the name ends in an 8-character content hash,
// which may itself hold "-").
const cataloguesRead = (page) =>
  page.evaluate(() => performance.getEntriesByType("resource").map((e) => /\/catalog-([A-Za-z-]+)-[A-Za-z0-9_-]{8}\.json$/.exec(e.name)?.[1]).filter(Boolean));

test("a page reads only its own language's catalogue; a switch reads the next one before it shows it", { skip: skip ?? false }, async () => {
  const { page } = await openPage(browser, "/fixtures/modules.html", {
    language: state("de-DE", "de-DE", 1),
    answers: { ui_language_state: () => ({ preference: "de-DE", resolvedLocale: "de-DE", revision: 1 }) },
  });
  await page.waitForFunction(() => window.__mods);
  assert.equal(await page.textContent("#title"), catalogueText("de-DE", "i18n.system"));
  assert.deepEqual(await cataloguesRead(page), ["de-DE"]);
  const shown = await page.evaluate(() => {
    window.__test.fire("parlino:language-changed", { preference: "fr-FR", resolvedLocale: "fr-FR", revision: 2 });
    return { title: document.querySelector("#title").textContent, lang: document.documentElement.lang };
  });
  assert.deepEqual(shown, { title: catalogueText("fr-FR", "i18n.system"), lang: "fr-FR" });
  assert.deepEqual((await cataloguesRead(page)).sort(), ["de-DE", "fr-FR"]);
  await page.evaluate(() => window.__test.fire("parlino:language-changed", { preference: "en-US", resolvedLocale: "en-US", revision: 3 }));
  assert.equal(await page.textContent("#title"), catalogueText("en-US", "i18n.system"));
  assert.deepEqual((await cataloguesRead(page)).sort(), ["de-DE", "fr-FR"], "en-US ships with the page");
  await page.close();
});

test("a language whose catalogue cannot be read is shown in en-US", { skip: skip ?? false }, async () => {
  const { page, logs } = await openPage(browser, "/fixtures/modules.html", {
    language: state("ja-JP", "ja-JP", 1),
    answers: { ui_language_state: () => ({ preference: "ja-JP", resolvedLocale: "ja-JP", revision: 1 }) },
    block: ["**/catalog-ja-JP-*"],
  });
  await page.waitForFunction(() => window.__mods);
  assert.equal(await page.textContent("#title"), catalogueText("en-US", "i18n.system"));
  assert.ok(logs.some((l) => l.type === "error" && l.text.includes("Unable to read the interface language's catalogue")));
  await page.close();
});

test("native states: a lower revision is ignored, an equal one applied again", { skip: skip ?? false }, async () => {
  const { page } = await openPage(browser, "/fixtures/modules.html", {
    language: state("system", "en-US", 5),
    answers: { ui_language_state: () => ({ preference: "system", resolvedLocale: "en-US", revision: 5 }) },
  });
  await page.waitForFunction(() => window.__mods && window.__test.listeners().includes("parlino:language-changed"));
  await page.evaluate(() => window.__test.fire("parlino:language-changed", { preference: "de-DE", resolvedLocale: "de-DE", revision: 4 }));
  assert.equal(await page.getAttribute("html", "lang"), "en-US");
  await page.evaluate(() => window.__test.fire("parlino:language-changed", { preference: "de-DE", resolvedLocale: "de-DE", revision: 5 }));
  assert.equal(await page.getAttribute("html", "lang"), "de-DE");
  assert.equal(await page.textContent("#title"), "Systemstandard");
  assert.equal(await page.evaluate(() => localStorage.getItem("parlino-ui-language")), "de-DE");
  await page.close();
});

test("two quick sets send ordered commands and the second wins, whatever order the answers take", { skip: skip ?? false }, async () => {
  const { page } = await openPage(browser, "/fixtures/modules.html", {
    language: state("system", "en-US", 1),
    answers: {
      ui_update_settings: () => ({ persisted: true }),
      // The first set's state answers last.
      ui_language_state: (args, n) =>
        new Promise((resolve) =>
          setTimeout(
            () => resolve(n === 1 ? { preference: "fr-FR", resolvedLocale: "fr-FR", revision: 2 } : n === 2 ? { preference: "ja-JP", resolvedLocale: "ja-JP", revision: 3 } : { preference: "system", resolvedLocale: "en-US", revision: 1 }),
            n === 1 ? 60 : 0,
          ),
        ),
    },
  });
  await page.waitForFunction(() => window.__mods && window.__test.calls.some((c) => c.command === "ui_language_state"));
  await page.evaluate(() => Promise.all([window.__mods.i18n.setInterfaceLanguage("fr-fr"), window.__mods.i18n.setInterfaceLanguage("ja-JP")]));
  const sent = await page.evaluate(() => window.__test.calls.filter((c) => c.command === "ui_update_settings").map((c) => c.args.payload.ui_language));
  assert.deepEqual(sent, ["fr-FR", "ja-JP"]);
  assert.equal(await page.getAttribute("html", "lang"), "ja-JP");
  assert.equal(await page.evaluate(() => window.__mods.i18n.currentLanguagePreference()), "ja-JP");
  const refusal = await page.evaluate(() =>
    window.__mods.i18n.setInterfaceLanguage("xx-YY").then(
      () => null,
      (e) => e.message === window.__mods.i18n.formatMessage("i18n.unsupportedLanguage"),
    ),
  );
  assert.equal(refusal, true, "an unsupported language is refused with the message in the page's language");
  await page.close();
});

test("formatting: verbatim on a missing value, unknown ids, apostrophes, and right-to-left Arabic", { skip: skip ?? false }, async () => {
  const { page, logs } = await openPage(browser, "/fixtures/modules.html", {
    language: state("ar-SA", "ar-SA", 1),
    answers: { ui_language_state: () => ({ preference: "ar-SA", resolvedLocale: "ar-SA", revision: 1 }) },
  });
  await page.waitForFunction(() => window.__mods && document.documentElement.getAttribute("data-ui-language") === "ar-SA");
  assert.equal(await page.getAttribute("html", "dir"), "rtl");
  const r = await page.evaluate(() => {
    const { formatMessage } = window.__mods.i18n;
    return {
      unknown: [formatMessage("no.such.id"), formatMessage("no.such.id")],
      apostrophe: formatMessage("authGateState.youReSignedOutSignInToContinue"),
    };
  });
  assert.equal(logs.filter((l) => l.type === "error" && l.text.startsWith("Unknown interface message ID")).length, 1);
  assert.equal(r.unknown[0], r.unknown[1]);
  assert.ok(!r.apostrophe.includes("''"));
  await page.evaluate(() => window.__test.fire("parlino:language-changed", { preference: "en-US", resolvedLocale: "en-US", revision: 2 }));
  const en = await page.evaluate(() => ({
    unknown: window.__mods.i18n.formatMessage("no.such.id"),
    apostrophe: window.__mods.i18n.formatMessage("authGateState.youReSignedOutSignInToContinue"),
    missing: window.__mods.i18n.formatMessage("confirmDialog.actionCouldNotBeCompleted", {}),
  }));
  assert.deepEqual(en, {
    unknown: "Unable to display this message.",
    apostrophe: "You're signed out. Sign in to continue.",
    missing: "Action could not be completed: {value}",
  });
  await page.close();
});

test("markup: values re-translate, a plain string survives language changes, markup is escaped", { skip: skip ?? false }, async () => {
  const { page } = await openPage(browser, "/fixtures/modules.html", {
    language: state("en-US", "en-US", 1),
    answers: { ui_language_state: () => ({ preference: "en-US", resolvedLocale: "en-US", revision: 1 }) },
  });
  await page.waitForFunction(() => window.__mods && document.documentElement.getAttribute("data-ui-language") === "en-US");
  assert.equal(await page.textContent("#values"), "Action could not be completed: disk full");
  await page.evaluate(() => document.getElementById("values").setAttribute("data-message-values", '{"value":"quota"}'));
  await page.waitForFunction(() => document.getElementById("values").textContent.endsWith("quota"));
  const markup = await page.evaluate(() => {
    const { setMessageText, createMessageDescriptor, descriptorMarkup } = window.__mods.i18n;
    const el = document.getElementById("title");
    setMessageText(el, createMessageDescriptor("i18n.system"));
    setMessageText(el, "<b>user text</b>");
    window.__test.fire("parlino:language-changed", { preference: "de-DE", resolvedLocale: "de-DE", revision: 2 });
    return { text: el.textContent, html: el.innerHTML, span: descriptorMarkup(createMessageDescriptor("confirmDialog.actionCouldNotBeCompleted", { value: `<img src=x onerror="boom">` })) };
  });
  assert.equal(markup.text, "<b>user text</b>");
  assert.equal(markup.html, "&lt;b&gt;user text&lt;/b&gt;");
  assert.ok(markup.span.startsWith('<span data-message-id="confirmDialog.actionCouldNotBeCompleted" data-message-values="{&quot;value&quot;:&quot;&lt;img'));
  assert.ok(!markup.span.includes("<img"));
  assert.equal(await page.textContent("#values"), "Aktion konnte nicht abgeschlossen werden: quota");
  await page.close();
});

test("the display language control names the language of \"system\", follows the saved choice and reports a failed save", { skip: skip ?? false }, async () => {
  const { page } = await openPage(browser, "/fixtures/modules.html", {
    language: state("system", "de-DE", 1),
    answers: {
      ui_update_settings: (args) => {
        if (args.payload.ui_language === "ja-JP") return Promise.reject({ id: "native.app.action_failed", values: {} });
        window.__saved = args.payload.ui_language;
        return { persisted: true };
      },
      ui_language_state: () =>
        window.__saved ? { preference: window.__saved, resolvedLocale: window.__saved, revision: 2 } : { preference: "system", resolvedLocale: "de-DE", revision: 1 },
    },
  });
  const control = () =>
    page.evaluate(() => {
      const s = document.getElementById("modern-interface-language");
      return { value: s.value, disabled: s.disabled, system: s.querySelector('option[value="system"]').textContent };
    });
  await page.waitForFunction(() => window.__mods && document.getElementById("modern-interface-language").options.length === 33);
  const start = await control();
  assert.equal(start.value, "system");
  assert.match(start.system, /^Systemsprache \(Deutsch/);

  await page.selectOption("#modern-interface-language", "fr-FR");
  await page.waitForFunction(() => document.documentElement.lang === "fr-FR" && !document.getElementById("modern-interface-language").disabled);
  assert.deepEqual(await control(), { value: "fr-FR", disabled: false, system: "Système" });

  await page.selectOption("#modern-interface-language", "ja-JP");
  await page.waitForFunction(() => document.querySelector("#toast .app-toast.is-error"));
  assert.deepEqual(await control(), { value: "fr-FR", disabled: false, system: "Système" });
  assert.equal(await page.textContent("#toast .app-toast-copy"), "Impossible d’enregistrer la langue. Veuillez réessayer.");
  await page.close();
});

test("every language's name in the select is drawn by a face of the page's family that holds its script", { skip: skip ?? false }, async () => {
  const { page } = await openPage(browser, "/fixtures/modules.html", { language: state("en-US", "en-US", 1) });
  await page.waitForFunction(() => window.__mods && document.getElementById("modern-interface-language").options.length === 33);
  // The names drawn in the page's own type, as the select's list draws them: the faces the text needs load.
  const loaded = await page.evaluate(async () => {
    for (const option of document.getElementById("modern-interface-language").options) {
      const line = document.createElement("p");
      line.style.fontFamily = "'Parlino Sans'";
      line.textContent = option.textContent;
      document.body.append(line);
    }
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    await document.fonts.ready;
    return [...document.fonts].filter((f) => f.family.replace(/"/g, "") === "Parlino Sans" && f.status === "loaded").map((f) => f.unicodeRange);
  });
  assert.ok(loaded.some((r) => r.includes("U+E01-E5B")), `a Thai face drew ไทย: ${JSON.stringify(loaded)}`);
  assert.ok(loaded.some((r) => r.includes("U+900-97F")), `a Devanagari face drew हिन्दी: ${JSON.stringify(loaded)}`);
  await page.close();
});
