// What a session is given by the page: the console client, timers and the makers of its canvas,
// input capture, sound and microphone nodes. The console sets it at start; tests put a fake here.
import type { ConnectOptions, SessionEvent, ViewCallbacks, ViewHandle } from '../console/client';
import type { InputEvent } from '../console/input';
import type { CursorImage } from './cursor';
import type { PictureTrack } from './picture-track';

/** What a session needs of the console client. */
export interface SessionClient {
  view(canvas: unknown, callbacks: ViewCallbacks): ViewHandle;
  connect(
    code: string,
    options: ConnectOptions,
    view: ViewHandle,
    onEvent: (e: SessionEvent) => void,
    clipboard: boolean,
  ): Promise<Record<string, unknown>>;
  command(message: Record<string, unknown> & { cmd: string }): Promise<unknown>;
  fileChunk(sid: number, file: number, bytes: Uint8Array): void;
  setWindowFullscreen?(on: boolean): Promise<void>;
}

export interface InputLike {
  interactive: boolean;
  readonly relative: boolean;
  readonly locked: boolean;
  readonly manualLock: boolean;
  onModeChange: (() => void) | null;
  enqueue(events: InputEvent[], urgent: boolean): void;
  releaseAll(): void;
  reset(): void;
  focus(): void;
  toggleLock(): void;
  setRemoteCursorHidden(hidden: boolean): void;
  dispose(): void;
}

export interface AudioLike {
  enable(): void;
  disable(): void;
  onUnsupported: (() => void) | null;
  onClock: ((hostUs: number, t: number, appliedMs: number) => void) | null;
  stats?: { targetMs: number; extraMs: number } | null;
}

export interface MicLike {
  readonly running: boolean;
  start(): Promise<void>;
  stop(): void;
  onEnded: (() => void) | null;
}

export interface SessionEnv {
  client: SessionClient;
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(t: unknown): void;
  makeCanvas(): HTMLCanvasElement;
  makeInput(canvas: HTMLCanvasElement, connected: () => boolean, send: (events: InputEvent[]) => void): InputLike;
  makeAudio(attach: (port: MessagePort | null) => void): AudioLike;
  makeMic(attach: (port: MessagePort | null) => void): MicLike;
  devicePixelRatio(): number;
  /** Draws a cursor image as a PNG data address at the given size; null where the page can't. */
  cursorUrl?(img: CursorImage, w: number, h: number): string | null;
  /** A video element for the pictures; null (or absent) leaves them to the canvas. */
  makePictureTrack?(): PictureTrack | null;
}

/** Set at start by the console; tests put a fake here. */
export const sessionEnv: { current: SessionEnv | null } = { current: null };

/** What a session gives its sound and its microphone: both go only to the session in the current tab. */
export interface MediaPathHost {
  /** The session is in the current tab, has a session on the console and isn't closed for good. */
  active(): boolean;
  /** Asks the host to open or close this path, when there is a session to ask. */
  send(enabled: boolean): void;
}

/** One pending timer of the environment: starting it again replaces the one before. */
export class OneTimer {
  private handle: unknown = null;

  constructor(private readonly env: Pick<SessionEnv, 'setTimeout' | 'clearTimeout'>) {}

  start(fn: () => void, ms: number): void {
    this.cancel();
    this.handle = this.env.setTimeout(() => {
      this.handle = null;
      fn();
    }, ms);
  }

  cancel(): void {
    if (this.handle !== null) this.env.clearTimeout(this.handle);
    this.handle = null;
  }
}
