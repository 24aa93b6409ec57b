// A recording's WAV bytes, as the history commands answer them, as a playable blob; null when the
// answer holds no bytes.
export function wavBlob(bytes) {
  if (bytes instanceof ArrayBuffer || ArrayBuffer.isView(bytes)) return new Blob([bytes], { type: "audio/wav" });
  if (Array.isArray(bytes) && bytes.length) return new Blob([new Uint8Array(bytes)], { type: "audio/wav" });
  return null;
}
