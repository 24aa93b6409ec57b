// Errors of native commands to message descriptors, and the account errors views test for.
import { isMessageDescriptor, createMessageDescriptor } from "../../lib/descriptor.js";

const ACCOUNT_CODES = new Map([
  ["timeout", "authUi.requestTimeout"],
  ["request_timeout", "authUi.requestTimeout"],
  ["network", "authUi.networkError"],
  ["network_error", "authUi.networkError"],
  ["rate_limited", "authUi.rateLimited"],
  ["unauthorized", "authUi.sessionExpired"],
  ["session_expired", "authUi.sessionExpired"],
  ["invalid_code", "authUi.invalidCode"],
  ["invalid_credentials", "authUi.invalidCredentials"],
  ["account_changed", "authUi.accountChanged"],
  ["browser_open_failed", "native.auth.browserOpenFailed"],
  ["login_cancelled", "native.auth.loginCancelled"],
  ["login_expired", "native.auth.loginExpired"],
]);

// The message descriptor a failed command shows. `account` enables the sign-in code mapping.
export function errorDescriptor(error, fallback, { account = false } = {}) {
  if (isMessageDescriptor(error)) return error;
  if (error && typeof error === "object") {
    for (const f of ["error_descriptor", "userMessage", "message_descriptor", "messageDescriptor", "message"]) {
      if (isMessageDescriptor(error[f])) return error[f];
    }
    if (account) {
      const mapped = ACCOUNT_CODES.get(error.code ?? error.kind);
      if (mapped) return createMessageDescriptor(mapped);
      if (error.status === 429) return createMessageDescriptor("authUi.rateLimited");
      if (Number.isInteger(error.status) && error.status >= 500 && error.status <= 599) {
        return createMessageDescriptor("authUi.serviceTemporarilyUnavailableHTTPTryAgainLater", { status: error.status });
      }
    }
  }
  return typeof fallback === "string" ? createMessageDescriptor(fallback) : fallback;
}

function descriptorId(error) {
  if (!error || typeof error !== "object") return null;
  for (const v of [error, error.message, error.message_descriptor]) if (isMessageDescriptor(v)) return v.id;
  return null;
}

// Whether a command failed only because the account changed while it ran.
export function isAccountChanged(error) {
  return descriptorId(error) === "native.auth.accountChanged";
}

export function classifyAccountError(error) {
  const code = error?.code;
  const id = descriptorId(error);
  if (code === "auth.storage_unavailable" || id === "native.auth.credentialUnavailable") return "storage_unavailable";
  if (code === "auth.sign_in_required" || id === "native.voice_failure.sign_in_required.message") return "sign_in_required";
  return null;
}
