import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  applyDevices, combineCaps, deviceLabel, devicesBackend, enhancePlan, fitSize, flushDevicesSave, formatCode,
  loadSavedDevices, matchDevice, pendingSaves, presetOf, presetSettings, recordDevice, relativeTime, renameDevice,
  store, tabOrder, viewLimitFor, type Device, type QualitySettings, type StoreSession,
} from './store';

const q: QualitySettings = { fps: 30, bitrateKbps: 4000, maxShort: 1080, adaptive: true, codec: 'h264' };
const dev = (code: string, lastUsed: number, more: Partial<Device> = {}): Device => ({
  code, alias: null, name: `PC-${code}`, os: 'linux', resume: null, lastUsed, quality: null, hostKey: null, ...more,
});

function fakeSession(id: string, code = id.padStart(6, '0')) {
  return {
    id, code, hostName: `host ${id}`, settings: q, state: 'live',
    dispose: vi.fn(), setVisible: vi.fn(), setForeground: vi.fn(), serverConnected: vi.fn(), hostOnline: vi.fn(),
    refreshLayout: vi.fn(), refreshCursor: vi.fn(), subscribe: () => () => {}, getVersion: () => 0,
  } satisfies StoreSession;
}

beforeEach(() => store.reset());
afterEach(() => {
  devicesBackend.current = null;
  vi.useRealTimers();
});

describe('device list', () => {
  it.each([
    ['123456', '123 456'],
    ['12345', '12345'],
    ['', ''],
  ])('formatCode(%j) = %j', (c, want) => expect(formatCode(c)).toBe(want));

  it.each([
    [{ alias: '  Front desk ', name: 'PC' }, 'Front desk'],
    [{ alias: '  ', name: ' Office ' }, 'Office'],
    [{ alias: null, name: '' }, '123 456'],
  ])('deviceLabel %j', (d, want) => expect(deviceLabel({ code: '123456', ...d })).toBe(want));

  it('remembering a 51st device drops the one used longest ago', () => {
    const list = Array.from({ length: 50 }, (_, i) => dev(String(100000 + i), 1000 + i));
    const next = recordDevice(list, { code: '999999', name: 'new', os: 'linux', resume: null, quality: null, hostKey: null }, 5000);
    expect(next).toHaveLength(50);
    expect(next[0].code).toBe('999999');
    expect(next.some((d) => d.code === '100000')).toBe(false);
  });

  it('a connection with a new name and no token keeps the alias and the token', () => {
    const list = [dev('123456', 1, { alias: 'Front desk', resume: [1, 2, 3], hostKey: 'k1', os: 'windows' })];
    const [d] = recordDevice(list, { code: '123456', name: ' NEW-NAME ', os: '', resume: null, quality: q, hostKey: null }, 9);
    expect(d).toEqual({ code: '123456', alias: 'Front desk', name: 'NEW-NAME', os: 'windows', resume: [1, 2, 3], hostKey: 'k1', quality: q, lastUsed: 9 });
  });

  it.each([
    ['PC-123456', null],
    ['   ', null],
    ['  Reception ', 'Reception'],
  ])('renaming to %j gives the alias %j', (text, alias) => {
    expect(renameDevice([dev('123456', 1, { alias: 'old' })], '123456', text)[0].alias).toBe(alias);
  });

  it.each([
    ['123 456', true],
    ['off', true],
    ['OFFICE', true],
    ['  ', true],
    ['789', false],
    ['12 3x', false],
  ])('searching %j', (query, hit) => {
    expect(matchDevice(dev('123456', 1, { alias: 'Office', name: 'desk' }), query)).toBe(hit);
  });

  it.each([
    [59_000, 'now'],
    [60_000, '1 minute ago'],
    [3 * 3600_000, '3 hours ago'],
    [29 * 86400_000, '29 days ago'],
  ])('relativeTime of %i ms ago', (ago, text) => expect(relativeTime(1e12 - ago, 1e12, 'en')).toBe(text));

  it('relativeTime of 30 days gives a date, and nothing for no time', () => {
    expect(relativeTime(1e12 - 30 * 86400_000, 1e12, 'en')).toMatch(/\d+\/\d+\/\d{4}/);
    expect(relativeTime(null, 1e12, 'en')).toBe('');
  });

  it('presets', () => {
    expect(presetSettings('smooth', 'av1')).toEqual({ fps: 60, bitrateKbps: 8000, maxShort: 1080, adaptive: true, codec: 'av1' });
    expect(presetSettings('nonsense', 'h264')).toEqual(q);
    expect(presetOf({ ...q, adaptive: false, codec: 'h265', priority: 'clarity' })).toBe('balanced');
    expect(presetOf({ ...q, fps: 25 })).toBeNull();
  });
});

