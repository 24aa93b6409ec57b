// Which regions of the main window are inert: the application shell while sign-in is needed, a
// first-run start is pending, an onboarding host is open or a required update blocks it; the
// settings panel while the shell is blocked or the panel is closing.
export function updateInertness(doc = document) {
  const body = doc.body;
  const blocked =
    body.classList.contains("auth-gate-locked") || body.classList.contains("onboarding-route-pending") ||
    body.classList.contains("onboarding-open") || body.classList.contains("perm-onboarding-open");
  const forced = body.getAttribute("data-upgrade-required") === "true";
  const shell = doc.querySelector(".app-shell");
  if (shell) {
    shell.inert = blocked || forced;
    shell.setAttribute("aria-hidden", blocked || forced ? "true" : "false");
  }
  const overlay = doc.getElementById("modern-settings-overlay");
  if (overlay) overlay.inert = blocked || overlay.hasAttribute("data-closing");
}
