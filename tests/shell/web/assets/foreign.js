// Tries to leave the application's origin, then tells the native side it is still here.
const bridge = window.__PARLINO__;
const frame = document.createElement("iframe");
frame.src = "http://127.0.0.1:9/frame.html";
document.body.appendChild(frame);
location.href = "data:text/html,<script>window.webkit.messageHandlers.parlino.postMessage('{}')</script>";
await bridge.invoke("test_still_here", { href: location.href });
