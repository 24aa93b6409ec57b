// The shortcuts tab: the shortcut rows belong to the keyboard settings, which are not built yet and
// show the kit's empty state; the guide's re-entry row opens the onboarding course from its start.
import { emptyState } from "../views/placeholder.js";
import { reopenRow } from "../onboarding.js";

export default {
  id: "general",
  mount(page, { openGuide }) {
    const row = reopenRow();
    page.replaceChildren(emptyState("uiSimplify.shortcuts", "keyboard"), row);
    row.querySelector("#onboarding-reopen").addEventListener("click", (e) => {
      e.stopPropagation();
      openGuide();
    });
  },
};
