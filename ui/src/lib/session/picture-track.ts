// Shows a session's pictures in a video element fed by a track generator. The browser's
// compositor takes each picture as a video layer: it converts and scales it once, on its own
// thread, where drawing on a canvas costs a conversion into the canvas and a copy of the canvas
// to the compositor for every picture (measured: about a third of the console's CPU while a
// full-screen terminal scrolls).

/** A decoded picture as the page gets it: a VideoFrame in the browser. */
export interface TrackPicture {
  close(): void;
  /** Microseconds; the element reports the picture it presents by it. */
  readonly timestamp?: number | null;
}

export interface PictureTrack {
  /** Laid over the session's canvas; pointer events go through it to the canvas. */
  readonly element: HTMLVideoElement;
  /** Takes a picture and closes it once shown or dropped. */
  show(frame: TrackPicture): void;
  /** After the element was put (back) into the page, which pauses a removed media element. */
  resume(): void;
  close(): void;
}

/**
 * A playing video element keeps the compositor drawing at the display's rate even while no
 * picture comes (measured: 0.06 cores on a still screen); paused, it shows its last picture and
 * costs nothing. So it plays for each picture and pauses as soon as it has presented the newest
 * one given. Where the browser can't say what it presented, or says nothing (an element that is
 * never drawn), it pauses once nothing was given for this long and something was presented since,
 * and after `GIVE_UP_CHECKS` such looks in any case.
 */
export const PAUSE_AFTER_MS = 1000;
export const GIVE_UP_CHECKS = 3;

interface Generator {
  readonly writable: WritableStream<unknown>;
  stop(): void;
}
type GeneratorClass = new (init: { kind: 'video' }) => Generator;
type FrameCallback = (now: number, meta: { mediaTime: number }) => void;

/** Null where the browser has no track generator: the worker then draws on the canvas. */
export function browserPictureTrack(doc: Document, now = () => performance.now()): PictureTrack | null {
  const Gen = (globalThis as { MediaStreamTrackGenerator?: GeneratorClass }).MediaStreamTrackGenerator;
  if (typeof Gen !== 'function' || typeof MediaStream !== 'function') return null;
  let gen: Generator;
  try {
    gen = new Gen({ kind: 'video' });
  } catch {
    return null;
  }
  const writer = gen.writable.getWriter();
  const video = doc.createElement('video');
  video.className = 'remote-video';
  video.muted = true;
  // Played by this code only: a browser's own autoplay would start it with no picture to show.
  video.autoplay = false;
  video.playsInline = true;
  video.disablePictureInPicture = true;
  video.srcObject = new MediaStream([gen as unknown as MediaStreamTrack]);
  const rvfc = (video as unknown as { requestVideoFrameCallback?: (cb: FrameCallback) => number }).requestVideoFrameCallback;
  const presents = typeof rvfc === 'function';

  let closed = false;
  // The newest picture given that the element hasn't been seen to present: its timestamp (null
  // when it has none) and when it was given. Paused before it presented that picture, the
  // element would keep an older one, or none, until the screen changes again (a busy machine
  // can start the element's playback later than a short burst of pictures ends).
  let waiting: { ts: number | null; at: number } | null = null;
  let presentedAt = -Infinity;
  let asked = false;
  // The newest picture that came while the element was out of the page: a removed element is
  // paused and a paused one drops what it is given, so it is written once the element is back.
  let held: TrackPicture | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let looks = 0;

  const settle = () => {
    waiting = null;
    looks = 0;
    if (timer !== null) clearTimeout(timer);
    timer = null;
    if (!video.paused) video.pause();
  };
  const onPresented: FrameCallback = (_t, meta) => {
    asked = false;
    if (closed || !waiting) return;
    presentedAt = now();
    const ts = waiting.ts;
    if (ts !== null && Math.abs(meta.mediaTime * 1e6 - ts) < 1) return settle();
    ask();
  };
  const ask = () => {
    if (!presents || asked || closed) return;
    asked = true;
    rvfc.call(video, onPresented);
  };
  // A look at the element once pictures stopped, for where the presentation isn't told; moved on
  // lazily, so pictures at 30 a second don't each set a timer.
  const look = () => {
    timer = null;
    if (closed || !waiting) return;
    const left = waiting.at + PAUSE_AFTER_MS - now();
    if (left > 0) {
      timer = setTimeout(look, left);
      return;
    }
    looks++;
    if (!presents || presentedAt >= waiting.at || looks >= GIVE_UP_CHECKS) return settle();
    timer = setTimeout(look, PAUSE_AFTER_MS);
  };
  const write = (frame: TrackPicture) => {
    // Playing before the write: a paused element drops the picture.
    if (video.paused) video.play().catch(() => {});
    waiting = { ts: typeof frame.timestamp === 'number' ? frame.timestamp : null, at: now() };
    looks = 0;
    ask();
    if (timer === null) timer = setTimeout(look, PAUSE_AFTER_MS);
    // The generator closes what it took; a refused write leaves the frame ours.
    writer.write(frame).catch(() => frame.close());
  };
  return {
    element: video,
    show(frame) {
      if (closed) return frame.close();
      if (!video.isConnected) {
        held?.close();
        held = frame;
        return;
      }
      write(frame);
    },
    resume() {
      if (closed || !video.isConnected) return;
      if (held) {
        const frame = held;
        held = null;
        write(frame);
      } else if (waiting) {
        video.play().catch(() => {});
        ask();
      }
    },
    close() {
      if (closed) return;
      closed = true;
      if (timer !== null) clearTimeout(timer);
      held?.close();
      held = null;
      writer.close().catch(() => {});
      gen.stop();
      video.srcObject = null;
      video.remove();
    },
  };
}
