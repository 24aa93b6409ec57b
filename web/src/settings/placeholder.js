// A settings tab whose content has no module yet: the kit's empty state under the panel's title.
import { emptyState } from "../views/placeholder.js";

export function placeholderTab(id, labelId, icon) {
  return {
    id,
    mount(page) {
      page.replaceChildren(emptyState(labelId, icon));
    },
  };
}
