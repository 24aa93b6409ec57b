// The main window's first frame, run ahead of the rest of the page: the interface language, whose
// readiness shows the body, and the sign-in gate that covers the window until the session is known,
// with its icons and its window chrome as the shell's platform has it. The page's other modules
// (main.js) are fetched only from here, once this has run, so that fetching and parsing them does
// not hold up the gate.
import "../../kit/i18n.js";
import { applyMarkupIcons } from "../../kit/ui-icons.js";
import { applyDesktopPlatform } from "./window-chrome.js";

applyDesktopPlatform();
const gate = document.getElementById("auth-gate");
if (gate) applyMarkupIcons(gate);
import("./main.js");
