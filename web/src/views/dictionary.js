// The `personalize` view.
import { placeholderView } from "./placeholder.js";

export default placeholderView("personalize", "index.dictionary", "book-open");