describe('geometry', () => {
  it.each([
    [1920, 1080, 1280, 720, 720],
    [1920, 1080, 400, 200, 360],
    [1920, 1080, 2560, 1440, 0],
    [1920, 1080, 0, 720, 0],
  ])('viewLimitFor(%i×%i in %i×%i) = %i', (dw, dh, vw, vh, want) => expect(viewLimitFor(dw, dh, vw, vh)).toBe(want));

  it.each([
    [1080, 720, 720],
    [0, 720, 720],
    [720, 0, 720],
    [0, 0, 0],
  ])('combineCaps(%i, %i) = %i', (a, b, want) => expect(combineCaps(a, b)).toBe(want));

  it.each([
    [1950, 1100, { w: 1920, h: 1080, exact: true }],
    [2100, 1200, { w: 2100, h: 1181, exact: false }],
    [960, 1080, { w: 960, h: 540, exact: false }],
  ])('fitSize of 1920×1080 into %i×%i', (aw, ah, want) => expect(fitSize(1920, 1080, aw, ah)).toEqual(want));

  it.each([
    [{ w: 960, h: 540 }, 'high', false],
    [{ w: 3840, h: 2160 }, 'off', false],
    [{ w: 3840, h: 2160 }, 'low', true],
    [null, 'medium', true],
  ] as const)('enhancePlan into %j at %s', (area, level, on) => {
    expect(enhancePlan(1920, 1080, area, level).enhance).toBe(on);
  });
});

describe('store', () => {
  it('closing sessions picks the neighbour, the draft when none is left', () => {
    const [a, b, c] = ['s1', 's2', 's3'].map((id) => fakeSession(id));
    store.add(a);
    store.add(b);
    store.add(c);
    expect(store.get().draft).toBeNull();
    store.setView('s2');
    store.remove('s2');
    expect(store.get().view).toBe('s3');
    store.remove('s3');
    expect(store.get().view).toBe('s1');
    expect(b.dispose).toHaveBeenCalled();
    expect(store.get().recent.map((r) => r.code)).toEqual(['0000s3', '0000s2']);
    store.remove('s1');
    expect(store.get().view).toBe('new');
    expect(store.get().draft?.digits).toEqual(['', '', '', '', '', '']);
  });

  it('the rightmost closed goes to "new" when a draft exists', () => {
    store.add(fakeSession('s1'));
    store.add(fakeSession('s2'));
    store.newTab();
    store.setView('s2');
    store.remove('s2');
    expect(store.get().view).toBe('new');
  });

  it('keeps the eight newest closed sessions and forgets one reopened', () => {
    for (let i = 1; i <= 9; i++) {
      store.add(fakeSession(`s${i}`, String(100000 + i)));
      store.remove(`s${i}`);
    }
    expect(store.get().recent.map((r) => r.code)).toEqual(Array.from({ length: 8 }, (_, i) => String(100009 - i)));
    store.add(fakeSession('s10', '100005'));
    expect(store.get().recent.some((r) => r.code === '100005')).toBe(false);
  });

  it('tells sessions their visibility before listeners run, and the tab order', () => {
    const [a, b] = [fakeSession('s1'), fakeSession('s2')];
    store.add(a);
    store.add(b);
    const seen: boolean[] = [];
    const off = store.subscribe(() => seen.push(a.setVisible.mock.lastCall?.[0] as boolean));
    store.setView('grid');
    expect(seen).toEqual([true]);
    expect(a.setForeground).toHaveBeenLastCalledWith(false);
    store.newTab();
    expect(tabOrder(store.get())).toEqual(['grid', 's1', 's2', 'new']);
    store.selectTab(12);
    expect(store.get().view).toBe('new');
    store.cycle(1);
    expect(store.get().view).toBe('grid');
    store.cycle(-1);
    expect(store.get().view).toBe('new');
    off();
  });

  it('a relay that comes back tells every session; the problem stays while connecting', () => {
    const a = fakeSession('s1');
    store.add(a);
    store.setServer({ state: 'disconnected', reason: { kind: 'serverLost', detail: 'x' } });
    store.setServer({ state: 'connecting' });
    expect(store.get().serverProblem?.kind).toBe('serverLost');
    store.setServer({ state: 'connected' });
    store.setServer({ state: 'connected' });
    expect(a.serverConnected).toHaveBeenCalledTimes(1);
    expect(store.get().serverProblem).toBeNull();
  });
});

describe('saving "My devices"', () => {
  it('three rapid changes give at most two saves, the last with the final list', async () => {
    const saved: Device[][] = [];
    let release!: () => void;
    devicesBackend.current = {
      load: async () => [],
      save: (d) => {
        saved.push(d);
        return saved.length === 1 ? new Promise<void>((r) => (release = r)) : Promise.resolve();
      },
    };
    await loadSavedDevices();
    applyDevices([dev('111111', 1)]);
    await Promise.resolve();
    applyDevices([dev('222222', 2)]);
    applyDevices([dev('333333', 3)]);
    await vi.waitFor(() => expect(saved).toHaveLength(1));
    release();
    await vi.waitFor(() => expect(pendingSaves()).toBe(0));
    expect(saved).toHaveLength(2);
    expect(saved[1].map((d) => d.code)).toEqual(['333333']);
  });

  it('nothing is saved before a load succeeded; a load merges with what sessions remembered', async () => {
    const save = vi.fn(async () => {});
    devicesBackend.current = { load: async () => { throw new Error('no'); }, save };
    applyDevices([dev('111111', 5)]);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await loadSavedDevices();
    expect(store.get().devicesSaved).toBe(false);
    expect(save).not.toHaveBeenCalled();
    devicesBackend.current = { load: async () => [dev('111111', 1), dev('222222', 9), { junk: true }], save };
    await loadSavedDevices();
    expect(store.get().devices.map((d) => [d.code, d.lastUsed])).toEqual([['222222', 9], ['111111', 5]]);
    await flushDevicesSave();
    expect(save).toHaveBeenCalledTimes(1);
  });
});
