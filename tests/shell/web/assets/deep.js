// Posts a message nested 100,000 levels deep straight to the native handler, then reports the
// answer through an ordinary invocation.
const bridge = window.__PARLINO__;
const depth = 100000;
const text = `{"command":"test_deep","args":{"value":${"[".repeat(depth)}${"]".repeat(depth)}}}`;
let answer;
try {
  answer = await window.webkit.messageHandlers.parlino.postMessage(text);
} catch (error) {
  answer = `post failed: ${error}`;
}
await bridge.invoke("test_deep_answer", { answer });
