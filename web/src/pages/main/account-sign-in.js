// The sign-in state that views show in place of an account error, and its buttons.
import { setMessageText, createMessageDescriptor } from "../../kit/i18n.js";
import { classifyAccountError } from "../../kit/bridge/errors.js";

// Fills `container` with the sign-in state for `error` and returns its kind, or returns null
// (leaving the container alone) when the error is not an account error.
export function showAccountSignInState(container, error, message) {
  const kind = classifyAccountError(error);
  if (!kind || !container) return null;
  const block = document.createElement("div");
  block.className = "account-sign-in-state";
  const text = document.createElement("p");
  setMessageText(text, message);
  const button = document.createElement("button");
  button.type = "button";
  button.className = "btn btn-primary";
  button.setAttribute("data-account-sign-in", kind);
  setMessageText(button, createMessageDescriptor("authUi.signIn"));
  block.append(text, button);
  container.replaceChildren(block);
  return kind;
}

document.addEventListener("click", (e) => {
  const button = e.target.closest?.("[data-account-sign-in]");
  if (!button) return;
  const kind = button.getAttribute("data-account-sign-in");
  dispatchEvent(new Event(kind === "storage_unavailable" ? "parlino:credential-storage-required" : "parlino:open-sign-in"));
});
