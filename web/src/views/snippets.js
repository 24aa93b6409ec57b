// The `snippets` view.
import { placeholderView } from "./placeholder.js";

export default placeholderView("snippets", "productivity.navSnippets", "scissors");
