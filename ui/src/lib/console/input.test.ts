import { beforeEach, describe, expect, it } from 'vitest';
import { FakeClock } from '../media/testclock';
import { InputCapture, type InputEvent } from './input';

let clock: FakeClock;
let micro: (() => void)[];
let sent: InputEvent[][];
let canvas: HTMLCanvasElement;
let cap: InputCapture;
let lockEl: Element | null;
let connected: boolean;

function runMicrotasks() {
  while (micro.length) micro.shift()!();
}

function pointer(type: string, props: { x?: number; y?: number; buttons?: number; mx?: number; my?: number } = {}) {
  const ev = new Event(type, { bubbles: true, cancelable: true });
  Object.defineProperties(ev, {
    clientX: { value: props.x ?? 0 },
    clientY: { value: props.y ?? 0 },
    buttons: { value: props.buttons ?? 0 },
    movementX: { value: props.mx ?? 0 },
    movementY: { value: props.my ?? 0 },
    pointerId: { value: 1 },
  });
  canvas.dispatchEvent(ev);
  return ev;
}

function key(type: 'keydown' | 'keyup', code: string, opts: KeyboardEventInit = {}) {
  const ev = new KeyboardEvent(type, { code, bubbles: true, cancelable: true, ...opts });
  canvas.dispatchEvent(ev);
  return ev;
}

function wheel(deltaX: number, deltaY: number, deltaMode = 0) {
  canvas.dispatchEvent(new WheelEvent('wheel', { deltaX, deltaY, deltaMode, cancelable: true }));
}

const lockChange = () => document.dispatchEvent(new Event('pointerlockchange'));

beforeEach(() => {
  clock = new FakeClock();
  clock.t = 1000;
  micro = [];
  sent = [];
  connected = true;
  lockEl = null;
  document.body.replaceChildren();
  canvas = document.createElement('canvas');
  canvas.tabIndex = 0;
  document.body.appendChild(canvas);
  canvas.getBoundingClientRect = () => ({ left: 0, top: 0, width: 200, height: 100, right: 200, bottom: 100, x: 0, y: 0, toJSON() {} });
  canvas.setPointerCapture = () => {};
  Object.defineProperty(document, 'pointerLockElement', { configurable: true, get: () => lockEl });
  (canvas as unknown as { requestPointerLock: () => Promise<void> }).requestPointerLock = () => {
    lockEl = canvas;
    lockChange();
    return Promise.resolve();
  };
  document.exitPointerLock = () => {
    lockEl = null;
    lockChange();
  };
  cap = new InputCapture(canvas, () => connected, (evs) => sent.push(evs), {
    now: clock.now,
    setTimeout: clock.setTimer,
    clearTimeout: clock.clearTimer,
    microtask: (fn) => micro.push(fn),
  });
  cap.interactive = true;
});

