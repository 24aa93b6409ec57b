// The appearance tab: display language and appearance.
import { bindAppearanceControl } from "../appearance-control.js";
import { bindLanguageControl } from "../language-control.js";

export default {
  id: "appearance",
  mount() {
    bindLanguageControl();
    bindAppearanceControl();
  },
};
