// The `dashboard-home` view.
import { placeholderView } from "./placeholder.js";

export default placeholderView("dashboard-home", "index.home", "house");
