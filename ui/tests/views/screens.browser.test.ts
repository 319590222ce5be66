// Screenshots of the host windows and the new-connection tab in both languages at the windows'
// sizes, each compared with its golden and checked for raw keys, unfilled placeholders and text
// cut off outside `ellipsis`.
import type { Page } from 'playwright-core';
import type { WebSocket } from 'ws';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { tables } from '../../src/lib/i18n';
import { ScriptedConsole } from '../console/scripted-console';
import { openPage, withBrowser } from '../browser/harness';
import { compareShot, domReport } from './shots';

const KEYS = Object.keys(tables.en);
const CONSOLE = { width: 1280, height: 800 };
const APPROVAL = { width: 460, height: 430 };
const QUICK = { width: 440, height: 560 };
const DAY = 86_400_000;

const env = withBrowser();
let c: ScriptedConsole;
let connectError: Record<string, unknown> | null = { kind: 'codeNotFound' };
// Events sent on each new session's channel right after its connect succeeds.
let sessionEvents: Record<string, unknown>[] = [];
let nextSid = 1;
// The console's appInfo names the program's language, which the console page then takes.
let consoleLang = 'pt';

beforeAll(async () => {
  const sockets = () => (c as unknown as { sockets: Set<WebSocket> }).sockets;
  c = await ScriptedConsole.start({
    replies: {
      appInfo: () => ({ version: '0.2.3', server: 'relay.example.test:4433', pinned: false, hostname: 'TECNICO-01', lang: consoleLang, configPath: '/home/tecnico/.config/tessary/config.toml' }),
      connect: (msg) => {
        if (connectError) {
          for (const ws of sockets()) ws.send(JSON.stringify({ type: 'reply', id: msg.id, err: connectError }));
          return undefined;
        }
        setTimeout(() => {
          for (const ws of sockets()) for (const event of sessionEvents) ws.send(JSON.stringify({ type: 'event', ch: msg.ch, event }));
        }, 0);
        return { sid: nextSid++, code: msg.code, hostName: `PC-${msg.code}`, hostOs: 'Debian GNU/Linux 12', resume: null, hostKey: null, safety: '482-913' };
      },
    },
  });
});
afterAll(async () => {
  await c?.stop();
});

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

interface Shot {
  name: string;
  hash: string;
  label: string;
  size: { width: number; height: number };
  answers?: Record<string, unknown>;
  request?: Record<string, unknown>;
  act?(page: Page): Promise<void>;
}

const request = { sessionId: '9007199254740993', name: 'Técnico Ana', ip: '198.51.100.23', safety: '482-913', timeout: 60 };
const quick = { online: true, code: 314159, pairing: '271828', technicians: [], waiting: 0 };

async function typeAndFail(page: Page, kind: string): Promise<void> {
  connectError = { kind };
  await page.locator('.server-ind.connected').waitFor({ timeout: 8000 });
  await page.locator('.code-box').first().click();
  await page.keyboard.type('314159');
  await page.keyboard.press('Enter');
  await page.locator('.error-box[role=alert]').waitFor({ timeout: 8000 });
}

