// The toast stack of the main window: at most three, refreshed when the same message returns.
import { setMessageText, createMessageDescriptor, bindMessageAttribute } from "./i18n.js";
import { iconMarkup } from "./ui-icons.js";
import { TONES, resolveTone, toastIdentity, createCountdown } from "../lib/toast-identity.js";

const MAX_TOASTS = 3;
const live = new Map(); // element -> { identity, countdown, tone }

function dismiss(toast) {
  const state = live.get(toast);
  state?.countdown.stop();
  live.delete(toast);
  toast.remove();
}

export function showToast(message, options = {}) {
  const stack = document.getElementById("toast");
  if (!stack) return;
  stack.classList.add("toast-stack");
  const tone = resolveTone(options);
  const identity = toastIdentity(tone, message);
  if (identity !== null) {
    for (const [toast, state] of live) {
      if (state.identity === identity && toast.parentNode === stack) {
        setMessageText(toast.querySelector(".app-toast-copy"), message);
        state.countdown.restart(TONES[tone].time);
        return;
      }
    }
  }
  const toast = document.createElement("div");
  toast.className = tone === "error" ? "app-toast is-error" : "app-toast";
  toast.setAttribute("data-tone", tone);
  toast.setAttribute("role", tone === "error" ? "alert" : "status");
  const icon = document.createElement("span");
  icon.className = "app-toast-icon fluent-icon";
  icon.innerHTML = iconMarkup(TONES[tone].icon);
  const copy = document.createElement("div");
  copy.className = "app-toast-copy";
  setMessageText(copy, message);
  const close = document.createElement("button");
  close.type = "button";
  close.className = "app-toast-close";
  close.innerHTML = iconMarkup("close");
  const label = createMessageDescriptor("app.dismissNotification");
  bindMessageAttribute(close, "aria-label", label);
  bindMessageAttribute(close, "title", label);
  close.addEventListener("click", () => dismiss(toast));
  toast.append(icon, copy, close);

  const countdown = createCountdown(TONES[tone].time, () => dismiss(toast));
  let hovered = false;
  let focused = false;
  const settle = () => {
    if (hovered || focused) countdown.pause();
    else countdown.start();
  };
  toast.addEventListener("pointerenter", () => {
    hovered = true;
    settle();
  });
  toast.addEventListener("pointerleave", () => {
    hovered = false;
    settle();
  });
  toast.addEventListener("focusin", () => {
    focused = true;
    settle();
  });
  toast.addEventListener("focusout", () =>
    setTimeout(() => {
      focused = toast.contains(document.activeElement);
      settle();
    }),
  );
  live.set(toast, { identity, countdown, tone });
  stack.append(toast);
  while (stack.querySelectorAll(":scope > .app-toast").length > MAX_TOASTS) {
    dismiss(stack.querySelector(":scope > .app-toast"));
  }
  countdown.start();
}
