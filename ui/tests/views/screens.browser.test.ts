// Screenshots of every view and state of the console and the two host windows, in both languages
// at the windows' sizes, each compared with its golden and checked for raw keys, unfilled
// placeholders and text cut off outside `ellipsis`. Opening a page costs far more than a shot, so
// one console page goes through all its states (switching language with "lang-changed"), and the
// host windows, which never change language, get one page per language.
import type { Page } from 'playwright-core';
import { PNG } from 'pngjs';
import type { WebSocket } from 'ws';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { tables } from '../../src/lib/i18n';
import { ScriptedConsole } from '../console/scripted-console';
import { HEADER_LEN, writeHeader } from '../../src/lib/media/record';
import { fixture, h264Units, type AccessUnit } from '../fixtures/media';
import { openPage, until, withBrowser } from '../browser/harness';
import { compareShot, domReport } from './shots';

type Lang = 'pt' | 'en';
const LANGS: Lang[] = ['pt', 'en'];
const KEYS = Object.keys(tables.en);
const CONSOLE = { width: 1280, height: 800 };
const APPROVAL = { width: 460, height: 430 };
const QUICK = { width: 440, height: 560 };
const DAY = 86_400_000;

/** A table text by key, for finding controls by their tooltip in either language. */
const tx = (lang: Lang, key: string) => tables[lang][key as keyof (typeof tables)['en']] as string;

// ---- the console double: each `connect` takes the next plan ----

interface Plan {
  error?: Record<string, unknown>;
  events?: Record<string, unknown>[];
  /** Streams the first pictures of the four-quadrant H.264 fixture on the session's channel. */
  video?: boolean;
  /** Leaves the call unanswered, so a retry stays in flight. */
  silent?: boolean;
}

const env = withBrowser();
let c: ScriptedConsole;
let plans: Plan[] = [];
let lastCh = 0;
let nextSid = 1;
let pictures: AccessUnit[] = [];
/** Connect calls left unanswered by a `silent` plan, answered when the next state starts. */
let unanswered: unknown[] = [];
let stream: NodeJS.Timeout | null = null;

const sockets = () => (c as unknown as { sockets: Set<WebSocket> }).sockets;

function toPage(msg: Record<string, unknown>): void {
  for (const ws of sockets()) ws.send(JSON.stringify(msg));
}

/**
 * Sends the first ten pictures of the four-quadrant fixture (a key frame and its deltas) over
 * and over at 10 per second, as a host would keep sending: a layout change clears the canvas,
 * and the next picture draws it again.
 */
function streamVideo(ch: number): void {
  stopVideo();
  let i = 0;
  stream = setInterval(() => {
    const au = pictures[i % pictures.length];
    const out = new Uint8Array(4 + HEADER_LEN + au.data.length);
    new DataView(out.buffer).setUint32(0, ch, true);
    writeHeader(out.subarray(4), { kind: 1, flags: au.key ? 1 : 0, b2: 0, seq: i + 1, width: 320, height: 240, timeUs: i * 100_000 });
    out.set(au.data, 4 + HEADER_LEN);
    for (const ws of sockets()) ws.send(out);
    i++;
  }, 100);
}

function stopVideo(): void {
  if (stream !== null) clearInterval(stream);
  stream = null;
}

beforeAll(async () => {
  pictures = h264Units(fixture('h264.264')).slice(0, 10);
  c = await ScriptedConsole.start({
    replies: {
      appInfo: () => ({ version: '0.2.3', server: 'relay.example.test:4433', pinned: false, hostname: 'TECNICO-01', lang: 'pt', configPath: '/home/tecnico/.config/tessary/config.toml' }),
      connect: (msg) => {
        const plan = plans.shift() ?? { error: { kind: 'codeNotFound' } };
        if (plan.silent) {
          unanswered.push(msg.id);
          return undefined;
        }
        if (plan.error) {
          toPage({ type: 'reply', id: msg.id, err: plan.error });
          return undefined;
        }
        const ch = Number(msg.ch);
        lastCh = ch;
        setTimeout(() => {
          for (const event of plan.events ?? []) toPage({ type: 'event', ch, event });
          if (plan.video) streamVideo(ch);
        }, 0);
        return { sid: nextSid++, code: msg.code, hostName: `PC-${msg.code}`, hostOs: 'Debian GNU/Linux 12', resume: null, hostKey: null, safety: '482-913' };
      },
    },
  });
});
afterAll(async () => {
  stopVideo();
  await c?.stop();
});

