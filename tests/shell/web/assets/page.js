// Calls a command, shows its answer, then waits for a native event and reports it back.
const bridge = window.__PARLINO__;
const status = document.getElementById("status");

bridge.listen("test:ping", async (event) => {
  document.getElementById("event").textContent = `event: ${JSON.stringify(event.payload)}`;
  status.textContent = "event received";
  await bridge.invoke("test_event_seen", { payload: event.payload });
});

try {
  const answer = await bridge.invoke("test_echo_text", { text: "hello from the page" });
  document.getElementById("answer").textContent = `answer: ${answer}`;
  status.textContent = "answered";
} catch (error) {
  status.textContent = `failed: ${JSON.stringify(error)}`;
}
try {
  await bridge.invoke("test_unknown_cmd", {});
} catch (error) {
  await bridge.invoke("test_page_ready", { unknownError: error, bootstrapRanFirst: window.bootstrapSeen === true });
}
