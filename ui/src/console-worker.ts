// The console worker: owns the console WebSocket and every session's media.
import { AudioPath } from './lib/media/audio-path';
import { enhancePicture } from './lib/media/enhancer';
import { MicPath, browserMicEnv } from './lib/media/mic';
import { Renderer, type Picture } from './lib/media/render';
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
    const renderer = new Renderer(surface, ctx, enhancePicture, present, scratch);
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
