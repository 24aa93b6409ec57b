// The About view: its header, the version and build lines of the state snapshot and the update
// check row, whose status and button the update service drives once it runs.
import { createMessageDescriptor, setMessageText } from "../i18n.js";

let versionLine = null;
let buildLine = null;

function updateRow() {
  const row = document.createElement("div");
  row.className = "settings-row";
  row.setAttribute("data-setting-row", "");
  row.setAttribute("data-update-check-row", "");
  const copy = document.createElement("div");
  copy.className = "modern-setting-copy";
  const label = document.createElement("span");
  label.setAttribute("data-message-id", "app.checkForUpdates");
  const status = document.createElement("small");
  status.setAttribute("data-update-status", "");
  status.setAttribute("data-message-id", "native.update.not_checked");
  copy.append(label, status);
  const button = document.createElement("button");
  button.type = "button";
  button.className = "btn btn-secondary";
  button.setAttribute("data-update-check", "");
  button.setAttribute("data-message-id", "app.checkForUpdates");
  // Nothing answers a check until the update service runs.
  button.disabled = true;
  row.append(copy, button);
  return row;
}

export default {
  id: "about",
  mount(panel) {
    const header = document.createElement("header");
    header.className = "view-header";
    const title = document.createElement("h1");
    title.setAttribute("data-message-id", "index.about");
    header.append(title);
    versionLine = document.createElement("p");
    versionLine.setAttribute("data-app-version", "");
    buildLine = document.createElement("p");
    buildLine.setAttribute("data-app-build", "");
    buildLine.className = "view-detail";
    panel.replaceChildren(header, versionLine, buildLine, updateRow());
  },
  stateLoaded(snapshot) {
    const version = snapshot?.appVersion ?? snapshot?.app_version;
    setMessageText(versionLine, version ? createMessageDescriptor("app.version", { appVersion: version }) : createMessageDescriptor("app.currentVersionUnknown"));
    const build = snapshot?.buildId ?? snapshot?.build_id;
    buildLine.hidden = !build;
    if (build) setMessageText(buildLine, createMessageDescriptor("app.build", { buildId: build }));
  },
};
