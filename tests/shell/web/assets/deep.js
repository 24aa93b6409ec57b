// Posts a message nested 100,000 levels deep, then one whose record repeats a member, straight to
// the native handler, and reports both answers through an ordinary invocation.
const bridge = window.__PARLINO__;
const depth = 100000;
const post = async (text) => {
  try {
    return await window.webkit.messageHandlers.parlino.postMessage(text);
  } catch (error) {
    return `post failed: ${error}`;
  }
};
const answer = await post(`{"command":"test_deep","args":{"value":${"[".repeat(depth)}${"]".repeat(depth)}}}`);
const repeated = await post('{"command":"test_deep","args":{"value":{"kind":"snippet","title":"a","title":"b"}}}');
await bridge.invoke("test_deep_answer", { answer, repeated });
