// The shortcut rules of the keyboard engine, checked in the page before a recorded shortcut is
// saved: the key names, the kinds of combination that cannot be a shortcut, the reserved system
// and editing combinations, and the three families' conflicts. Each refusal is a message id.
import { isSupportedKeyCode } from "./keys.js";

export const FAMILIES = Object.freeze(["voice", "translation", "assistant"]);
export const SETTING_OF = Object.freeze({ voice: "voice_hotkey", translation: "translation_hotkey", assistant: "assistant_hotkey" });
export const DEFAULT_OF = Object.freeze({ voice: "AltRight", translation: "AltRight+ShiftRight", assistant: "AltRight+Space" });
export const FAMILY_LABEL = Object.freeze({ voice: "index.voiceInput", translation: "app.translation", assistant: "app.quickAssistant" });

// Sorted key sets, as the engine stores them.
const RESERVED = new Set([
  "ControlLeft",
  "ControlRight",
  "ShiftLeft",
  "ShiftRight",
  "AltLeft",
  "MetaLeft",
  "MetaRight",
  "ControlLeft+KeyC",
  "ControlRight+KeyC",
  "ControlLeft+KeyV",
  "ControlRight+KeyV",
  "ControlLeft+KeyX",
  "ControlRight+KeyX",
  "ControlLeft+KeyA",
  "ControlRight+KeyA",
  "ControlLeft+KeyS",
  "ControlRight+KeyS",
  "ControlLeft+KeyZ",
  "ControlRight+KeyZ",
  "ControlLeft+KeyY",
  "ControlRight+KeyY",
  "ControlLeft+KeyW",
  "ControlRight+KeyW",
  "ControlLeft+KeyQ",
  "ControlRight+KeyQ",
  "ControlLeft+KeyR",
  "ControlRight+KeyR",
  "ControlLeft+KeyN",
  "ControlRight+KeyN",
  "ControlLeft+KeyO",
  "ControlRight+KeyO",
  "ControlLeft+KeyF",
  "ControlRight+KeyF",
  "ControlLeft+KeyG",
  "ControlRight+KeyG",
  "ControlLeft+Tab",
  "ControlRight+Tab",
  "ControlLeft+ShiftLeft+Tab",
  "ControlRight+ShiftRight+Tab",
  "AltLeft+Tab",
  "AltRight+Tab",
  "AltLeft+F4",
  "AltRight+F4",
  "AltLeft+ShiftLeft+Tab",
  "AltRight+ShiftRight+Tab",
  "AltLeft+PrintScreen",
  "AltRight+PrintScreen",
  "AltLeft+ShiftLeft",
  "F1",
  "F2",
  "F3",
  "F4",
  "F5",
  "F6",
  "F7",
  "F8",
  "F9",
  "F10",
  "F11",
  "F12",
  "Escape",
  "Enter",
  "Delete",
  "Backspace",
  "Tab",
  "Space",
  "CapsLock",
  "Pause",
  "Home",
  "End",
  "PageUp",
  "PageDown",
  "PrintScreen",
  "ScrollLock",
  "NumLock",
  "KeyD+MetaLeft",
  "KeyE+MetaLeft",
  "KeyL+MetaLeft",
  "KeyR+MetaLeft",
  "KeyS+MetaLeft",
  "KeyI+MetaLeft",
  "KeyX+MetaLeft",
  "MetaLeft+Tab",
  "KeyM+MetaLeft",
  "KeyM+MetaLeft+ShiftLeft",
  "ArrowLeft+MetaLeft",
  "ArrowRight+MetaLeft",
  "ArrowUp+MetaLeft",
  "ArrowDown+MetaLeft",
  "KeyS+MetaLeft+ShiftLeft",
  "KeyV+MetaLeft",
  "KeyP+MetaLeft",
  "KeyK+MetaLeft",
  "KeyG+MetaLeft",
  "KeyH+MetaLeft",
  "ControlLeft+KeyD+MetaLeft",
  "ControlLeft+F4+MetaLeft",
  "ArrowLeft+ControlLeft+MetaLeft",
  "ArrowRight+ControlLeft+MetaLeft",
  "ArrowLeft+MetaLeft+ShiftLeft",
  "ArrowRight+MetaLeft+ShiftLeft",
  "Digit1+MetaLeft",
  "Digit2+MetaLeft",
  "Digit3+MetaLeft",
  "Digit4+MetaLeft",
  "Digit5+MetaLeft",
  "Digit6+MetaLeft",
  "Digit7+MetaLeft",
  "Digit8+MetaLeft",
  "Digit9+MetaLeft",
  "Digit0+MetaLeft",
  "ControlLeft+Escape+ShiftLeft",
  "ControlRight+Escape+ShiftRight",
  "ControlLeft+KeyN+ShiftLeft",
  "ControlRight+KeyN+ShiftRight",
  "ControlLeft+KeyT+ShiftLeft",
  "ControlRight+KeyT+ShiftRight",
  "ControlLeft+Delete+ShiftLeft",
  "ControlRight+Delete+ShiftRight",
  "ControlLeft+KeyR+ShiftLeft",
  "ControlRight+KeyR+ShiftRight",
  "AltLeft+ControlLeft+Delete",
  "AltRight+ControlRight+Delete",
  "ControlLeft+KeyH",
  "ControlRight+KeyH",
  "ControlLeft+KeyP",
  "ControlRight+KeyP",
  "ControlLeft+KeyB",
  "ControlRight+KeyB",
  "ControlLeft+KeyI",
  "ControlRight+KeyI",
  "ControlLeft+KeyU",
  "ControlRight+KeyU",
  "ControlLeft+KeyK",
  "ControlRight+KeyK",
  "ControlLeft+KeyL",
  "ControlRight+KeyL",
  "ControlLeft+KeyT",
  "ControlRight+KeyT",
  "ControlLeft+KeyD",
  "ControlRight+KeyD",
  "ControlLeft+KeyJ",
  "ControlRight+KeyJ",
  "ControlLeft+KeyE",
  "ControlRight+KeyE",
  "ControlLeft+F5",
  "ControlRight+F5",
  "ControlLeft+NumpadAdd",
  "ControlRight+NumpadAdd",
  "ControlLeft+NumpadSubtract",
  "ControlRight+NumpadSubtract",
  "ControlLeft+Digit0",
  "ControlRight+Digit0",
  "ControlLeft+Home",
  "ControlRight+Home",
  "ControlLeft+End",
  "ControlRight+End",
  "ControlLeft+PageUp",
  "ControlRight+PageUp",
  "ControlLeft+PageDown",
  "ControlRight+PageDown",
  "F10+ShiftLeft",
  "F10+ShiftRight"
]);

