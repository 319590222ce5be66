// One remote session per tab: its connection attempts and retry policy, its events, its media
// switches, its picture geometry and cursor, and the commands it sends.
import type { ConnectOptions, SessionEvent, ViewCallbacks, ViewHandle } from '../console/client';
import type { InputEvent } from '../console/input';
import { toProblem, type Problem } from '../console/problem';
import { translate } from '../i18n';
import {
  CODEC_LABELS, combineCaps, enhancePlan, fitSize, store, viewLimitFor,
  type Codec, type Device, type EnhanceLevel, type QualitySettings, type StoreSession,
} from '../../store';
import { FileTransfers } from './files';
import type { PictureTrack } from './picture-track';
import { loadRecordAlways, recordingName } from './recording';
import { splitText } from './text';

export const HIDDEN_FPS = 5;
export const MAX_RETRIES = 30;
export const OFFLINE_RETRY_MS = 60000;
export const LINK_RETRY_MS = 5000;
export const VIEW_LIMIT_MS = 400;
export const backoffMs = (retries: number) => Math.min(1000 * 2 ** Math.min(retries, 3), 8000);

export const FINAL_KINDS = new Set([
  'codeNotFound', 'rateLimited', 'invalidCode', 'kicked', 'hostKeyChanged', 'pairingRequired', 'pairingFailed',
  'pairingUnavailable', 'peerIncompatible',
]);
export const LINK_KINDS = new Set(['notConnected', 'serverLost', 'serverUnreachable', 'consoleLost']);

export type SessionState = 'connecting' | 'approving' | 'live' | 'reconnecting' | 'waiting' | 'closed';

export interface Display {
  name?: string;
  width: number;
  height: number;
  primary?: boolean;
  [field: string]: unknown;
}

export interface Notice {
  kind: string;
  [field: string]: unknown;
}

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

export class AttemptGuard {
  generation = 0;
  pending: number | null = null;
  begin(): number {
    this.pending = ++this.generation;
    return this.generation;
  }
  accepts(g: number): boolean {
    return g === this.generation;
  }
  finish(g: number): void {
    if (this.pending === g) this.pending = null;
  }
  invalidate(): void {
    this.generation++;
    this.pending = null;
  }
  get attempting(): boolean {
    return this.pending !== null;
  }
}

export interface CursorImage {
  w: number;
  h: number;
  hx: number;
  hy: number;
  rgba: Uint8Array;
  css?: string;
  scale?: number;
}

export function sameSettings(a: QualitySettings, b: QualitySettings): boolean {
  return (
    a.fps === b.fps &&
    a.bitrateKbps === b.bitrateKbps &&
    a.maxShort === b.maxShort &&
    a.adaptive === b.adaptive &&
    a.codec === b.codec &&
    (a.priority ?? 'latency') === (b.priority ?? 'latency')
  );
}

const num = (v: unknown, d = 0): number => (typeof v === 'number' && Number.isFinite(v) ? v : d);
const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const strOrNull = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const strList = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

function readDisplays(v: unknown): Display[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((d): d is Record<string, unknown> => typeof d === 'object' && d !== null)
    .map((d) => ({ ...d, name: str(d.name), width: num(d.width), height: num(d.height), primary: d.primary === true }));
}

function readResume(v: unknown): number[] | null {
  return Array.isArray(v) && v.length === 16 && v.every((x) => Number.isInteger(x) && x >= 0 && x <= 255) ? (v as number[]) : null;
}

export const problemText = (p: Problem): string => translate(`problem.${p.kind}`, p);
export const noticeText = (n: Notice): string => translate(`notice.${n.kind}`, n);
export const errorText = (e: unknown): string => problemText(toProblem(e));

let counter = 0;
export const resetSessionIds = () => (counter = 0);

