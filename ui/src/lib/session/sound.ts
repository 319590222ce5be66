// A session's remote sound: the technician's switches, whether the host is asked for sound and
// the page plays it, and whether the picture is held back to match it.
import type { AudioLike, MediaPathHost } from './env';

export interface SoundHost extends MediaPathHost {
  /** Tells the view whether to hold the picture back for the sound. */
  setSync(on: boolean): void;
  /** Sound stopped: its failure has nothing left to show. */
  stopped(): void;
}

export class SessionSound {
  /** The technician wants remote sound. */
  enabled = true;
  /** Sound is asked of the host and playing. */
  on = false;
  /** The technician wants the picture held back to match the sound. */
  avSync = false;
  syncOn = false;

  constructor(
    private readonly node: AudioLike,
    private readonly host: SoundHost,
  ) {}

  /** Only the session in the current tab plays sound; the others ask the host for none. */
  rule(): void {
    const want = this.enabled && this.host.active();
    if (want === this.on) return;
    this.on = want;
    if (want) this.node.enable();
    else this.node.disable();
    this.sync();
    this.host.send(want);
    if (!want) this.host.stopped();
  }

  setEnabled(on: boolean): void {
    this.enabled = on;
    this.rule();
  }

  setAvSync(on: boolean): void {
    this.avSync = on;
    this.sync();
  }

  private sync(): void {
    const on = this.avSync && this.on;
    if (on !== this.syncOn) {
      this.syncOn = on;
      this.host.setSync(on);
    }
  }

  /** A connection was made with sound asked for or not. */
  connected(audio: boolean): void {
    this.on = audio;
    if (audio) this.node.enable();
    this.sync();
    this.rule();
  }

  dispose(): void {
    this.on = false;
    this.node.disable();
  }
}
