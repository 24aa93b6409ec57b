// The About view: its header and the version and build lines of the state snapshot.
import { createMessageDescriptor, setMessageText } from "../i18n.js";

let versionLine = null;
let buildLine = null;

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
    panel.replaceChildren(header, versionLine, buildLine);
  },
  stateLoaded(snapshot) {
    const version = snapshot?.appVersion ?? snapshot?.app_version;
    setMessageText(versionLine, version ? createMessageDescriptor("app.version", { appVersion: version }) : createMessageDescriptor("app.currentVersionUnknown"));
    const build = snapshot?.buildId ?? snapshot?.build_id;
    buildLine.hidden = !build;
    if (build) setMessageText(buildLine, createMessageDescriptor("app.build", { buildId: build }));
  },
};
