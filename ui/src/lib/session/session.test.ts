import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { devicesBackend, pendingSaves, presetSettings, store, applyDevices, loadSavedDevices } from '../../store';
import { InputCapture } from '../console/input';
import { fakeEnv, reply, settle } from './fake';
import { confirmAction, confirmClose, openSession, shell, switchToHostMode } from './manager';
import { RECORD_ALWAYS_KEY } from './recording';
import { sessionEnv } from './env';
import { RemoteSession } from './session';
import { splitText } from './text';

const q = presetSettings('balanced', 'h264');
let f: ReturnType<typeof fakeEnv>;

beforeEach(() => {
  vi.useFakeTimers();
  store.reset();
  f = fakeEnv();
  sessionEnv.current = f.env;
  localStorage.clear();
});
afterEach(() => {
  vi.useRealTimers();
  sessionEnv.current = null;
  devicesBackend.current = null;
  shell.current = null;
});

async function liveSession(more: { resume?: number[] } = {}) {
  const s = new RemoteSession('123456', q, more.resume ? { code: '123456', alias: null, name: 'PC', os: 'linux', resume: more.resume, lastUsed: 1, quality: null, hostKey: null } : null, null);
  const opened = s.open();
  f.last().resolve(reply(7));
  await opened;
  return s;
}

describe('retry rules', () => {
  it('an offline host waits 60 s, or retries at once when the relay announces it', async () => {
    const s = new RemoteSession('123456', q, null, null);
    const opened = s.open();
    f.last().reject({ kind: 'hostOffline' });
    await opened;
    expect(s.state).toBe('waiting');
    vi.advanceTimersByTime(59_999);
    expect(f.connects).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(f.connects).toHaveLength(2);
    f.last().reject({ kind: 'hostOffline' });
    await settle();
    s.hostOnline(654321);
    expect(f.connects).toHaveLength(2);
    s.hostOnline(123456);
    expect(f.connects).toHaveLength(3);
    // Announced while the attempt ran: the next hostOffline retries without waiting.
    f.last().reject({ kind: 'hostOffline' });
    await settle();
    vi.advanceTimersByTime(0);
    expect(f.connects).toHaveLength(4);
  });

  it('backs off 1, 2, 4, 8, 8 s and closes on the 31st failure', async () => {
    const s = await liveSession();
    const delays: number[] = [];
    let fail = () => f.last().reject({ kind: 'hostUnresponsive' });
    s.onEvent({ type: 'closed', reason: { kind: 'hostEnded' }, retry: true });
    for (let i = 0; i < 30; i++) {
      const before = f.connects.length;
      let waited = 0;
      while (f.connects.length === before) {
        vi.advanceTimersByTime(500);
        waited += 500;
      }
      delays.push(waited);
      fail();
      await settle();
    }
    expect(delays.slice(0, 6)).toEqual([1000, 2000, 4000, 8000, 8000, 8000]);
    expect(s.state).toBe('closed');
    expect(s.closedReason?.kind).toBe('hostUnresponsive');
    fail = () => {};
  });

  it.each(['codeNotFound', 'rateLimited', 'invalidCode', 'kicked', 'hostKeyChanged', 'pairingRequired', 'pairingFailed', 'pairingUnavailable', 'peerIncompatible'])(
    'the final kind %s closes at once',
    async (kind) => {
      const s = await liveSession();
      s.scheduleRetry({ kind });
      expect(s.state).toBe('closed');
      vi.advanceTimersByTime(120_000);
      expect(f.connects).toHaveLength(1);
    },
  );

  it.each(['notConnected', 'serverLost', 'serverUnreachable', 'consoleLost'])('the link kind %s retries every 5 s without counting', async (kind) => {
    const s = await liveSession();
    for (let i = 0; i < 3; i++) {
      s.scheduleRetry({ kind });
      vi.advanceTimersByTime(4999);
      const n = f.connects.length;
      vi.advanceTimersByTime(1);
      expect(f.connects).toHaveLength(n + 1);
      f.last().reject({ kind });
      await settle();
    }
    expect(s.retries).toBe(0);
    expect(s.state).toBe('reconnecting');
    const n = f.connects.length;
    s.serverConnected();
    expect(f.connects).toHaveLength(n + 1);
  });

  it('a kicked first connection with a token is retried once without it; a later kick stands', async () => {
    const s = new RemoteSession('123456', q, { code: '123456', alias: null, name: 'PC', os: 'linux', resume: Array(16).fill(1), lastUsed: 1, quality: null, hostKey: null }, null);
    const opened = s.open();
    f.last().reject({ kind: 'kicked' });
    await settle();
    expect(f.connects).toHaveLength(2);
    expect(f.connects[0].options.resume).toHaveLength(16);
    expect(f.connects[1].options.resume).toBeNull();
    f.last().reject({ kind: 'kicked' });
    await expect(opened).rejects.toEqual({ kind: 'kicked' });
    expect(f.connects).toHaveLength(2);
  });

  it('a late connect reply after dispose is answered with disconnect', async () => {
    const s = new RemoteSession('123456', q, null, null);
    const opened = s.open();
    s.dispose();
    f.last().resolve(reply(9));
    await opened;
    expect(f.named('disconnect')).toEqual([{ cmd: 'disconnect', sid: 9 }]);
    expect(s.sid).toBeNull();
    s.onEvent({ type: 'closed', reason: { kind: 'hostEnded' }, retry: true });
    vi.advanceTimersByTime(60_000);
    expect(f.connects).toHaveLength(1);
  });

  it('events of an abandoned attempt are dropped', async () => {
    const s = await liveSession();
    const old = f.last().onEvent;
    s.onEvent({ type: 'closed', reason: { kind: 'hostEnded' }, retry: true });
    old({ type: 'hello', hostname: 'ghost', displays: [], codecs: ['h264'] });
    expect(s.hostName).toBe('OFFICE-PC');
    expect(s.state).toBe('reconnecting');
  });
});

