// One remote session per tab: its connection attempts and retries, and the commands it sends.
// It routes the console's events to its parts (sound, microphone, recording, notices, statistics,
// picture layout and cursor) and ties them together.
import type { SessionEvent, ViewHandle } from '../console/client';
import type { InputEvent } from '../console/input';
import { toProblem, type Problem } from '../console/problem';
import { CODEC_LABELS, type Codec, type Device, type EnhanceLevel, type QualitySettings, type StoreSession } from '../../store';
import { RemoteCursor } from './cursor';
import { sessionEnv, type AudioLike, type InputLike, type MediaPathHost, type MicLike, type SessionEnv } from './env';
import {
  readClosed, readDisplaysEvent, readEncoder, readHello, readMic, readNotice, readRecording, readReply, replySid,
  type Display,
} from './events';
import { FileTransfers } from './files';
import { comboEvents, textBatches } from './input-shortcuts';
import { PictureLayout } from './layout';
import { SessionMic } from './mic';
import { SessionNotices, type Notice } from './notices';
import type { PictureTrack } from './picture-track';
import { codecUsable, effectiveSettings, firstUsableCodec, forgetDecoder, sameSettings } from './quality';
import { SessionRecording } from './recording';
import { AttemptGuard, LINK_KINDS, RetrySchedule } from './retry';
import { SessionSound } from './sound';
import { SessionStats } from './stats';

