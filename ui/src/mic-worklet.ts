/// <reference path="./lib/media/worklet-types.d.ts" />
// "tessary-mic": mono, 48 kHz, 960-sample frames posted straight to the console worker.
import { MicFramer } from './lib/media/mic';

class TessaryMic extends AudioWorkletProcessor {
  private out: MessagePort | null = null;
  private readonly framer = new MicFramer(sampleRate, (f) => this.out?.postMessage(f, [f.buffer as ArrayBuffer]));

  constructor() {
    super();
    this.port.onmessage = (ev: MessageEvent) => {
      this.out?.close();
      this.out = (ev.data as { port?: MessagePort | null })?.port ?? null;
      this.framer.restart();
    };
  }

  process(inputs: Float32Array[][]): boolean {
    const input = inputs[0];
    if (this.out && input && input.length > 0) this.framer.process(input);
    return true;
  }
}

registerProcessor('tessary-mic', TessaryMic);