describe('settings and input', () => {
  it('a hidden session asks for 5 fps, then its rate and a key frame when shown', async () => {
    const s = await liveSession();
    s.setVisible(false);
    expect(f.named('settings').at(-1)).toMatchObject({ sid: 7, settings: { fps: 5 } });
    s.setVisible(true);
    expect(f.named('settings').at(-1)).toMatchObject({ sid: 7, settings: { fps: 30 } });
    expect(f.view.requestKeyframe).toHaveBeenCalledTimes(1);
  });

  it('types 1200 characters as 512, 512 and 176, with CR line ends', async () => {
    const s = await liveSession();
    s.sendText('a'.repeat(1200));
    expect(f.named('input').map((c) => ((c.events as { text: string }[])[0].text.length))).toEqual([512, 512, 176]);
    expect(splitText('one\r\ntwo\nthree\r')).toEqual(['one\rtwo\rthree\r']);
  });

  it('cuts at scalar values: an emoji across the boundary arrives whole, a lone half becomes U+FFFD', () => {
    const parts = splitText('a'.repeat(511) + '😀' + 'b');
    expect(parts).toEqual(['a'.repeat(511) + '😀', 'b']);
    expect(splitText('x\uD800y\uDC00')).toEqual(['x\uFFFDy\uFFFD']);
  });

  it('leaving interactive mode releases what the technician holds, though the canvas keeps its focus', async () => {
    // The page's own input capture on the session's canvas, keys pressed as the browser reports them.
    f.env.makeInput = (canvas, connected, send) => new InputCapture(canvas, connected, send);
    const s = await liveSession();
    s.setInteractive(true);
    s.canvas.dispatchEvent(new KeyboardEvent('keydown', { code: 'ShiftLeft', cancelable: true }));
    // jsdom has no PointerEvent: an event of its name with the fields the capture reads.
    const press = new Event('pointerdown', { cancelable: true });
    Object.defineProperties(press, { buttons: { value: 1 }, clientX: { value: 0 }, clientY: { value: 0 }, pointerId: { value: 1 } });
    s.canvas.dispatchEvent(press);
    await settle();
    s.setInteractive(false);
    s.setInteractive(false);
    await settle();
    const events = f.named('input').flatMap((c) => c.events as { type: string }[]);
    expect(events.filter((e) => e.type === 'key' || e.type === 'mouseButton')).toEqual([
      { type: 'key', code: 'ShiftLeft', down: true },
      { type: 'mouseButton', button: 'left', down: true },
    ]);
    expect(events.at(-1)).toEqual({ type: 'releaseAll' });
    expect(events.filter((e) => e.type === 'releaseAll')).toHaveLength(1);
    // Not interactive any more: keys on the canvas go nowhere.
    s.canvas.dispatchEvent(new KeyboardEvent('keydown', { code: 'KeyA', cancelable: true }));
    await settle();
    expect(f.named('input').flatMap((c) => c.events as unknown[])).toHaveLength(events.length);
  });

  it('a combination goes down in order and up in reverse; system actions only when offered', async () => {
    const s = await liveSession();
    s.sendCombo(['ControlLeft', 'AltLeft', 'KeyT']);
    s.sendSystem('secureAttention');
    expect(f.named('input').flatMap((c) => c.events as unknown[])).toEqual([
      { type: 'key', code: 'ControlLeft', down: true }, { type: 'key', code: 'AltLeft', down: true }, { type: 'key', code: 'KeyT', down: true },
      { type: 'key', code: 'KeyT', down: false }, { type: 'key', code: 'AltLeft', down: false }, { type: 'key', code: 'ControlLeft', down: false },
    ]);
  });

  it('the recording preference asks h264 first, then records at hello', async () => {
    localStorage.setItem(RECORD_ALWAYS_KEY, '1');
    store.setDecoders(['h264', 'av1']);
    const s = new RemoteSession('123456', { ...q, codec: 'av1' }, null, null);
    const opened = s.open();
    expect(f.last().options.settings).toMatchObject({ codec: 'h264' });
    f.last().resolve(reply(7, { hostName: '' }));
    await opened;
    f.last().onEvent({ type: 'hello', hostname: '', codecs: ['h264', 'av1'], displays: [], current: 0 });
    await settle();
    const order = f.commands.filter((c) => c.cmd === 'settings' || c.cmd === 'record' || c.cmd === 'recording').map((c) => c.cmd);
    expect(order).toEqual(['settings', 'record', 'recording']);
    expect(f.named('settings')[0]).toMatchObject({ settings: { codec: 'h264' } });
    expect(String(f.named('record')[0].name)).toMatch(/^\d{4}-\d\d-\d\d \d\dh\d\dm\d\ds - 123456$/);
    s.setRecording(false);
    await settle();
    expect(f.named('record')[1]).toEqual({ cmd: 'record', sid: 7, on: false });
    f.last().onEvent({ type: 'recording', active: false, files: ['/r/a.mp4', '/r/b.mp4'], error: null });
    expect(s.recordFiles).toEqual(['/r/a.mp4', '/r/b.mp4']);
    expect(f.named('settings').at(-1)).toMatchObject({ settings: { codec: 'av1' } });
  });

  it('a refused start of a recording asks for the chosen codec again and keeps why', async () => {
    // The portable console refuses `record` with a failure and sends no `recording` event.
    localStorage.setItem(RECORD_ALWAYS_KEY, '1');
    store.setDecoders(['h264', 'av1']);
    const command = f.env.client.command;
    f.env.client.command = async (m) => {
      await command(m);
      if (m.cmd === 'record') throw { kind: 'failed', detail: 'recording is only available in the installed console' };
      return null;
    };
    const s = new RemoteSession('123456', { ...q, codec: 'av1' }, null, null);
    const opened = s.open();
    f.last().resolve(reply(7));
    await opened;
    f.last().onEvent({ type: 'hello', hostname: 'PC', codecs: ['h264', 'av1'], displays: [], current: 0 });
    await settle();
    expect([s.recordWanted, s.recordError]).toEqual([false, 'recording is only available in the installed console']);
    expect(f.named('settings').map((c) => (c.settings as { codec: string }).codec)).toEqual(['h264', 'av1']);
  });

  it('statistics that read the same as the last ones keep the views asleep, and are kept', async () => {
    const s = await liveSession();
    const on = f.last().onEvent;
    const base = { type: 'stats', fps: 0, kbps: 0, width: 1766, height: 994, direct: true };
    on({ ...base, rttMs: 4.2 });
    const cases: [Record<string, unknown>, boolean][] = [
      [{ ...base, rttMs: 3.6 }, false], // 4 ms as shown
      [{ ...base, rttMs: 4.6 }, true],
      [{ ...base, rttMs: 4.9, fps: 0.4 }, false],
      [{ ...base, rttMs: 4.9, fps: 1 }, true],
      [{ ...base, rttMs: 4.9, fps: 1, kbps: 12 }, true],
      [{ ...base, rttMs: 4.9, fps: 1, kbps: 12, direct: false }, true],
      [{ ...base, rttMs: 4.9, fps: 1, kbps: 12, direct: false, width: 1920, height: 1080 }, true],
      [{ ...base, rttMs: null, fps: 1, kbps: 12, direct: false, width: 1920, height: 1080 }, true],
      [{ ...base, rttMs: null, fps: 1, kbps: 12, direct: false, width: 1920, height: 1080 }, false],
    ];
    for (const [e, woken] of cases) {
      const v = s.getVersion();
      on(e as never);
      expect([e, s.getVersion() !== v]).toEqual([e, woken]);
    }
    on({ ...base, rttMs: 3.6 } as never);
    on({ ...base, rttMs: 4.4 } as never);
    expect(s.stats.rttMs).toBe(4.4);
    // The sound's buffer target moves without an event: the next statistics show it.
    const audio = s.audio as { stats?: { targetMs: number; extraMs: number } | null };
    for (const [target, woken] of [[80.2, true], [79.8, false], [120, true]] as const) {
      audio.stats = { targetMs: target, extraMs: 0 };
      const v = s.getVersion();
      on({ ...base, rttMs: 4.4 } as never);
      expect([target, s.getVersion() !== v]).toEqual([target, woken]);
    }
  });

  it('malformed events show empty fields and never throw', async () => {
    const s = await liveSession();
    const on = f.last().onEvent;
    for (const e of [
      { type: 'hello', displays: 'x', codecs: 5, actions: [1, 'home'] },
      { type: 'stats', fps: 'fast', rttMs: '3' },
      { type: 'notice', notice: 'boom' },
      { type: 'notice' },
      { type: 'mic', state: 7 },
      { type: 'encoder' },
      { type: 'dirList' },
      { type: 'fileResult', id: 'x' },
      { type: 'recording', files: 'no' },
      { type: 'closed', reason: 'bad', retry: false },
    ]) expect(() => on(e as never)).not.toThrow();
    expect(s.displays).toEqual([]);
    expect(s.hostActions).toEqual(['home']);
    expect(s.stats.fps).toBe(0);
    expect(s.micState).toBe('7');
    expect(s.files.listing).toBeNull();
    expect(s.state).toBe('closed');
    expect(s.closedReason?.kind).toBe('sessionEnded');
  });
});