describe('batching', () => {
  it('sends a burst of moves as one newest position, at most once per 8 ms', () => {
    pointer('pointermove', { x: 10, y: 10 });
    runMicrotasks();
    expect(sent).toEqual([[{ type: 'mouseMove', x: 0.05, y: 0.1 }]]);
    clock.advance(2);
    pointer('pointermove', { x: 20, y: 20 });
    pointer('pointermove', { x: 40, y: 50 });
    runMicrotasks();
    expect(sent).toHaveLength(1);
    clock.advance(6);
    expect(sent[1]).toEqual([{ type: 'mouseMove', x: 0.2, y: 0.5 }]);
  });

  it('a press carries the queued move replaced by its own position, then the button', () => {
    pointer('pointermove', { x: 10, y: 10 });
    runMicrotasks();
    pointer('pointermove', { x: 30, y: 30 });
    pointer('pointerdown', { x: 50, y: 50, buttons: 1 });
    runMicrotasks();
    expect(sent[1]).toEqual([
      { type: 'mouseMove', x: 0.25, y: 0.5 },
      { type: 'mouseButton', button: 'left', down: true },
    ]);
  });

  it('relative mode sums movement and sends it before the button', () => {
    cap.toggleLock();
    expect(cap.locked).toBe(true);
    pointer('pointermove', { mx: 3, my: -1 });
    runMicrotasks();
    pointer('pointermove', { mx: 4, my: 2 });
    pointer('pointermove', { mx: 1, my: 1 });
    pointer('pointerdown', { buttons: 2 });
    runMicrotasks();
    expect(sent).toEqual([
      [{ type: 'mouseDelta', dx: 3, dy: -1 }],
      [
        { type: 'mouseDelta', dx: 5, dy: 3 },
        { type: 'mouseButton', button: 'right', down: true },
      ],
    ]);
  });

  it('clamps positions outside the canvas during a drag', () => {
    pointer('pointerdown', { x: 10, y: 10, buttons: 1 });
    runMicrotasks();
    clock.advance(10);
    pointer('pointermove', { x: -50, y: 500, buttons: 1 });
    runMicrotasks();
    expect(sent[1]).toEqual([{ type: 'mouseMove', x: 0, y: 1 }]);
  });

  it('sends the queue at once when it reaches 64 events', () => {
    const keys = Array.from({ length: 70 }, (_, i): InputEvent => ({ type: 'key', code: `K${i}`, down: true }));
    cap.enqueue(keys, false);
    expect(sent[0]).toHaveLength(64);
    runMicrotasks();
    expect(sent).toHaveLength(1);
    clock.advance(8);
    expect(sent[1]).toHaveLength(6);
  });

  it('drops events while it may not send, and a reset voids scheduled sends', () => {
    connected = false;
    pointer('pointermove', { x: 1, y: 1 });
    runMicrotasks();
    expect(sent).toEqual([]);
    connected = true;
    pointer('pointermove', { x: 1, y: 1 });
    cap.reset();
    runMicrotasks();
    clock.advance(50);
    expect(sent).toEqual([]);
  });
});

describe('wheel', () => {
  it.each([
    ['half pixels add up', [[0, -0.5, 0], [0, -0.5, 0]], [[{ type: 'wheel', dx: 0, dy: 1 }]]],
    ['a line down is -40', [[0, 1, 1]], [[{ type: 'wheel', dx: 0, dy: -40 }]]],
    ['a page right is 360', [[1, 0, 2]], [[{ type: 'wheel', dx: 360, dy: 0 }]]],
    ['huge deltas clamp', [[0, 1e9, 0]], [[{ type: 'wheel', dx: 0, dy: -32000 }]]],
  ] as [string, number[][], InputEvent[][]][])('%s', (_n, evs, expected) => {
    for (const [dx, dy, mode] of evs) {
      wheel(dx, dy, mode);
      runMicrotasks();
    }
    expect(sent).toEqual(expected);
  });
});