export class RemoteSession implements StoreSession {
  readonly id = `s${++counter}`;
  readonly codeNum: number;
  readonly canvas: HTMLCanvasElement;
  // Shows the pictures over the canvas where the browser can; the canvas keeps the input.
  private readonly track: PictureTrack | null;
  readonly view: ViewHandle;
  readonly input: InputLike;
  readonly audio: AudioLike;
  readonly mic: MicLike;
  readonly files: FileTransfers;
  state: SessionState = 'connecting';
  closedReason: Problem | null = null;
  sid: number | null = null;
  hostName = '';
  hostOs = '';
  hostVersion = '';
  displays: Display[] = [];
  currentDisplay = 0;
  hostCodecs: string[] = ['h264'];
  hostPlatform: string | null = null;
  hostActions: string[] = [];
  encoder: { codec: unknown; name: string; hardware: boolean; width: number; height: number } | null = null;
  stats = { fps: 0, kbps: 0, rttMs: null as number | null, width: 0, height: 0, decodeMs: 0, direct: false };
  syncStats: { skewMs: number | null; videoDelayMs: number; extraMs: number } = { skewMs: null, videoDelayMs: 0, extraMs: 0 };
  /** The statistics as the views were last woken for them (`statsShown`). */
  private statsLastShown = '';
  videoSync = { ...this.syncStats };
  decodeMs = 0;
  notice: Notice | null = null;
  audioError: string | null = null;
  settings: QualitySettings;
  scaleMode: 'fit' | 'native' = 'fit';
  clipboardSync = true;
  audioEnabled = true;
  audioOn = false;
  avSync = false;
  syncOn = false;
  micEnabled = false;
  micOn = false;
  micCapturing = false;
  micState: string | null = null;
  micDetail: string | null = null;
  micError: string | null = null;
  foreground = false;
  visible = true;
  interactive = false;
  retries = 0;
  connectedOnce = false;
  resume: number[] | null;
  hostKey: string | null;
  safety: string | null = null;
  pairing: string | null;
  readonly attempt = new AttemptGuard();
  attemptAt = 0;
  onlineAt = -1;
  private retryTimer: unknown = null;
  disposed = false;
  recording = false;
  recordWanted = loadRecordAlways();
  recordFiles: string[] = [];
  recordError: string | null = null;
  private version = 0;
  private readonly listeners = new Set<() => void>();
  onConnected: (() => void) | null = null;
  onSettingsChange: (() => void) | null = null;
  // picture, cursor and layout
  frame = { w: 16, h: 9 };
  // Whether a picture has reached the canvas: until then the stage under an overlay is one colour.
  pictured = false;
  hostEl: HTMLElement | null = null;
  private resizeObs: ResizeObserver | null = null;
  viewport: { w: number; h: number } | null = null;
  viewLimit = 0;
  private viewLimitAt = -Infinity;
  private viewLimitTimer: unknown = null;
  private sentLayout = '';
  private cursorRaw: CursorImage | null = null;
  private cursorSlots = new Map<number, CursorImage>();
  private cursorVisible = true;
  private cursorInFrame = false;
  cursorCss = 'default';
  private readonly env: SessionEnv;

  constructor(
    readonly code: string,
    settings: QualitySettings,
    saved: Device | null | undefined,
    pairing: string | null | undefined,
    env: SessionEnv | null = sessionEnv.current,
  ) {
    if (!env) throw new Error('no session environment');
    this.env = env;
    this.codeNum = Number(code.replace(/\D/g, '')) || 0;
    this.settings = settings;
    this.hostName = saved?.name ?? '';
    this.hostOs = saved?.os ?? '';
    this.resume = saved?.resume ?? null;
    this.hostKey = saved?.hostKey ?? null;
    this.pairing = pairing ? pairing.replace(/\D/g, '') || null : null;
    this.canvas = env.makeCanvas();
    this.canvas.className = 'remote-canvas';
    this.canvas.tabIndex = 0;
    this.canvas.width = 16;
    this.canvas.height = 9;
    this.track = env.makePictureTrack?.() ?? null;
    const track = this.track;
    this.view = env.client.view(this.canvas, {
      picture: track ? (frame) => track.show(frame) : undefined,
      still: track ? () => track.still() : undefined,
      size: (w, h) => {
        this.frame = { w, h };
        this.pictured = true;
        this.layout();
        this.emit();
      },
      cursor: (pkt) => this.onCursor(pkt),
      undecodable: (codec) => this.undecodable(codec),
      recovered: () => {
        if (this.notice?.kind === 'h264Undecodable') {
          this.notice = null;
          this.emit();
        }
      },
      stats: (decodeMs, sync) => {
        this.decodeMs = num(decodeMs);
        const s = (sync ?? {}) as Record<string, unknown>;
        this.videoSync = { skewMs: typeof s.skewMs === 'number' ? s.skewMs : null, videoDelayMs: num(s.videoDelayMs), extraMs: num(s.extraMs) };
      },
    });
    this.input = env.makeInput(
      this.canvas,
      () => this.sid !== null && !this.disposed,
      (events) => {
        if (this.sid !== null && !this.disposed) void this.command({ cmd: 'input', sid: this.sid, events });
      },
    );
    this.input.onModeChange = () => {
      this.applyCursor();
      this.emit();
    };
    this.audio = env.makeAudio((p) => this.view.setAudio(p));
    this.audio.onUnsupported = () => this.showNotice({ kind: 'noOpus' });
    this.audio.onClock = (hostUs, t, appliedMs) => this.view.audioClock(hostUs, t, appliedMs);
    this.mic = env.makeMic((p) => this.view.setMic(p));
    this.mic.onEnded = () => this.micFailed('noDevice');
    this.files = new FileTransfers({
      sid: () => (this.state === 'live' ? this.sid : null),
      command: (m) => this.env.client.command(m),
      fileChunk: (sid, file, bytes) => env.client.fileChunk(sid, file, bytes),
      changed: () => this.emit(),
    });
  }

