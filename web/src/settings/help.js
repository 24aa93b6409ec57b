// The help tab's frame: the guide row and the help links, which follow the interface language and
// open in the browser.
import { invokeCommand } from "../bridge.js";
import { currentLocale, onLanguageRefresh } from "../i18n.js";

function localise(link) {
  const url = new URL(link.getAttribute("data-base-href") ?? link.href);
  if (!link.hasAttribute("data-base-href")) link.setAttribute("data-base-href", url.href);
  const path = url.pathname.replace(/^\/zh(?=\/|$)/, "");
  url.pathname = currentLocale().startsWith("zh") ? `/zh${path}` : path;
  link.href = url.href;
}

export default {
  id: "help",
  mount(page, { openGuide }) {
    const links = [...page.querySelectorAll("[data-help-link]")];
    const refresh = () => links.forEach(localise);
    onLanguageRefresh(refresh);
    addEventListener("parlino:language-ready", refresh);
    refresh();
    page.addEventListener("click", (e) => {
      const link = e.target.closest?.("[data-help-link]");
      if (link) {
        e.preventDefault();
        invokeCommand("assistant_open_source", { url: link.href }).catch((err) => console.warn("The help page could not open", err));
        return;
      }
      if (e.target.closest?.("[data-open-guide]")) openGuide();
    });
  },
};
