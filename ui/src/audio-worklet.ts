/// <reference path="./lib/media/worklet-types.d.ts" />
// "tessary-audio": plays the worker's PCM through the jitter buffer and reports the clock.
import { JitterBuffer, QuietWatch } from './lib/media/jitter';

class TessaryAudio extends AudioWorkletProcessor {
  private readonly jb: JitterBuffer;
  // A second without sound makes the page suspend the context; the next block wakes it.
  private readonly quiet = new QuietWatch(sampleRate);
  private player: MessagePort | null = null;
  private alive = true;
  private framesSinceStats = 0;
  private sinceClock = Infinity;

  constructor(options?: { processorOptions?: Record<string, unknown> }) {
    super(options);
    const rate = Number(options?.processorOptions?.inputRate ?? 48000) || 48000;
    this.jb = new JitterBuffer(rate, sampleRate);
    this.port.onmessage = (ev: MessageEvent) => {
      this.player?.close();
      this.player = null;
      const m = ev.data as { type?: string; port?: MessagePort };
      if (m?.type === 'close') {
        this.alive = false;
        return;
      }
      const p = m?.port ?? null;
      this.player = p;
      if (p) {
        p.onmessage = (e: MessageEvent) => {
          const d = e.data as { type?: string; planes?: Float32Array[]; start?: boolean; hostUs?: number; ms?: number };
          if (d?.type === 'pcm') {
            this.jb.push(d.planes ?? [], Boolean(d.start), Number(d.hostUs), Date.now());
            if (this.quiet.arrived()) this.port.postMessage({ type: 'active' });
          }
          else if (d?.type === 'extra') this.jb.setExtra(Number(d.ms));
          else this.jb.reset();
        };
      }
    };
  }

  process(_inputs: Float32Array[][], outputs: Float32Array[][]): boolean {
    const out = outputs[0];
    if (out && out.length > 0) {
      const frames = out[0].length;
      const clock = this.jb.clock();
      this.jb.pull(out, frames);
      if (this.quiet.rendered(frames, this.jb.playing)) this.port.postMessage({ type: 'idle' });
      this.sinceClock += frames / sampleRate;
      if (clock && this.sinceClock >= 0.1) {
        this.sinceClock = 0;
        this.port.postMessage({ type: 'clock', ctxTime: currentTime, hostUs: clock.hostUs, appliedMs: clock.appliedMs });
      }
      this.framesSinceStats += frames;
      if (this.framesSinceStats >= sampleRate) {
        this.framesSinceStats = 0;
        this.port.postMessage({ type: 'stats', ...this.jb.stats() });
      }
    }
    return this.alive;
  }
}

registerProcessor('tessary-audio', TessaryAudio);