describe('keys and the lock', () => {
  it('the lock chord reaches the host as modifiers only; repeats of M do nothing', () => {
    for (const c of ['ControlLeft', 'AltLeft', 'ShiftLeft']) key('keydown', c);
    key('keydown', 'KeyM', { ctrlKey: true, altKey: true, shiftKey: true });
    expect(cap.manualLock).toBe(true);
    key('keydown', 'KeyM', { ctrlKey: true, altKey: true, shiftKey: true, repeat: true });
    expect(cap.manualLock).toBe(true);
    key('keyup', 'KeyM');
    for (const c of ['ShiftLeft', 'AltLeft', 'ControlLeft']) key('keyup', c);
    runMicrotasks();
    const codes = sent.flat().map((e) => (e.type === 'key' ? `${e.code}${e.down ? '+' : '-'}` : e.type));
    expect(codes).toEqual(['ControlLeft+', 'AltLeft+', 'ShiftLeft+', 'ShiftLeft-', 'AltLeft-', 'ControlLeft-']);
  });

  it('holding Escape while locked sends one key-down and releases the lock after 1 s', () => {
    cap.toggleLock();
    const modes: boolean[] = [];
    cap.onModeChange = () => modes.push(cap.relative);
    key('keydown', 'Escape');
    for (let i = 0; i < 10; i++) {
      clock.advance(90);
      key('keydown', 'Escape', { repeat: true });
    }
    expect(cap.locked).toBe(true);
    clock.advance(100);
    expect(cap.locked).toBe(false);
    expect(cap.manualLock).toBe(false);
    key('keyup', 'Escape');
    runMicrotasks();
    expect(sent.flat()).toEqual([
      { type: 'key', code: 'Escape', down: true },
      { type: 'key', code: 'Escape', down: false },
    ]);
    expect(modes[modes.length - 1]).toBe(false);
  });

  it('a lock granted after it was turned off again is left at once', () => {
    let grant = () => {};
    (canvas as unknown as { requestPointerLock: () => Promise<void> }).requestPointerLock = () => {
      grant = () => {
        lockEl = canvas;
        lockChange();
      };
      return new Promise(() => {});
    };
    cap.toggleLock();
    cap.toggleLock();
    grant();
    expect([cap.locked, cap.manualLock]).toEqual([false, false]);
    cap.toggleLock();
    expect(cap.manualLock).toBe(true);
  });

  it('an Escape released before 1 s keeps the lock', () => {
    cap.toggleLock();
    key('keydown', 'Escape');
    clock.advance(500);
    key('keyup', 'Escape');
    clock.advance(2000);
    expect(cap.locked).toBe(true);
  });

  it('a key held before focus sends nothing while repeating but sends its key-up', () => {
    key('keydown', 'KeyA', { repeat: true });
    key('keydown', 'KeyA', { repeat: true });
    key('keyup', 'KeyA');
    runMicrotasks();
    expect(sent.flat()).toEqual([{ type: 'key', code: 'KeyA', down: false }]);
  });

  it('swallows keys without a usable code and stops their propagation', () => {
    let reached = 0;
    document.body.addEventListener('keydown', () => reached++);
    const ev = key('keydown', 'Unidentified');
    key('keydown', 'KeyB');
    runMicrotasks();
    expect(ev.defaultPrevented).toBe(true);
    expect(reached).toBe(0);
    expect(sent.flat()).toEqual([{ type: 'key', code: 'KeyB', down: true }]);
  });

  it('losing focus releases everything even when nothing is held', () => {
    canvas.dispatchEvent(new Event('blur'));
    runMicrotasks();
    expect(sent).toEqual([[{ type: 'releaseAll' }]]);
  });

  it('does nothing while not interactive, and leaving interactive mode ends the manual lock', () => {
    cap.toggleLock();
    cap.interactive = false;
    expect(cap.manualLock).toBe(false);
    expect(cap.locked).toBe(false);
    pointer('pointermove', { x: 5, y: 5 });
    key('keydown', 'KeyA');
    runMicrotasks();
    expect(sent).toEqual([]);
  });
});

describe("the host's cursor", () => {
  it('hiding the cursor makes input relative; showing it mid-drag waits for the release', () => {
    cap.setRemoteCursorHidden(true);
    expect(cap.relative).toBe(true);
    pointer('pointerdown', { buttons: 1 });
    expect(cap.locked).toBe(true);
    cap.setRemoteCursorHidden(false);
    expect(cap.relative).toBe(true);
    pointer('pointerup', { buttons: 0 });
    expect(cap.relative).toBe(false);
    expect(cap.locked).toBe(false);
  });

  it('locks after 300 ms of movement while hidden', () => {
    cap.setRemoteCursorHidden(true);
    pointer('pointermove', { mx: 1 });
    clock.advance(299);
    pointer('pointermove', { mx: 1 });
    expect(cap.locked).toBe(false);
    clock.advance(1);
    pointer('pointermove', { mx: 1 });
    expect(cap.locked).toBe(true);
  });

  it("the web view's own unlock counts as the technician's release until the next press", () => {
    cap.setRemoteCursorHidden(true);
    pointer('pointerdown', { buttons: 1 });
    pointer('pointerup', { buttons: 0 });
    lockEl = null;
    lockChange();
    expect(cap.relative).toBe(false);
    pointer('pointerdown', { buttons: 1 });
    expect(cap.relative).toBe(true);
  });
});
