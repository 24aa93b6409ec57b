// Asks for the permission both ways, shows a notification and reports what the page saw.
const bridge = window.__PARLINO__;
const fromCallback = await new Promise((resolve) => Notification.requestPermission(resolve));
const requested = await Notification.requestPermission();
if (Notification.permission === "granted") {
  const notification = new Notification("Title", { body: "Body" });
  notification.addEventListener("show", () =>
    bridge.invoke("test_notification_shown", {
      seen: { permission: Notification.permission, requested, fromCallback, title: notification.title, body: notification.body },
    }));
}