// ---- page helpers ----

/** Opens a window's page with the language, the answers of the native half and the approval request set before any module runs. */
async function openWindow(o: { hash: string; label: string; size: { width: number; height: number }; lang: Lang; answers?: Record<string, unknown>; request?: unknown; paused?: boolean }): Promise<Page> {
  const { page } = await openPage(env.browser, env.table, { consoleUrl: c.url, hash: o.hash, label: o.label });
  await page.setViewportSize(o.size);
  await page.addInitScript(
    ({ lang, answers, request }) => {
      const w = window as unknown as Record<string, any>;
      w.__TESSARY_LANG__ = lang;
      if (request) w.__CORVANTIS_REQUEST__ = request;
      w.__answers = answers;
      const ipc = w.webkit.messageHandlers.ipc;
      const native = ipc.postMessage.bind(ipc);
      ipc.postMessage = (m: { cmd: string }) => (m.cmd in w.__answers ? Promise.resolve(w.__answers[m.cmd]) : native(m));
    },
    { lang: o.lang, answers: o.answers ?? {}, request: o.request ?? null },
  );
  // Timers that a shot could race (a toast, the undo bar) are held by pausing the page's clock
  // around the shot; the approval countdown is held from the start.
  await page.clock.install();
  if (o.paused) await page.clock.pauseAt(Date.now() + 60_000);
  await page.reload();
  await page.locator('main').first().waitFor({ timeout: 60_000 });
  return page;
}

const answer = (page: Page, cmd: string, reply: unknown) => page.evaluate(({ cmd, reply }) => ((window as unknown as Record<string, any>).__answers[cmd] = reply), { cmd, reply });

/** Stops the page's timers until `release`. */
async function hold(page: Page): Promise<void> {
  // The page's clock runs on while the call travels: aim a little ahead, and again if it passed.
  for (let ahead = 20; ; ahead *= 4) {
    const now = await page.evaluate(() => Date.now());
    try {
      return await page.clock.pauseAt(now + ahead);
    } catch (e) {
      if (ahead > 1000 || !String(e).includes('past')) throw e;
    }
  }
}
const release = (page: Page) => page.clock.resume();

/** Lets the page finish what a change scheduled: a task round trip that fake timers can't hold. */
const settle = (page: Page) =>
  page.evaluate(
    () =>
      new Promise<void>((r) => {
        const ch = new MessageChannel();
        ch.port1.onmessage = () => r();
        ch.port2.postMessage(0);
      }),
  );

const texts: Record<string, Partial<Record<Lang, string>>> = {};

/** The DOM checks and the golden comparison of one state in one language. */
async function check(page: Page, name: string, lang: Lang): Promise<void> {
  await page.evaluate(() => document.fonts.ready);
  const report = await domReport(page, KEYS);
  expect([report.rawKeys, report.placeholders, report.clipped], `${name} ${lang}`).toEqual([[], [], []]);
  (texts[name] ??= {})[lang] = report.text;
  await compareShot(page, `${name}.${lang}`);
}

// ---- the console window ----

// Invented hosts; the times are far enough apart that the relative wording can't change mid-run.
const devices = (n: number) =>
  ['Recepção', 'OFFICE-PC', 'Financeiro-02', 'notebook-ana', 'SRV-ARQUIVOS', 'Caixa 3', 'Laboratório'].slice(0, n).map((name, i) => ({
    code: String(314159 + i * 111111).slice(0, 6),
    alias: i === 2 ? 'Contas a pagar' : null,
    name,
    os: i % 2 ? 'Windows 11 Pro' : 'Debian GNU/Linux 12',
    resume: null,
    lastUsed: Date.now() - (i + 2) * DAY,
    quality: i === 1 ? { fps: 60, bitrateKbps: 8000, maxShort: 1080, adaptive: true, codec: 'h264' } : null,
    hostKey: null,
  }));

