// The product's addresses on the page's links. They come from the branding, which every state
// snapshot carries as its brand: a link names its key in data-brand-link, stays hidden without an
// https address (a [data-brand-links] group with it) and opens in the browser; a link that cannot
// open says so. Help links follow the interface language: Chinese locales read them under the path
// prefix "/zh". A link's data-brand-fragment names a section of the page.
import { invokeCommand } from "../../kit/bridge/channel.js";
import { createMessageDescriptor, currentLocale, onLanguageRefresh } from "../../kit/i18n.js";
import { showToast } from "../../kit/toast.js";

let brand = null;

function address(link) {
  const value = brand?.[link.getAttribute("data-brand-link")];
  if (typeof value !== "string" || !value) return null;
  let url;
  try {
    url = new URL(value);
  } catch {
    return null;
  }
  if (url.protocol !== "https:") return null;
  if (link.hasAttribute("data-help-link")) {
    const path = url.pathname.replace(/^\/zh(?=\/|$)/, "");
    url.pathname = currentLocale().startsWith("zh") ? `/zh${path}` : path;
  }
  const fragment = link.getAttribute("data-brand-fragment");
  if (fragment) url.hash = fragment;
  return url.href;
}

// Takes the snapshot's brand (or keeps the last one) and updates every link under `root`.
export function applyBrandLinks(next, root = document) {
  if (next && typeof next === "object") brand = next;
  for (const link of root.querySelectorAll("[data-brand-link]")) {
    const href = address(link);
    link.hidden = href === null;
    if (href === null) link.removeAttribute("href");
    else link.setAttribute("href", href);
  }
  for (const group of root.querySelectorAll("[data-brand-links]"))
    group.hidden = [...group.querySelectorAll("[data-brand-link]")].some((link) => link.hidden);
}

export function bindBrandLinks(root = document, invoke = invokeCommand) {
  onLanguageRefresh(() => applyBrandLinks(null, root));
  addEventListener("parlino:language-ready", () => applyBrandLinks(null, root));
  applyBrandLinks(null, root);
  root.addEventListener("click", (e) => {
    const link = e.target.closest?.("[data-brand-link]");
    if (!link) return;
    e.preventDefault();
    const url = link.getAttribute("href");
    if (!url) return;
    invoke("assistant_open_source", { url }).catch((err) => {
      console.warn("The link could not open", err);
      showToast(createMessageDescriptor("app.couldNotOpenTheWebsitePleaseTryAgain"), { tone: "error" });
    });
  });
}
