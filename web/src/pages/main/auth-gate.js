// The sign-in gate of the main window: it covers the page until `auth_state` confirms an account or
// a usable local session, follows the browser sign-in, keeps retrying a lost connection, counts
// down a rate limit, explains unusable credential storage and hands a new account to the first run.
import { shellInterface } from "../../kit/bridge/channel.js";
import { errorDescriptor } from "../../kit/bridge/errors.js";
import { createMessageDescriptor, isMessageDescriptor, setMessageText, onLanguageRefresh } from "../../kit/i18n.js";
import { updateInertness } from "../../lib/inertness.js";


export const RECONNECT_DELAYS = Object.freeze([1000, 2000, 5000, 10000, 30000]);
export const PERIODIC_CHECK_MS = 30000;
export const PRELOAD_MIN_MS = 500;
export const PRELOAD_MAX_MS = 3000;
const STORAGE_REASONS = new Set([
  "locked", "permission_denied", "unlock_cancelled", "service_unavailable", "default_collection_unavailable", "invalid_data", "ambiguous_credential",
]);
const RATE_LIMIT_IDS = new Set(["native.auth.rateLimitedTryAgainInMinutes", "native.auth.rateLimited"]);
const d = createMessageDescriptor;

export function storageMessage(storage) {
  const reason = storage?.reason;
  if (reason === "newer_session_format") return d("native.update.required.body");
  return d("authGate.credentialStorageUnavailableReason", { reason: STORAGE_REASONS.has(reason) ? reason : "provider_error" });
}

export function reportsStorageUnavailable(answer) {
  return answer?.credential_unavailable === true || answer?.status === "credential_unavailable" || answer?.credential_storage?.status === "credential_unavailable";
}

export const initialGateState = () => ({
  status: "checking",
  authenticated: false,
  localSessionAvailable: false,
  pending: false,
  expiresAt: null,
  message: d("authGateState.checkingYourSignInStatus"),
  connectionMessage: null,
  credentialUnavailable: false,
  credentialStorage: null,
});

// The gate's transitions: the next state for an input. Pure.
export function transition(state, input) {
  const s = { ...state };
  const msg = input.message ?? null;
  if (input.type === "credential-unavailable" || (input.type === "auth-state" && reportsStorageUnavailable(input.answer))) {
    const a = input.answer;
    const storage = a?.credential_storage ?? input.storage ?? s.credentialStorage;
    const held = a?.authenticated === true && a?.credential_storage?.pending_persistence === true;
    return { ...s, status: "credential_unavailable", authenticated: held, localSessionAvailable: held, pending: false, credentialUnavailable: true, credentialStorage: storage, message: storageMessage(storage), connectionMessage: null };
  }
  if (s.credentialUnavailable && input.type !== "auth-state") return state;
  switch (input.type) {
    case "auth-state": {
      const a = input.answer ?? {};
      if (a.authenticated === true) {
        return { ...s, status: "unlocked", authenticated: true, localSessionAvailable: true, pending: false, message: null, connectionMessage: null, credentialUnavailable: false, credentialStorage: a.credential_storage ?? s.credentialStorage };
      }
      if (a.offline === true || a.local_session_available === true) {
        if (s.credentialUnavailable && a.local_session_available !== true) return state;
        const local = a.local_session_available === true || (a.local_session_available === undefined && (s.authenticated || s.localSessionAvailable));
        if (local) return { ...s, status: "unlocked", authenticated: false, localSessionAvailable: true, pending: false, connectionMessage: msg ?? d("authGateState.couldNotVerifyYourSignInStatusYouCan") };
        return { ...s, status: "error", authenticated: false, localSessionAvailable: false, pending: false, message: msg ?? d("authGateState.couldNotConnectPleaseTryAgain") };
      }
      return { ...s, status: "locked", authenticated: false, localSessionAvailable: false, pending: false, message: msg ?? d("authGateState.signInToContinueUsingParlino"), connectionMessage: null, credentialUnavailable: false };
    }
    case "browser-login-opened":
    case "browser-login-pending":
      return { ...s, status: "pending", pending: true, expiresAt: input.expiresAt ?? s.expiresAt, message: msg ?? d("authGateState.finishSigningInInYourBrowser") };
    case "browser-login-reopen-failed":
      return { ...s, status: "pending", pending: true, message: msg ?? d("authGateState.browserSignInDidNotFinishPleaseTryAgain") };
    case "browser-login-completed":
      return { ...s, status: "completed_unverified", pending: true, message: msg ?? d("authGateState.signedInConnectingToTheApp") };
    case "browser-login-error":
      return { ...s, status: "error", pending: false, message: msg ?? d("authGateState.browserSignInDidNotFinishPleaseTryAgain") };
    case "browser-login-cancelled":
      return { ...s, status: "locked", pending: false, message: msg ?? d("authGateState.signInCanceledSignInToContinue") };
    case "account-transition":
      return { ...s, status: "locked", authenticated: false, localSessionAvailable: false, pending: false, connectionMessage: null, message: msg ?? d("authGateState.youReSignedOutSignInToContinue") };
    case "retry":
      return { ...s, status: "checking", message: d("authGateState.checkingYourSignInStatus") };
    case "connection-retrying":
      if (s.authenticated || s.localSessionAvailable) {
        return { ...s, status: "unlocked", connectionMessage: msg ?? s.connectionMessage ?? d("authGateState.connectionInterruptedReconnectingAutomatically") };
      }
      return { ...s, status: "reconnecting", message: msg ?? d("authGateState.connectionInterruptedRetryingAutomaticallyTheAppWillOpenWhen") };
    case "connection-recovered":
      return { ...s, connectionMessage: null };
    default:
      return state;
  }
}

