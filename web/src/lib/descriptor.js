// Message descriptors: a catalogue id with named values, the one currency of interface text.
const DESCRIPTOR_FIELDS = ["userMessage", "message_descriptor", "messageDescriptor", "message"];

export function isMessageDescriptor(value) {
  return value !== null && typeof value === "object" && typeof value.id === "string" && value.id !== "";
}

export function createMessageDescriptor(id, values = {}) {
  if (typeof id !== "string" || id === "") throw new TypeError("A message ID is required");
  return Object.freeze({ id, values: Object.freeze({ ...(values ?? {}) }) });
}

// The descriptor an object carries: itself, then its userMessage, message_descriptor,
// messageDescriptor and message fields.
export function carriedDescriptor(value) {
  if (isMessageDescriptor(value)) return value;
  if (value === null || typeof value !== "object") return null;
  for (const f of DESCRIPTOR_FIELDS) if (isMessageDescriptor(value[f])) return value[f];
  return null;
}

const ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
export const escapeHtml = (text) => String(text).replace(/[&<>"']/g, (c) => ESCAPES[c]);
