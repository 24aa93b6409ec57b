// The appearance tab: display language and appearance, each row with its save status.
import { bindAppearanceControl } from "../appearance-control.js";
import { bindLanguageControl } from "../language-control.js";

export default {
  id: "appearance",
  mount(page, { beginSave } = {}) {
    bindLanguageControl({ beginSave });
    bindAppearanceControl({ beginSave });
  },
};
