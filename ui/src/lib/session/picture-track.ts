// Shows a busy session's pictures in a video element fed by a track generator. The browser's
// compositor takes each picture as a video layer: it converts and scales it once, on its own
// thread, where drawing a whole picture on a canvas costs a conversion into the canvas and a copy
// of the canvas to the compositor (measured: about a third of the console's CPU while a
// full-screen terminal scrolls). A quiet session's pictures are drawn on the canvas, only what
// changed (the worker's renderer).

/** A decoded picture as the page gets it: a VideoFrame in the browser. */
export interface TrackPicture {
  close(): void;
}

export interface PictureTrack {
  /** Laid over the session's canvas; pointer events go through it to the canvas. */
  readonly element: HTMLVideoElement;
  /** Takes a picture and closes it once shown or dropped. */
  show(frame: TrackPicture): void;
  /** The canvas under the element holds the newest picture: the element lets go of its own. */
  still(): void;
  /** After the element was put (back) into the page, which pauses a removed media element. */
  resume(): void;
  close(): void;
}

/**
 * A playing video element keeps the compositor drawing at the display's rate even while no
 * picture comes, so the element plays only while the worker hands it pictures (a busy screen).
 * Told that the canvas under it has the newest picture again, it waits `LET_GO_MS` (the canvas's
 * drawing reaches the compositor on its own way), then pauses and drops its source: an element
 * without one draws nothing and costs nothing, and the canvas shows through it. The next picture
 * gives it the source again; until it shows that picture, the canvas shows through.
 */
export const LET_GO_MS = 50;

interface Generator {
  readonly writable: WritableStream<unknown>;
  stop(): void;
}
type GeneratorClass = new (init: { kind: 'video' }) => Generator;

/** Null where the browser has no track generator: the worker then draws on the canvas. */
export function browserPictureTrack(doc: Document): PictureTrack | null {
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

  let closed = false;
  // Pictures written since the worker last said the canvas is current.
  let written = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  // The newest picture that came while the element was out of the page: a removed element is
  // paused and a paused one drops what it is given, so it is written once the element is back.
  let held: TrackPicture | null = null;

  const write = (frame: TrackPicture) => {
    if (!video.srcObject) video.srcObject = new MediaStream([gen as unknown as MediaStreamTrack]);
    // Playing before the write: a paused element drops the picture.
    if (video.paused) video.play().catch(() => {});
    written++;
    // The generator closes what it took; a refused write leaves the frame ours.
    writer.write(frame).catch(() => frame.close());
  };
  const letGo = () => {
    timer = null;
    if (closed || written > 0) return;
    held?.close();
    held = null;
    video.pause();
    video.srcObject = null;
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
    still() {
      if (closed) return;
      written = 0;
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(letGo, LET_GO_MS);
    },
    resume() {
      if (closed || !video.isConnected) return;
      if (held) {
        const frame = held;
        held = null;
        write(frame);
      } else if (video.srcObject) {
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