const sortedForm = (keys) => [...keys].sort().join("+");

export const shortcutKeys = (text) =>
  String(text ?? "")
    .split("+")
    .map((k) => k.trim())
    .filter(Boolean);

function reserved(keys) {
  const meta = keys.includes("MetaLeft") || keys.includes("MetaRight");
  if (meta) {
    const asControl = keys.map((k) => (k === "MetaLeft" ? "ControlLeft" : k === "MetaRight" ? "ControlRight" : k));
    if (RESERVED.has(sortedForm(asControl))) return true;
    if (keys.some((k) => ["Space", "Backspace", "Tab", "Escape", "Delete"].includes(k))) return true;
  }
  if (keys.includes("Space") && (keys.includes("ControlLeft") || keys.includes("ControlRight"))) return true;
  return RESERVED.has(sortedForm(keys));
}

const letter = (k) => /^Key[A-Z]$/.test(k);
const digit = (k) => /^Digit[0-9]$/.test(k);
const adjacent = (chars) => {
  const codes = chars.map((c) => c.charCodeAt(0)).sort((a, b) => a - b);
  return codes.some((c, i) => i > 0 && c - codes[i - 1] === 1);
};

// The refusal of one shortcut text on its own, or null when it can be a shortcut.
export function shortcutProblem(text) {
  const keys = shortcutKeys(text);
  if (keys.some((k) => !isSupportedKeyCode(k) || k === "VirtualKey232" || /^VirtualKey/.test(k) && Number(k.slice(10)) > 255)) {
    return { id: "app.thisKeyIsNotSupportedTryAnother" };
  }
  if (keys.length === 0) return { id: "app.pressAShortcut" };
  if (keys.length > 3) return { id: "app.aShortcutCanContainUpTo3Keys" };
  if (new Set(keys).size !== keys.length) return { id: "shortcuts.duplicate" };
  if (keys.every((k) => letter(k) || digit(k) || k === "Backquote")) return { id: "shortcuts.alphanumericOnly" };
  if (adjacent(keys.filter(letter).map((k) => k.slice(3)))) return { id: "shortcuts.consecutiveLetters" };
  if (adjacent(keys.filter(digit).map((k) => k.slice(5)))) return { id: "shortcuts.consecutiveDigits" };
  if (reserved(keys)) return { id: "app.thisShortcutIsReservedForSystemOrEditingActions" };
  return null;
}

