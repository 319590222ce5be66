import { afterEach, describe, expect, it, vi } from 'vitest';
import { browserPictureTrack, GIVE_UP_CHECKS, PAUSE_AFTER_MS } from './picture-track';

// jsdom has neither a track generator nor media playback: a generator that records its writes
// stands in for the browser's, the element's play and pause are watched, not performed, and the
// test fires the element's presentation callbacks as the compositor would.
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

type Presented = (now: number, meta: { mediaTime: number }) => void;

function setup({ presents = true } = {}) {
  vi.useFakeTimers();
  vi.stubGlobal('MediaStreamTrackGenerator', FakeGenerator);
  vi.stubGlobal('MediaStream', class {});
  const waiting: Presented[] = [];
  if (presents)
    Object.defineProperty(HTMLVideoElement.prototype, 'requestVideoFrameCallback', {
      value: (cb: Presented) => waiting.push(cb),
      configurable: true,
    });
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
  // The element presents the picture of timestamp `us`.
  const present = (us: number) => {
    for (const cb of waiting.splice(0)) cb(Date.now(), { mediaTime: us / 1e6 });
  };
  return { t, v, play, pause, present, gen: FakeGenerator.last, isPaused: () => paused };
}

const frame = (timestamp = 0) => ({ timestamp, close: vi.fn() });
const settle = () => vi.advanceTimersByTimeAsync(0);

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  delete (HTMLVideoElement.prototype as unknown as Record<string, unknown>).requestVideoFrameCallback;
  document.body.replaceChildren();
});

describe('picture track', () => {
  it('is absent where the browser has no track generator', () => {
    expect(browserPictureTrack(document)).toBeNull();
  });

  it('plays for each picture and pauses as soon as the newest one given is presented', async () => {
    const { t, play, pause, present, gen, isPaused } = setup();
    const a = frame(1_000_000);
    t.show(a);
    expect(play).toHaveBeenCalledTimes(1);
    t.show(frame(1_033_000));
    present(1_000_000); // an older picture: the newest may still be on its way
    expect(pause).not.toHaveBeenCalled();
    present(1_033_000);
    expect(isPaused()).toBe(true);
    expect(vi.getTimerCount()).toBe(0); // nothing left to wake for on a still screen
    t.show(frame(1_233_000));
    expect(play).toHaveBeenCalledTimes(2);
    present(1_233_000);
    expect(pause).toHaveBeenCalledTimes(2);
    await settle();
    expect(gen.written).toHaveLength(3);
    expect(a.close).not.toHaveBeenCalled(); // the generator owns what it took
  });

  it('where presentation is not told, pauses once pictures stopped for a while', async () => {
    const { t, pause } = setup({ presents: false });
    t.show(frame());
    await vi.advanceTimersByTimeAsync(PAUSE_AFTER_MS - 10);
    t.show(frame()); // still coming: the pause moves on
    await vi.advanceTimersByTimeAsync(PAUSE_AFTER_MS - 10);
    expect(pause).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(20);
    expect(pause).toHaveBeenCalledTimes(1);
  });

  it('an element that never presents the picture (not drawn, or a removed one) stops playing and waking', async () => {
    const { t, pause, v } = setup();
    t.show(frame(5));
    await vi.advanceTimersByTimeAsync(PAUSE_AFTER_MS * (GIVE_UP_CHECKS - 1) + 10);
    expect(pause).not.toHaveBeenCalled(); // a busy machine may present it late
    v.remove();
    await vi.advanceTimersByTimeAsync(PAUSE_AFTER_MS);
    expect(pause).toHaveBeenCalledTimes(1);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('out of the page keeps only the newest picture, shown once back; back with none new it stays paused', async () => {
    const { t, v, play, present, gen, isPaused } = setup();
    t.show(frame(1));
    present(1);
    v.remove();
    const older = frame(2);
    const newest = frame(3);
    t.show(older);
    t.show(newest);
    expect(older.close).toHaveBeenCalled();
    expect(play).toHaveBeenCalledTimes(1);
    document.body.append(v);
    t.resume();
    expect(play).toHaveBeenCalledTimes(2);
    await settle();
    expect(gen.written).toHaveLength(2);
    expect(gen.written[1]).toBe(newest);
    present(3);
    expect(isPaused()).toBe(true);
    // A tab switch, or the session ended: no picture comes, and the paused element keeps its last.
    v.remove();
    document.body.append(v);
    t.resume();
    expect(play).toHaveBeenCalledTimes(2);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('closes the pictures nobody shows: refused by an ended track, held, or after close', async () => {
    const { t, gen, v } = setup();
    gen.refuse = true;
    const a = frame();
    t.show(a);
    await settle();
    expect(a.close).toHaveBeenCalled();
    v.remove();
    const held = frame();
    t.show(held);
    t.close();
    expect(held.close).toHaveBeenCalled();
    const b = frame();
    t.show(b);
    expect(b.close).toHaveBeenCalled();
    expect(gen.stopped).toBe(true);
    expect(v.isConnected).toBe(false);
  });
});
