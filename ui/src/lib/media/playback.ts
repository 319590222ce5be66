// Page side of the playout: one shared AudioContext, one worklet node per session.
import audioWorkletUrl from '../../audio-worklet.ts?worker&url';
import type { JitterStats } from './jitter';

let shared: { ctx: AudioContext; ready: Promise<void> } | null = null;
let opus: Promise<boolean> | null = null;
// The playbacks that have sound to play. Without one the shared context is suspended: a running
// context renders (silence) on the audio threads all the time, most of an idle console's CPU.
const sounding = new Set<AudioPlayback>();

// One change of the context's state at a time; its end looks again. Until a change is done the
// context's state may read either way (Chromium reads "suspended" as soon as a suspension is
// asked for, but "running" only once a resumption is done; the standard has both change at the
// end), so a sound that comes during a suspension, or a quiet that comes during a resumption,
// is caught only by that second look.
let changing = false;

function settle(): void {
  const ctx = shared?.ctx;
  if (!ctx || changing || ctx.state === 'closed') return;
  const want = sounding.size > 0 ? 'running' : 'suspended';
  if (ctx.state === want) return;
  changing = true;
  (want === 'running' ? ctx.resume() : ctx.suspend())
    .catch(() => {})
    .finally(() => {
      changing = false;
      settle();
    });
}

/** Whether a change of the shared context's state is under way (its state may still read either way). */
export function audioChanging(): boolean {
  return changing;
}

function setSounding(p: AudioPlayback, on: boolean): void {
  if (on === sounding.has(p)) return;
  if (on) sounding.add(p);
  else sounding.delete(p);
  settle();
}

function sharedContext(start = true): { ctx: AudioContext; ready: Promise<void> } {
  if (shared) return shared;
  let ctx: AudioContext;
  try {
    ctx = new AudioContext({ latencyHint: 'interactive', sampleRate: 48000 });
  } catch {
    ctx = new AudioContext({ latencyHint: 'interactive' });
  }
  // A gesture lets a context start where the page's autoplay rules want one; it is not a reason to
  // run while nothing sounds.
  const resume = () => {
    if (ctx.state === 'suspended' && (sounding.size > 0 || !shared)) ctx.resume().catch(() => {});
  };
  if (start) resume();
  window.addEventListener('pointerdown', resume, true);
  window.addEventListener('keydown', resume, true);
  shared = { ctx, ready: ctx.audioWorklet.addModule(audioWorkletUrl) };
  return shared;
}

/**
 * Makes the shared context ahead of the first session and leaves it suspended. The browser makes
 * its first audio context only once its audio service has started, and holds the page's thread
 * meanwhile (200-300 ms here): that wait belongs to the console's start, not to the moment a
 * session's first picture is due.
 */
export function prepareAudio(): void {
  if (shared || typeof AudioContext === 'undefined') return;
  const { ctx } = sharedContext(false);
  // Suspended by the page before it has started, it doesn't start by itself when the browser's
  // autoplay rules would let it.
  changing = true;
  ctx
    .suspend()
    .catch(() => {})
    .finally(() => {
      changing = false;
      settle();
    });
}

function opusSupported(): Promise<boolean> {
  opus ??= (async () => {
    if (typeof AudioDecoder === 'undefined') return false;
    try {
      const r = await AudioDecoder.isConfigSupported({ codec: 'opus', sampleRate: 48000, numberOfChannels: 2 });
      return Boolean(r.supported);
    } catch {
      return false;
    }
  })();
  return opus;
}

// What the processor posts each second of output.
export type PlaybackStats = JitterStats;

export class AudioPlayback {
  private enabled = false;
  private gen = 0;
  private node: AudioWorkletNode | null = null;
  private ctx: AudioContext | null = null;
  stats: PlaybackStats | null = null;
  onUnsupported: (() => void) | null = null;
  onClock: ((hostUs: number, t: number, appliedMs: number) => void) | null = null;

  constructor(private readonly attach: (port: MessagePort | null) => void) {}

  /** The node, for taps in tests and meters. */
  get output(): AudioWorkletNode | null {
    return this.node;
  }

  enable(): void {
    if (this.enabled) return;
    this.enabled = true;
    const gen = ++this.gen;
    void this.start(gen);
  }

  private async start(gen: number): Promise<void> {
    if (!(await opusSupported())) {
      if (gen === this.gen) this.onUnsupported?.();
      return;
    }
    const s = sharedContext();
    try {
      await s.ready;
    } catch (e) {
      console.warn("can't load the audio worklet", e);
      return;
    }
    if (gen !== this.gen) return;
    const node = new AudioWorkletNode(s.ctx, 'tessary-audio', {
      numberOfInputs: 0,
      numberOfOutputs: 1,
      outputChannelCount: [2],
      processorOptions: { inputRate: 48000 },
    });
    node.port.onmessage = (ev) => this.fromProcessor(ev.data);
    node.connect(s.ctx.destination);
    const ch = new MessageChannel();
    node.port.postMessage({ type: 'port', port: ch.port2 }, [ch.port2]);
    this.attach(ch.port1);
    this.node = node;
    this.ctx = s.ctx;
    setSounding(this, true);
  }

  disable(): void {
    if (!this.enabled) return;
    this.enabled = false;
    this.gen++;
    if (this.node) {
      this.attach(null);
      this.node.port.postMessage({ type: 'close' });
      this.node.disconnect();
      this.node = null;
    }
    setSounding(this, false);
    this.stats = null;
  }

  private fromProcessor(m: { type?: string; ctxTime?: number; hostUs?: number; appliedMs?: number } & PlaybackStats): void {
    if (m?.type === 'idle' || m?.type === 'active') {
      if (this.node) setSounding(this, m.type === 'active');
      return;
    }
    if (m?.type === 'stats') {
      this.stats = m;
      return;
    }
    if (m?.type !== 'clock' || !this.ctx || !this.onClock) return;
    const ts = this.ctx.getOutputTimestamp();
    if (!ts.performanceTime || ts.contextTime === undefined) return;
    this.onClock(Number(m.hostUs), ts.performanceTime + (Number(m.ctxTime) - ts.contextTime) * 1000, Number(m.appliedMs));
  }
}
