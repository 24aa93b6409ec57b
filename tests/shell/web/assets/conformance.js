// The page side of the shell conformance suite: reports the events it hears and, when the test asks,
// the answer of a command, each through a command of the test.
const bridge = window.__PARLINO__;
const label = bridge.currentWindow.label;
const seen = (event) => bridge.invoke("test_event_seen", { label, event: event.event, payload: event.payload ?? null });
// Scoped to the page's own window, as the application's pages listen: such a listener hears the
// events sent to every page as well as those sent to its window.
for (const name of ["test:one", "test:all"])
  await bridge.listen(name, seen, { target: { kind: "WebviewWindow", label } });
await bridge.listen("test:flush", seen);

const report = (id, ok, value) =>
  bridge.invoke("test_answer_seen", { id, ok, defined: value !== undefined, value: value ?? null });
window.conformanceInvoke = (id, command, args) =>
  bridge.invoke(command, args).then((value) => report(id, true, value), (error) => report(id, false, error));

await bridge.invoke("test_page_loaded", { label });
