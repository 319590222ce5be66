import { describe, expect, it, vi } from 'vitest';
import { MicFramer, MicPath, type MicEnv } from './mic';
import { readRecord } from './record';

describe('microphone framer', () => {
  it('turns one second at 44.1 kHz into 50 frames of 960', () => {
    const frames: Float32Array[] = [];
    const f = new MicFramer(44100, (x) => frames.push(x));
    for (let i = 0; i < 44100 / 128; i++) f.process([new Float32Array(128).fill(0.1)]);
    f.process([new Float32Array(44100 % 128).fill(0.1)]);
    expect(frames).toHaveLength(50);
    expect(frames.every((x) => x.length === 960)).toBe(true);
  });

  it('averages stereo and passes mono through unchanged at 48 kHz', () => {
    const frames: Float32Array[] = [];
    const f = new MicFramer(48000, (x) => frames.push(x));
    const left = Float32Array.from({ length: 960 }, (_, i) => i / 960);
    const right = new Float32Array(960).fill(0.5);
    f.process([left, right]);
    expect(frames[0][10]).toBeCloseTo((10 / 960 + 0.5) / 2);
    f.process([left]);
    expect([...frames[1]]).toEqual([...left]);
  });

  it('a restart discards the partly filled frame', () => {
    const frames: Float32Array[] = [];
    const f = new MicFramer(48000, (x) => frames.push(x));
    f.process([new Float32Array(500).fill(1)]);
    f.restart();
    f.process([new Float32Array(960).fill(2)]);
    expect(frames).toHaveLength(1);
    expect(frames[0].every((v) => v === 2)).toBe(true);
  });
});

describe('microphone path', () => {
  function setup() {
    const out: Uint8Array[] = [];
    const encoders: { outputs: (c: { byteLength: number; timestamp: number; copyTo(d: Uint8Array): void }) => void; queue: number; closed: boolean }[] = [];
    const env: MicEnv = {
      makeEncoder(output) {
        const e = {
          outputs: output,
          queue: 0,
          closed: false,
          get state() {
            return e.closed ? 'closed' : 'configured';
          },
          get encodeQueueSize() {
            return e.queue;
          },
          configure() {},
          encode() {},
          close() {
            e.closed = true;
          },
        };
        encoders.push(e);
        return e;
      },
      makeAudioData: () => ({ close: () => {} }),
      nowUs: () => 1_700_000_000_000_000,
      output: (r) => out.push(r),
    };
    const path = new MicPath(env);
    const packet = (e: number, n: number, ts = 1_700_000_000_000_000) =>
      encoders[e].outputs({ byteLength: n, timestamp: ts, copyTo: (d) => d.fill(7) });
    return { out, encoders, path, packet };
  }

  it('marks the first packet of each encoder and keeps the sequence running across encoders', () => {
    const { out, encoders, path, packet } = setup();
    path.frame(new Float32Array(960));
    packet(0, 100);
    packet(0, 100);
    encoders[0].queue = 11;
    path.frame(new Float32Array(960));
    path.frame(new Float32Array(960));
    packet(1, 100);
    const recs = out.map((r) => readRecord(r)!);
    expect(recs.map((r) => [r.kind, r.flags, r.seq])).toEqual([
      [3, 1, 1],
      [3, 0, 2],
      [3, 1, 3],
    ]);
    expect(recs[0].timeUs).toBe(1_700_000_000_000_000);
    expect(recs[0].payload.length).toBe(100);
  });

  it('drops packets over 900 bytes without advancing the sequence, and late packets of old encoders', () => {
    const { out, encoders, path, packet } = setup();
    path.frame(new Float32Array(960));
    packet(0, 901);
    packet(0, 900);
    encoders[0].queue = 11;
    path.frame(new Float32Array(960));
    packet(0, 10);
    expect(out.map((r) => [r.length, readRecord(r)!.seq])).toEqual([[924, 1]]);
  });

  it('warns and drops frames while the encoder cannot be configured', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const out: Uint8Array[] = [];
    const path = new MicPath({
      makeEncoder: () => {
        throw new Error('no opus');
      },
      makeAudioData: () => ({ close: () => {} }),
      nowUs: () => 0,
      output: (r) => out.push(r),
    });
    path.frame(new Float32Array(960));
    expect(warn).toHaveBeenCalledWith("can't configure the microphone encoder", expect.anything());
    expect(out).toEqual([]);
    warn.mockRestore();
  });
});