export const needsSignIn = (s) => !s.authenticated && !s.localSessionAvailable && !s.credentialUnavailable;

// Seconds to wait for a rate-limited failure, 0 without a usable delay, null when it is no rate limit.
export function rateLimitWait(error) {
  const desc = isMessageDescriptor(error) ? error : errorDescriptor(error, null);
  const id = desc?.id;
  const limited = error?.status === 429 || error?.code === "rate_limited" || RATE_LIMIT_IDS.has(id);
  if (!limited) return null;
  const secs = Number(error?.retryAfterSecs ?? error?.retry_after_secs ?? (Number(desc?.values?.minutes) * 60));
  return Number.isFinite(secs) && secs > 0 ? secs : 0;
}

const minutesLeft = (ms) => Math.max(1, Math.ceil(ms / 60000));
const FOCUSABLE = "button, [href], select, input, textarea, [tabindex]:not([tabindex='-1'])";

export function startAuthGate({ invoke = (c, a) => shellInterface().invoke(c, a), subscribe, doc = document, win = window } = {}) {
  const gate = doc.getElementById("auth-gate");
  const notice = doc.getElementById("auth-connection-notice");
  const body = doc.body;
  const q = (sel, root = gate) => root?.querySelector(sel) ?? null;
  const buttons = { google: q("[data-auth-gate-google]"), email: q("[data-auth-gate-email]"), apple: q("[data-auth-gate-apple]") };
  const now = () => Date.now();

  let state = initialGateState();
  let checkGeneration = 0;
  let openGeneration = 0;
  let running = null; // { generation, promise }
  let inflight = null; // { provider, promise }
  let reconnecting = false;
  let retryIndex = 0;
  let retryTimer = null;
  let periodicTimer = null;
  let countdownEnd = 0;
  let countdownTimer = null;
  let completedAt = null;
  let lastNewUserRevision = null;
  let firstRun = null; // { aborted, continuation }
  let signInFailed = false;
  let storageRetry = null;
  let tornDown = false;
  let wasNeeded = false;
  let focusBefore = null;

  const dispatch = (name, detail) => win.dispatchEvent(detail === undefined ? new Event(name) : new CustomEvent(name, { detail }));
  const delay = (ms) => new Promise((resolve) => win.setTimeout(resolve, Math.max(0, ms)));

  function apply(input) {
    state = transition(state, input);
    render();
  }

  // ---- rendering

  function render() {
    if (!gate) return;
    const needed = needsSignIn(state);
    const permOpen = body.classList.contains("perm-onboarding-open");
    const shown = needed || (firstRun !== null && !permOpen);
    const restoring = ((state.status === "checking" || state.status === "reconnecting") && !state.pending) || state.status === "completed_unverified" || firstRun !== null;
    gate.hidden = !shown;
    gate.setAttribute("data-state", restoring ? "restoring" : state.status);
    q(".auth-gate-card")?.setAttribute("aria-busy", restoring ? "true" : "false");
    const methods = q("[data-auth-gate-methods]");
    if (methods) methods.hidden = restoring;
    const mark = q("[data-auth-gate-restoring]");
    if (mark) mark.hidden = !restoring;
    const counting = countdownEnd > now();
    for (const [provider, button] of Object.entries(buttons)) {
      if (!button) continue;
      button.disabled = restoring || counting;
      if (inflight?.provider === provider) button.setAttribute("aria-busy", "true");
      else button.removeAttribute("aria-busy");
    }
    const direct = q("[data-auth-gate-password]");
    if (direct) direct.disabled = restoring || counting;
    const cancel = q("[data-auth-gate-cancel]");
    if (cancel) cancel.hidden = state.status !== "pending";
    const wait = q("[data-auth-gate-wait-status]");
    if (wait) {
      const text = restoring
        ? d(state.status === "completed_unverified" || firstRun !== null ? "authUi.signingIn" : "authGate.restoringYourSession")
        : inflight
          ? d("authUi.signingIn")
          : "";
      setMessageText(wait, text);
    }
    const line = q("[data-auth-gate-status]");
    if (line) {
      const show = signInFailed && !restoring;
      line.hidden = !show;
      line.classList.toggle("is-error", show && state.status === "error");
      setMessageText(line, show ? state.message ?? d("authGate.browserSignInDidNotFinishPleaseTryAgain") : "");
    }
    if (notice) {
      const retry = notice.querySelector("[data-auth-connection-retry]");
      const text = notice.querySelector("[data-auth-connection-message]");
      if (state.credentialUnavailable) {
        notice.hidden = false;
        setMessageText(text, storageMessage(state.credentialStorage));
        if (retry) retry.hidden = state.credentialStorage?.retryable === false;
      } else if (state.connectionMessage && !needed) {
        notice.hidden = false;
        setMessageText(text, state.connectionMessage);
        if (retry) retry.hidden = false;
      } else {
        notice.hidden = true;
      }
      if (retry) retry.disabled = running !== null || storageRetry !== null;
    }
    body.classList.toggle("auth-gate-locked", needed);
    body.setAttribute("data-auth-gate", needed ? "locked" : "unlocked");
    body.classList.toggle("onboarding-route-pending", firstRun !== null);
    if (needed && !wasNeeded) {
      for (const dialog of doc.querySelectorAll("dialog[open]")) dialog.close();
      const guide = doc.getElementById("onboarding-host");
      if (guide) guide.inert = true;
      if (body.classList.contains("onboarding-open")) dispatch("parlino:onboarding-auth-lost");
      focusFirst();
    } else if (!needed && wasNeeded) {
      const guide = doc.getElementById("onboarding-host");
      if (guide) guide.inert = false;
      if (focusBefore?.isConnected && !gate.contains(focusBefore)) focusBefore.focus?.({ preventScroll: true });
      focusBefore = null;
    }
    wasNeeded = needed;
    updateInertness(doc);
  }

  const controls = () => [...gate.querySelectorAll(FOCUSABLE)].filter((el) => !el.disabled && !el.hidden && el.getClientRects().length > 0 && !el.closest("[hidden]"));
  function focusFirst() {
    if (!gate || gate.hidden) return;
    const first = controls()[0];
    (first ?? gate).focus?.({ preventScroll: true });
  }

  // ---- reconnecting

  function clearRetry() {
    if (retryTimer !== null) win.clearTimeout(retryTimer);
    retryTimer = null;
  }
  function stopReconnecting() {
    reconnecting = false;
    retryIndex = 0;
    clearRetry();
  }
  function scheduleRetry() {
    clearRetry();
    const wait = RECONNECT_DELAYS[Math.min(retryIndex, RECONNECT_DELAYS.length - 1)];
    retryIndex += 1;
    retryTimer = win.setTimeout(() => {
      retryTimer = null;
      if (tornDown) return;
      if (doc.visibilityState === "hidden" || win.navigator?.onLine === false) scheduleRetry();
      else check({ preservePending: true });
    }, wait);
  }
  function startReconnecting(message) {
    if (tornDown) return;
    reconnecting = true;
    apply({ type: "connection-retrying", message });
    scheduleRetry();
  }

  // ---- rate-limit countdown

  function stopCountdown() {
    if (countdownTimer !== null) win.clearTimeout(countdownTimer);
    countdownTimer = null;
    countdownEnd = 0;
  }
  const countdownMessage = () => d("native.auth.rateLimitedTryAgainInMinutes", { minutes: minutesLeft(countdownEnd - now()) });
  function tick() {
    countdownTimer = null;
    if (tornDown) return;
    const left = countdownEnd - now();
    if (left <= 0) {
      countdownEnd = 0;
      if (state.status === "error") state = { ...state, message: d("native.auth.rateLimited") };
      render();
      return;
    }
    if (state.status === "error") state = { ...state, message: countdownMessage() };
    render();
    countdownTimer = win.setTimeout(tick, Math.min(1000, left));
  }
  // The message of a failure, starting the countdown of a rate limit.
  function failureMessage(error, fallback) {
    const wait = rateLimitWait(error);
    if (wait === null) return errorDescriptor(error, fallback);
    if (wait === 0) return d("native.auth.rateLimited");
    stopCountdown();
    countdownEnd = now() + wait * 1000;
    countdownTimer = win.setTimeout(tick, 1000);
    return countdownMessage();
  }

  // ---- first run of a new account

  function abortFirstRun() {
    if (!firstRun) return;
    firstRun.aborted = true;
    firstRun = null;
    render();
  }

  async function runFirstRun() {
    const run = { aborted: false, continuation: null };
    firstRun = run;
    render();
    const perm = win.parlinoPermOnboarding;
    let waiting = false;
    try {
      waiting = (await perm?.ensureRequiredPermissions?.()) === true;
    } catch (err) {
      console.warn("The first-run onboarding could not start", err);
    }
    if (run.aborted) return;
    if (waiting) {
      await new Promise((resolve) => (run.continuation = resolve));
      if (run.aborted) return;
    }
    try {
      win.parlinoOnboarding?.openFirstStep?.();
    } catch (err) {
      console.warn("The onboarding guide could not open", err);
    }
    if (firstRun === run) firstRun = null;
    render();
  }

  // ---- the post-login preload

  async function preload(answer, generation) {
    const completed = completedAt;
    completedAt = null;
    const settled = Promise.allSettled([invoke("ui_state", { limit: 50, offset: 0 }), invoke("ui_account_statistics", {})]).then(([ui, stats]) => {
      if (generation !== checkGeneration || tornDown) return;
      dispatch("parlino:post-login-preload", {
        auth: answer,
        uiState: ui.status === "fulfilled" ? ui.value : null,
        statistics: stats.status === "fulfilled" ? stats.value : null,
      });
    });
    await Promise.race([settled, delay(completed + PRELOAD_MAX_MS - now())]);
    const rest = completed + PRELOAD_MIN_MS - now();
    if (rest > 0) await delay(rest);
  }

  // ---- checks

  function check({ preservePending = false, consumeBrowserLoginEntry } = {}) {
    if (tornDown) return Promise.resolve();
    if (running && running.generation === checkGeneration) return running.promise;
    clearRetry();
    const generation = ++checkGeneration;
    if (!(preservePending && state.pending)) apply({ type: reconnecting ? "connection-retrying" : "retry" });
    const args = { claimBrowserLoginEntry: !state.authenticated && !state.localSessionAvailable };
    if (consumeBrowserLoginEntry !== undefined) args.consumeBrowserLoginEntry = consumeBrowserLoginEntry;
    const keepPending = preservePending && state.pending;
    const entry = { generation, promise: null };
    entry.promise = (async () => {
      let answer;
      try {
        answer = await invoke("auth_state", args);
      } catch (error) {
        if (generation !== checkGeneration || tornDown || state.credentialUnavailable) return;
        startReconnecting(errorDescriptor(error, "authGateState.couldNotConnectPleaseTryAgain", { account: true }));
        return;
      }
      if (generation !== checkGeneration || tornDown) return;
      dispatch("parlino:auth-state", answer);
      if (reportsStorageUnavailable(answer)) {
        stopReconnecting();
        openGeneration += 1;
        const fresh = !state.credentialUnavailable && !(answer.authenticated === true && answer.credential_storage?.pending_persistence === true);
        if (fresh) {
          abortFirstRun();
          for (const dialog of doc.querySelectorAll("dialog[open]")) dialog.close();
          dispatch("parlino:onboarding-auth-lost");
          dispatch("parlino:credential-storage-blocked");
        }
        apply({ type: "credential-unavailable", answer });
        return;
      }
      const errorText = answer?.error ? errorDescriptor(answer.error, null, { account: true }) : undefined;
      if (answer?.authenticated === true) {
        stopReconnecting();
        inflight = null;
        signInFailed = false;
        const before = { authenticated: state.authenticated, local: state.localSessionAvailable };
        const revision = answer.account_revision;
        if (!before.authenticated && !before.local && answer.new_user === true && Number.isSafeInteger(revision) && revision !== lastNewUserRevision) {
          lastNewUserRevision = revision;
          apply({ type: "auth-state", answer });
          await runFirstRun();
          // The check with the revision runs once this one has ended (a check started inside
          // it would join it).
          entry.recheck = revision;
          return;
        }
        if (completedAt !== null) await preload(answer, generation);
        if (generation !== checkGeneration || tornDown) return;
        apply({ type: "auth-state", answer });
        if (firstRun === null) {
          try {
            win.parlinoOnboarding?.reconcile?.(answer.onboarding);
            if (!before.authenticated) win.parlinoPermOnboarding?.ensureRequiredPermissions?.();
          } catch (err) {
            console.warn("The onboarding could not follow the account", err);
          }
        }
        return;
      }
      if (answer?.offline === true || answer?.local_session_available === true) {
        abortFirstRun();
        apply({ type: "auth-state", answer, message: errorText ?? undefined });
        startReconnecting();
        return;
      }
      if (keepPending) {
        stopReconnecting();
        return;
      }
      stopReconnecting();
      abortFirstRun();
      signInFailed = Boolean(answer?.error);
      apply({ type: "auth-state", answer, message: errorText ?? d("authGate.signInToContinueUsingParlino") });
    })().finally(() => {
      if (running === entry) running = null;
      render();
      if (entry.recheck !== undefined && !tornDown && state.authenticated) check({ consumeBrowserLoginEntry: entry.recheck });
    });
    running = entry;
    render();
    return entry.promise;
  }

  // ---- sign-in buttons and cancel

  function start(rawProvider) {
    const text = String(rawProvider ?? "").trim().toLowerCase();
    const provider = text === "google" || text === "apple" ? text : "email";
    if (state.credentialUnavailable) {
      dispatch("parlino:credential-storage-required");
      return Promise.resolve();
    }
    if (state.status === "completed_unverified") return inflight?.promise ?? Promise.resolve();
    if (inflight && inflight.provider === provider) return inflight.promise;
    if (!shellInterface()) {
      apply({ type: "browser-login-error", message: d("authGate.openBrowserSignInFromTheParlinoApp") });
      return Promise.resolve();
    }
    if (inflight) openGeneration += 1;
    if (countdownEnd > now()) {
      signInFailed = true;
      apply({ type: "browser-login-error", message: countdownMessage() });
      return Promise.resolve();
    }
    const generation = ++openGeneration;
    checkGeneration += 1;
    stopReconnecting();
    stopCountdown();
    const own = { provider, promise: null };
    inflight = own;
    apply({ type: "browser-login-pending" });
    own.promise = (async () => {
      try {
        const answer = await invoke("auth_open_browser_login", { provider });
        if (generation !== openGeneration) return;
        if (answer?.opened === false) throw answer?.message ?? d("authGate.couldNotOpenBrowserSignIn");
        if (inflight === own) inflight = null;
        apply({ type: "browser-login-opened", expiresAt: answer?.expires_at ?? null });
      } catch (error) {
        if (generation !== openGeneration) return;
        if (inflight === own) inflight = null;
        signInFailed = true;
        apply({ type: "browser-login-error", message: failureMessage(error, "authGate.couldNotOpenBrowserSignIn") });
      }
    })();
    return own.promise;
  }

  async function cancel() {
    openGeneration += 1;
    checkGeneration += 1;
    stopReconnecting();
    stopCountdown();
    inflight = null;
    apply({ type: "browser-login-cancelled" });
    try {
      await invoke("auth_cancel_browser_login", {});
    } catch (error) {
      signInFailed = true;
      apply({ type: "browser-login-error", message: errorDescriptor(error, "authGate.couldNotCancelSignInPleaseTryAgain", { account: true }) });
    }
    Object.values(buttons).find((b) => b && !b.disabled)?.focus?.();
  }

  // ---- native and page inputs

  function onStatus(payload) {
    if (!needsSignIn(state) || !payload) return;
    switch (payload.status) {
      case "pending":
        apply({ type: "browser-login-pending", expiresAt: payload.expires_at ?? null });
        break;
      case "completed":
        checkGeneration += 1;
        completedAt = now();
        apply({ type: "browser-login-completed", message: d("authUi.signingIn") });
        check({ preservePending: true });
        break;
      case "error":
        inflight = null;
        signInFailed = true;
        apply({ type: "browser-login-error", message: failureMessage(payload.message ?? payload, "authGateState.browserSignInDidNotFinishPleaseTryAgain") });
        break;
      case "expired":
      case "timeout":
        signInFailed = true;
        apply({ type: "browser-login-error", message: errorDescriptor(payload.message, payload.status === "expired" ? "native.auth.loginExpired" : "native.auth.requestTimeout") });
        break;
      case "cancelled":
      case "canceled":
        apply({ type: "browser-login-cancelled", message: errorDescriptor(payload.message, "native.auth.loginCancelled") });
        break;
      default:
        break;
    }
  }

  function lock(message) {
    checkGeneration += 1;
    abortFirstRun();
    const active = doc.activeElement;
    if (active && active !== doc.body && !gate?.contains(active)) focusBefore = active;
    apply({ type: "account-transition", message });
  }

  function onAccountChange(payload) {
    if (payload?.transition === true) lock(d("authGate.youReSignedOutSignInToContinue"));
    else if (!state.authenticated) check({ preservePending: true });
  }

  function retryCredentialStorage() {
    if (storageRetry) return storageRetry;
    checkGeneration += 1;
    stopReconnecting();
    const run = (async () => {
      try {
        await invoke("auth_retry_credential_storage", {});
        checkGeneration += 1;
        storageRetry = null;
        await check();
        dispatch("parlino:credential-storage-rechecked");
      } catch (error) {
        console.warn("Credential storage is still unavailable", error);
        state = transition(state, { type: "credential-unavailable", storage: state.credentialStorage });
        storageRetry = null;
        await check();
      }
    })().finally(() => {
      if (storageRetry === run) storageRetry = null;
      render();
    });
    storageRetry = run;
    render();
    return run;
  }

  // ---- wiring

  for (const [provider, button] of Object.entries(buttons)) button?.addEventListener("click", () => start(provider));
  q("[data-auth-gate-cancel]")?.addEventListener("click", () => cancel());
  // The e-mail sign-in dialog of the account area, over the gate.
  // The button says password: it opens the password form, whatever method was used last.
  q("[data-auth-gate-password]")?.addEventListener("click", () => dispatch("parlino:open-sign-in", { method: "password" }));
  notice?.querySelector("[data-auth-connection-retry]")?.addEventListener("click", () => {
    if (state.credentialUnavailable) retryCredentialStorage();
    else check();
  });

  // A dialog opened over the gate (the e-mail sign-in) keeps the keyboard and the focus itself.
  const dialogOpen = () => gate.querySelector("dialog[open]") !== null;
  const onKey = (e) => {
    if (gate.hidden || !needsSignIn(state) || e.isComposing || dialogOpen()) return;
    if (!gate.contains(e.target)) {
      e.preventDefault();
      e.stopPropagation();
      focusFirst();
      return;
    }
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
    } else if (e.key === "Tab") {
      const list = controls();
      if (!list.length) return;
      const i = list.indexOf(doc.activeElement);
      const next = e.shiftKey ? (i <= 0 ? list.length - 1 : i - 1) : i < 0 || i === list.length - 1 ? 0 : i + 1;
      e.preventDefault();
      list[next].focus();
    }
  };
  const onFocusIn = (e) => {
    if (gate.hidden || !needsSignIn(state) || gate.contains(e.target) || dialogOpen()) return;
    focusFirst();
  };
  const onWake = () => {
    if (doc.visibilityState === "visible" && win.navigator?.onLine !== false && (reconnecting || state.status === "completed_unverified")) check({ preservePending: true });
  };
  const onOnline = () => check({ preservePending: !state.authenticated });
  const onOffline = () => {
    if (state.authenticated || state.localSessionAvailable || reconnecting) startReconnecting();
  };
  const onDetected = () => check();
  const onReady = () => {
    if (!state.authenticated) check({ preservePending: true });
  };
  doc.addEventListener("keydown", onKey, true);
  doc.addEventListener("focusin", onFocusIn, true);
  win.addEventListener("focus", onWake);
  doc.addEventListener("visibilitychange", onWake);
  win.addEventListener("online", onOnline);
  win.addEventListener("offline", onOffline);
  win.addEventListener("parlino:credential-storage-detected", onDetected);
  win.addEventListener("parlino:account-ready", onReady);
  // A pending first run shows the gate only while the permission page is closed.
  win.addEventListener("parlino:perm-onboarding-visibility", render);
  onLanguageRefresh(render);

  const recover = () => check({ preservePending: true });
  subscribe?.("parlino:browser-login-status", (e) => onStatus(e?.payload), { onReady: recover });
  subscribe?.("accountchange", (e) => onAccountChange(e?.payload), { onReady: recover });

  const periodic = () => {
    periodicTimer = win.setTimeout(() => {
      if (tornDown) return;
      if (state.authenticated && !reconnecting && doc.visibilityState === "visible") check();
      periodic();
    }, PERIODIC_CHECK_MS);
  };

  function teardown() {
    if (tornDown) return;
    tornDown = true;
    abortFirstRun();
    checkGeneration += 1;
    openGeneration += 1;
    clearRetry();
    stopCountdown();
    if (periodicTimer !== null) win.clearTimeout(periodicTimer);
    doc.removeEventListener("keydown", onKey, true);
    doc.removeEventListener("focusin", onFocusIn, true);
    win.removeEventListener("focus", onWake);
    doc.removeEventListener("visibilitychange", onWake);
    win.removeEventListener("online", onOnline);
    win.removeEventListener("offline", onOffline);
    win.removeEventListener("parlino:perm-onboarding-visibility", render);
  }
  win.addEventListener("pagehide", teardown, { once: true });

  const api = Object.freeze({
    open() {
      if (state.credentialUnavailable) {
        dispatch("parlino:credential-storage-required");
        return true;
      }
      if (!needsSignIn(state)) return false;
      render();
      focusFirst();
      return true;
    },
    lock,
    check,
    retryCredentialStorage,
    continueAfterPermissions(callback) {
      const run = firstRun;
      if (!run?.continuation) return callback?.();
      try {
        return callback?.();
      } finally {
        run.continuation();
      }
    },
    isAuthenticated: () => state.authenticated,
    getState: () => ({ ...state }),
  });
  win.parlinoAuthGate = api;
  render();
  check();
  periodic();
  return api;
}