  // ---- change notification ----

  readonly subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };
  readonly getVersion = (): number => this.version;
  emit(): void {
    this.version++;
    for (const l of [...this.listeners]) l();
  }

  command(msg: Record<string, unknown> & { cmd: string }): Promise<unknown> {
    return this.env.client.command(msg).catch(() => undefined);
  }

  // ---- attempts ----

  async start(): Promise<void> {
    const gen = this.attempt.begin();
    this.cursorSlots.clear();
    this.notice = null;
    this.audioError = null;
    this.micState = null;
    this.micDetail = null;
    this.micOn = false;
    this.attemptAt = this.env.now();
    const settings = this.effectiveSettings();
    const audio = this.audioEnabled && this.foreground;
    let reply: Record<string, unknown>;
    try {
      reply = await this.env.client.connect(
        this.code,
        { resume: this.resume, hostKey: this.hostKey, pairing: this.pairing, settings, audio },
        this.view,
        (e) => {
          if (this.attempt.accepts(gen)) this.onEvent(e);
        },
        this.clipboardSync,
      );
    } catch (e) {
      this.attempt.finish(gen);
      if (this.attempt.accepts(gen) && !this.disposed) throw toProblem(e);
      return;
    }
    this.attempt.finish(gen);
    const sid = num(reply?.sid, NaN);
    if (!this.attempt.accepts(gen) || this.disposed) {
      if (Number.isFinite(sid)) void this.command({ cmd: 'disconnect', sid });
      return;
    }
    this.resume = readResume(reply.resume);
    this.hostKey = strOrNull(reply.hostKey) ?? this.hostKey;
    this.safety = strOrNull(reply.safety);
    this.sid = Number.isFinite(sid) ? sid : null;
    this.hostName = str(reply.hostName) || this.hostName;
    this.hostOs = str(reply.hostOs) || this.hostOs;
    this.pairing = null;
    this.connectedOnce = true;
    this.retries = 0;
    this.closedReason = null;
    if (!sameSettings(this.effectiveSettings(), settings)) this.pushSettings();
    this.audioOn = audio;
    if (audio) this.audio.enable();
    this.setSync();
    this.soundRule();
    this.emit();
    this.onConnected?.();
  }

  async connect(): Promise<void> {
    try {
      await this.start();
    } catch (e) {
      const p = toProblem(e);
      if (p.kind !== 'kicked' || this.resume === null || this.disposed) throw p;
      this.resume = null;
      if (this.connectedOnce) throw p;
      await this.start();
    }
  }

  async open(): Promise<void> {
    try {
      await this.connect();
    } catch (e) {
      const p = toProblem(e);
      if (p.kind === 'hostOffline' && !this.disposed) return this.scheduleRetry(p);
      throw p;
    }
  }

  private cancelRetry(): void {
    if (this.retryTimer !== null) this.env.clearTimeout(this.retryTimer);
    this.retryTimer = null;
  }

  scheduleRetry(problem: Problem | null): void {
    if (this.disposed) return;
    this.sid = null;
    this.soundRule();
    this.micRule();
    this.closedReason = problem;
    this.cancelRetry();
    const kind = problem?.kind ?? '';
    let delay: number;
    if (kind === 'hostOffline') {
      this.state = 'waiting';
      this.retries = 0;
      delay = this.onlineAt >= this.attemptAt ? 0 : OFFLINE_RETRY_MS;
    } else if (FINAL_KINDS.has(kind)) {
      this.state = 'closed';
      return this.emit();
    } else if (LINK_KINDS.has(kind)) {
      this.state = 'reconnecting';
      delay = LINK_RETRY_MS;
    } else {
      if (this.retries >= MAX_RETRIES) {
        this.state = 'closed';
        return this.emit();
      }
      this.state = 'reconnecting';
      delay = backoffMs(this.retries);
      this.retries++;
    }
    this.emit();
    this.retryTimer = this.env.setTimeout(() => this.retryNow(), delay);
  }

  retryNow(): void {
    this.cancelRetry();
    if (this.disposed || this.attempt.attempting) return;
    this.connect().catch((e) => this.scheduleRetry(toProblem(e)));
  }

  hostOnline(code: number): void {
    if (code !== this.codeNum || this.disposed) return;
    this.onlineAt = this.env.now();
    if (this.state === 'waiting') this.retryNow();
  }

  serverConnected(): void {
    if (this.state === 'waiting' || (this.state === 'reconnecting' && LINK_KINDS.has(this.closedReason?.kind ?? ''))) this.retryNow();
  }

  reconnect(): void {
    if (this.disposed) return;
    this.retries = 0;
    this.state = 'reconnecting';
    this.emit();
    this.retryNow();
  }

  pairWith(code: string): void {
    this.pairing = code.replace(/\D/g, '') || null;
    this.reconnect();
  }

  resumeToken(): number[] | null {
    return this.resume;
  }

  // ---- events ----

  onEvent(e: SessionEvent): void {
    try {
      this.apply(e);
    } catch (err) {
      // A malformed event must not take the session down with it.
      console.warn('ignoring a session event that could not be applied', e?.type, err);
    }
  }

  private apply(e: SessionEvent): void {
    switch (e.type) {
      case 'awaitingApproval':
        if (this.state !== 'closed') this.state = 'approving';
        break;
      case 'hello':
        if (this.state !== 'closed') this.state = 'live';
        this.hostName = str(e.hostname) || this.hostName;
        this.hostOs = str(e.os) || this.hostOs;
        this.hostPlatform = strOrNull(e.platform);
        this.hostActions = strList(e.actions);
        this.hostVersion = str(e.version);
        this.displays = readDisplays(e.displays);
        this.currentDisplay = num(e.current);
        this.hostCodecs = strList(e.codecs);
        this.files.supported = e.files === true;
        this.fitCodec();
        this.updateViewLimit();
        if (this.recordWanted) void this.sendRecord(true);
        break;
      case 'displays':
        this.displays = readDisplays(e.displays);
        this.currentDisplay = num(e.current);
        this.updateViewLimit();
        break;
      case 'stats': {
        this.stats = {
          fps: num(e.fps), kbps: num(e.kbps), rttMs: typeof e.rttMs === 'number' ? e.rttMs : null,
          width: num(e.width), height: num(e.height), decodeMs: this.decodeMs, direct: e.direct === true,
        };
        this.syncStats = this.videoSync;
        // A still screen still gets its statistics every second: when they read the same as
        // the last ones, the views would redraw nothing, so they aren't woken.
        const shown = statsShown(this);
        if (shown === this.statsLastShown) return;
        this.statsLastShown = shown;
        break;
      }
      case 'encoder':
        this.encoder = { codec: e.codec, name: str(e.name), hardware: e.hardware === true, width: num(e.width), height: num(e.height) };
        break;
      case 'mic':
        this.micState = typeof e.state === 'string' ? e.state : e.state === undefined || e.state === null ? null : String(e.state);
        this.micDetail = strOrNull(e.detail);
        this.micRule();
        break;
      case 'notice':
        if (typeof e.notice === 'object' && e.notice !== null && typeof (e.notice as Notice).kind === 'string') this.onNotice(e.notice as Notice);
        break;
      case 'fileProgress':
      case 'fileIncoming':
      case 'fileChunk':
      case 'fileResult':
      case 'dirList':
        return this.files.onEvent(e);
      case 'recording':
        this.onRecording(e);
        break;
      case 'closed':
        return this.onClosed(e);
    }
    this.emit();
  }

  private onClosed(e: SessionEvent): void {
    if (this.disposed) return;
    const reason = toProblem(typeof e.reason === 'object' && e.reason !== null ? e.reason : { kind: 'sessionEnded' });
    this.recording = false;
    this.files.sessionLost();
    this.attempt.invalidate();
    this.cancelRetry();
    this.input.reset();
    if (e.retry === true) return this.scheduleRetry(reason);
    this.sid = null;
    this.soundRule();
    this.micRule();
    this.closedReason = reason;
    if (reason.kind === 'codeChanged' || reason.kind === 'kicked') this.resume = null;
    this.state = 'closed';
    this.emit();
  }

  private onNotice(n: Notice): void {
    const shown = this.notice?.kind;
    if (n.kind === 'captureRecovered' || n.kind === 'audioRecovered') {
      if (n.kind === 'audioRecovered') this.audioError = null;
      if (shown === (n.kind === 'captureRecovered' ? 'captureFailed' : 'audioFailed')) this.notice = null;
      return;
    }
    if (n.kind === 'missingPermissions' && !n.screen && !n.input) {
      if (shown === 'missingPermissions' || shown === 'androidNoInput') this.notice = null;
      return;
    }
    if (n.kind === 'missingPermissions' && this.hostPlatform === 'android') {
      this.notice = { kind: 'androidNoInput' };
      return;
    }
    if (n.kind === 'audioFailed') {
      this.audioError = str(n.detail);
      if (!this.notice || shown === 'audioFailed') this.notice = n;
      return;
    }
    this.notice = n;
  }

  showNotice(n: Notice): void {
    this.notice = n;
    this.emit();
  }

  dismissNotice(): void {
    this.notice = null;
    this.emit();
  }

  // ---- settings and codecs ----

  effectiveSettings(): QualitySettings {
    const s: QualitySettings = { ...this.settings, maxShort: combineCaps(this.settings.maxShort, this.viewLimit) };
    if (this.recordWanted) s.codec = 'h264';
    if (!this.visible) s.fps = Math.min(s.fps, HIDDEN_FPS);
    return s;
  }

  pushSettings(): void {
    if (this.sid !== null) void this.command({ cmd: 'settings', sid: this.sid, settings: this.effectiveSettings() });
  }

  updateSettings(settings: QualitySettings): void {
    this.settings = settings;
    this.pushSettings();
    this.emit();
    this.onSettingsChange?.();
  }

  private usable(codec: string): boolean {
    return codec === 'h264' || (store.get().decoders.includes(codec) && this.hostCodecs.includes(codec));
  }

  private firstUsable(): Codec {
    return (['av1', 'h265'] as const).find((c) => this.usable(c)) ?? 'h264';
  }

  private fitCodec(): void {
    if (!this.usable(this.settings.codec)) this.updateSettings({ ...this.settings, codec: this.firstUsable() });
  }

  private undecodable(codec: string): void {
    if (codec === 'h264') return this.showNotice({ kind: 'h264Undecodable' });
    store.setDecoders(store.get().decoders.filter((c) => c !== codec));
    if (codec !== this.settings.codec) {
      console.warn(`can't decode ${codec} here`);
      return;
    }
    const next = this.firstUsable();
    console.warn(`can't decode ${codec} here, switching to ${next}`);
    this.notice = { kind: 'codecFallback', codec: CODEC_LABELS[codec as Codec] ?? codec, to: CODEC_LABELS[next] };
    this.updateSettings({ ...this.settings, codec: next });
  }

  // ---- sound, microphone, switches ----

  private setSync(): void {
    const on = this.avSync && this.audioOn;
    if (on !== this.syncOn) {
      this.syncOn = on;
      this.view.setSync(on);
    }
  }

  private soundRule(): void {
    const want = this.audioEnabled && this.foreground && this.sid !== null && !this.disposed;
    if (want === this.audioOn) return;
    this.audioOn = want;
    if (want) this.audio.enable();
    else this.audio.disable();
    this.setSync();
    if (this.sid !== null) void this.command({ cmd: 'audio', sid: this.sid, enabled: want });
    if (!want && (this.audioError !== null || this.notice?.kind === 'audioFailed')) {
      this.audioError = null;
      if (this.notice?.kind === 'audioFailed') this.notice = null;
      this.emit();
    }
  }

  private micRule(): void {
    const want =
      this.micEnabled && this.foreground && this.sid !== null && !this.disposed && this.micState !== null && this.micState !== 'unsupported';
    if (want !== this.micOn && this.sid !== null) void this.command({ cmd: 'mic', sid: this.sid, enabled: want });
    this.micOn = want && this.sid !== null;
    const capture = want && this.micState === 'ready';
    if (capture && !this.micCapturing) {
      this.micCapturing = true;
      this.mic.start().catch((e) => {
        if (this.micCapturing) this.micFailed(typeof e === 'string' ? e : 'failed');
      });
    } else if (!capture && this.micCapturing) {
      this.micCapturing = false;
      this.mic.stop();
    }
  }

  private micFailed(why: string): void {
    this.micCapturing = false;
    this.mic.stop();
    this.micError = why;
    this.micEnabled = false;
    this.micRule();
    this.emit();
  }

  micLive(): boolean {
    return this.micCapturing && this.micState === 'ready';
  }

  syncActive(): boolean {
    return this.syncOn;
  }

  setAudioEnabled(on: boolean): void {
    this.audioEnabled = on;
    this.soundRule();
    this.emit();
  }

  setAvSync(on: boolean): void {
    this.avSync = on;
    this.setSync();
    this.emit();
  }

  setMicEnabled(on: boolean): void {
    this.micEnabled = on;
    if (on) this.micError = null;
    this.micRule();
    this.emit();
  }

  setClipboardSync(on: boolean): void {
    this.clipboardSync = on;
    if (this.sid !== null) void this.command({ cmd: 'clipboardSync', sid: this.sid, enabled: on });
    this.emit();
  }

  setVisible(on: boolean): void {
    if (on === this.visible) return;
    this.visible = on;
    this.pushSettings();
    if (on) this.view.requestKeyframe();
  }

  setForeground(on: boolean): void {
    if (on === this.foreground) return;
    this.foreground = on;
    this.soundRule();
    this.micRule();
  }

  selectDisplay(index: number): void {
    if (this.sid === null || index === this.currentDisplay) return;
    this.input.releaseAll();
    void this.command({ cmd: 'display', sid: this.sid, index });
  }

  // ---- recording ----

  setRecording(on: boolean): void {
    this.recordWanted = on;
    if (on) this.recordError = null;
    if (this.sid !== null && this.state === 'live') void this.sendRecord(on);
    this.emit();
  }

  private async sendRecord(on: boolean): Promise<void> {
    const sid = this.sid;
    if (sid === null) return;
    try {
      if (on) {
        this.pushSettings();
        await this.env.client.command({ cmd: 'record', sid, on: true, name: recordingName(this.hostName || this.code, new Date()) });
        void this.command({ cmd: 'recording', sid });
      } else {
        await this.env.client.command({ cmd: 'record', sid, on: false });
      }
    } catch (e) {
      const p = toProblem(e);
      this.recordWanted = false;
      this.recordError = typeof p.detail === 'string' ? p.detail : p.kind;
      this.emit();
    }
  }

  private onRecording(e: SessionEvent): void {
    this.recording = e.active === true;
    if (this.recording) return;
    const files = strList(e.files);
    if (files.length) this.recordFiles = files;
    this.recordError = strOrNull(e.error);
    if (this.recordError !== null) this.recordWanted = false;
    this.pushSettings();
  }

  // ---- input shortcuts ----

  enqueue(events: InputEvent[]): void {
    this.input.enqueue(events, true);
  }

  sendCombo(codes: string[]): void {
    this.enqueue([
      ...codes.map((code) => ({ type: 'key' as const, code, down: true })),
      ...[...codes].reverse().map((code) => ({ type: 'key' as const, code, down: false })),
    ]);
  }

  sendSystem(action: string): void {
    if (this.hostActions.includes(action)) this.enqueue([{ type: 'system', action }]);
  }

  sendText(text: string): void {
    for (const part of splitText(text)) this.enqueue([{ type: 'text', text: part }]);
  }

  releaseAll(): void {
    this.input.releaseAll();
  }

  focus(): void {
    this.input.focus();
  }

  toggleMouseLock(): void {
    this.input.toggleLock();
  }

  get mouseLocked(): boolean {
    return this.input.manualLock;
  }

  get pointerLocked(): boolean {
    return this.input.locked;
  }

  // ---- end ----

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.attempt.invalidate();
    this.cancelRetry();
    if (this.viewLimitTimer !== null) this.env.clearTimeout(this.viewLimitTimer);
    this.viewLimitTimer = null;
    this.input.dispose();
    this.view.dispose();
    this.track?.close();
    if (this.sid !== null) void this.command({ cmd: 'disconnect', sid: this.sid });
    this.sid = null;
    this.state = 'closed';
    this.audioOn = false;
    this.audio.disable();
    this.micRule();
    this.detach();
    this.emit();
  }

  // ---- picture geometry ----

  get nativeScale(): boolean {
    return this.scaleMode === 'native' && this.interactive;
  }

  enhanceLevel(): EnhanceLevel {
    return this.interactive ? store.get().enhance : 'off';
  }

  attach(el: HTMLElement): void {
    this.detach();
    this.hostEl = el;
    el.appendChild(this.canvas);
    if (this.track) {
      el.appendChild(this.track.element);
      this.track.resume();
    }
    if (typeof ResizeObserver !== 'undefined') {
      this.resizeObs = new ResizeObserver(() => this.layout());
      this.resizeObs.observe(el);
    }
    this.layout();
  }

  detach(): void {
    this.resizeObs?.disconnect();
    this.resizeObs = null;
    if (this.hostEl && this.canvas.parentElement === this.hostEl) this.hostEl.removeChild(this.canvas);
    if (this.hostEl && this.track?.element.parentElement === this.hostEl) this.hostEl.removeChild(this.track.element);
    this.hostEl = null;
  }

  setScaleMode(mode: 'fit' | 'native'): void {
    this.scaleMode = mode;
    this.layout();
    this.emit();
  }

  setInteractive(on: boolean): void {
    const leaving = this.interactive && !on;
    this.interactive = on;
    this.input.interactive = on;
    // Keys and buttons held on the host are let go here: the canvas may keep its focus (a view
    // that only stops taking input), so no blur would release them.
    if (leaving) this.input.releaseAll();
    this.layout();
  }

  refreshLayout(): void {
    this.layout();
  }

  refreshCursor(): void {
    this.applyCursor();
  }

  layout(): void {
    const el = this.hostEl;
    if (!el) return;
    const r = this.env.devicePixelRatio() || 1;
    const rect = el.getBoundingClientRect();
    if (rect.width > 0 && rect.height > 0) this.viewport = { w: Math.floor(rect.width * r), h: Math.floor(rect.height * r) };
    const area = this.nativeScale ? null : this.viewport;
    const { w, h } = this.frame;
    const shown = area ? fitSize(w, h, area.w, area.h) : { w, h, exact: true };
    const level = this.enhanceLevel();
    const enhance = enhancePlan(w, h, area, level).enhance;
    const style = this.canvas.style;
    style.width = `${shown.w / r}px`;
    style.height = `${shown.h / r}px`;
    style.left = '';
    style.top = '';
    if ((shown.exact || enhance) && !this.nativeScale) {
      const c = this.canvas.getBoundingClientRect();
      const snap = (p: number) => (Math.round(p * r) - p * r) / r;
      style.position = 'relative';
      style.left = `${snap(c.left)}px`;
      style.top = `${snap(c.top)}px`;
    }
    if (this.track) {
      // The video lies exactly over the canvas, wherever the layout put it (also scrolled).
      const v = this.track.element.style;
      const c = this.canvas.getBoundingClientRect();
      const host = el.getBoundingClientRect();
      v.width = style.width;
      v.height = style.height;
      v.left = `${c.left - host.left - el.clientLeft + el.scrollLeft}px`;
      v.top = `${c.top - host.top - el.clientTop + el.scrollTop}px`;
    }
    const sendArea = level === 'off' ? null : area;
    const key = `${sendArea ? `${sendArea.w}x${sendArea.h}` : '-'}/${level}`;
    if (key !== this.sentLayout) {
      this.sentLayout = key;
      this.view.setLayout(sendArea, level);
    }
    this.applyCursor();
    this.updateViewLimit();
  }

  updateViewLimit(): void {
    let limit: number;
    if (this.scaleMode === 'native' && this.interactive) limit = 0;
    else {
      const d = this.displays[this.currentDisplay];
      if (!d || !this.viewport) return;
      limit = viewLimitFor(d.width, d.height, this.viewport.w, this.viewport.h);
    }
    if (this.viewLimitTimer !== null) this.env.clearTimeout(this.viewLimitTimer);
    this.viewLimitTimer = null;
    if (limit === this.viewLimit) return;
    const now = this.env.now();
    const apply = () => {
      this.viewLimitTimer = null;
      this.viewLimit = limit;
      this.pushSettings();
    };
    if (now - this.viewLimitAt >= VIEW_LIMIT_MS) apply();
    else this.viewLimitTimer = this.env.setTimeout(apply, VIEW_LIMIT_MS);
    this.viewLimitAt = now;
  }

  onCursor(pkt: Uint8Array): void {
    const flags = pkt.length >= 2 ? pkt[1] : 0;
    const slot = pkt.length >= 3 ? pkt[2] : 0;
    const hlen = pkt.length >= 24 && pkt[3] >= 24 && pkt[3] <= pkt.length ? pkt[3] : -1;
    this.cursorVisible = (flags & 1) !== 0;
    this.cursorInFrame = (flags & 8) !== 0;
    if (hlen > 0 && flags & 2) {
      const dv = new DataView(pkt.buffer, pkt.byteOffset, pkt.byteLength);
      const w = dv.getUint16(8, true);
      const h = dv.getUint16(10, true);
      const bytes = w * h * 4;
      if (w > 0 && h > 0 && pkt.length - hlen >= bytes) {
        const img: CursorImage = { w, h, hx: dv.getUint16(12, true), hy: dv.getUint16(14, true), rgba: pkt.slice(hlen, hlen + bytes) };
        this.cursorSlots.set(slot, img);
        this.cursorRaw = img;
      }
    } else if (flags & 4) {
      this.cursorRaw = this.cursorSlots.get(slot) ?? this.cursorRaw;
    }
    this.input.setRemoteCursorHidden(!this.cursorVisible);
    this.applyCursor();
  }

  /** The scale a cursor image is drawn at: the picture's shown size against the host's display. */
  cursorScale(img: CursorImage): number {
    const shownW = parseFloat(this.canvas.style.width) || this.frame.w;
    const displayW = this.displays[this.currentDisplay]?.width || this.frame.w;
    return Math.min(Math.max(shownW / displayW, 0.35), 2, 128 / Math.max(img.w, img.h));
  }

  applyCursor(): void {
    const relative = this.input.relative;
    if (!this.cursorVisible || relative) return this.setCursor(relative ? 'none' : 'default');
    if (this.cursorInFrame && !store.get().localCursor) return this.setCursor('none');
    const img = this.cursorRaw;
    if (!img) return this.setCursor('default');
    const n = this.cursorScale(img);
    if (img.css !== undefined && img.scale !== undefined && Math.abs(img.scale - n) < 0.02) return this.setCursor(img.css);
    const w = Math.max(1, Math.round(img.w * n));
    const h = Math.max(1, Math.round(img.h * n));
    const url = this.env.cursorUrl?.(img, w, h) ?? null;
    if (url === null) return this.setCursor('default');
    const hx = Math.min(Math.round(img.hx * n), w - 1);
    const hy = Math.min(Math.round(img.hy * n), h - 1);
    img.css = `url(${url}) ${hx} ${hy}, default`;
    img.scale = n;
    this.setCursor(img.css);
  }

  setCursor(css: string): void {
    if (css === this.cursorCss) return;
    this.cursorCss = css;
    this.canvas.style.cursor = css;
  }
}

