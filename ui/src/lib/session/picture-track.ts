// Shows a session's pictures in a video element fed by a track generator. The browser's
// compositor takes each picture as a video layer: it converts and scales it once, on its own
// thread, where drawing on a canvas costs a conversion into the canvas and a copy of the canvas
// to the compositor for every picture (measured: about a third of the console's CPU while a
// full-screen terminal scrolls).

/** A decoded picture as the page gets it: a VideoFrame in the browser. */
export interface TrackPicture {
  close(): void;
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
 * picture comes (0.03-0.08 cores); paused, it shows its last picture and costs nothing. But each
 * pause and play again costs about as much as half a second of playing (the page, the display
 * compositor and the browser process each take note), so the element pauses only once pictures
 * have stopped for `PAUSE_AFTER_MS` and it has taken the last one given; while it hasn't, it
 * looks again as long again, `GIVE_UP_CHECKS` times at most.
 * The element's presentation callbacks (requestVideoFrameCallback) would tell the presented
 * picture exactly, but once asked for they keep the compositor drawing at the display's rate too.
 */
export const PAUSE_AFTER_MS = 1000;
export const GIVE_UP_CHECKS = 4;

interface Generator {
  readonly writable: WritableStream<unknown>;
  stop(): void;
}
type GeneratorClass = new (init: { kind: 'video' }) => Generator;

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
  // How many pictures the element has taken to show (each becomes its current picture in turn),
  // or null where the browser doesn't say.
  const taken = (): number | null => {
    const q = typeof video.getVideoPlaybackQuality === 'function' ? video.getVideoPlaybackQuality() : null;
    return q && typeof q.totalVideoFrames === 'number' ? q.totalVideoFrames : null;
  };

  let closed = false;
  // Pictures written since the count was last lined up with the element's, and when the newest
  // was given; null while the element is paused with its last picture. Paused before it took the
  // newest picture, the element would keep an older one, or none, until the screen changes again
  // (a busy machine can start the element's playback later than a short burst of pictures ends).
  let written = 0;
  let givenAt: number | null = null;
  let base = 0;
  // The newest picture that came while the element was out of the page: a removed element is
  // paused and a paused one drops what it is given, so it is written once the element is back.
  let held: TrackPicture | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let looks = 0;

  const settle = () => {
    givenAt = null;
    looks = 0;
    written = 0;
    base = taken() ?? 0;
    if (!video.paused) video.pause();
  };
  // One timer at a time, moved on lazily: pictures at 30 a second don't each set one.
  const look = () => {
    timer = null;
    if (closed || givenAt === null) return;
    const left = givenAt + PAUSE_AFTER_MS - now();
    if (left > 0) {
      timer = setTimeout(look, left);
      return;
    }
    const n = taken();
    if (n === null || n - base >= written || ++looks >= GIVE_UP_CHECKS) return settle();
    timer = setTimeout(look, PAUSE_AFTER_MS);
  };
  const write = (frame: TrackPicture) => {
    // Playing before the write: a paused element drops the picture.
    if (video.paused) video.play().catch(() => {});
    if (givenAt === null) base = taken() ?? 0;
    givenAt = now();
    looks = 0;
    written++;
    if (timer === null) timer = setTimeout(look, PAUSE_AFTER_MS);
    // The generator closes what it took; a refused write leaves the frame ours.
    writer.write(frame).catch(() => {
      written--;
      frame.close();
    });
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
      } else if (givenAt !== null) {
        video.play().catch(() => {});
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
