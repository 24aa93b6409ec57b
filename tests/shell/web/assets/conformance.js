// The page side of the shell conformance suite: reports the events it hears and, when the test asks,
// the answer of a command, each through a command of the test.
const bridge = window.__PARLINO__;
const label = bridge.currentWindow.label;
for (const name of ["test:one", "test:all", "test:flush"])
  await bridge.listen(name, (event) =>
    bridge.invoke("test_event_seen", { label, event: event.event, payload: event.payload ?? null }));

const report = (id, ok, value) =>
  bridge.invoke("test_answer_seen", { id, ok, defined: value !== undefined, value: value ?? null });
window.conformanceInvoke = (id, command, args) =>
  bridge.invoke(command, args).then((value) => report(id, true, value), (error) => report(id, false, error));

await bridge.invoke("test_page_loaded", { label });