const HELLO = {
  type: 'hello', hostname: 'OFFICE-PC', os: 'Windows 11 Pro', version: '0.2.3', platform: 'windows', current: 0, codecs: ['h264', 'h265'],
  displays: [{ width: 1920, height: 1080, primary: true }, { width: 1280, height: 1024, primary: false }], actions: ['secureAttention'], files: true, touch: false,
};
const LIVE_EVENTS = [
  HELLO,
  { type: 'encoder', codec: 'h264', name: 'OpenH264', hardware: false, width: 1920, height: 1080 },
  { type: 'stats', fps: 29.8, kbps: 3800, rttMs: 18.2, width: 1920, height: 1080, direct: true },
  { type: 'mic', state: 'ready', detail: null },
  {
    type: 'dirList',
    listing: {
      path: '/home/ana/Documentos', parent: '/home/ana', error: null, truncated: false,
      places: [{ name: 'Início', path: '/home/ana', dir: true, size: 0, modified: 0 }, { name: '/', path: '/', dir: true, size: 0, modified: 0 }],
      entries: [
        { name: 'Contratos', path: '/home/ana/Documentos/Contratos', dir: true, size: 0, modified: 0 },
        { name: 'relatório-2026.pdf', path: '/home/ana/Documentos/relatório-2026.pdf', dir: false, size: 1_572_864, modified: 0 },
      ],
    },
  },
];

const T = (page: Page) => page.evaluateHandle(() => (window as unknown as Record<string, any>).__tessaryConsole);

async function setLang(page: Page, lang: Lang): Promise<void> {
  const now = await page.evaluate((l) => {
    (window as unknown as { __TESSARY_IPC__: { dispatch(n: string, p: unknown): void } }).__TESSARY_IPC__.dispatch('lang-changed', l);
    return document.documentElement.lang;
  }, lang);
  expect(now).toBe(lang === 'pt' ? 'pt-BR' : 'en');
  await settle(page);
}

/** Back to a fresh console: no sessions, an empty form, the relay connected, the given saved devices. */
async function fresh(page: Page, saved: unknown[] = []): Promise<void> {
  plans = [];
  stopVideo();
  // A call the page still waits for would time out some 30 s later and close the page's whole
  // connection to the console, taking whatever session is live then with it: answer it now, as
  // the console always answers in the end.
  for (const id of unanswered) toPage({ type: 'reply', id, err: { kind: 'codeNotFound' } });
  unanswered = [];
  await (await T(page)).evaluate((t, saved) => {
    const st = t.store;
    st.setConfirm(null);
    st.setImmersive(false);
    for (const s of [...st.get().sessions]) st.remove(s.id);
    st.setServer({ state: 'connected' });
    st.setAccount({ required: false, name: null, error: null, checking: false });
    st.newTab();
    st.patchDraft({ digits: ['', '', '', '', '', ''], preset: 'balanced', pairing: '', busy: false, error: null });
    st.setDevices(saved, true);
  }, saved);
  await page.locator('.newtab').first().waitFor({ timeout: 60_000 });
  await page.locator('.server-ind.connected').waitFor({ timeout: 60_000 });
}

/** Opens sessions through the page's own session manager, each connect following the next plan. */
async function sessions(page: Page, codes: string[], p: Plan[], view?: string): Promise<void> {
  plans = p;
  await (await T(page)).evaluate(
    async (t, { codes, view }) => {
      for (const code of codes) await t.openSession(code, t.presetSettings('balanced', 'h264'));
      if (view) t.store.setView(view);
    },
    { codes, view },
  );
}

const sessionState = (page: Page, i = 0) => page.evaluate((i) => (window as unknown as Record<string, any>).__tessaryConsole.store.get().sessions[i]?.state as string | undefined, i);

async function typeAndFail(page: Page, kind: string): Promise<void> {
  plans = [{ error: { kind } }];
  await page.locator('.code-box').first().click();
  await page.keyboard.type('314159');
  await page.keyboard.press('Enter');
  await page.locator('.error-box[role=alert]').waitFor({ timeout: 60_000 });
}

