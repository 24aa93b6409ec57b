// The `history-demo` view.
import { placeholderView } from "./placeholder.js";

export default placeholderView("history-demo", "index.history", "history");
