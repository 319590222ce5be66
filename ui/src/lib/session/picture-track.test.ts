import { afterEach, describe, expect, it, vi } from 'vitest';
import { browserPictureTrack, GIVE_UP_CHECKS, PAUSE_AFTER_MS } from './picture-track';

// jsdom has neither a track generator nor media playback: a generator that records its writes
// stands in for the browser's, the element's play and pause are watched, not performed, and the
// count of pictures the element has taken is set by the test as the browser's player would.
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
  const player = { taken: 0 };
  Object.defineProperty(v, 'paused', { get: () => paused });
  Object.defineProperty(v, 'getVideoPlaybackQuality', { value: () => ({ totalVideoFrames: player.taken }) });
  const play = vi.spyOn(v, 'play').mockImplementation(() => {
    paused = false;
    return Promise.resolve();
  });
  const pause = vi.spyOn(v, 'pause').mockImplementation(() => void (paused = true));
  document.body.append(v);
  return { t, v, play, pause, player, gen: FakeGenerator.last, isPaused: () => paused };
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

  it('plays with the pictures and pauses once they stopped and the element took the last one', async () => {
    const { t, play, pause, player, gen, isPaused } = setup();
    const a = frame();
    t.show(a);
    expect(play).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(PAUSE_AFTER_MS - 10);
    t.show(frame()); // still coming: the pause moves on
    player.taken = 1;
    await vi.advanceTimersByTimeAsync(PAUSE_AFTER_MS - 10);
    expect(pause).not.toHaveBeenCalled();
    // Stopped, but the element hasn't taken the second one yet (a busy machine): it waits.
    await vi.advanceTimersByTimeAsync(3 * PAUSE_AFTER_MS);
    expect(pause).not.toHaveBeenCalled();
    player.taken = 2;
    await vi.advanceTimersByTimeAsync(PAUSE_AFTER_MS);
    expect(isPaused()).toBe(true);
    expect(vi.getTimerCount()).toBe(0); // nothing left to wake for on a still screen
    t.show(frame());
    expect(play).toHaveBeenCalledTimes(2);
    player.taken = 3;
    await vi.advanceTimersByTimeAsync(PAUSE_AFTER_MS);
    expect(pause).toHaveBeenCalledTimes(2);
    await settle();
    expect(gen.written).toHaveLength(3);
    expect(a.close).not.toHaveBeenCalled(); // the generator owns what it took
  });

  it('an element that never takes the picture (not drawn, or removed) stops playing and waking', async () => {
    const { t, pause, v, play, player } = setup();
    t.show(frame());
    await vi.advanceTimersByTimeAsync(PAUSE_AFTER_MS * (GIVE_UP_CHECKS - 1) + 10);
    expect(pause).not.toHaveBeenCalled(); // a busy machine may take it late
    v.remove();
    await vi.advanceTimersByTimeAsync(PAUSE_AFTER_MS);
    expect(pause).toHaveBeenCalledTimes(1);
    expect(vi.getTimerCount()).toBe(0);
    // The lost picture doesn't hold the next pause back.
    document.body.append(v);
    t.show(frame());
    expect(play).toHaveBeenCalledTimes(2);
    player.taken = 1;
    await vi.advanceTimersByTimeAsync(PAUSE_AFTER_MS);
    expect(pause).toHaveBeenCalledTimes(2);
  });

  it('out of the page keeps only the newest picture, shown once back; back with none new it stays paused', async () => {
    const { t, v, play, player, gen, isPaused } = setup();
    t.show(frame());
    player.taken = 1;
    await vi.advanceTimersByTimeAsync(PAUSE_AFTER_MS);
    expect(isPaused()).toBe(true);
    v.remove();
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
    player.taken = 2;
    await vi.advanceTimersByTimeAsync(PAUSE_AFTER_MS);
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
