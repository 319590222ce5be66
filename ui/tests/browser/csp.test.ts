import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { ScriptedConsole } from '../console/scripted-console';
import { openPage, until, withBrowser } from './harness';

const env = withBrowser();
let console_: ScriptedConsole;

beforeAll(async () => {
  console_ = await ScriptedConsole.start();
});
afterAll(async () => {
  await console_?.stop();
});

describe('release policy in Chromium', () => {
  it('loads the console from the table: worker connected, appInfo and pings through the console', async () => {
    const { page, calls } = await openPage(env.browser, env.table, { consoleUrl: console_.url });
    await until(() => console_.connections > 0, 60_000, 'the worker to connect');
    await until(() => console_.texts().some((t) => t.cmd === 'ping'), 60_000, 'a ping');
    expect((await calls()).map((c) => c.cmd)).toContain('console_url');
    await page.close();
  });

  it('an inline script added to the shell does not run', async () => {
    const { page } = await openPage(env.browser, env.table, {
      consoleUrl: console_.url,
      shell: (html) => html.replace('<div id="root"></div>', '<div id="root"></div><script>window.__inline = 1</script>'),
    });
    await page.waitForFunction(() => (window as unknown as { __tessaryConsole?: unknown }).__tessaryConsole !== undefined, null, { timeout: 60_000 });
    expect(await page.evaluate(() => (window as unknown as { __inline?: number }).__inline)).toBeUndefined();
    await page.close();
  });

  it('refuses ws://localhost and admits ws://127.0.0.1 on any port', async () => {
    const other = await ScriptedConsole.start();
    const { page } = await openPage(env.browser, env.table, { consoleUrl: console_.url });
    const result = await page.evaluate(
      async ({ port, otherUrl }) => {
        const violations: string[] = [];
        document.addEventListener('securitypolicyviolation', (e) => violations.push(e.blockedURI));
        const tryOpen = (url: string) =>
          new Promise<string>((resolve) => {
            let ws: WebSocket;
            try {
              ws = new WebSocket(url);
            } catch (e) {
              resolve('threw ' + (e as Error).name);
              return;
            }
            ws.onopen = () => {
              ws.close();
              resolve('open');
            };
            ws.onerror = () => resolve('error');
            setTimeout(() => resolve('timeout'), 3000);
          });
        const local = await tryOpen(`ws://localhost:${port}/x`);
        const loop = await tryOpen(otherUrl);
        return { local, loop, violations };
      },
      { port: other.port, otherUrl: other.url },
    );
    expect(result.loop).toBe('open');
    expect(result.local).not.toBe('open');
    expect(result.violations.some((v) => v.startsWith('ws://localhost'))).toBe(true);
    expect(other.connections).toBe(1);
    await page.close();
    await other.stop();
  });
});