const closed = (kind: string, retry = false) => ({ type: 'closed', reason: { kind }, retry });

async function overlay(page: Page, codes: string[], p: Plan[], state: string): Promise<void> {
  await sessions(page, codes, p);
  await until(async () => (await sessionState(page)) === state, 60_000, `the session ${state}`);
  await page.locator('.stage-overlay').waitFor({ timeout: 60_000 });
}

/** One live session with a decoded picture of the fixture on its stage. */
async function live(page: Page, events: Record<string, unknown>[] = LIVE_EVENTS): Promise<void> {
  await sessions(page, ['314159'], [{ events, video: true }]);
  await page.locator('.toolbar .addr-stats').waitFor({ timeout: 60_000 });
  await until(async () => (await page.evaluate(() => (window as unknown as Record<string, any>).__tessaryConsole.store.get().sessions[0]?.frame?.w ?? 0)) > 0, 60_000, 'the first picture');
  // The worker draws the picture some time after its size is known, later still on a loaded
  // machine: wait until the picture's red quadrant is on the screen.
  await until(async () => {
    const [r, g, b] = PNG.sync.read(await page.screenshot({ clip: { x: 400, y: 260, width: 1, height: 1 } })).data;
    return r > 200 && g < 80 && b < 80;
  }, 60_000, 'the picture drawn');
  await page.waitForTimeout(200);
}

async function notice(page: Page, n: Record<string, unknown>): Promise<void> {
  toPage({ type: 'event', ch: lastCh, event: { type: 'notice', notice: n } });
  await page.locator('.notice').waitFor({ timeout: 60_000 });
}

async function menu(page: Page, key: string): Promise<void> {
  await page.locator(`.toolbar [aria-label="${tx('pt', key)}"]`).click();
  await page.locator('.toolbar .popover').waitFor({ timeout: 60_000 });
}

async function closeMenu(page: Page): Promise<void> {
  await page.keyboard.press('Escape');
  await page.locator('.toolbar .popover').waitFor({ state: 'detached', timeout: 60_000 });
}

/** Sets the session's recording wish, opens the record menu and presses its first entry. */
async function recordToast(page: Page, wanted: boolean): Promise<void> {
  await (await T(page)).evaluate((t, wanted) => t.store.get().sessions[0].setRecording(wanted), wanted);
  await page.locator('.toolbar .rec-btn').click();
  await page.locator('.popover .dd-item').first().click();
  await page.locator('.toast').waitFor({ timeout: 60_000 });
}

async function clipboardToast(page: Page, reply: unknown, lang: Lang): Promise<void> {
  await answer(page, 'clipboard_text', reply);
  await page.locator(`.toolbar [aria-label="${tx(lang, 'session.clipboard')}"]`).click();
  await page.locator(`.popover .dd-item[title="${tx(lang, 'session.clipTypeHint')}"]`).click();
  await page.locator('.toast').waitFor({ timeout: 60_000 });
}

interface ConsoleState {
  name: string;
  /** Run once, in Portuguese, before both shots; with `perLang` once per language after switching. */
  act(page: Page, lang: Lang): Promise<void>;
  /** The state's text is fixed when it appears (a toast): act again in each language. */
  perLang?: boolean;
  /** Holds the page's timers from the end of `act` until both shots are taken. */
  held?: boolean;
  /** Undoes what the next state would otherwise inherit. */
  after?(page: Page): Promise<void>;
}

const NOTICES: Record<string, unknown>[] = [
  { kind: 'noDisplays' },
  { kind: 'wayland' },
  { kind: 'captureFailed', detail: 'the display went away' },
  { kind: 'audioFailed', detail: 'no monitor source' },
  { kind: 'missingPermissions', screen: true, input: true },
  { kind: 'h264Undecodable' },
  { kind: 'codecFallback', codec: 'H.265 / HEVC', to: 'H.264' },
  { kind: 'noOpus' },
  { kind: 'androidNoInput' },
];

