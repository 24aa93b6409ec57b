// The `style` view.
import { placeholderView } from "./placeholder.js";

export default placeholderView("style", "productivity.navStyle", "type");