export type SessionState = 'connecting' | 'approving' | 'live' | 'reconnecting' | 'waiting' | 'closed';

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
  settings: QualitySettings;
  clipboardSync = true;
  foreground = false;
  visible = true;
  connectedOnce = false;
  resume: number[] | null;
  hostKey: string | null;
  safety: string | null = null;
  pairing: string | null;
  readonly attempt = new AttemptGuard();
  private readonly retry: RetrySchedule;
  disposed = false;
  private version = 0;
  private readonly listeners = new Set<() => void>();
  onConnected: (() => void) | null = null;
  onSettingsChange: (() => void) | null = null;
  private readonly env: SessionEnv;
  private readonly sound: SessionSound;
  private readonly micPath: SessionMic;
  private readonly recorder: SessionRecording;
  private readonly notices = new SessionNotices();
  private readonly statistics = new SessionStats();
  private readonly picture: PictureLayout;
  private readonly cursor: RemoteCursor;

  constructor(
    readonly code: string,
    settings: QualitySettings,
    saved: Device | null | undefined,
    pairing: string | null | undefined,
    env: SessionEnv | null = sessionEnv.current,
  ) {
    if (!env) throw new Error('no session environment');
    this.env = env;
    this.retry = new RetrySchedule(env);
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
        this.picture.pictureSize(w, h);
        this.emit();
      },
      cursor: (pkt) => this.onCursor(pkt),
      undecodable: (codec) => this.undecodable(codec),
      recovered: () => {
        if (this.notices.clear('h264Undecodable')) this.emit();
      },
      stats: (decodeMs, sync) => this.statistics.fromWorker(decodeMs, sync),
    });
    this.picture = new PictureLayout(env, this.canvas, track, this.view, {
      display: () => this.displays[this.currentDisplay],
      limitChanged: () => this.pushSettings(),
      laidOut: () => this.applyCursor(),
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
    this.cursor = new RemoteCursor(this.canvas, {
      relative: () => this.input.relative,
      setHidden: (hidden) => this.input.setRemoteCursorHidden(hidden),
      scale: (img) => this.picture.cursorScale(img),
      draw: (img, w, h) => env.cursorUrl?.(img, w, h) ?? null,
    });
    const path = (cmd: 'audio' | 'mic'): MediaPathHost => ({
      active: () => this.foreground && this.sid !== null && !this.disposed,
      send: (enabled) => {
        if (this.sid !== null) void this.command({ cmd, sid: this.sid, enabled });
      },
    });
    this.audio = env.makeAudio((p) => this.view.setAudio(p));
    this.audio.onUnsupported = () => this.showNotice({ kind: 'noOpus' });
    this.audio.onClock = (hostUs, t, appliedMs) => this.view.audioClock(hostUs, t, appliedMs);
    this.sound = new SessionSound(this.audio, {
      ...path('audio'),
      setSync: (on) => this.view.setSync(on),
      stopped: () => {
        if (this.notices.soundStopped()) this.emit();
      },
    });
    this.mic = env.makeMic((p) => this.view.setMic(p));
    this.micPath = new SessionMic(this.mic, {
      ...path('mic'),
      changed: () => this.emit(),
    });
    this.recorder = new SessionRecording({
      sid: () => this.sid,
      live: () => this.sid !== null && this.state === 'live',
      label: () => this.hostName || this.code,
      pushSettings: () => this.pushSettings(),
      call: (m) => this.env.client.command(m),
      command: (m) => void this.command(m),
      changed: () => this.emit(),
    });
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
    this.cursor.forgetSlots();
    this.notices.reset();
    this.micPath.reset();
    this.retry.began();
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
    const sid = replySid(reply);
    if (!this.attempt.accepts(gen) || this.disposed) {
      if (Number.isFinite(sid)) void this.command({ cmd: 'disconnect', sid });
      return;
    }
    const r = readReply(reply);
    this.resume = r.resume;
    this.hostKey = r.hostKey ?? this.hostKey;
    this.safety = r.safety;
    this.sid = Number.isFinite(sid) ? sid : null;
    this.hostName = r.hostName || this.hostName;
    this.hostOs = r.hostOs || this.hostOs;
    this.pairing = null;
    this.connectedOnce = true;
    this.retry.count = 0;
    this.closedReason = null;
    if (!sameSettings(this.effectiveSettings(), settings)) this.pushSettings();
    this.sound.connected(audio);
    this.emit();
    this.onConnected?.();
  }

  async connect(): Promise<void> {
    try {
      await this.start();
    } catch (e) {
      const p = toProblem(e);
      if (p.kind !== 'kicked' || this.resume === null || this.disposed) throw p;
      // The host refused the saved token: a first connection tries once more without it.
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

  scheduleRetry(problem: Problem | null): void {
    if (this.disposed) return;
    this.sid = null;
    this.sound.rule();
    this.micPath.rule();
    this.closedReason = problem;
    const step = this.retry.after(problem?.kind ?? '');
    this.state = step.state;
    this.emit();
    if (step.state !== 'closed') this.retry.start(() => this.retryNow(), step.delayMs);
  }

  retryNow(): void {
    this.retry.cancel();
    if (this.disposed || this.attempt.attempting) return;
    this.connect().catch((e) => this.scheduleRetry(toProblem(e)));
  }

  hostOnline(code: number): void {
    if (code !== this.codeNum || this.disposed) return;
    this.retry.announced();
    if (this.state === 'waiting') this.retryNow();
  }

  serverConnected(): void {
    if (this.state === 'waiting' || (this.state === 'reconnecting' && LINK_KINDS.has(this.closedReason?.kind ?? ''))) this.retryNow();
  }

  reconnect(): void {
    if (this.disposed) return;
    this.retry.count = 0;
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
      case 'hello': {
        const h = readHello(e);
        if (this.state !== 'closed') this.state = 'live';
        this.hostName = h.hostName || this.hostName;
        this.hostOs = h.hostOs || this.hostOs;
        this.hostPlatform = h.platform;
        this.hostActions = h.actions;
        this.hostVersion = h.version;
        this.displays = h.displays;
        this.currentDisplay = h.current;
        this.hostCodecs = h.codecs;
        this.files.supported = h.files;
        this.fitCodec();
        this.picture.updateViewLimit();
        if (this.recorder.wanted) void this.recorder.send(true);
        break;
      }
      case 'displays': {
        const d = readDisplaysEvent(e);
        this.displays = d.displays;
        this.currentDisplay = d.current;
        this.picture.updateViewLimit();
        break;
      }
      case 'stats':
        if (!this.statistics.onEvent(e, this.audio.stats?.targetMs)) return;
        break;
      case 'encoder':
        this.encoder = readEncoder(e);
        break;
      case 'mic': {
        const m = readMic(e);
        this.micPath.onHost(m.state, m.detail);
        break;
      }
      case 'notice': {
        const n = readNotice(e);
        if (n) this.notices.onHost(n, this.hostPlatform);
        break;
      }
      case 'fileProgress':
      case 'fileIncoming':
      case 'fileChunk':
      case 'fileResult':
      case 'dirList':
        return this.files.onEvent(e);
      case 'recording':
        this.recorder.onReport(readRecording(e));
        break;
      case 'closed':
        return this.onClosed(e);
    }
    this.emit();
  }

  private onClosed(e: SessionEvent): void {
    if (this.disposed) return;
    const { reason, retry: retried } = readClosed(e);
    this.recorder.active = false;
    this.files.sessionLost();
    this.attempt.invalidate();
    this.retry.cancel();
    this.input.reset();
    if (retried) return this.scheduleRetry(reason);
    this.sid = null;
    this.sound.rule();
    this.micPath.rule();
    this.closedReason = reason;
    if (reason.kind === 'codeChanged' || reason.kind === 'kicked') this.resume = null;
    this.state = 'closed';
    this.emit();
  }

  showNotice(n: Notice): void {
    this.notices.notice = n;
    this.emit();
  }

  dismissNotice(): void {
    this.notices.notice = null;
    this.emit();
  }

  // ---- settings and codecs ----

  effectiveSettings(): QualitySettings {
    return effectiveSettings(this.settings, { viewLimit: this.viewLimit, recording: this.recordWanted, visible: this.visible });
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

  private fitCodec(): void {
    if (!codecUsable(this.settings.codec, this.hostCodecs)) this.updateSettings({ ...this.settings, codec: firstUsableCodec(this.hostCodecs) });
  }

  private undecodable(codec: string): void {
    if (codec === 'h264') return this.showNotice({ kind: 'h264Undecodable' });
    forgetDecoder(codec);
    if (codec !== this.settings.codec) {
      console.warn(`can't decode ${codec} here`);
      return;
    }
    const next = firstUsableCodec(this.hostCodecs);
    console.warn(`can't decode ${codec} here, switching to ${next}`);
    this.notices.notice = { kind: 'codecFallback', codec: CODEC_LABELS[codec as Codec] ?? codec, to: CODEC_LABELS[next] };
    this.updateSettings({ ...this.settings, codec: next });
  }

  // ---- switches ----

  setAudioEnabled(on: boolean): void {
    this.sound.setEnabled(on);
    this.emit();
  }

  setAvSync(on: boolean): void {
    this.sound.setAvSync(on);
    this.emit();
  }

  setMicEnabled(on: boolean): void {
    this.micPath.setEnabled(on);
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
    this.sound.rule();
    this.micPath.rule();
  }

  selectDisplay(index: number): void {
    if (this.sid === null || index === this.currentDisplay) return;
    this.input.releaseAll();
    void this.command({ cmd: 'display', sid: this.sid, index });
  }

  setRecording(on: boolean): void {
    this.recorder.set(on);
    this.emit();
  }

  // ---- input shortcuts ----

  enqueue(events: InputEvent[]): void {
    this.input.enqueue(events, true);
  }

  sendCombo(codes: string[]): void {
    this.enqueue(comboEvents(codes));
  }

  sendSystem(action: string): void {
    if (this.hostActions.includes(action)) this.enqueue([{ type: 'system', action }]);
  }

  sendText(text: string): void {
    for (const batch of textBatches(text)) this.enqueue(batch);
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
    this.retry.cancel();
    this.picture.dispose();
    this.input.dispose();
    this.view.dispose();
    this.track?.close();
    if (this.sid !== null) void this.command({ cmd: 'disconnect', sid: this.sid });
    this.sid = null;
    this.state = 'closed';
    this.sound.dispose();
    this.micPath.rule();
    this.detach();
    this.emit();
  }

  // ---- picture and cursor ----

  attach(el: HTMLElement): void {
    this.picture.attach(el);
  }

  detach(): void {
    this.picture.detach();
  }

  setScaleMode(mode: 'fit' | 'native'): void {
    this.picture.scaleMode = mode;
    this.picture.layout();
    this.emit();
  }

  setInteractive(on: boolean): void {
    const leaving = this.picture.interactive && !on;
    this.picture.interactive = on;
    this.input.interactive = on;
    // Keys and buttons held on the host are let go here: the canvas may keep its focus (a view
    // that only stops taking input), so no blur would release them.
    if (leaving) this.input.releaseAll();
    this.picture.layout();
  }

  refreshLayout(): void {
    this.picture.layout();
  }

  refreshCursor(): void {
    this.applyCursor();
  }

  enhanceLevel(): EnhanceLevel {
    return this.picture.enhanceLevel();
  }

  onCursor(pkt: Uint8Array): void {
    this.cursor.onRecord(pkt);
  }

  applyCursor(): void {
    this.cursor.apply();
  }

  // ---- what the views read of the parts ----

  get retries(): number {
    return this.retry.count;
  }
  set retries(n: number) {
    this.retry.count = n;
  }
  get attemptAt(): number {
    return this.retry.attemptAt;
  }
  get onlineAt(): number {
    return this.retry.onlineAt;
  }

  get audioEnabled(): boolean {
    return this.sound.enabled;
  }
  get audioOn(): boolean {
    return this.sound.on;
  }
  get avSync(): boolean {
    return this.sound.avSync;
  }
  get syncOn(): boolean {
    return this.sound.syncOn;
  }
  syncActive(): boolean {
    return this.sound.syncOn;
  }
  get micEnabled(): boolean {
    return this.micPath.enabled;
  }
  get micOn(): boolean {
    return this.micPath.on;
  }
  get micCapturing(): boolean {
    return this.micPath.capturing;
  }
  get micState(): string | null {
    return this.micPath.state;
  }
  get micDetail(): string | null {
    return this.micPath.detail;
  }
  get micError(): string | null {
    return this.micPath.error;
  }
  micLive(): boolean {
    return this.micPath.live;
  }
  get notice(): Notice | null {
    return this.notices.notice;
  }
  get audioError(): string | null {
    return this.notices.audioError;
  }
  get recording(): boolean {
    return this.recorder.active;
  }
  get recordWanted(): boolean {
    return this.recorder.wanted;
  }
  get recordFiles(): string[] {
    return this.recorder.files;
  }
  get recordError(): string | null {
    return this.recorder.error;
  }
  get stats() {
    return this.statistics.stats;
  }
  get syncStats() {
    return this.statistics.syncStats;
  }
  get videoSync() {
    return this.statistics.videoSync;
  }
  get decodeMs(): number {
    return this.statistics.decodeMs;
  }
  get frame(): { w: number; h: number } {
    return this.picture.frame;
  }
  get pictured(): boolean {
    return this.picture.pictured;
  }
  get hostEl(): HTMLElement | null {
    return this.picture.hostEl;
  }
  get viewport(): { w: number; h: number } | null {
    return this.picture.viewport;
  }
  get viewLimit(): number {
    return this.picture.viewLimit;
  }
  get scaleMode(): 'fit' | 'native' {
    return this.picture.scaleMode;
  }
  get interactive(): boolean {
    return this.picture.interactive;
  }
  get nativeScale(): boolean {
    return this.picture.nativeScale;
  }
  get cursorCss(): string {
    return this.cursor.css;
  }
}