describe('window close and mode switch', () => {
  it('asks with two live sessions and keeps the window', async () => {
    const destroy = vi.fn();
    shell.current = { destroyWindow: destroy, switchToHost: vi.fn(async () => {}) };
    for (const code of ['111111', '222222']) {
      const p = openSession(code, q);
      f.last().resolve(reply(f.connects.length));
      await p;
    }
    expect(confirmClose()).toBe(false);
    expect(store.get().confirm).toEqual({ kind: 'close', sessions: 2 });
    await confirmAction('close');
    expect(store.get().confirm).toBeNull();
    expect(destroy).toHaveBeenCalledTimes(1);
  });

  it('switches to host mode at once when every tab is closed: nothing to disconnect, nothing to confirm', async () => {
    const toHost = vi.fn(async () => {});
    shell.current = { destroyWindow: vi.fn(), switchToHost: toHost };
    const s = await liveSession();
    f.last().onEvent({ type: 'closed', reason: { kind: 'sessionEnded', detail: null }, retry: false } as never);
    expect(s.state).toBe('closed');
    switchToHostMode();
    expect(store.get().confirm).toBeNull();
    await vi.waitFor(() => expect(toHost).toHaveBeenCalledTimes(1));
  });

  it('with none open, waits for a pending save at most 1.5 s before closing', async () => {
    const destroy = vi.fn();
    shell.current = { destroyWindow: destroy, switchToHost: vi.fn(async () => {}) };
    devicesBackend.current = { load: async () => [], save: () => new Promise(() => {}) };
    await loadSavedDevices();
    applyDevices([{ code: '111111', alias: null, name: 'x', os: '', resume: null, lastUsed: 1, quality: null, hostKey: null }]);
    await settle();
    expect(pendingSaves()).toBe(1);
    expect(confirmClose()).toBe(false);
    await vi.advanceTimersByTimeAsync(1499);
    expect(destroy).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(destroy).toHaveBeenCalledTimes(1);
  });

  it('remembers a session in "My devices" and a failed first connection shows in the form', async () => {
    const ok = openSession('123456', q);
    f.last().resolve(reply(3, { resume: Array(16).fill(7) }));
    await ok;
    expect(store.get().devices[0]).toMatchObject({ code: '123456', name: 'OFFICE-PC', resume: Array(16).fill(7), hostKey: 'hk' });
    store.newTab();
    const bad = openSession('654321', q);
    f.last().reject({ kind: 'codeNotFound' });
    await bad;
    expect(store.get().draft).toMatchObject({ busy: false, error: { kind: 'codeNotFound' } });
    expect(store.get().sessions).toHaveLength(1);
  });
});

