// Toast timing and identity: equal descriptors with equal values are one toast.
import { isMessageDescriptor } from "./descriptor.js";

export const TONES = Object.freeze({
  success: Object.freeze({ icon: "check", time: 3000 }),
  error: Object.freeze({ icon: "error", time: 6000 }),
  warning: Object.freeze({ icon: "warning", time: 5000 }),
  info: Object.freeze({ icon: "info", time: 3000 }),
});

export function resolveTone({ tone, error } = {}) {
  if (error === true) return "error";
  return Object.hasOwn(TONES, tone) ? tone : "info";
}

const collator = new Intl.Collator("en");

export function toastIdentity(tone, message) {
  if (!isMessageDescriptor(message)) return null;
  const pairs = Object.entries(message.values ?? {})
    .sort(([a], [b]) => collator.compare(a, b))
    .map(([k, v]) => [k, typeof v === "bigint" ? v.toString() : v]);
  return JSON.stringify([tone, message.id, pairs]);
}

// A pausable countdown on injectable timers.
export function createCountdown(duration, onDone, { timers = globalThis, now = () => Date.now() } = {}) {
  let remaining = duration;
  let started = null;
  let handle = null;
  const start = () => {
    if (handle !== null) return;
    started = now();
    handle = timers.setTimeout(() => {
      handle = null;
      remaining = 0;
      onDone();
    }, remaining);
  };
  const pause = () => {
    if (handle === null) return;
    timers.clearTimeout(handle);
    handle = null;
    remaining = Math.max(0, remaining - (now() - started));
  };
  const restart = (full) => {
    pause();
    remaining = full;
    start();
  };
  const stop = () => {
    if (handle !== null) timers.clearTimeout(handle);
    handle = null;
  };
  return { start, pause, restart, stop, get remaining() { return remaining; }, get running() { return handle !== null; } };
}