const MENUS: [string, string][] = [
  ['display', 'session.switchDisplay'],
  ['quality', 'session.quality'],
  ['keys', 'session.shortcuts'],
  ['files', 'files.title'],
  ['record', 'record.title'],
  ['clipboard', 'session.clipboard'],
  ['audio', 'session.sound'],
  ['mic', 'session.mic'],
];

const OFFLINE = { state: 'disconnected', reason: { kind: 'serverUnreachable', detail: 'connection refused' } };
const setServer = async (page: Page, s: unknown) => (await T(page)).evaluate((t, s) => t.store.setServer(s), s);
const escape = (page: Page) => page.keyboard.press('Escape');

const CONSOLE_STATES: ConsoleState[] = [
  // The new-connection tab, its sign-in form and "My devices".
  { name: 'form-empty', act: (p) => fresh(p) },
  { name: 'form-error', act: (p) => fresh(p).then(() => typeAndFail(p, 'codeNotFound')) },
  { name: 'form-pairing', act: (p) => fresh(p).then(() => typeAndFail(p, 'pairingRequired')) },
  {
    name: 'form-offline',
    act: async (p) => {
      await fresh(p);
      await setServer(p, OFFLINE);
      await p.locator('.server-ind.offline').waitFor({ timeout: 60_000 });
    },
  },
  {
    name: 'form-server-connecting',
    act: async (p) => {
      await fresh(p);
      await setServer(p, { state: 'connecting' });
      await p.locator('.server-ind.trying').waitFor({ timeout: 60_000 });
    },
  },
  {
    name: 'form-busy',
    act: async (p) => {
      await fresh(p);
      await (await T(p)).evaluate((t) => t.store.patchDraft({ busy: true }));
      await p.locator('.primary-btn .spinner').waitFor({ timeout: 60_000 });
    },
  },
  {
    name: 'server-panel-offline',
    act: async (p) => {
      await fresh(p);
      await setServer(p, OFFLINE);
      await p.locator('.server-ind.offline').click();
      await p.locator('.server-panel').waitFor({ timeout: 60_000 });
    },
    after: escape,
  },
  {
    name: 'login',
    act: async (p) => {
      await fresh(p);
      await (await T(p)).evaluate((t) => t.store.setAccount({ required: true, name: null, error: null, checking: false }));
      await p.locator('input[type=password]').waitFor({ timeout: 60_000 });
    },
  },
  { name: 'devices-6', act: (p) => fresh(p, devices(6)).then(() => p.locator('.device-item').nth(5).waitFor()) },
  { name: 'devices-7', act: (p) => fresh(p, devices(7)).then(() => p.locator('.search input').waitFor()) },
  {
    name: 'devices-search',
    act: async (p) => {
      await fresh(p, devices(7));
      await p.locator('.search input').fill('off');
      await until(async () => (await p.locator('.device-item').count()) === 1, 60_000, 'one match');
    },
    after: (p) => p.locator('.search input').fill(''),
  },
  {
    name: 'devices-nomatch',
    act: async (p) => {
      await fresh(p, devices(7));
      await p.locator('.search input').fill('999 999');
      await until(async () => (await p.locator('.device-item').count()) === 0, 60_000, 'no match');
    },
    after: (p) => p.locator('.search input').fill(''),
  },
  {
    name: 'devices-rename',
    act: async (p) => {
      await fresh(p, devices(7));
      await p.locator('.device-item').nth(1).hover();
      await p.locator('.device-item').nth(1).locator('.actions .icon-btn').first().click();
      await p.locator('.device-item.editing input').waitFor({ timeout: 60_000 });
    },
    after: escape,
  },
  {
    name: 'devices-undo',
    act: async (p) => {
      await fresh(p, devices(7));
      await p.locator('.device-item').nth(2).hover();
      await p.locator('.device-item').nth(2).locator('.actions .icon-btn').last().click();
      await p.locator('.undo-bar').waitFor({ timeout: 60_000 });
    },
    held: true,
    after: (p) => p.locator('.undo-bar .text-btn').click(),
  },
  // The title bar's panels and the dialogs.
  {
    name: 'server-panel',
    act: async (p) => {
      await fresh(p);
      await p.locator('.server-ind.connected').click();
      await p.locator('.server-panel').waitFor({ timeout: 60_000 });
    },
    after: escape,
  },
  {
    name: 'settings-menu',
    act: async (p) => {
      await fresh(p);
      await p.locator('.title-btn').click();
      await p.locator('.app-menu').waitFor({ timeout: 60_000 });
    },
    after: escape,
  },
  {
    name: 'settings-shortcuts',
    act: async (p) => {
      await fresh(p);
      await p.locator('.title-btn').click();
      await p.locator('.app-menu .dd-item[aria-expanded]').click();
      await p.locator('.app-menu .dd-item[aria-expanded=true]').waitFor({ timeout: 60_000 });
    },
    after: escape,
  },
  {
    name: 'confirm-close',
    act: async (p) => {
      await fresh(p);
      await sessions(p, ['314159', '271828'], [{ events: [{ type: 'awaitingApproval' }] }, { events: [{ type: 'awaitingApproval' }] }]);
      await (await T(p)).evaluate((t) => t.store.setConfirm({ kind: 'close', sessions: 2 }));
      await p.locator('.modal').waitFor({ timeout: 60_000 });
    },
  },
  {
    name: 'confirm-tohost',
    act: async (p) => {
      await fresh(p);
      await sessions(p, ['314159'], [{ events: [{ type: 'awaitingApproval' }] }]);
      await (await T(p)).evaluate((t) => t.store.setConfirm({ kind: 'toHost', sessions: 1 }));
      await p.locator('.modal').waitFor({ timeout: 60_000 });
    },
  },
  // The stage's overlays, by session state.
  { name: 'session-connecting', act: (p) => fresh(p).then(() => overlay(p, ['314159'], [{ events: [] }], 'connecting')) },
  { name: 'session-approving', act: (p) => fresh(p).then(() => overlay(p, ['314159'], [{ events: [{ type: 'awaitingApproval' }] }], 'approving')) },
  { name: 'session-waiting', act: (p) => fresh(p).then(() => overlay(p, ['314159'], [{ error: { kind: 'hostOffline' } }], 'waiting')) },
  {
    name: 'session-reconnecting',
    act: async (p) => {
      await fresh(p);
      const connects = () => c.texts().filter((t) => t.cmd === 'connect').length;
      const before = connects();
      // The first retry comes after 1 s and is left unanswered, so the overlay shows attempt 1.
      await overlay(p, ['314159'], [{ events: [HELLO, closed('hostUnresponsive', true)] }, { silent: true }], 'reconnecting');
      await until(() => connects() === before + 2, 60_000, 'the retry');
      await settle(p);
    },
  },
  {
    name: 'session-reconnect-failed',
    act: (p) => fresh(p).then(() => overlay(p, ['314159'], [{ events: [HELLO, closed('hostUnresponsive', true)] }, { error: { kind: 'codeNotFound' } }], 'closed')),
  },
  { name: 'session-lost', act: (p) => fresh(p).then(() => overlay(p, ['314159'], [{ events: [HELLO, closed('hostEnded')] }], 'closed')) },
  { name: 'session-declined', act: (p) => fresh(p).then(() => overlay(p, ['314159'], [{ events: [closed('declined')] }], 'closed')) },
  { name: 'session-pairing', act: (p) => fresh(p).then(() => overlay(p, ['314159'], [{ events: [closed('pairingFailed')] }], 'closed')) },
  {
    name: 'grid-3',
    act: async (p) => {
      await fresh(p);
      const approving = { events: [{ type: 'awaitingApproval' }] };
      await sessions(p, ['314159', '271828', '161803'], [approving, approving, approving], 'grid');
      await p.locator('.grid-view .tile').nth(3).waitFor({ timeout: 60_000 });
    },
  },
  // A live session with a picture: its notices, menus and panels, toasts and immersive toolbar.
  { name: 'live-picture', act: (p) => fresh(p).then(() => live(p)) },
  ...NOTICES.map(
    (n): ConsoleState => ({
      name: `live-notice-${n.kind}`,
      act: (p) => notice(p, n),
      after: (p) => p.locator('.notice').click(),
    }),
  ),
  ...MENUS.map(([m, key]): ConsoleState => ({ name: `live-menu-${m}`, act: (p) => menu(p, key), after: closeMenu })),
  {
    name: 'live-drop',
    act: async (p) => {
      await p.evaluate(() => {
        const files = new DataTransfer();
        files.items.add(new File(['relatório'], 'relatório.txt', { type: 'text/plain' }));
        document.querySelector('.stage')!.dispatchEvent(new DragEvent('dragover', { dataTransfer: files, bubbles: true, cancelable: true }));
      });
      await p.locator('.drop-overlay').waitFor({ timeout: 60_000 });
    },
    after: async (p) => {
      await p.evaluate(() => document.querySelector('.stage')!.dispatchEvent(new DragEvent('dragleave', { bubbles: true })));
      await p.locator('.drop-overlay').waitFor({ state: 'detached', timeout: 60_000 });
    },
  },
  { name: 'live-toast-record-started', perLang: true, held: true, act: (p) => recordToast(p, false) },
  { name: 'live-toast-record-stopped', perLang: true, held: true, act: (p) => recordToast(p, true) },
  {
    name: 'live-toast-mouse-locked',
    perLang: true,
    held: true,
    act: async (p, lang) => {
      await (await T(p)).evaluate((t) => t.store.get().sessions[0].mouseLocked && t.store.get().sessions[0].toggleMouseLock());
      await p.locator(`.toolbar [title="${tx(lang, 'session.mouseLock')}"]`).click();
      await p.locator('.toast').waitFor({ timeout: 60_000 });
    },
    after: async (p) => {
      await (await T(p)).evaluate((t) => t.store.get().sessions[0].mouseLocked && t.store.get().sessions[0].toggleMouseLock());
    },
  },
  { name: 'live-toast-no-clipboard', perLang: true, held: true, act: (p, lang) => clipboardToast(p, { ok: '' }, lang) },
  { name: 'live-toast-typed', perLang: true, held: true, act: (p, lang) => clipboardToast(p, { ok: 'abc\r\n'.repeat(240) }, lang) },
  {
    name: 'live-toast-clipboard-failed',
    perLang: true,
    held: true,
    act: (p, lang) => clipboardToast(p, { err: { kind: 'noClipboardText' } }, lang),
    after: (p) => p.locator('.toast').waitFor({ state: 'detached', timeout: 60_000 }),
  },
  {
    name: 'live-immersive',
    act: async (p) => {
      await (await T(p)).evaluate((t) => t.store.setImmersive(true));
      await p.mouse.move(640, 2);
      await p.locator('.toolbar.revealed').waitFor({ timeout: 60_000 });
      await p.waitForTimeout(300);
    },
  },
  {
    name: 'live-switcher',
    act: async (p) => {
      await (await T(p)).evaluate((t) => t.store.setImmersive(false));
      await sessions(p, ['271828'], [{ events: LIVE_EVENTS }]);
      await (await T(p)).evaluate((t) => {
        t.store.setView(t.store.get().sessions[0].id);
        t.store.setImmersive(true);
      });
      await p.mouse.move(640, 300);
      await p.mouse.move(640, 2);
      await p.locator('.addr-title.switcher').click();
      await p.locator('.session-menu').waitFor({ timeout: 60_000 });
      // Shown, not only present: nothing clips or covers the middle of its first entry.
      const shown = await p.evaluate(() => {
        const item = document.querySelector('.session-menu .dd-item')!.getBoundingClientRect();
        return document.querySelector('.session-menu')!.contains(document.elementFromPoint(item.left + item.width / 2, item.top + item.height / 2));
      });
      expect(shown).toBe(true);
      await p.waitForTimeout(300);
    },
    after: escape,
  },
  {
    name: 'grid-live',
    act: async (p) => {
      await (await T(p)).evaluate((t) => {
        t.store.setImmersive(false);
        t.store.setView('grid');
      });
      await p.locator('.grid-view .tile').nth(2).waitFor({ timeout: 60_000 });
      await p.waitForTimeout(300);
    },
  },
];

