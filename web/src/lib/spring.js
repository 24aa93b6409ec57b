// Damped springs and the keyframe progress curves baked from them.
export const SPRINGS = Object.freeze({
  panel: Object.freeze({ stiffness: 1200, damping: 80, mass: 0.1 }),
  popover: Object.freeze({ stiffness: 320, damping: 28, mass: 1 }),
  feedback: Object.freeze({ stiffness: 380, damping: 18, mass: 1 }),
  dialog: Object.freeze({ stiffness: 400, damping: 32, mass: 1 }),
});

export const KINDS = Object.freeze({
  panel: Object.freeze({ enter: 280, enterDistance: 8, enterScale: 1, spring: "panel", exitDistance: 4, exitScale: 0.995, exit: 140 }),
  popover: Object.freeze({ enter: 320, enterDistance: 4, enterScale: 0.95, spring: "popover", exitDistance: 2, exitScale: 0.96, exit: 120 }),
  message: Object.freeze({ enter: 320, enterDistance: 12, enterScale: 1, spring: "popover", exitDistance: -8, exitScale: 1, exit: 140 }),
  feedback: Object.freeze({ enter: 480, enterDistance: 0, enterScale: 0.84, spring: "feedback", exitDistance: 0, exitScale: 0.92, exit: 120 }),
  dialog: Object.freeze({ enter: 280, enterDistance: 10, enterScale: 0.96, spring: "dialog", exitDistance: 6, exitScale: 0.96, exit: 150 }),
});

export const kindPreset = (kind) => (Object.hasOwn(KINDS, kind) ? KINDS[kind] : KINDS.panel);

// Position and velocity at time t (seconds) of a spring from p0 with velocity s0 towards target.
export function springState(spring, t, p0 = 0, s0 = 0, target = 1) {
  const time = Math.max(0, t);
  const w = Math.sqrt(spring.stiffness / spring.mass);
  const a = spring.damping / (2 * spring.mass);
  const d = p0 - target;
  if (Math.abs(a - w) < 0.0001) {
    const B = s0 + w * d;
    const e = Math.exp(-w * time);
    return { position: target + e * (d + B * time), velocity: e * (s0 - w * B * time) };
  }
  if (a < w) {
    const wd = Math.sqrt(w * w - a * a);
    const B = (s0 + a * d) / wd;
    const S = d * Math.cos(wd * time) + B * Math.sin(wd * time);
    const e = Math.exp(-a * time);
    return {
      position: target + e * S,
      velocity: e * (wd * (B * Math.cos(wd * time) - d * Math.sin(wd * time)) - a * S),
    };
  }
  const f = Math.sqrt(a * a - w * w);
  const r1 = -a + f;
  const r2 = -a - f;
  const A = (s0 - r2 * d) / (r1 - r2);
  const C = d - A;
  return {
    position: target + A * Math.exp(r1 * time) + C * Math.exp(r2 * time),
    velocity: r1 * A * Math.exp(r1 * time) + r2 * C * Math.exp(r2 * time),
  };
}

// Progress at n ∈ [0, 1] of the kind's enter curve; exactly 1 at n = 1.
export function springProgress(kind, n) {
  const preset = kindPreset(kind);
  const spring = SPRINGS[preset.spring];
  const T = preset.enter / 1000;
  const p = springState(spring, n * T).position;
  if (n <= 0.75) return p;
  const E = springState(spring, T);
  const o = (n - 0.75) * 4;
  return p + (1 - E.position) * o * o * (3 - 2 * o) + E.velocity * T * 0.25 * o * o * (1 - o);
}

// Duration of a motion that interrupts another, from the opacity reached.
export function interruptedDuration(base, { exit, currentOpacity, baselineOpacity }) {
  if (!(baselineOpacity > 0)) return base;
  const r = Math.min(1, Math.max(0, currentOpacity / baselineOpacity));
  return base * Math.max(0.25, exit ? r : 1 - r);
}