// The refusal of `text` as the shortcut of `family` beside the other families' saved shortcuts
// (`settings` holds them under their setting keys): its own problem, else the family it collides
// with (equal key sets) as the message's `action`, named by `label`.
export function familyProblem(family, text, settings, label = (id) => id) {
  const own = shortcutProblem(text);
  if (own) return own;
  const mine = sortedForm(shortcutKeys(text));
  for (const other of FAMILIES) {
    if (other === family) continue;
    const theirs = shortcutKeys(settings?.[SETTING_OF[other]]);
    if (theirs.length && sortedForm(theirs) === mine) return { id: "app.thisShortcutIsAlreadyUsedForTryAnother", values: { action: label(FAMILY_LABEL[other]) } };
  }
  return null;
}

// How a key is named for people: a message id (with its values) for the named keys, else the
// key's own text (letters, digits, function keys, punctuation).
const NAMED = Object.freeze({
  ControlLeft: "keyNames.controlLeft",
  ControlRight: "keyNames.controlRight",
  ShiftLeft: "keyNames.shiftLeft",
  ShiftRight: "keyNames.shiftRight",
  AltLeft: "keyNames.altLeft",
  AltRight: "keyNames.altRight",
  MetaLeft: "keyNames.metaLeft",
  MetaRight: "keyNames.metaRight",
  Space: "keyNames.space",
  Enter: "keyNames.enter",
  NumpadEnter: "keyNames.numpadEnter",
  Tab: "keyNames.tab",
  Backspace: "keyNames.backspace",
  Escape: "keyNames.escape",
  CapsLock: "keyNames.capsLock",
  Delete: "keyNames.delete",
  Insert: "keyNames.insert",
  Home: "keyNames.home",
  End: "keyNames.end",
  PageUp: "keyNames.pageUp",
  PageDown: "keyNames.pageDown",
  ContextMenu: "keyNames.menu",
  PrintScreen: "keyNames.printScreen",
});
const SYMBOLS = Object.freeze({
  ArrowLeft: "←", ArrowUp: "↑", ArrowRight: "→", ArrowDown: "↓", Semicolon: ";", Equal: "=", Comma: ",", Minus: "-",
  Period: ".", Slash: "/", Backquote: "`", BracketLeft: "[", Backslash: "\\", BracketRight: "]", Quote: "'",
  IntlBackslash: "\\", NumpadMultiply: "×", NumpadAdd: "+", NumpadComma: ",", NumpadSubtract: "−", NumpadDecimal: ".",
  NumpadDivide: "÷", NumpadEqual: "=",
});

// Whether the desktop's keyboard layout makes the right Alt key AltGr (as German layouts do): it is
// then named "Alt Gr". The native state says so with every snapshot.
let altGr = false;
export function setRightAltIsAltGr(on) {
  altGr = on === true;
}
export function rightAltIsAltGr() {
  return altGr;
}

export function keyName(code) {
  if (code === "AltRight" && altGr) return { id: "keyNames.altGr" };
  if (Object.hasOwn(NAMED, code)) return { id: NAMED[code] };
  if (letter(code)) return code.slice(3);
  if (digit(code)) return code.slice(5);
  if (/^Numpad[0-9]$/.test(code)) return { id: "keyNames.numpad", values: { key: code.slice(6) } };
  if (/^Numpad/.test(code) && Object.hasOwn(SYMBOLS, code)) return { id: "keyNames.numpad", values: { key: SYMBOLS[code] } };
  if (Object.hasOwn(SYMBOLS, code)) return SYMBOLS[code];
  const virtual = /^VirtualKey([0-9]+)$/.exec(code);
  if (virtual) return { id: "keyNames.virtualKey", values: { code: virtual[1] } };
  return code.replace(/([a-z])([A-Z])/g, "$1 $2");
}