describe('screenshots of the console window', () => {
  let page: Page;
  beforeAll(async () => {
    page = await openWindow({ hash: '', label: 'main', size: CONSOLE, lang: 'pt', answers: { devices_load: { ok: [] } } });
    await page.locator('.server-ind.connected').waitFor({ timeout: 60_000 });
    // The toolbar's round-trip time adds the page's own ping to the console, which the machine's
    // load decides: leave it out so the shots show the host's figure alone.
    await (await T(page)).evaluate((t) => Object.defineProperty(t.client, 'rtt', { get: () => null, set: () => {} }));
  }, 300_000);
  afterAll(async () => {
    await page?.context().close();
  });

  it.each(CONSOLE_STATES.map((s) => [s.name, s] as const))('%s', async (name, s) => {
    await setLang(page, 'pt');
    try {
      if (!s.perLang) {
        await s.act(page, 'pt');
        if (s.held) await hold(page);
      }
      for (const lang of LANGS) {
        if (s.perLang) {
          await setLang(page, lang);
          await s.act(page, lang);
          if (s.held) await hold(page);
        } else await setLang(page, lang);
        await check(page, name, lang);
        if (s.held && s.perLang) await release(page);
      }
    } finally {
      if (s.held) await release(page);
      await s.after?.(page);
    }
    expect(texts[name].pt).not.toBe(texts[name].en);
  }, 300_000);
});

