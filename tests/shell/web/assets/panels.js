// Opens a file panel through a command each time the test asks.
const bridge = window.__PARLINO__;
bridge.listen("test:panel", async () => {
  await bridge.invoke("test_open_panel", {});
});
await bridge.invoke("test_panels_ready", {});