const SHOTS: Shot[] = [
  { name: 'approval-safety', hash: '#approval', label: 'approval-1', size: APPROVAL, request },
  { name: 'approval-plain', hash: '#approval', label: 'approval-1', size: APPROVAL, request: { ...request, name: '', safety: null } },
  { name: 'quick-connecting', hash: '#quick', label: 'quick', size: QUICK, answers: { quick_status: { ...quick, online: false, code: null, pairing: null } } },
  { name: 'quick-ready', hash: '#quick', label: 'quick', size: QUICK, answers: { quick_status: quick } },
  { name: 'quick-waiting', hash: '#quick', label: 'quick', size: QUICK, answers: { quick_status: { ...quick, waiting: 1 } } },
  { name: 'quick-session', hash: '#quick', label: 'quick', size: QUICK, answers: { quick_status: { ...quick, technicians: ['Ana', 'Bruno'] } } },
  { name: 'form-empty', hash: '', label: 'main', size: CONSOLE, answers: { devices_load: [] }, act: (p) => p.locator('.server-ind.connected').waitFor() },
  { name: 'form-error', hash: '', label: 'main', size: CONSOLE, answers: { devices_load: [] }, act: (p) => typeAndFail(p, 'codeNotFound') },
  { name: 'form-pairing', hash: '', label: 'main', size: CONSOLE, answers: { devices_load: [] }, act: (p) => typeAndFail(p, 'pairingRequired') },
  { name: 'devices-6', hash: '', label: 'main', size: CONSOLE, answers: { devices_load: devices(6) }, act: (p) => p.locator('.server-ind.connected').waitFor().then(() => p.locator('.device-item').nth(5).waitFor()) },
  { name: 'session-approving', hash: '', label: 'main', size: CONSOLE, answers: { devices_load: [] }, act: (p) => sessions(p, ['314159'], [{ type: 'awaitingApproval' }]) },
  { name: 'session-pairing', hash: '', label: 'main', size: CONSOLE, answers: { devices_load: [] }, act: (p) => sessions(p, ['314159'], closed('pairingFailed')) },
  { name: 'session-declined', hash: '', label: 'main', size: CONSOLE, answers: { devices_load: [] }, act: (p) => sessions(p, ['314159'], closed('declined')) },
  {
    name: 'grid-3', hash: '', label: 'main', size: CONSOLE, answers: { devices_load: [] },
    act: (p) => sessions(p, ['314159', '271828', '161803'], [{ type: 'awaitingApproval' }], 'grid'),
  },
  {
    name: 'confirm-close', hash: '', label: 'main', size: CONSOLE, answers: { devices_load: [] },
    act: async (p) => {
      await sessions(p, ['314159', '271828'], [{ type: 'awaitingApproval' }]);
      await p.evaluate(() => (window as unknown as Record<string, any>).__tessaryConsole.store.setConfirm({ kind: 'close', sessions: 2 }));
      await p.locator('.modal').waitFor();
    },
  },
  {
    name: 'confirm-tohost', hash: '', label: 'main', size: CONSOLE, answers: { devices_load: [] },
    act: async (p) => {
      await sessions(p, ['314159'], [{ type: 'awaitingApproval' }]);
      await p.evaluate(() => (window as unknown as Record<string, any>).__tessaryConsole.store.setConfirm({ kind: 'toHost', sessions: 1 }));
      await p.locator('.modal').waitFor();
    },
  },
  {
    name: 'session-waiting', hash: '', label: 'main', size: CONSOLE, answers: { devices_load: [] },
    act: async (p) => {
      await p.locator('.server-ind.connected').waitFor({ timeout: 8000 });
      connectError = { kind: 'hostOffline' };
      await p.evaluate(async () => {
        const T = (window as unknown as Record<string, any>).__tessaryConsole;
        await T.openSession('314159', T.presetSettings('balanced', 'h264'));
      });
      await p.locator('.overlay-card.waiting').waitFor();
    },
  },
  {
    name: 'server-panel', hash: '', label: 'main', size: CONSOLE, answers: { devices_load: [] },
    act: async (p) => {
      await p.locator('.server-ind.connected').click();
      await p.locator('.server-panel').waitFor();
    },
  },
  {
    name: 'settings-menu', hash: '', label: 'main', size: CONSOLE, answers: { devices_load: [] },
    act: async (p) => {
      await p.locator('.server-ind.connected').waitFor({ timeout: 8000 });
      await p.locator('.title-btn').click();
      await p.locator('.app-menu').waitFor();
    },
  },
  { name: 'devices-7', hash: '', label: 'main', size: CONSOLE, answers: { devices_load: devices(7) }, act: (p) => p.locator('.server-ind.connected').waitFor().then(() => p.locator('.search input').waitFor()) },
];

/** Opens sessions through the page's own session manager, each answered with `events`. */
async function sessions(page: Page, codes: string[], events: Record<string, unknown>[], view?: string): Promise<void> {
  connectError = null;
  sessionEvents = events;
  await page.locator('.server-ind.connected').waitFor({ timeout: 8000 });
  await page.evaluate(
    async ({ codes, view }) => {
      const T = (window as unknown as Record<string, any>).__tessaryConsole;
      for (const code of codes) await T.openSession(code, T.presetSettings('balanced', 'h264'));
      if (view) T.store.setView(view);
    },
    { codes, view },
  );
  await page.waitForTimeout(300);
}

const closed = (kind: string) => [{ type: 'closed', reason: { kind }, retry: false }];

async function open(s: Shot, lang: 'pt' | 'en'): Promise<Page> {
  consoleLang = lang;
  connectError = { kind: 'codeNotFound' };
  const { page } = await openPage(env.browser, env.table, { consoleUrl: c.url, hash: s.hash, label: s.label });
  await page.setViewportSize(s.size);
  await page.addInitScript(
    ({ lang, answers, request }) => {
      const w = window as unknown as Record<string, any>;
      w.__TESSARY_LANG__ = lang;
      if (request) w.__CORVANTIS_REQUEST__ = request;
      const ipc = w.webkit.messageHandlers.ipc;
      const native = ipc.postMessage.bind(ipc);
      ipc.postMessage = (m: { cmd: string }) => (m.cmd in answers ? Promise.resolve({ ok: answers[m.cmd] }) : native(m));
    },
    { lang, answers: s.answers ?? {}, request: s.request ?? null },
  );
  // The approval countdown ticks every second: hold the page's clock so the shot can't race it.
  if (s.hash === '#approval') await page.clock.install();
  await page.reload();
  await page.locator('main').first().waitFor({ timeout: 8000 });
  await s.act?.(page);
  await page.evaluate(() => document.fonts.ready);
  return page;
}

