// A session environment without a browser or a console: the client's calls are recorded and
// answered by the test, input goes straight to the recorded commands.
import { vi } from 'vitest';
import type { ConnectOptions, SessionEvent, ViewCallbacks, ViewHandle } from '../console/client';
import type { InputEvent } from '../console/input';
import type { InputLike, SessionEnv } from './env';

export interface ConnectCall {
  code: string;
  options: ConnectOptions;
  clipboard: boolean;
  onEvent: (e: SessionEvent) => void;
  resolve(reply: Record<string, unknown>): void;
  reject(p: unknown): void;
}

export function fakeEnv() {
  const connects: ConnectCall[] = [];
  const commands: Record<string, unknown>[] = [];
  const chunks: { sid: number; file: number; bytes: Uint8Array }[] = [];
  const view: ViewHandle = {
    id: 1, setSync: vi.fn(), setAudio: vi.fn(), setMic: vi.fn(), audioClock: vi.fn(), requestKeyframe: vi.fn(),
    setLayout: vi.fn(), dispose: vi.fn(),
  };
  // What the session asked its view to report: a test plays the worker with it.
  let viewCallbacks: ViewCallbacks | null = null;
  let canSend = () => false;
  const input: InputLike = {
    interactive: false, relative: false, locked: false, manualLock: false, onModeChange: null,
    enqueue(events: InputEvent[]) {
      if (canSend()) commands.push({ cmd: 'input', events });
    },
    releaseAll: vi.fn(), reset: vi.fn(), focus: vi.fn(), toggleLock: vi.fn(), setRemoteCursorHidden: vi.fn(), dispose: vi.fn(),
  };
  const env: SessionEnv = {
    client: {
      view: (_canvas, callbacks) => {
        viewCallbacks = callbacks;
        return view;
      },
      connect: (code, options, _view, onEvent, clipboard) =>
        new Promise((resolve, reject) => connects.push({ code, options, clipboard, onEvent, resolve, reject })),
      command: async (m) => {
        commands.push(m);
        return null;
      },
      fileChunk: (sid, file, bytes) => chunks.push({ sid, file, bytes }),
    },
    now: () => Date.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (t) => clearTimeout(t as number),
    makeCanvas: () => document.createElement('canvas'),
    makeInput: (_c, connected) => {
      canSend = connected;
      return input;
    },
    makeAudio: () => ({ enable: vi.fn(), disable: vi.fn(), onUnsupported: null, onClock: null }),
    makeMic: () => ({ running: false, start: vi.fn(async () => {}), stop: vi.fn(), onEnded: null }),
    devicePixelRatio: () => 1,
  };
  const last = () => connects[connects.length - 1];
  const named = (cmd: string) => commands.filter((c) => c.cmd === cmd);
  const worker = () => viewCallbacks!;
  return { env, connects, commands, chunks, view, input, last, named, worker };
}

export const reply = (sid: number, more: Record<string, unknown> = {}) => ({
  sid, code: '123456', hostName: 'OFFICE-PC', hostOs: 'linux', resume: null, hostKey: 'hk', safety: '12 34', ...more,
});

/** Lets awaited promises settle under fake timers. */
export const settle = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};
