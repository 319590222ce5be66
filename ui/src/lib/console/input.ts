// Input capture of a session canvas: pointer, wheel and keys become the console's input events,
// batched so that moves leave at most every 8 ms while presses go out at once.

export type InputEvent =
  | { type: 'mouseMove'; x: number; y: number }
  | { type: 'mouseDelta'; dx: number; dy: number }
  | { type: 'mouseButton'; button: Button; down: boolean }
  | { type: 'wheel'; dx: number; dy: number }
  | { type: 'key'; code: string; down: boolean }
  | { type: 'text'; text: string }
  | { type: 'releaseAll' }
  | { type: 'system'; action: string };

export type Button = 'left' | 'right' | 'middle' | 'back' | 'forward';

export const BUTTONS: readonly [number, Button][] = [
  [1, 'left'],
  [2, 'right'],
  [4, 'middle'],
  [8, 'back'],
  [16, 'forward'],
];
export const BATCH_MS = 8;
export const MAX_QUEUE = 64;
export const HIDDEN_LOCK_MS = 300;
export const ESC_HOLD_MS = 1000;
export const WHEEL_FACTOR = [1.2, 40, 360];
export const WHEEL_MAX = 32000;

export interface InputTimers {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(t: unknown): void;
  microtask(fn: () => void): void;
}

