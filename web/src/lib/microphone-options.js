// The choices of a microphone picker: the system default first, then the devices by name, and a
// saved device that is not connected now, shown as such so the choice is not silently lost.
import { createMessageDescriptor, setMessageText } from "../kit/i18n.js";

export function microphoneChoices(devices, saved) {
  const names = Array.isArray(devices) ? devices.filter((n) => typeof n === "string" && n !== "") : [];
  const choices = [{ value: "", label: createMessageDescriptor("microphonePicker.systemDefaultMicrophone") }];
  for (const name of names) choices.push({ value: name, label: name });
  const current = typeof saved === "string" ? saved.trim() : "";
  const present = current === "" || names.some((n) => n.toLowerCase() === current.toLowerCase());
  if (!present) choices.push({ value: current, label: createMessageDescriptor("microphonePicker.unavailableDevice", { device: current }), unavailable: true });
  return choices;
}

// Replaces the options of `select` with the choices and selects the saved device.
export function fillMicrophoneSelect(select, devices, saved) {
  const current = typeof saved === "string" ? saved.trim() : "";
  const options = microphoneChoices(devices, saved).map((choice) => {
    const option = document.createElement("option");
    option.value = choice.value;
    setMessageText(option, choice.label);
    if (choice.unavailable) option.setAttribute("data-unavailable", "");
    option.selected = choice.value.toLowerCase() === current.toLowerCase();
    return option;
  });
  select.replaceChildren(...options);
  select.toggleAttribute("data-device-unavailable", options.some((o) => o.selected && o.hasAttribute("data-unavailable")));
}