describe('screenshots', () => {
  it.each(SHOTS.map((s) => [s.name, s] as const))('%s', async (name, s) => {
    const text: Record<string, string> = {};
    for (const lang of ['pt', 'en'] as const) {
      const page = await open(s, lang);
      const report = await domReport(page, KEYS);
      expect(report.rawKeys, `${name} ${lang}`).toEqual([]);
      expect(report.placeholders, `${name} ${lang}`).toEqual([]);
      expect(report.clipped, `${name} ${lang}`).toEqual([]);
      text[lang] = report.text;
      await compareShot(page, `${name}.${lang}`);
      await page.context().close();
    }
    expect(text.pt).not.toBe(text.en);
  }, 60_000);
});

// A live session's toolbar with each of its menus and panels, a notice, a toast and the
// immersive toolbar, taken in one page per language.
const LIVE_EVENTS = [
  {
    type: 'hello', hostname: 'OFFICE-PC', os: 'Windows 11 Pro', version: '0.2.3', platform: 'windows', current: 0, codecs: ['h264', 'h265'],
    displays: [{ width: 1920, height: 1080, primary: true }, { width: 1280, height: 1024, primary: false }], actions: ['secureAttention'], files: true, touch: false,
  },
  { type: 'encoder', codec: 'h264', name: 'OpenH264', hardware: false, width: 1920, height: 1080 },
  { type: 'stats', fps: 29.8, kbps: 3800, rttMs: 18.2, width: 1920, height: 1080, direct: true },
  { type: 'mic', state: 'ready', detail: null },
  { type: 'notice', notice: { kind: 'captureFailed', detail: 'the display went away' } },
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

const MENUS: [string, string][] = [
  ['display', 'Switch display'],
  ['quality', 'Quality'],
  ['keys', 'Key combinations'],
  ['files', 'Files'],
  ['record', 'Record this session'],
  ['clipboard', 'Clipboard'],
  ['audio', 'Sound'],
  ['mic', 'Microphone'],
];
const MENUS_PT: Record<string, string> = {
  display: 'Trocar de monitor', quality: 'Qualidade', keys: 'Combinações de teclas', files: 'Arquivos',
  record: 'Gravar esta sessão', clipboard: 'Área de transferência', audio: 'Som', mic: 'Microfone',
};

describe('screenshots of a live session', () => {
  it('toolbar, menus, notice, toast and immersive toolbar', async () => {
    const text: Record<string, string[]> = { pt: [], en: [] };
    for (const lang of ['pt', 'en'] as const) {
      const page = await open({ name: 'live', hash: '', label: 'main', size: CONSOLE, answers: { devices_load: [] } }, lang);
      await sessions(page, ['314159'], LIVE_EVENTS);
      await page.locator('.notice').waitFor({ timeout: 8000 });
      const check = async (name: string) => {
        const report = await domReport(page, KEYS);
        expect([report.rawKeys, report.placeholders, report.clipped], `${name} ${lang}`).toEqual([[], [], []]);
        text[lang].push(report.text);
        await compareShot(page, `${name}.${lang}`);
      };
      await check('live-notice');
      await page.locator('.notice').click();
      for (const [menu, en] of MENUS) {
        const label = lang === 'en' ? en : MENUS_PT[menu];
        await page.locator(`.toolbar [aria-label="${label}"]`).click();
        await page.locator('.toolbar .popover').waitFor({ timeout: 5000 });
        await check(`live-menu-${menu}`);
        await page.keyboard.press('Escape');
        await page.locator('.toolbar .popover').waitFor({ state: 'detached', timeout: 5000 });
      }
      await page.locator(`.toolbar [aria-label="${lang === 'en' ? 'Record this session' : 'Gravar esta sessão'}"]`).click();
      await page.locator('.popover .dd-item').first().click();
      await page.locator('.toast').waitFor({ timeout: 5000 });
      await check('live-toast');
      await page.evaluate(() => (window as unknown as Record<string, any>).__tessaryConsole.store.setImmersive(true));
      await page.mouse.move(640, 2);
      await page.locator('.toolbar.revealed').waitFor({ timeout: 5000 });
      await page.waitForTimeout(300);
      await check('live-immersive');
      await page.context().close();
    }
    for (let i = 0; i < text.en.length; i++) expect(text.pt[i]).not.toBe(text.en[i]);
  }, 180_000);
});
