// What the feedback dialog sends: the record's kind and texts, the meta object, the command's ids,
// and the message shown for the command's error. No page dependencies.
export const NOTE_LIMIT = 2000;
export const TEXT_LIMIT = 20000;
export const PROBLEM_TYPES = ["asr_wrong", "result_wrong", "insert_failed", "slow", "inappropriate", "other"];
const text = (value) => (typeof value === "string" && value.length > 0 ? value : null);
const notBlank = (value) => (typeof value === "string" && value.trim().length > 0 ? value : null);

// ---- what the entry gives

export function recordKind(item) {
  if (item?.kind === "assistant") return "assistant";
  if (item?.kind === "transform") return "rewrite";
  if (item?.history_category === "translation" || item?.kind === "translation") return "translation";
  return "voice";
}

export function originalText(item) {
  if (item?.kind === "assistant") return text(item.question) ?? text(item.raw_text) ?? text(item.display_text) ?? "";
  if (item?.kind === "transform") return text(item.raw_text) ?? text(item.before_text) ?? text(item.display_text) ?? "";
  return text(item?.raw_text) ?? text(item?.retry_raw_text) ?? "";
}

export function resultText(item) {
  if (item?.kind === "assistant") return text(item.answer) ?? text(item.display_text) ?? "";
  if (item?.kind === "transform") return text(item.clean_text) ?? text(item.display_text) ?? "";
  if (item && Object.hasOwn(item, "clean_text"))
    return notBlank(item.clean_text) ?? notBlank(item.raw_text) ?? text(item.retry_raw_text) ?? "";
  return text(item?.display_text) ?? "";
}

// At most the first `limit` UTF-16 units, never splitting a surrogate pair: a pair the cut would
// split is left out whole, so the text stays within the limit.
export function cutUnits(value, limit) {
  const s = String(value ?? "");
  if (s.length <= limit) return s;
  const last = s.charCodeAt(limit - 1);
  const next = s.charCodeAt(limit);
  const splits = last >= 0xd800 && last <= 0xdbff && next >= 0xdc00 && next <= 0xdfff;
  return s.slice(0, splits ? limit - 1 : limit);
}

export const positiveId = (id) => {
  const n = typeof id === "number" ? id : typeof id === "string" && /^\d+$/.test(id) ? Number(id) : NaN;
  return Number.isSafeInteger(n) && n > 0 ? n : null;
};

function recordTime(createdAt, now) {
  if (createdAt === undefined || createdAt === null || createdAt === "") return new Date(now()).toISOString();
  const date = new Date(createdAt);
  return Number.isNaN(date.getTime()) ? String(createdAt) : date.toISOString();
}

// A version-4 UUID from the platform's cryptographic source.
export function newFeedbackId() {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// The meta object and the command's two ids.
export function feedbackRequest({ feedbackId, item, appVersion, os, locale, problemType, note, email, include, now = Date.now }) {
  const kind = recordKind(item);
  const id = item?.id;
  const meta = {
    client_feedback_id: feedbackId,
    record_id: id === undefined || id === null ? null : String(id),
    record_kind: kind,
    record_time: recordTime(item?.created_at, now),
    app_version: appVersion ?? "",
    os: os ?? "",
    locale,
    problem_type: problemType,
    note: cutUnits(note, NOTE_LIMIT),
    include: { content: include.content, audio: include.audio, diagnostics: include.diagnostics },
  };
  const contact = String(email ?? "").trim();
  if (contact) meta.contact_email = contact;
  if (include.content) {
    meta.original_text = cutUnits(originalText(item), TEXT_LIMIT);
    meta.result_text = cutUnits(resultText(item), TEXT_LIMIT);
  }
  const positive = positiveId(id);
  return {
    meta,
    historyId: item?.kind === "assistant" ? null : positive,
    audioHistoryId: include.audio ? positive : null,
  };
}

// The message shown for the command's error.
export function feedbackErrorMessage(error) {
  const status = Number(error?.status) || 0;
  if (status === 429) return "historyFeedback.errorRateLimited";
  const byStatus = {
    401: "historyFeedback.errorUnauthorized",
    413: "historyFeedback.errorTooLarge",
    415: "historyFeedback.errorUnsupportedType",
    422: "historyFeedback.errorInvalid",
  };
  if (byStatus[status]) return byStatus[status];
  const code = typeof error?.code === "string" && error.code ? error.code : error?.id;
  const key = String(code ?? "").toLowerCase();
  if (key.includes("sign_in") || key.includes("unauthorized") || key === "native.auth.accountchanged")
    return "historyFeedback.errorUnauthorized";
  // The native size checks answer "historyFeedback.errorTooLarge" without a status.
  if (key.includes("too_large") || key.includes("toolarge") || key.includes("413")) return "historyFeedback.errorTooLarge";
  if (key.includes("unsupported") || key.includes("415")) return "historyFeedback.errorUnsupportedType";
  if (key.includes("invalid") || key.includes("422")) return "historyFeedback.errorInvalid";
  return "historyFeedback.errorGeneric";
}

