// The settings tab `account`: the same account content as the `account` view, which the account
// area fills and wires.
import { mountAccountContent } from "../account-area.js";

export default {
  id: "account",
  mount(page) {
    if (page) mountAccountContent(page);
  },
};
