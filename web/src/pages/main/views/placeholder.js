// A view whose content has no module yet: its header and the kit's empty state.
import { iconMarkup } from "../../../kit/ui-icons.js";

// The kit's empty state: the icon and the label of the place it stands for.
export function emptyState(labelId, icon) {
  const empty = document.createElement("div");
  empty.className = "ui-empty";
  const mark = document.createElement("span");
  mark.className = "fluent-icon";
  mark.innerHTML = iconMarkup(icon);
  const label = document.createElement("strong");
  label.setAttribute("data-message-id", labelId);
  empty.append(mark, label);
  return empty;
}

export function placeholderView(id, labelId, icon) {
  return {
    id,
    mount(panel) {
      const header = document.createElement("header");
      header.className = "view-header";
      const title = document.createElement("h1");
      title.setAttribute("data-message-id", labelId);
      header.append(title);
      panel.replaceChildren(header, emptyState(labelId, icon));
    },
  };
}