// ---- the host windows ----

const request = { sessionId: '9007199254740993', name: 'Técnico Ana', ip: '198.51.100.23', safety: '482-913', timeout: 60 };
const quick = { online: true, code: 314159, pairing: '271828', technicians: [] as string[], waiting: 0 };

describe('screenshots of the approval window', () => {
  it.each(LANGS)('%s', async (lang) => {
    const page = await openWindow({ hash: '#approval', label: 'approval-1', size: APPROVAL, lang, request, paused: true });
    await check(page, 'approval-safety', lang);
    await page.locator('.ap-btn.allow').click();
    await page.locator('.ap-btn.allow:disabled').waitFor({ timeout: 60_000 });
    await check(page, 'approval-answered', lang);
    await page.clock.runFor(61_000);
    await check(page, 'approval-expired', lang);
    // A request without a name or a safety code, in a fresh window.
    await page.addInitScript((r) => ((window as unknown as Record<string, unknown>).__CORVANTIS_REQUEST__ = r), { ...request, name: '', safety: null });
    await page.reload();
    await page.locator('.ap-who').waitFor({ timeout: 60_000 });
    await check(page, 'approval-plain', lang);
    await page.context().close();
  }, 300_000);
});

describe('screenshots of the quick-support window', () => {
  it.each(LANGS)('%s', async (lang) => {
    const page = await openWindow({ hash: '#quick', label: 'quick', size: QUICK, lang, answers: { quick_status: { ok: { ...quick, online: false, code: null, pairing: null } } } });
    await page.locator('.qk-status.off').waitFor({ timeout: 60_000 });
    await check(page, 'quick-connecting', lang);
    const shown: [string, typeof quick, string][] = [
      ['quick-ready', quick, '.qk-status.ok'],
      ['quick-waiting', { ...quick, waiting: 1 }, '.qk-status.ok'],
      ['quick-session', { ...quick, technicians: ['Ana', 'Bruno'] }, '.qk-status.busy'],
    ];
    for (const [name, status, sel] of shown) {
      await page.evaluate((s) => (window as unknown as { __TESSARY_IPC__: { dispatch(n: string, p: unknown): void } }).__TESSARY_IPC__.dispatch('quick-status', s), status);
      await page.locator(sel).waitFor({ timeout: 60_000 });
      await settle(page);
      await check(page, name, lang);
    }
    await page.context().close();
  }, 300_000);

  it('every host-window state reads differently in pt and en', () => {
    const names = ['approval-safety', 'approval-answered', 'approval-expired', 'approval-plain', 'quick-connecting', 'quick-ready', 'quick-waiting', 'quick-session'];
    for (const n of names) {
      expect(texts[n]?.pt, n).toBeDefined();
      expect(texts[n].pt, n).not.toBe(texts[n].en);
    }
  });
});
