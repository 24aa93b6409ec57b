// Segmented controls: a `.settings-segmented` group mirrors the hidden select named by its
// `data-select`; its buttons carry `data-value`.
const bound = new WeakSet();

function parts(group) {
  const select = document.getElementById(group.getAttribute("data-select") ?? "");
  const buttons = [...group.querySelectorAll("button[data-value]")];
  return { select, buttons };
}

function redraw(group) {
  const { select, buttons } = parts(group);
  if (!select) return;
  const index = Math.max(0, buttons.findIndex((b) => b.getAttribute("data-value") === select.value));
  group.style.setProperty("--option-count", String(buttons.length));
  group.style.setProperty("--selected-index", String(index));
  buttons.forEach((b, i) => {
    b.setAttribute("aria-checked", i === index ? "true" : "false");
    b.tabIndex = i === index ? 0 : -1;
    b.disabled = select.disabled;
  });
}

function activate(group, button) {
  const { select } = parts(group);
  if (!select || select.disabled) return;
  const value = button.getAttribute("data-value");
  if (value === select.value && select.getAttribute("data-inherited") !== "true") return;
  select.value = value;
  redraw(group);
  select.dispatchEvent(new Event("change", { bubbles: true }));
}

function bindGroup(group) {
  if (bound.has(group)) return;
  bound.add(group);
  group.addEventListener("click", (e) => {
    const button = e.target.closest?.("button[data-value]");
    if (button && group.contains(button)) activate(group, button);
  });
  group.addEventListener("keydown", (e) => {
    if (e.isComposing) return;
    const { buttons } = parts(group);
    const current = buttons.indexOf(e.target.closest?.("button[data-value]"));
    if (current < 0 || buttons.length === 0) return;
    const rtl = getComputedStyle(group).direction === "rtl";
    let next;
    if (e.key === "ArrowRight") next = current + (rtl ? -1 : 1);
    else if (e.key === "ArrowLeft") next = current + (rtl ? 1 : -1);
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = buttons.length - 1;
    else return;
    e.preventDefault();
    next = (next + buttons.length) % buttons.length;
    activate(group, buttons[next]);
    buttons[next].focus();
  });
  const { select } = parts(group);
  if (select) {
    new MutationObserver(() => redraw(group)).observe(select, { attributes: true, attributeFilter: ["disabled"] });
    select.addEventListener("change", () => redraw(group));
  }
  redraw(group);
}

export function bindSegmentedControls() {
  for (const group of document.querySelectorAll(".settings-segmented")) bindGroup(group);
}

export function syncSegmentedControls() {
  for (const group of document.querySelectorAll(".settings-segmented")) redraw(group);
}
