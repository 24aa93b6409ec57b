// The countdown of a card's close ring: it runs on animation frames, pauses and resumes with the
// time it had left.

// Ring progress for the time left: 100 × (1 − remaining / duration), two decimals.
export const ringProgress = (duration, remaining) => Number((100 * (1 - remaining / duration)).toFixed(2));

export function createCountdown(duration, { onProgress, onEnd, now = () => performance.now(), frame, cancelFrame }) {
  const request = frame ?? ((cb) => requestAnimationFrame(cb));
  const cancelRequest = cancelFrame ?? ((h) => cancelAnimationFrame(h));
  let remaining = duration;
  let since = null;
  let handle = 0;
  let over = false;
  const left = () => (since === null ? remaining : Math.max(0, remaining - (now() - since)));
  const stopFrames = () => {
    if (handle) cancelRequest(handle);
    handle = 0;
  };
  function tick() {
    handle = 0;
    if (over || since === null) return;
    const r = left();
    onProgress(ringProgress(duration, r));
    if (r > 0) {
      handle = request(tick);
      return;
    }
    over = true;
    since = null;
    remaining = 0;
    onEnd();
  }
  return {
    resume() {
      if (over || since !== null) return;
      since = now();
      handle = request(tick);
    },
    pause() {
      if (since === null) return;
      remaining = left();
      since = null;
      stopFrames();
      onProgress(ringProgress(duration, remaining));
    },
    cancel() {
      over = true;
      since = null;
      stopFrames();
    },
    remaining: left,
  };
}

