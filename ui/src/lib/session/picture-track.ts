// Shows a session's pictures in a video element fed by a track generator. The browser's
// compositor takes each picture as a video layer: it converts and scales it once, on its own
// thread, where drawing on a canvas costs a conversion into the canvas and a copy of the canvas
// to the compositor for every picture (measured: about a third of the console's CPU while a
// full-screen terminal scrolls).

export interface PictureTrack {
  /** Laid over the session's canvas; pointer events go through it to the canvas. */
  readonly element: HTMLVideoElement;
  /** Takes a picture (a VideoFrame) and closes it once shown or dropped. */
  show(frame: { close(): void }): void;
  /** After the element was put (back) into the page, which pauses a removed media element. */
  resume(): void;
  close(): void;
}

/**
 * A playing video element keeps the compositor drawing at the display's rate even while no
 * picture comes (measured: 0.06 cores on a still screen); paused, it shows its last picture and
 * costs nothing. So it pauses once pictures have stopped for this long and plays again with the
 * next one.
 */
export const PAUSE_AFTER_MS = 1000;
/** How often a pause that waits for the last picture to be presented looks again. */
export const PRESENT_CHECK_MS = 100;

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
  video.autoplay = true;
  video.playsInline = true;
  video.disablePictureInPicture = true;
  video.srcObject = new MediaStream([gen as unknown as MediaStreamTrack]);
  let closed = false;
  let last = 0;
  // When the element last presented a picture. Paused before it presented the last one given
  // (a busy machine can start the element's playback later than a short burst of pictures
  // ends), it would keep an older picture, or none, until the screen changes again.
  const presents = typeof video.requestVideoFrameCallback === 'function';
  let presented = -1;
  const onPresented = () => {
    presented = now();
    if (!closed) video.requestVideoFrameCallback(onPresented);
  };
  if (presents) video.requestVideoFrameCallback(onPresented);
  let idle: ReturnType<typeof setTimeout> | null = null;
  // One timer at a time, moved on lazily: pictures at 30 a second don't each set one.
  const watch = () => {
    idle = null;
    const left = last + PAUSE_AFTER_MS - now();
    if (closed) return;
    if (left > 0) idle = setTimeout(watch, left);
    else if (presents && presented < last) idle = setTimeout(watch, PRESENT_CHECK_MS);
    else video.pause();
  };
  return {
    element: video,
    show(frame) {
      if (closed) return frame.close();
      last = now();
      if (video.paused && video.isConnected) video.play().catch(() => {});
      if (idle === null) idle = setTimeout(watch, PAUSE_AFTER_MS);
      // The generator closes what it took; a refused write leaves the frame ours.
      writer.write(frame).catch(() => frame.close());
    },
    resume() {
      if (!closed) video.play().catch(() => {});
    },
    close() {
      if (closed) return;
      closed = true;
      if (idle !== null) clearTimeout(idle);
      writer.close().catch(() => {});
      gen.stop();
      video.srcObject = null;
      video.remove();
    },
  };
}
