import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { applyLanguage } from '../../src/lib/i18n';
import { fakeEnv, reply, settle } from '../../src/lib/session/fake';
import { sessionEnv } from '../../src/lib/session/env';
import { RemoteSession, resetSessionIds } from '../../src/lib/session/session';
import { presetSettings, store } from '../../src/store';
import { ConnectForm } from '../../src/views/ConnectForm';
import { GridView, TabStrip, dragStep } from '../../src/views/Console';
import { QualityPanel, BITRATE_DEBOUNCE_MS } from '../../src/views/QualityPanel';
import { SessionView } from '../../src/views/SessionView';
import { shortcutOf } from '../../src/views/shortcuts';
import { bitratePosition } from '../../src/views/format';

const q = presetSettings('balanced', 'h264');

// jsdom has no pointer events; React reads button and clientX from a mouse event just as well.
if (!('PointerEvent' in globalThis)) {
  (globalThis as Record<string, unknown>).PointerEvent = class extends MouseEvent {
    readonly pointerId: number;
    constructor(type: string, init: PointerEventInit = {}) {
      super(type, init);
      this.pointerId = init.pointerId ?? 0;
    }
  };
}
let f: ReturnType<typeof fakeEnv>;

beforeEach(() => {
  applyLanguage('en');
  store.reset();
  resetSessionIds();
  f = fakeEnv();
  sessionEnv.current = f.env;
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

async function session(code = '123456', hello: Record<string, unknown> | null = { hostname: 'OFFICE-PC', os: 'Windows 11', platform: 'windows', displays: [{ width: 1920, height: 1080, primary: true }], current: 0, codecs: ['h264'], actions: [], files: true }) {
  const s = new RemoteSession(code, q, null, null);
  const p = s.open();
  f.last().resolve(reply(f.connects.length, { code, hostOs: '' }));
  await p;
  if (hello) f.last().onEvent({ type: 'hello', ...hello });
  store.add(s);
  return s;
}

describe('grid and tabs', () => {
  it.each([
    [1, '1fr'],
    [3, 'repeat(2'],
    [4, 'repeat(3'],
  ])('%d sessions', async (n, cols) => {
    for (let i = 0; i < n; i++) await session(String(111111 * (i + 1)));
    store.setView('grid');
    const { container } = render(<GridView />);
    expect((container.querySelector('.grid') as HTMLElement).style.gridTemplateColumns).toContain(n === 1 ? 'repeat(2' : cols);
    expect(container.querySelectorAll('.tile')).toHaveLength(n + 1);
    expect(container.querySelector('.grid-view > .muted')?.textContent).toBe(`${n} ${n === 1 ? 'device' : 'devices'} · Click a screen to take control`);
  });

  it('shows the grid tab from two sessions on, with its count', async () => {
    await session('111111');
    const { container, rerender } = render(<TabStrip />);
    expect(container.querySelector('.tab.pinned')).toBeNull();
    await act(async () => void (await session('222222')));
    rerender(<TabStrip />);
    expect(container.querySelector('.tab.pinned .tab-count')?.textContent).toBe('2');
  });

  it('a drag of 3 px only selects; one past half the neighbour swaps them', async () => {
    const a = await session('111111');
    const b = await session('222222');
    const { container } = render(<TabStrip />);
    const tab = container.querySelector(`[data-session="${a.id}"]`) as HTMLElement;
    const other = container.querySelector(`[data-session="${b.id}"]`) as HTMLElement;
    const rect = (left: number) => ({ left, right: left + 100, top: 0, bottom: 30, width: 100, height: 30, x: left, y: 0, toJSON() {} });
    tab.getBoundingClientRect = () => rect(0);
    other.getBoundingClientRect = () => rect(104);
    fireEvent.pointerDown(tab, { button: 0, clientX: 10, pointerId: 1 });
    fireEvent.pointerMove(tab, { clientX: 13, pointerId: 1 });
    fireEvent.pointerUp(tab, { pointerId: 1 });
    expect(store.get().view).toBe(a.id);
    expect(store.get().sessions.map((s) => s.id)).toEqual([a.id, b.id]);
    expect(dragStep(a.id, tab, 52)).toBe(52);
    expect(store.get().sessions.map((s) => s.id)).toEqual([a.id, b.id]);
    expect(dragStep(a.id, tab, 53)).toBe(53 - 104);
    expect(store.get().sessions.map((s) => s.id)).toEqual([b.id, a.id]);
  });
});

describe('shortcuts', () => {
  const key = (init: Partial<KeyboardEvent>) => shortcutOf({ ctrlKey: true, altKey: false, metaKey: false, shiftKey: false, key: '', code: '', ...init });

  it('belong to the remote computer while a live session is shown', async () => {
    const s = await session();
    expect(s.state).toBe('live');
    expect(key({ key: 't', code: 'KeyT' })).toBeNull();
    s.onEvent({ type: 'closed', reason: { kind: 'kicked' }, retry: false });
    expect(key({ key: 't', code: 'KeyT' })).not.toBeNull();
  });

  it('Ctrl+9 selects the last tab, Ctrl+4 of three does nothing, Ctrl+W on a lone form does nothing', async () => {
    key({ key: 'w', code: 'KeyW' })?.();
    expect(store.get().view).toBe('new');
    await session('111111', null);
    await session('222222', null);
    store.setView('grid');
    expect(key({ key: '4', code: 'Digit4' })).not.toBeNull();
    key({ key: '4', code: 'Digit4' })?.();
    expect(store.get().view).toBe('grid');
    key({ key: '9', code: 'Digit9' })?.();
    expect(store.get().view).toBe('s2');
    expect(key({ key: 't', code: 'KeyT', altKey: true })).toBeNull();
  });
});

describe('session view', () => {
  it.each([
    ['windows', 'Windows 11', 'Start menu (Win)'],
    [null, 'macOS 14', 'Switch apps (Cmd Tab)'],
    ['linux', 'Windows 11', 'Activities (Super)'],
    [null, 'Debian GNU/Linux 12', 'Activities (Super)'],
    [null, '', 'Start menu (Win)'],
  ])('platform %s (%j) offers its key table', async (platform, os, first) => {
    const s = await session('123456', { hostname: 'H', os, platform, displays: [], codecs: ['h264'], actions: [] });
    render(<SessionView session={s} />);
    fireEvent.click(screen.getByLabelText('Key combinations'));
    expect(document.querySelectorAll('.dd-item.combo')[0]?.textContent).toBe(first);
  });

  it('an android host gets its actions only, and no mouse lock', async () => {
    const s = await session('123456', { hostname: 'P', os: 'Android 14', platform: 'android', displays: [], codecs: ['h264'], actions: ['back', 'home'] });
    render(<SessionView session={s} />);
    fireEvent.click(screen.getByLabelText('Key combinations'));
    expect([...document.querySelectorAll('.session-menu .dd-item')].map((e) => e.textContent)).toEqual(['Back', 'Home']);
    expect(screen.queryByTitle('Lock the mouse to the screen')).toBeNull();
  });

  it.each([
    [59.6, '60 ms', 'rtt ok'],
    [59.4, '59 ms', 'rtt good'],
    [null, '\u2014 ms', 'rtt'],
  ])('round trip %s ms', async (rtt, text, cls) => {
    const s = await session();
    f.last().onEvent({ type: 'stats', fps: 29.6, kbps: 1200, rttMs: rtt, width: 1920, height: 1080, direct: false });
    const { container } = render(<SessionView session={s} />);
    const el = container.querySelector('.rtt') as HTMLElement;
    expect([el.textContent, el.className]).toEqual([text, cls]);
    expect(container.querySelector('.addr-stats')?.textContent).toBe(`30 fps1.2 Mbps${text}Relayed1920×1080`);
  });

  it.each([
    [{ kind: 'declined' }, 0, 'Access not allowed', 'Reconnect'],
    [{ kind: 'hostEnded' }, 2, "Couldn't reconnect", 'Reconnect'],
    [{ kind: 'kicked' }, 0, 'Connection lost', 'Reconnect'],
    [{ kind: 'pairingFailed' }, 0, 'Connection lost', 'Pair and reconnect'],
  ])('closed by %j', async (reason, retries, title, button) => {
    const s = await session();
    s.retries = retries;
    f.last().onEvent({ type: 'closed', reason, retry: false });
    const { container } = render(<SessionView session={s} />);
    expect(container.querySelector('.overlay-card h3')?.textContent).toBe(title);
    const btn = screen.getByText(button).closest('button') as HTMLButtonElement;
    if (button === 'Pair and reconnect') {
      expect(btn.disabled).toBe(true);
      fireEvent.change(container.querySelector('.overlay-card .pairing-input')!, { target: { value: '12 34 56' } });
      expect(btn.disabled).toBe(false);
      fireEvent.click(btn);
      expect(f.last().options.pairing).toBe('123456');
    }
  });

  it.each([
    ['approving', 'awaitingApproval', 'Waiting for OFFICE-PC to accept…'],
    ['waiting', null, 'Waiting for the remote computer to come back…'],
  ])('the %s overlay', async (_state, ev, title) => {
    const s = await session('123456', null);
    s.hostName = 'OFFICE-PC';
    if (ev) f.last().onEvent({ type: ev });
    else s.scheduleRetry({ kind: 'hostOffline' });
    const { container } = render(<SessionView session={s} />);
    expect(container.querySelector('.overlay-card h3')?.textContent).toBe(title);
    if (ev) expect(container.querySelector('.overlay-card .safety')?.textContent).toBe('Safety code 12 34');
  });

  it('blurs the stage under an overlay only once a picture has been on it', async () => {
    // Before the first picture the stage is one colour, which a blur leaves as it is.
    const s = await session('123456', null);
    const { container } = render(<SessionView session={s} />);
    const overlay = () => container.querySelector('.stage-overlay')!.className;
    expect(overlay()).toBe('stage-overlay bare');
    const grid = render(<GridView />);
    expect(grid.container.querySelector('.tile .stage-overlay')!.className).toBe('stage-overlay bare');
    grid.unmount();
    act(() => {
      f.worker().size?.(1920, 1080);
      f.last().onEvent({ type: 'hello', hostname: 'OFFICE-PC', displays: [{ width: 1920, height: 1080, primary: true }], current: 0 });
      f.last().onEvent({ type: 'closed', reason: { kind: 'kicked' }, retry: false });
    });
    expect(overlay()).toBe('stage-overlay');
  });
});

describe('new connection', () => {
  const boxes = () => [...document.querySelectorAll<HTMLInputElement>('.code-box')];
  const paste = (text: string, at = 0) => fireEvent.paste(boxes()[at], { clipboardData: { getData: () => text } });

  it.each([
    ['123456789012', '123456', '789012'],
    ['1234567890', '123456', ''],
    ['123-456', '123456', ''],
  ])('pasting %j', (text, code, pairing) => {
    render(<ConnectForm />);
    paste(text, 3);
    expect(boxes().map((b) => b.value).join('')).toBe(code);
    expect(store.get().draft?.pairing).toBe(pairing);
    expect(document.querySelector('.pairing-input') !== null).toBe(pairing !== '');
  });

  it('a letter changes nothing; Backspace in an empty box clears the previous one', () => {
    render(<ConnectForm />);
    fireEvent.change(boxes()[0], { target: { value: 'a' } });
    expect(boxes()[0].value).toBe('');
    fireEvent.change(boxes()[0], { target: { value: '1' } });
    fireEvent.change(boxes()[1], { target: { value: '2' } });
    fireEvent.keyDown(boxes()[2], { key: 'Backspace' });
    expect(boxes().map((b) => b.value)).toEqual(['1', '', '', '', '', '']);
    expect(document.activeElement).toBe(boxes()[1]);
  });

  it('a code with a leading 0 keeps Connect disabled', () => {
    store.setServer({ state: 'connected' });
    render(<ConnectForm />);
    paste('023456');
    const go = screen.getByText('Connect').closest('button') as HTMLButtonElement;
    expect(go.disabled).toBe(true);
    paste('123456');
    expect(go.disabled).toBe(false);
    fireEvent.click(go);
    expect(f.last().code).toBe('123456');
  });
});

describe('quality panel', () => {
  it('the slider shows at once and sends one change 250 ms after the last move', async () => {
    vi.useFakeTimers();
    const s = await session();
    const { container } = render(<QualityPanel session={s} onClose={() => {}} />);
    const slider = container.querySelector('input[type="range"]') as HTMLInputElement;
    expect(Number(slider.value)).toBeCloseTo(bitratePosition(4000), 6);
    const before = f.named('settings').length;
    for (const p of ['10', '40', '75']) fireEvent.change(slider, { target: { value: p } });
    expect(container.querySelector('.qp-value')?.textContent).toBe('16 Mbps');
    act(() => void vi.advanceTimersByTime(BITRATE_DEBOUNCE_MS - 1));
    expect(f.named('settings').length).toBe(before);
    act(() => void vi.advanceTimersByTime(1));
    expect(f.named('settings').slice(before).map((c) => (c.settings as { bitrateKbps: number }).bitrateKbps)).toEqual([16000]);
  });

  it('codec buttons say why they are disabled', async () => {
    store.setDecoders(['h264', 'h265']);
    const s = await session();
    render(<QualityPanel session={s} onClose={() => {}} />);
    const btn = (label: string) => screen.getByText(label).closest('button') as HTMLButtonElement;
    expect([btn('AV1').disabled, btn('AV1').title]).toEqual([true, "This computer can't decode this codec"]);
    expect([btn('H.265 / HEVC').disabled, btn('H.265 / HEVC').title]).toEqual([true, "The remote computer can't encode this codec"]);
    expect([btn('H.264').disabled, btn('H.264').title]).toEqual([false, 'Works everywhere; the lightest to decode']);
  });
});

describe('outside text', () => {
  const hostile = ['<img src=x onerror="window.__pwned=1">', '\u202Eexe.txt', 'x'.repeat(10000), '{detail}'];
  it.each(hostile)('%s renders literally', async (text) => {
    const s = await session('123456', { hostname: text, os: text, platform: 'windows', displays: [], codecs: ['h264'], actions: [], files: true });
    f.last().onEvent({ type: 'notice', notice: { kind: 'captureFailed', detail: text } });
    f.last().onEvent({ type: 'dirList', listing: { path: text, parent: null, entries: [{ name: text, path: '/x', dir: false, size: 1 }], places: [], error: null } });
    await settle();
    const { container } = render(<SessionView session={s} />);
    fireEvent.click(screen.getByLabelText('Files'));
    expect(container.querySelector('img')).toBeNull();
    expect((globalThis as { __pwned?: unknown }).__pwned).toBeUndefined();
    expect(container.querySelector('.notice')?.textContent).toContain(`retrying: ${text}`);
    expect(container.querySelector('.addr-title')?.textContent).toContain(text);
    expect(container.querySelector('.path bdi')?.textContent).toBe(text);
    expect(container.querySelector('.entry .ellipsis')?.textContent).toBe(text);
  });
});