describe('cursor', () => {
  function cursorRecord(w: number, h: number, flags = 3, slot = 1): Uint8Array {
    const rec = new Uint8Array(24 + w * h * 4);
    const dv = new DataView(rec.buffer);
    rec[1] = flags;
    rec[2] = slot;
    rec[3] = 24;
    dv.setUint16(8, w, true);
    dv.setUint16(10, h, true);
    dv.setUint16(12, 10, true);
    dv.setUint16(14, 70, true);
    return rec;
  }

  it('a 64-px cursor on a picture shown three times larger is drawn at 128 px', async () => {
    const drawn: [number, number][] = [];
    f.env.cursorUrl = (_img, w, h) => (drawn.push([w, h]), `data:image/png;base64,${w}x${h}`);
    const s = await liveSession();
    f.last().onEvent({ type: 'hello', hostname: 'h', displays: [{ width: 640, height: 360 }], current: 0, codecs: ['h264'] });
    s.canvas.style.width = '1920px';
    s.onCursor(cursorRecord(64, 64));
    expect(drawn).toEqual([[128, 128]]);
    expect(s.cursorCss).toBe('url(data:image/png;base64,128x128) 20 127, default');
    // The same scale again reuses the image; a cached slot brings it back without pixels.
    s.onCursor(cursorRecord(64, 64, 1 | 4).slice(0, 24));
    expect(drawn).toHaveLength(1);
  });

  it.each([
    [0, 'default'],
    [1 | 8, 'none'],
  ])('flags %i without a shape give %s', async (flags, css) => {
    const s = await liveSession();
    store.setLocalCursor(false);
    s.onCursor(cursorRecord(1, 1, flags).slice(0, 24));
    expect(s.cursorCss).toBe(css);
    store.setLocalCursor(true);
  });
});
