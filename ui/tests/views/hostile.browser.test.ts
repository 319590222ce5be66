// Outside text in Chromium: host names, notices, listings and the approval request's fields
// render literally and leave the layout as it was.
import type { WebSocket } from 'ws';
import { describe, expect, it } from 'vitest';
import { ScriptedConsole } from '../console/scripted-console';
import { openPage, withBrowser } from '../browser/harness';
import { openConsoleSession } from '../browser/session';

const env = withBrowser();

const HOSTILE = ['<img src=x onerror="window.__pwned=1"><b>bold</b>', '\u202Eexe.txt\u202C', 'W'.repeat(10_000), '{detail} {name}'];

describe('hostile text in Chromium', () => {
  it.each(HOSTILE.map((t) => [t.slice(0, 24), t]))('%s', async (_n, text) => {
    let c: ScriptedConsole;
    const sockets = () => (c as unknown as { sockets: Set<WebSocket> }).sockets;
    const events = [
      { type: 'hello', hostname: text, os: text, platform: 'windows', displays: [{ width: 1920, height: 1080, primary: true }], current: 0, codecs: ['h264'], actions: [], files: true },
      { type: 'notice', notice: { kind: 'captureFailed', detail: text } },
      { type: 'dirList', listing: { path: text, parent: null, places: [], entries: [{ name: text, path: '/x', dir: false, size: 1, modified: 0 }], error: null, truncated: false } },
    ];
    c = await ScriptedConsole.start({
      replies: {
        connect: (msg) => {
          setTimeout(() => {
            for (const ws of sockets()) for (const event of events) ws.send(JSON.stringify({ type: 'event', ch: msg.ch, event }));
          }, 0);
          return { sid: 1, code: msg.code, hostName: text, hostOs: text, resume: null, hostKey: null, safety: null };
        },
      },
    });
    const page = await openConsoleSession(env.browser, env.table, c.url);
    await page.locator('.notice').waitFor({ timeout: 60_000 });
    await page.getByLabel('Files').click();
    await page.locator('.files-panel .entry').waitFor({ timeout: 60_000 });
    const seen = await page.evaluate((text) => {
      const q = (s: string) => document.querySelector(s) as HTMLElement;
      const toolbar = q('.toolbar').getBoundingClientRect();
      return {
        pwned: (window as unknown as { __pwned?: unknown }).__pwned ?? null,
        injected: document.querySelectorAll('main img, main b').length,
        title: q('.addr-title').textContent?.includes(text),
        notice: q('.notice').textContent?.endsWith(text),
        path: q('.files-panel .path bdi').textContent === text,
        overflowX: document.documentElement.scrollWidth > window.innerWidth,
        toolbarHeight: Math.round(toolbar.height),
        noticeWidth: q('.notice').getBoundingClientRect().width,
        panelWidth: q('.files-panel').getBoundingClientRect().width,
      };
    }, text);
    expect(seen).toMatchObject({ pwned: null, injected: 0, title: true, notice: true, path: true, overflowX: false, toolbarHeight: 46 });
    expect(seen.noticeWidth).toBeLessThanOrEqual(720);
    expect(seen.panelWidth).toBeLessThanOrEqual(430);
    await page.context().close();
    await c.stop();
  }, 300_000);

  it.each(HOSTILE.map((t) => [t.slice(0, 24), t]))('the approval request %s', async (_n, text) => {
    const { page } = await openPage(env.browser, env.table, { consoleUrl: 'ws://127.0.0.1:9/none', hash: '#approval', label: 'approval-1' });
    await page.setViewportSize({ width: 460, height: 430 });
    await page.addInitScript((text) => {
      (window as unknown as Record<string, unknown>).__CORVANTIS_REQUEST__ = { sessionId: '1', name: text, ip: text, safety: text, timeout: 60 };
    }, text);
    await page.reload();
    await page.locator('.ap-name').waitFor({ timeout: 60_000 });
    const seen = await page.evaluate((text) => ({
      pwned: (window as unknown as { __pwned?: unknown }).__pwned ?? null,
      injected: document.querySelectorAll('main img, main b').length,
      name: document.querySelector('.ap-name')?.textContent === text,
      overflowX: document.documentElement.scrollWidth > window.innerWidth,
      buttons: [...document.querySelectorAll('.ap-btn')].every((b) => b.getBoundingClientRect().bottom <= window.innerHeight),
      head: (document.querySelector('.ap-head') as HTMLElement).getBoundingClientRect().top >= 0,
    }), text);
    expect(seen).toEqual({ pwned: null, injected: 0, name: true, overflowX: false, buttons: true, head: true });
    await page.context().close();
  }, 300_000);
});
