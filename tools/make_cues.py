#!/usr/bin/env python3
"""Writes the two recording cues (src/voice_bar/cues/start.wav and stop.wav): 48 kHz stereo s16le,
9087 frames; two tone bursts 0.1 s apart, rising for the start cue and falling for the stop cue;
the last 28 ms are silent."""
import math
import pathlib
import struct

RATE = 48000
FRAMES = 9087
BURST = 2880            # 60 ms
GAP_START = 4800        # the second burst starts 0.1 s after the first
RAMP = 240              # 5 ms raised-cosine edges
PEAK = 0.5


def burst(freq, n):
    out = []
    for i in range(n):
        edge = min(i, n - 1 - i)
        env = 1.0 if edge >= RAMP else 0.5 - 0.5 * math.cos(math.pi * edge / RAMP)
        out.append(PEAK * env * math.sin(2 * math.pi * freq * i / RATE))
    return out


def cue(first, second):
    samples = [0.0] * FRAMES
    for offset, freq in ((0, first), (GAP_START, second)):
        for i, v in enumerate(burst(freq, BURST)):
            samples[offset + i] = v
    assert all(v == 0.0 for v in samples[FRAMES - 1344:])
    data = b"".join(struct.pack("<hh", int(round(v * 32767)), int(round(v * 32767))) for v in samples)
    fmt = struct.pack("<HHIIHH", 1, 2, RATE, RATE * 4, 4, 16)
    body = b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


here = pathlib.Path(__file__).resolve().parent.parent / "src" / "voice_bar" / "cues"
(here / "start.wav").write_bytes(cue(660.0, 880.0))
(here / "stop.wav").write_bytes(cue(880.0, 660.0))