const browserTimers: InputTimers = {
  now: () => performance.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (t) => clearTimeout(t as number),
  microtask: (fn) => queueMicrotask(fn),
};

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export class InputCapture {
  private _interactive = false;
  private queue: InputEvent[] = [];
  private timer: unknown = null;
  private scheduled = false;
  private lastSent = -Infinity;
  private generation = 0;
  private wheel = { x: 0, y: 0 };
  private pressed = new Set<string>();
  private buttons = 0;
  private swallowed = new Set<string>();
  private remoteHidden = false;
  private remoteHiddenNow = false;
  private manual = false;
  private lockPending = false;
  private unlocking = false;
  private userUnlocked = false;
  private hiddenMoveSince: number | null = null;
  private raw = false;
  private frac = { x: 0, y: 0 };
  private escHeld = false;
  private escTimer: unknown = null;
  onModeChange: (() => void) | null = null;
  private readonly off: (() => void)[] = [];

  constructor(
    private readonly canvas: HTMLCanvasElement,
    private readonly connected: () => boolean,
    private readonly send: (events: InputEvent[]) => void,
    private readonly t: InputTimers = browserTimers,
  ) {
    const on = <K extends keyof HTMLElementEventMap>(
      target: HTMLElement | Document,
      type: K,
      fn: (e: HTMLElementEventMap[K]) => void,
      opts?: AddEventListenerOptions,
    ) => {
      target.addEventListener(type, fn as EventListener, opts);
      this.off.push(() => target.removeEventListener(type, fn as EventListener, opts));
    };
    on(canvas, 'pointermove', (e) => this.pointer(e, 'move'));
    on(canvas, 'pointerdown', (e) => this.pointer(e, 'down'));
    on(canvas, 'pointerup', (e) => this.pointer(e, 'up'));
    on(canvas, 'pointercancel', () => this.releaseAll());
    on(canvas, 'contextmenu', (e) => e.preventDefault());
    on(canvas, 'auxclick', (e) => e.preventDefault());
    on(canvas, 'wheel', (e) => this.onWheel(e), { passive: false });
    on(canvas, 'keydown', (e) => this.keyDown(e));
    on(canvas, 'keyup', (e) => this.keyUp(e));
    on(canvas, 'blur', () => {
      this.cancelEsc();
      this.releaseAll();
    });
    const doc = canvas.ownerDocument;
    on(doc, 'pointerlockchange' as keyof HTMLElementEventMap, () => this.lockChange());
    on(doc, 'pointerlockerror' as keyof HTMLElementEventMap, () => this.lockError());
  }

  get locked(): boolean {
    return this.canvas.ownerDocument.pointerLockElement === this.canvas;
  }
  get relative(): boolean {
    return this.locked || this.manual || (this.remoteHidden && !this.userUnlocked);
  }
  get manualLock(): boolean {
    return this.manual;
  }
  get interactive(): boolean {
    return this._interactive;
  }
  set interactive(v: boolean) {
    this._interactive = v;
    if (!v) {
      if (this.manual) {
        this.manual = false;
        this.notify();
      }
      this.cancelEsc();
      this.leaveLock();
    }
  }

  enqueue(events: InputEvent[], urgent: boolean): void {
    if (!this.connected()) return;
    for (const ev of events) {
      const last = this.queue[this.queue.length - 1];
      if (ev.type === 'mouseMove' && last?.type === 'mouseMove') this.queue[this.queue.length - 1] = ev;
      else if (ev.type === 'mouseDelta' && last?.type === 'mouseDelta')
        this.queue[this.queue.length - 1] = { type: 'mouseDelta', dx: last.dx + ev.dx, dy: last.dy + ev.dy };
      else this.queue.push(ev);
      if (this.queue.length >= MAX_QUEUE) this.flush();
    }
    if (this.scheduled || this.queue.length === 0) return;
    const wait = urgent ? 0 : this.lastSent + BATCH_MS - this.t.now();
    const gen = this.generation;
    if (wait <= 0) {
      this.scheduled = true;
      this.t.microtask(() => {
        if (gen === this.generation) this.flush();
      });
    } else if (this.timer === null) {
      this.timer = this.t.setTimeout(() => {
        this.timer = null;
        if (gen === this.generation) this.flush();
      }, wait);
    }
  }

  private flush(): void {
    this.scheduled = false;
    if (this.timer !== null) this.t.clearTimeout(this.timer);
    this.timer = null;
    const q = this.queue;
    this.queue = [];
    if (q.length > 0 && this.connected()) {
      this.lastSent = this.t.now();
      this.send(q);
    }
  }

  private position(e: PointerEvent): InputEvent {
    const r = this.canvas.getBoundingClientRect();
    return {
      type: 'mouseMove',
      x: clamp((e.clientX - r.left) / Math.max(1, r.width), 0, 1),
      y: clamp((e.clientY - r.top) / Math.max(1, r.height), 0, 1),
    };
  }

  private buttonEvents(mask: number): InputEvent[] {
    const out: InputEvent[] = [];
    for (const [bit, button] of BUTTONS) {
      if ((mask & bit) !== (this.buttons & bit)) out.push({ type: 'mouseButton', button, down: (mask & bit) !== 0 });
    }
    this.buttons = mask;
    return out;
  }

  private pointer(e: PointerEvent, kind: 'move' | 'down' | 'up'): void {
    if (!this._interactive) return;
    if (kind === 'down') {
      e.preventDefault();
      this.canvas.focus({ preventScroll: true });
      if (!this.locked) {
        try {
          this.canvas.setPointerCapture(e.pointerId);
        } catch {
          /* capture is a convenience */
        }
      }
      if (this.userUnlocked) {
        this.userUnlocked = false;
        this.notify();
      }
      if (this.remoteHidden || this.manual) this.requestLock();
    } else if (kind === 'up') {
      e.preventDefault();
    }
    const btn = this.buttonEvents(e.buttons);
    const urgent = kind !== 'move' || btn.length > 0;
    if (this.relative) {
      const factor = this.locked && this.raw ? 1 : globalThis.devicePixelRatio || 1;
      this.frac.x += (e.movementX || 0) * factor;
      this.frac.y += (e.movementY || 0) * factor;
      const dx = Math.trunc(this.frac.x);
      const dy = Math.trunc(this.frac.y);
      this.frac.x -= dx;
      this.frac.y -= dy;
      const evs: InputEvent[] = [];
      if (dx !== 0 || dy !== 0) evs.push({ type: 'mouseDelta', dx, dy });
      if (evs.length > 0) this.enqueue(evs, false);
      if (btn.length > 0) this.enqueue(btn, true);
      if (kind === 'move' && !this.locked && this.remoteHidden && !this.userUnlocked && !this.manual) {
        const now = this.t.now();
        if (this.hiddenMoveSince === null) this.hiddenMoveSince = now;
        else if (now - this.hiddenMoveSince >= HIDDEN_LOCK_MS) this.requestLock();
      }
    } else {
      this.enqueue([this.position(e), ...btn], urgent);
    }
    if (btn.length > 0) this.settleCursor();
  }

  private onWheel(e: WheelEvent): void {
    if (!this._interactive) return;
    e.preventDefault();
    const f = WHEEL_FACTOR[e.deltaMode] ?? 1.2;
    this.wheel.x += e.deltaX * f;
    this.wheel.y -= e.deltaY * f;
    const dx = Math.trunc(this.wheel.x);
    const dy = Math.trunc(this.wheel.y);
    if (dx === 0 && dy === 0) return;
    this.wheel.x -= dx;
    this.wheel.y -= dy;
    this.enqueue([{ type: 'wheel', dx: clamp(dx, -WHEEL_MAX, WHEEL_MAX), dy: clamp(dy, -WHEEL_MAX, WHEEL_MAX) }], true);
  }

  private keyDown(e: KeyboardEvent): void {
    if (!this._interactive) return;
    e.preventDefault();
    e.stopPropagation();
    const code = e.code;
    if (!code || code === 'Unidentified') return;
    if (code === 'KeyM' && e.ctrlKey && e.altKey && e.shiftKey && !e.metaKey) {
      if (!e.repeat) {
        if (this.relative) this.releaseLock();
        else this.toggleLock();
      }
      this.swallowed.add('KeyM');
      return;
    }
    if (code === 'Escape' && (this.escHeld || this.locked)) {
      if (e.repeat) return;
      this.startEsc();
    }
    if (e.repeat && !this.pressed.has(code)) return;
    this.pressed.add(code);
    this.enqueue([{ type: 'key', code, down: true }], true);
  }

  private keyUp(e: KeyboardEvent): void {
    if (!this._interactive) return;
    e.preventDefault();
    e.stopPropagation();
    const code = e.code;
    if (!code || code === 'Unidentified') return;
    if (this.swallowed.delete(code)) return;
    if (code === 'Escape') this.cancelEsc();
    this.pressed.delete(code);
    this.enqueue([{ type: 'key', code, down: false }], true);
  }

  private startEsc(): void {
    this.cancelEsc();
    this.escHeld = true;
    this.escTimer = this.t.setTimeout(() => {
      this.escTimer = null;
      this.escHeld = false;
      if (this.relative) this.releaseLock();
    }, ESC_HOLD_MS);
  }

  private cancelEsc(): void {
    if (this.escTimer !== null) this.t.clearTimeout(this.escTimer);
    this.escTimer = null;
    this.escHeld = false;
  }

  setRemoteCursorHidden(hidden: boolean): void {
    this.remoteHiddenNow = hidden;
    if (hidden || !this.remoteHidden || this.buttons === 0) this.applyCursor(hidden);
  }

  private settleCursor(): void {
    if (this.buttons === 0 && this.remoteHidden && !this.remoteHiddenNow) this.applyCursor(false);
  }

  private applyCursor(hidden: boolean): void {
    if (hidden === this.remoteHidden) return;
    this.remoteHidden = hidden;
    this.hiddenMoveSince = null;
    if (hidden) {
      if (this._interactive && this.buttons !== 0 && !this.userUnlocked) this.requestLock();
    } else {
      this.userUnlocked = false;
      if (!this.manual) this.leaveLock();
    }
    this.frac = { x: 0, y: 0 };
    this.notify();
  }

  toggleLock(): void {
    this.manual = !this.manual;
    if (this.manual) {
      this.userUnlocked = false;
      this.requestLock();
    } else if (!this.remoteHidden) {
      this.leaveLock();
    }
    this.notify();
  }

  private releaseLock(): void {
    this.manual = false;
    if (this.remoteHidden) this.userUnlocked = true;
    this.hiddenMoveSince = null;
    this.frac = { x: 0, y: 0 };
    this.leaveLock();
    this.notify();
  }

  private requestLock(): void {
    if (!this._interactive || this.locked || this.lockPending) return;
    const c = this.canvas as HTMLCanvasElement & {
      requestPointerLock?: (o?: { unadjustedMovement?: boolean }) => Promise<void> | void;
    };
    if (typeof c.requestPointerLock !== 'function') return;
    this.lockPending = true;
    const done = () => {
      this.lockPending = false;
    };
    try {
      const r = c.requestPointerLock({ unadjustedMovement: true });
      this.raw = r instanceof Promise;
      if (r instanceof Promise) {
        r.then(done, (err: unknown) => {
          if ((err as { name?: string })?.name === 'NotSupportedError') {
            this.raw = false;
            try {
              const r2 = c.requestPointerLock?.();
              if (r2 instanceof Promise) r2.then(done, done);
              else done();
            } catch {
              done();
            }
          } else done();
        });
      } else done();
    } catch {
      done();
    }
  }

  private leaveLock(): void {
    if (!this.locked) return;
    this.unlocking = true;
    this.canvas.ownerDocument.exitPointerLock();
  }

  private lockChange(): void {
    this.lockPending = false;
    this.frac = { x: 0, y: 0 };
    // A lock the browser grants after the user already turned it off again is no longer wanted.
    if (this.locked && !this.manual && !(this.remoteHidden && !this.userUnlocked)) {
      this.leaveLock();
      return;
    }
    if (!this.locked) {
      if (!this.unlocking) {
        if (this.manual) this.manual = false;
        else if (this.remoteHidden) this.userUnlocked = true;
      }
      this.unlocking = false;
    }
    this.notify();
  }

  private lockError(): void {
    this.lockPending = false;
    if (this.manual) {
      this.manual = false;
      this.notify();
    }
  }

  releaseAll(): void {
    this.pressed.clear();
    this.buttons = 0;
    this.enqueue([{ type: 'releaseAll' }], true);
    this.settleCursor();
  }

  focus(): void {
    this.canvas.focus({ preventScroll: true });
  }

  reset(): void {
    this.generation++;
    if (this.timer !== null) this.t.clearTimeout(this.timer);
    this.timer = null;
    this.scheduled = false;
    this.queue = [];
    this.pressed.clear();
    this.buttons = 0;
    this.wheel = { x: 0, y: 0 };
    this.frac = { x: 0, y: 0 };
    this.remoteHidden = false;
    this.remoteHiddenNow = false;
    this.hiddenMoveSince = null;
    this.userUnlocked = false;
    this.cancelEsc();
    this.leaveLock();
  }

  dispose(): void {
    this.manual = false;
    this.reset();
    for (const f of this.off.splice(0)) f();
  }

  private notify(): void {
    this.onModeChange?.();
  }
}
