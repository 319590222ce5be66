// Page side of the microphone: getUserMedia into the "tessary-mic" worklet, whose frames go
// straight to the console worker through the port handed over here.
import micWorkletUrl from '../../mic-worklet.ts?worker&url';
import { MIC_ENCODER_CONFIG } from './mic';

let support: Promise<boolean> | null = null;

function supported(): Promise<boolean> {
  support ??= (async () => {
    if (!navigator.mediaDevices?.getUserMedia || typeof AudioWorkletNode === 'undefined' || typeof AudioEncoder === 'undefined') {
      return false;
    }
    try {
      return Boolean((await AudioEncoder.isConfigSupported(MIC_ENCODER_CONFIG)).supported);
    } catch {
      return false;
    }
  })();
  return support;
}

export type MicFailure = 'unsupported' | 'denied' | 'noDevice' | 'failed';

export class MicCapture {
  private gen = 0;
  private stream: MediaStream | null = null;
  private ctx: AudioContext | null = null;
  private node: AudioWorkletNode | null = null;
  onEnded: (() => void) | null = null;

  constructor(private readonly attach: (port: MessagePort | null) => void) {}

  get running(): boolean {
    return this.node !== null;
  }

  async start(): Promise<void> {
    if (this.running) return;
    const gen = ++this.gen;
    if (!(await supported())) throw 'unsupported' satisfies MicFailure;
    let stream: MediaStream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({
        audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true, channelCount: 1 },
      });
    } catch (e) {
      const name = (e as { name?: string })?.name;
      if (name === 'NotAllowedError' || name === 'SecurityError') throw 'denied' satisfies MicFailure;
      if (name === 'NotFoundError' || name === 'OverconstrainedError') throw 'noDevice' satisfies MicFailure;
      throw 'failed' satisfies MicFailure;
    }
    if (gen !== this.gen) {
      stream.getTracks().forEach((t) => t.stop());
      return;
    }
    let ctx: AudioContext | null = null;
    try {
      ctx = new AudioContext({ latencyHint: 'interactive' });
      await ctx.audioWorklet.addModule(micWorkletUrl);
      if (gen !== this.gen) throw new Error('superseded');
      const node = new AudioWorkletNode(ctx, 'tessary-mic', {
        numberOfInputs: 1,
        numberOfOutputs: 1,
        outputChannelCount: [1],
      });
      ctx.createMediaStreamSource(stream).connect(node);
      node.connect(ctx.destination);
      const ch = new MessageChannel();
      node.port.postMessage({ port: ch.port2 }, [ch.port2]);
      this.attach(ch.port1);
      ctx.resume().catch(() => {});
      this.stream = stream;
      this.ctx = ctx;
      this.node = node;
    } catch (e) {
      stream.getTracks().forEach((t) => t.stop());
      ctx?.close().catch(() => {});
      if (gen !== this.gen) return;
      console.warn("can't start the microphone", e);
      throw 'failed' satisfies MicFailure;
    }
    const track = stream.getAudioTracks()[0];
    track?.addEventListener('ended', () => {
      if (gen !== this.gen) return;
      this.stop();
      this.onEnded?.();
    });
  }

  stop(): void {
    this.gen++;
    if (this.node) {
      this.attach(null);
      this.node.port.postMessage({ port: null });
      this.node.disconnect();
      this.node = null;
    }
    this.ctx?.close().catch(() => {});
    this.ctx = null;
    this.stream?.getTracks().forEach((t) => t.stop());
    this.stream = null;
  }
}
