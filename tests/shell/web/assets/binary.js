// Fetches a WAV through a binary command answer, plays it from a Blob and reports what it saw.
const bridge = window.__PARLINO__;
const report = { arrayBuffer: false, length: 0, head: "", duration: 0, played: false, playError: null };
const settle = (audio, events, bound) =>
  new Promise((resolve) => {
    const timer = setTimeout(() => resolve("timeout"), bound);
    for (const name of events) audio.addEventListener(name, () => { clearTimeout(timer); resolve(name); }, { once: true });
  });
try {
  const bytes = await bridge.invoke("test_wav_bytes", {});
  report.arrayBuffer = bytes instanceof ArrayBuffer;
  report.length = bytes.byteLength;
  report.head = String.fromCharCode(...new Uint8Array(bytes, 0, 4));
  const audio = document.createElement("audio");
  audio.src = URL.createObjectURL(new Blob([bytes], { type: "audio/wav" }));
  document.body.append(audio);
  await settle(audio, ["loadedmetadata", "error"], 20000);
  report.duration = audio.duration;
  try {
    await audio.play();
    const ended = await settle(audio, ["ended", "error"], 20000);
    report.played = ended === "ended" && audio.currentTime > 0;
  } catch (error) {
    report.playError = String(error?.name ?? error);
  }
} catch (error) {
  report.playError = `invoke failed: ${error?.message ?? JSON.stringify(error)}`;
}
document.getElementById("status").textContent = "done";
await bridge.invoke("test_binary_seen", { report });
