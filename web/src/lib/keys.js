// The key vocabulary of the shortcut engine, as web keyboard-event code names.
const NAMED = [
  "ControlLeft", "ControlRight", "ShiftLeft", "ShiftRight", "AltLeft", "AltRight", "MetaLeft", "MetaRight",
  "Space", "Backspace", "Tab", "Clear", "Enter", "NumpadEnter", "Pause", "CapsLock", "Escape", "PageUp",
  "PageDown", "End", "Home", "ArrowLeft", "ArrowUp", "ArrowRight", "ArrowDown", "PrintScreen", "Insert",
  "Delete", "ContextMenu", "Sleep", "NumpadMultiply", "NumpadAdd", "NumpadComma", "NumpadSubtract",
  "NumpadDecimal", "NumpadDivide", "NumLock", "ScrollLock", "NumpadEqual", "BrowserBack", "BrowserForward",
  "BrowserRefresh", "BrowserStop", "BrowserSearch", "BrowserFavorites", "BrowserHome", "AudioVolumeMute",
  "AudioVolumeDown", "AudioVolumeUp", "MediaTrackNext", "MediaTrackPrevious", "MediaStop", "MediaPlayPause",
  "LaunchMail", "MediaSelect", "LaunchApp1", "LaunchApp2", "Semicolon", "Equal", "Comma", "Minus", "Period",
  "Slash", "Backquote", "BracketLeft", "Backslash", "BracketRight", "Quote", "IntlBackslash",
];
const NAMED_SET = new Set(NAMED);

export function isSupportedKeyCode(code) {
  if (typeof code !== "string") return false;
  if (NAMED_SET.has(code)) return true;
  if (/^Key[A-Z]$/.test(code) || /^Digit[0-9]$/.test(code) || /^Numpad[0-9]$/.test(code)) return true;
  const f = /^F([1-9][0-9]?)$/.exec(code);
  if (f) return Number(f[1]) <= 24;
  const v = /^VirtualKey([1-9][0-9]{0,2})$/.exec(code);
  return v !== null && Number(v[1]) < 512;
}

// One to three supported keys joined by "+", deduplicated and sorted; null otherwise.
export function normalizeShortcut(text) {
  if (typeof text !== "string" || text === "") return null;
  const keys = text.split("+");
  if (keys.length < 1 || keys.length > 3 || !keys.every(isSupportedKeyCode)) return null;
  return [...new Set(keys)].sort().join("+");
}

export const normalizeKeySet = (keys) => [...new Set(keys)].sort().join("+");
