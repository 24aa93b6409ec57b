// The `account` view.
import { placeholderView } from "./placeholder.js";

export default placeholderView("account", "index.account", "user");
