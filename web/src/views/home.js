// The `dashboard-home` view, with the onboarding course's resume section under its header.
import { placeholderView } from "./placeholder.js";
import { resumeSection } from "../onboarding.js";

const base = placeholderView("dashboard-home", "index.home", "house");

export default {
  ...base,
  mount(panel, context) {
    base.mount(panel, context);
    panel.querySelector(".view-header")?.after(resumeSection());
  },
};
