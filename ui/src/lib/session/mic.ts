// The technician's voice through the host's microphone path: when the host is asked to open it,
// and when the page captures the local microphone for it.
import type { MediaPathHost, MicLike } from './env';

export interface MicHost extends MediaPathHost {
  changed(): void;
}

export class SessionMic {
  /** The technician wants to talk through the remote microphone. */
  enabled = false;
  /** The host has been told to open its microphone path. */
  on = false;
  /** The local microphone is being captured. */
  capturing = false;
  /** The host's microphone state and its detail, as its last `mic` event said. */
  state: string | null = null;
  detail: string | null = null;
  /** Why local capture stopped. */
  error: string | null = null;

  constructor(
    private readonly node: MicLike,
    private readonly host: MicHost,
  ) {
    node.onEnded = () => this.failed('noDevice');
  }

  rule(): void {
    const want = this.enabled && this.host.active() && this.state !== null && this.state !== 'unsupported';
    if (want !== this.on) this.host.send(want);
    this.on = want;
    // Capture only once the host's path is ready to play what is captured.
    const capture = want && this.state === 'ready';
    if (capture && !this.capturing) {
      this.capturing = true;
      this.node.start().catch((e) => {
        if (this.capturing) this.failed(typeof e === 'string' ? e : 'failed');
      });
    } else if (!capture && this.capturing) {
      this.capturing = false;
      this.node.stop();
    }
  }

  private failed(why: string): void {
    this.capturing = false;
    this.node.stop();
    this.error = why;
    this.enabled = false;
    this.rule();
    this.host.changed();
  }

  setEnabled(on: boolean): void {
    this.enabled = on;
    if (on) this.error = null;
    this.rule();
  }

  /** The host's report of its microphone. */
  onHost(state: string | null, detail: string | null): void {
    this.state = state;
    this.detail = detail;
    this.rule();
  }

  /** A new attempt knows nothing yet of the host's microphone. */
  reset(): void {
    this.state = null;
    this.detail = null;
    this.on = false;
  }

  get live(): boolean {
    return this.capturing && this.state === 'ready';
  }
}
