// The shell's command and event channel: command calls, the resilient event subscriber and the
// voice bar's surface requests.

export function shellInterface() {
  const api = globalThis.__PARLINO__;
  return api && typeof api.invoke === "function" ? api : null;
}

export function invokeCommand(command, args = {}) {
  const api = shellInterface();
  if (!api) return Promise.reject(new Error("The desktop shell is not available"));
  return api.invoke(command, args);
}

// ---- resilient event subscriber

export const RETRY_DELAYS = Object.freeze([1000, 2000, 5000, 10000, 30000]);

export function createEventSubscriber(listen, { timers = globalThis, log = console } = {}) {
  let disposed = false;
  const registrations = new Set();

  function subscribe(event, handler, { options, onReady } = {}) {
    if (disposed || typeof listen !== "function") return Promise.resolve();
    const reg = { event, unlisten: null, timer: null };
    registrations.add(reg);
    const wrapped = (e) => {
      if (disposed) return;
      try {
        const r = handler(e);
        if (r && typeof r.then === "function") r.catch((err) => log.warn("Desktop event handler failed", event, err));
      } catch (err) {
        log.warn("Desktop event handler failed", event, err);
      }
    };
    let failures = 0;
    let step = 0;
    let first = null;
    const attempt = async () => {
      reg.timer = null;
      if (disposed) return;
      try {
        if (!reg.unlisten) {
          const un = await (options === undefined ? listen(event, wrapped) : listen(event, wrapped, options));
          if (disposed) {
            await cleanup(event, un);
            return;
          }
          reg.unlisten = un;
          if (failures > 0 && onReady) await onReady({ recovered: true });
        } else if (onReady) {
          await onReady({ recovered: true });
        }
        step = 0;
      } catch (err) {
        if (disposed) return;
        failures += 1;
        log.warn("Desktop event subscription or state recovery failed; retrying", event, err);
        const delay = RETRY_DELAYS[Math.min(step, RETRY_DELAYS.length - 1)];
        step += 1;
        reg.timer = timers.setTimeout(attempt, delay);
      }
    };
    first = attempt();
    return first;
  }

  async function cleanup(event, un) {
    try {
      await un?.();
    } catch (err) {
      log.warn("Desktop event cleanup failed", event, err);
    }
  }

  function dispose() {
    if (disposed) return;
    disposed = true;
    for (const reg of registrations) {
      if (reg.timer !== null) timers.clearTimeout(reg.timer);
      if (reg.unlisten) cleanup(reg.event, reg.unlisten);
    }
    registrations.clear();
  }

  globalThis.addEventListener?.("pagehide", dispose, { once: true });
  return { subscribe, dispose };
}

export async function finishSurfaceRequest(requestId, invoke, action) {
  if (!requestId) return action();
  let opened = false;
  let failure = null;
  try {
    opened = (await action()) === true;
  } catch (err) {
    failure = { err };
  }
  try {
    await invoke("voice_bar_surface_finished", { requestId, opened });
  } catch {
    // fire-and-forget: the action's result stands
  }
  if (failure) throw failure.err;
  return opened;
}
