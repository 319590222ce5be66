import { afterEach, describe, expect, it, vi } from 'vitest';
import { browserPictureTrack, PAUSE_AFTER_MS, PRESENT_CHECK_MS } from './picture-track';

// jsdom has neither a track generator nor media playback: a generator that records its writes
// stands in for the browser's, and the element's play and pause are watched, not performed.
class FakeGenerator {
  static last: FakeGenerator;
  written: unknown[] = [];
  refuse = false;
  stopped = false;
  readonly writable: WritableStream<unknown>;
  constructor() {
    FakeGenerator.last = this;
    this.writable = new WritableStream({
      write: (f) => {
        if (this.refuse) throw new Error('the track ended');
        this.written.push(f);
      },
    });
  }
  stop() {
    this.stopped = true;
  }
}

function setup() {
  vi.useFakeTimers();
  vi.stubGlobal('MediaStreamTrackGenerator', FakeGenerator);
  vi.stubGlobal('MediaStream', class {});
  const t = browserPictureTrack(document, () => Date.now())!;
  const v = t.element;
  let paused = true;
  Object.defineProperty(v, 'paused', { get: () => paused });
  const play = vi.spyOn(v, 'play').mockImplementation(() => {
    paused = false;
    return Promise.resolve();
  });
  const pause = vi.spyOn(v, 'pause').mockImplementation(() => void (paused = true));
  document.body.append(v);
  return { t, v, play, pause, gen: FakeGenerator.last };
}

const frame = () => ({ close: vi.fn() });
const settle = () => vi.advanceTimersByTimeAsync(0);

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  document.body.replaceChildren();
});

describe('picture track', () => {
  it('is absent where the browser has no track generator', () => {
    expect(browserPictureTrack(document)).toBeNull();
  });

  it('plays with the pictures, pauses once they stop, and plays again with the next one', async () => {
    const { t, play, pause, gen } = setup();
    const a = frame();
    t.show(a);
    expect(play).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(PAUSE_AFTER_MS - 10);
    t.show(frame()); // still coming: the pause moves on
    await vi.advanceTimersByTimeAsync(PAUSE_AFTER_MS - 10);
    expect(pause).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(20);
    expect(pause).toHaveBeenCalledTimes(1);
    t.show(frame());
    expect(play).toHaveBeenCalledTimes(2);
    await settle();
    expect(gen.written).toHaveLength(3);
    expect(a.close).not.toHaveBeenCalled(); // the generator owns what it took
  });

  it('waits to pause until the element has presented a picture given after the last one', async () => {
    vi.useFakeTimers();
    // The element's presentation callbacks, fired by the test as the compositor would.
    const waiting: Array<() => void> = [];
    const rvfc = vi.fn((cb: () => void) => waiting.push(cb));
    Object.defineProperty(HTMLVideoElement.prototype, 'requestVideoFrameCallback', { value: rvfc, configurable: true });
    try {
      const { t, pause } = setup();
      t.show(frame());
      await vi.advanceTimersByTimeAsync(PAUSE_AFTER_MS + 5 * PRESENT_CHECK_MS);
      expect(pause).not.toHaveBeenCalled(); // nothing presented yet: the element would show nothing
      waiting.shift()!();
      await vi.advanceTimersByTimeAsync(PRESENT_CHECK_MS);
      expect(pause).toHaveBeenCalledTimes(1);
      expect(rvfc).toHaveBeenCalledTimes(2); // the watch goes on for the next pictures
    } finally {
      delete (HTMLVideoElement.prototype as unknown as Record<string, unknown>).requestVideoFrameCallback;
    }
  });

  it('closes the pictures nobody shows: refused by an ended track, or after close', async () => {
    const { t, gen, v } = setup();
    gen.refuse = true;
    const a = frame();
    t.show(a);
    await settle();
    expect(a.close).toHaveBeenCalled();
    t.close();
    const b = frame();
    t.show(b);
    expect(b.close).toHaveBeenCalled();
    expect(gen.stopped).toBe(true);
    expect(v.isConnected).toBe(false);
  });
});
