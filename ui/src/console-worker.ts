// The console worker: owns the console WebSocket and every session's media.
import { AudioPath } from './lib/media/audio-path';
import { enhancePicture } from './lib/media/enhancer';
import { MicPath, browserMicEnv } from './lib/media/mic';
import { planeLayout } from './lib/media/changes';
import { Renderer, type Picture, type QuietOps } from './lib/media/render';
import { SyncController } from './lib/media/sync';
import { VideoPipeline, type Decoder } from './lib/media/video';
import { MediaWorker, type SocketLike, type ViewParts } from './lib/media/worker-core';

const scope = self as unknown as DedicatedWorkerGlobalScope;

const worker = new MediaWorker({
  now: () => performance.now(),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (t) => clearTimeout(t as number),
  setInterval: (fn, ms) => setInterval(fn, ms),
  timeOrigin: () => performance.timeOrigin,
  post: (msg, transfer) => scope.postMessage(msg, transfer ?? []),
  openSocket: (url) => new WebSocket(url) as unknown as SocketLike,
  makeView(_id, canvas, hooks): ViewParts {
    const surface = canvas as OffscreenCanvas;
    const ctx = surface.getContext('2d', { alpha: false, desynchronized: true }) as OffscreenCanvasRenderingContext2D;
    const hand = hooks.present;
    const present = hand
      ? (src: Picture | CanvasImageSource, of: Picture) => {
          const pic = of as unknown as VideoFrame;
          // The decoded picture stays the renderer's (it may be shown again): the page gets a
          // second handle on the same memory.
          const frame = src === of ? pic.clone() : new VideoFrame(src as CanvasImageSource, { timestamp: pic.timestamp });
          hand(frame);
        }
      : null;
    const scratch = () => {
      const canvas = new OffscreenCanvas(1, 1);
      return { canvas, ctx: canvas.getContext('2d', { alpha: false }) as OffscreenCanvasRenderingContext2D };
    };
    // A picture's planes as decoded, within its visible part, and its boxes as pictures of their
    // own: drawing one converts only that box.
    const frameOf = (p: Picture) => p as unknown as VideoFrame;
    const visible = (f: VideoFrame) => f.visibleRect ?? { x: 0, y: 0, width: f.codedWidth, height: f.codedHeight };
    const quiet: QuietOps = {
      now: () => performance.now(),
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (t) => clearTimeout(t as number),
      layout(p) {
        const f = frameOf(p);
        const r = visible(f);
        // A picture shown at another size than it has (its aspect ratio) is drawn whole.
        if (r.width !== f.displayWidth || r.height !== f.displayHeight) return null;
        return planeLayout(f.format, r.width, r.height);
      },
      copy(p, into, lay) {
        const f = frameOf(p);
        const r = visible(f);
        const rect = { x: r.x, y: r.y, width: r.width, height: r.height };
        return f.copyTo(into, { rect, layout: lay.planes.map((q) => ({ offset: q.offset, stride: q.stride })) }).then(() => true);
      },
      crop(p, b) {
        const f = frameOf(p);
        const r = visible(f);
        const visibleRect = { x: r.x + b.x, y: r.y + b.y, width: b.w, height: b.h };
        return new VideoFrame(f, { visibleRect, displayWidth: b.w, displayHeight: b.h }) as unknown as Picture;
      },
      still: () => hooks.still?.(),
    };
    const renderer = new Renderer(surface, ctx, enhancePicture, present, scratch, quiet);
    const sync = new SyncController();
    const pipeline = new VideoPipeline(
      {
        now: () => performance.now(),
        setTimer: (fn, ms) => setTimeout(fn, ms),
        clearTimer: (t) => clearTimeout(t as number),
        makeDecoder(output, error): Decoder {
          const d = new VideoDecoder({ output: (f) => output(f as unknown as Picture & { timestamp: number }), error });
          return {
            get state() {
              return d.state;
            },
            get decodeQueueSize() {
              return d.decodeQueueSize;
            },
            configure: (cfg) => d.configure(cfg),
            decode: (c) => d.decode(new EncodedVideoChunk(c)),
            close: () => d.close(),
          };
        },
        requestKeyframe: hooks.requestKeyframe,
        undecodable: hooks.undecodable,
        recovered: hooks.recovered,
        resized: hooks.resized,
        draw: (pic) => renderer.render(pic),
        drawn: hooks.drawn,
      },
      sync,
    );
    const video = {
      push: pipeline.push.bind(pipeline),
      flush: pipeline.flush.bind(pipeline),
      reset: pipeline.reset.bind(pipeline),
      dispose: () => {
        pipeline.reset();
        renderer.dispose();
      },
      setLayout: renderer.setLayout.bind(renderer),
      get decodeAvg() {
        return pipeline.decodeAvg;
      },
    };
    return { video, sync, audio: new AudioPath(), mic: new MicPath(browserMicEnv(hooks.micOut)) };
  },
});

scope.onmessage = (ev: MessageEvent) => {
  if (ev.data && typeof ev.data === 'object') worker.handle(ev.data as Record<string, unknown>);
};
