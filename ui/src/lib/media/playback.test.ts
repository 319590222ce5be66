import { afterEach, describe, expect, it, vi } from 'vitest';

// An audio context as the standard has it (and as engines other than Chromium behave): its state
// changes only when a suspension or resumption is done, in the order they were asked for. jsdom
// has no audio at all, so the context, the worklet node and the decoder probe are stand-ins.
class StandardContext {
  static last: StandardContext;
  state: AudioContextState = 'suspended';
  private chain = Promise.resolve();
  readonly destination = {};
  readonly audioWorklet = { addModule: () => Promise.resolve() };
  constructor() {
    StandardContext.last = this;
  }
  private change(to: AudioContextState): Promise<void> {
    this.chain = this.chain.then(() => new Promise((r) => setTimeout(r, 10))).then(() => void (this.state = to));
    return this.chain;
  }
  resume() {
    return this.change('running');
  }
  suspend() {
    return this.change('suspended');
  }
}

// A browser whose autoplay rules are met: a new context starts running by itself a moment later,
// unless the page has suspended it by then.
class SelfStartingContext extends StandardContext {
  static made = 0;
  private held = false;
  constructor() {
    super();
    SelfStartingContext.made++;
    setTimeout(() => {
      if (!this.held) this.state = 'running';
    }, 15);
  }
  override suspend() {
    this.held = true;
    return super.suspend();
  }
}

class FakeNode {
  static last: FakeNode;
  readonly port = { onmessage: null as ((ev: { data: unknown }) => void) | null, postMessage() {} };
  constructor() {
    FakeNode.last = this;
  }
  connect() {}
  disconnect() {}
}

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.resetModules();
});

describe('audio playback on a standard audio context', () => {
  it('a sound reported while the context is being suspended runs it again', async () => {
    vi.useFakeTimers();
    vi.stubGlobal('AudioContext', StandardContext);
    vi.stubGlobal('AudioWorkletNode', FakeNode);
    vi.stubGlobal('AudioDecoder', { isConfigSupported: () => Promise.resolve({ supported: true }) });
    const { AudioPlayback } = await import('./playback');
    const pb = new AudioPlayback(() => {});
    pb.enable();
    await vi.advanceTimersByTimeAsync(100);
    const ctx = StandardContext.last;
    expect(ctx.state).toBe('running');
    const report = (type: string) => FakeNode.last.port.onmessage!({ data: { type } });
    report('idle'); // the suspension starts; the state still reads "running"
    report('active');
    await vi.advanceTimersByTimeAsync(100);
    expect(ctx.state).toBe('running');
    report('idle');
    await vi.advanceTimersByTimeAsync(100);
    expect(ctx.state).toBe('suspended');
  });

  it('a context made ahead of the first session stays suspended, though the browser starts it, until a sound comes', async () => {
    vi.useFakeTimers();
    vi.stubGlobal('AudioContext', SelfStartingContext);
    vi.stubGlobal('AudioWorkletNode', FakeNode);
    vi.stubGlobal('AudioDecoder', { isConfigSupported: () => Promise.resolve({ supported: true }) });
    const { AudioPlayback, prepareAudio } = await import('./playback');
    prepareAudio();
    prepareAudio();
    await vi.advanceTimersByTimeAsync(100);
    const ctx = StandardContext.last;
    expect([SelfStartingContext.made, ctx.state]).toEqual([1, 'suspended']);
    new AudioPlayback(() => {}).enable();
    await vi.advanceTimersByTimeAsync(100);
    expect([SelfStartingContext.made, ctx.state]).toEqual([1, 'running']);
  });
});
