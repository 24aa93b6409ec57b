// The about tab: the About view moved in for the desktop layout, shown as the tab's content (the
// panel's title names it, so the view's own heading stays out); its update-mode switch writes
// through the panel's settings writer.
import { bindUpdateMode } from "../views/about.js";

export default {
  id: "about",
  mount(page, context = {}) {
    bindUpdateMode(context.updateSettings);
    const view = document.getElementById("about-view");
    if (!view) return;
    view.classList.remove("view", "active");
    view.classList.add("settings-about");
    view.querySelector(".view-header")?.setAttribute("hidden", "");
    page.append(view);
  },
};
