import { afterEach, describe, expect, it, vi } from 'vitest';
import { browserPictureTrack, LET_GO_MS } from './picture-track';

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
  const t = browserPictureTrack(document)!;
  const v = t.element;
  let paused = true;
  Object.defineProperty(v, 'paused', { get: () => paused });
  const play = vi.spyOn(v, 'play').mockImplementation(() => {
    paused = false;
    return Promise.resolve();
  });
  const pause = vi.spyOn(v, 'pause').mockImplementation(() => void (paused = true));
  document.body.append(v);
  // Taken out of the page, as a tab switch does: the browser pauses a removed media element.
  const out = () => {
    v.remove();
    paused = true;
  };
  return { t, v, play, pause, out, gen: FakeGenerator.last, isPaused: () => paused };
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

  it('plays while pictures come, and lets its source go once the canvas holds the newest', async () => {
    const { t, v, play, pause, gen, isPaused } = setup();
    expect(v.srcObject).toBeFalsy(); // nothing to show until the screen is busy
    const a = frame();
    t.show(a);
    t.show(frame());
    expect(v.srcObject).toBeTruthy();
    expect(play).toHaveBeenCalledTimes(1);
    await settle();
    expect(gen.written).toHaveLength(2);
    expect(a.close).not.toHaveBeenCalled(); // the generator owns what it took
    t.still();
    await vi.advanceTimersByTimeAsync(LET_GO_MS);
    expect(pause).toHaveBeenCalledTimes(1);
    expect(isPaused()).toBe(true);
    expect(v.srcObject).toBeNull();
    expect(vi.getTimerCount()).toBe(0); // nothing left to wake for on a still screen
    // Busy again: the source comes back with the next picture.
    t.show(frame());
    expect(v.srcObject).toBeTruthy();
    expect(play).toHaveBeenCalledTimes(2);
  });

  it('keeps its source when a picture comes between the canvas catching up and letting go', async () => {
    const { t, v, pause } = setup();
    t.show(frame());
    t.still();
    t.show(frame());
    await vi.advanceTimersByTimeAsync(LET_GO_MS);
    expect(pause).not.toHaveBeenCalled();
    expect(v.srcObject).toBeTruthy();
  });

  it('out of the page keeps only the newest picture, shown once back; back after letting go it stays paused', async () => {
    const { t, v, play, out, gen } = setup();
    t.show(frame());
    out();
    const older = frame();
    const newest = frame();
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
    // Held while out of the page when the canvas caught up: the held one is older than the canvas.
    out();
    const stale = frame();
    t.show(stale);
    t.still();
    await vi.advanceTimersByTimeAsync(LET_GO_MS);
    expect(stale.close).toHaveBeenCalled();
    // A tab switch, or the session ended: no picture comes, and nothing plays.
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
