// Timing of the floating windows; the same numbers are the --capsule-* tokens of their sheet.
const EASE = Object.freeze([0.4, 0, 0.2, 1]);

export const CAPSULE_MOTION = Object.freeze({
  ease: "cubic-bezier(.4, 0, .2, 1)",
  easePoints: EASE,
  presence: 100,
  enter: 300,
  exit: 420,
  fadeIn: 140,
  fadeOut: 150,
  warmup: 500,
});

const bezier = (p1, p2, u) => 3 * p1 * u * (1 - u) ** 2 + 3 * p2 * u * u * (1 - u) + u ** 3;

// The capsule ease curve at progress t.
export function capsuleEase(t) {
  const x = Math.min(1, Math.max(0, Number(t) || 0));
  let lo = 0;
  let hi = 1;
  let u = 0.5;
  for (let i = 0; i < 30; i++) {
    u = (lo + hi) / 2;
    if (bezier(EASE[0], EASE[2], u) < x) lo = u;
    else hi = u;
  }
  return bezier(EASE[1], EASE[3], u);
}
