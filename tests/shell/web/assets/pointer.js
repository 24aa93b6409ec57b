// Reports the left-button presses and clicks that reach the page, after one "ready".
const bridge = window.__PARLINO__;
for (const type of ["mousedown", "click"])
  document.addEventListener(type, (event) => {
    if (event.button === 0) bridge.invoke("test_pointer", { type }).catch(() => {});
  });
bridge.invoke("test_pointer", { type: "ready" });