/** The statistics as the views show them: whole frames a second, kilobits and milliseconds. The
 *  sound's buffer target changes without an event of its own: the sound line reads it when the
 *  statistics wake the views. */
function statsShown(s: Pick<RemoteSession, 'stats' | 'syncStats' | 'audio'>): string {
  const { stats: st, syncStats: sy } = s;
  const ms = (v: number | null | undefined) => (v === null || v === undefined ? null : Math.round(v));
  return JSON.stringify([
    Math.round(st.fps), Math.round(st.kbps), ms(st.rttMs), st.width, st.height, ms(st.decodeMs), st.direct,
    ms(sy.skewMs), ms(sy.videoDelayMs), sy.extraMs, ms(s.audio.stats?.targetMs),
  ]);
}

/** "30 fps · 12 ms" while live, else the state's text. */
export function sessionStatusText(s: RemoteSession): string {
  switch (s.state) {
    case 'live': {
      const rtt = s.stats.rttMs === null ? '\u2014' : String(Math.round(s.stats.rttMs));
      return `${Math.round(s.stats.fps)} fps \u00b7 ${rtt} ms`;
    }
    case 'reconnecting':
    case 'waiting':
    case 'approving':
    case 'connecting':
      return translate(`common.${s.state}`);
    default:
      return s.closedReason ? problemText(s.closedReason) : translate('common.disconnected');
  }
}
