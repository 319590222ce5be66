// Runs the built front end in Debian's Chromium: pages come from the asset table's manifest
// through request interception, with the release policy, and a recording fake of the shell's
// native half is injected before any module runs.
import { existsSync, readFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { join } from 'node:path';
import { brotliDecompressSync } from 'node:zlib';
import { chromium, type Browser, type Page } from 'playwright-core';
import { afterAll, beforeAll } from 'vitest';

interface Manifest {
  files: { path: string; contentType: string; brotli: string }[];
  csp: string;
}

export interface Table {
  files: Map<string, { body: Buffer; type: string }>;
  csp: string;
  origin: string;
  server: Server;
}

function answer(t: Pick<Table, 'files' | 'csp'>, path: string, shell?: (html: string) => string) {
  const f = t.files.get(path) ?? t.files.get('/index.html')!;
  const headers: Record<string, string> = { 'content-type': f.type };
  let body = f.body;
  if (f.type.startsWith('text/html')) {
    headers['content-security-policy'] = t.csp;
    if (shell) body = Buffer.from(shell(body.toString('utf8')));
  }
  return { headers, body };
}

/**
 * Loads the table and serves it on loopback as well: worklet scripts are fetched outside
 * Playwright's interception, so they reach the same bytes through this server.
 */
export async function loadTable(): Promise<Table> {
  const path = process.env.TESSARY_UI_MANIFEST ?? join(import.meta.dirname, '../../../build/ui/assets.json');
  if (!existsSync(path)) throw new Error(`no asset manifest at ${path}: build the tree first`);
  const m = JSON.parse(readFileSync(path, 'utf8')) as Manifest;
  const files = new Map<string, { body: Buffer; type: string }>();
  for (const f of m.files) files.set(f.path, { body: brotliDecompressSync(Buffer.from(f.brotli, 'base64')), type: f.contentType });
  const server = createServer((req, res) => {
    const a = answer({ files, csp: m.csp }, new URL(req.url ?? '/', 'http://x').pathname);
    res.writeHead(200, a.headers).end(a.body);
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const origin = `http://tessary.localhost:${(server.address() as { port: number }).port}`;
  return { files, csp: m.csp, origin, server };
}

export async function closeTable(t: Table | undefined): Promise<void> {
  if (t) await new Promise<void>((r) => t.server.close(() => r()));
}

const FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--enable-unsafe-swiftshader',
  '--autoplay-policy=no-user-gesture-required',
  '--use-fake-ui-for-media-stream',
  '--use-fake-device-for-media-stream',
];

export async function launch(): Promise<Browser> {
  // launch() gives every browser a fresh temporary profile of its own.
  return chromium.launch({ executablePath: process.env.TESSARY_CHROMIUM ?? '/usr/bin/chromium', headless: true, args: FLAGS, timeout: 120_000 });
}

/** One Chromium and one asset table per test file (or describe block), started before its cases and stopped after. */
export function withBrowser(): { readonly browser: Browser; readonly table: Table } {
  let browser: Browser | undefined;
  let table: Table | undefined;
  beforeAll(async () => {
    table = await loadTable();
    browser = await launch();
  });
  afterAll(async () => {
    await browser?.close();
    await closeTable(table);
  });
  return {
    get browser() {
      return browser!;
    },
    get table() {
      return table!;
    },
  };
}

export interface NativeCall {
  cmd: string;
  args: Record<string, unknown>;
}

export interface OpenOptions {
  consoleUrl: string;
  hash?: string;
  label?: string;
  /** Rewrites the document shell before it is served (the policy header stays the release one). */
  shell?: (html: string) => string;
  /** Serves the page at this origin instead of the table's (the console bridge admits its own). */
  origin?: string;
}

/** Opens the console page; returns the page and the calls the page made to the native half. */
export async function openPage(browser: Browser, table: Table, o: OpenOptions): Promise<{ page: Page; calls: () => Promise<NativeCall[]> }> {
  const context = await browser.newContext({ viewport: { width: 800, height: 600 } });
  // The stand-in origin is served by interception, so Chromium cannot tell that it is local; the
  // console on 127.0.0.1 then needs the local-network permission that the real web view lacks.
  await context.grantPermissions(['local-network-access']).catch((e) => console.error('local-network-access:', String(e)));
  const page = await context.newPage();
  // The page's own complaints go to the test's output, where a failure's cause is looked for.
  page.on('pageerror', (e) => console.error('[page error]', e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warning') console.error(`[page ${m.type()}]`, m.text());
  });
  const origin = o.origin ?? table.origin;
  await page.route(`${origin}/**`, async (route) => {
    const a = answer(table, new URL(route.request().url()).pathname, o.shell);
    await route.fulfill({ status: 200, headers: a.headers, body: a.body });
  });
  await page.addInitScript(
    ({ label, consoleUrl }) => {
      const calls: { cmd: string; args: Record<string, unknown> }[] = [];
      const w = window as unknown as Record<string, unknown>;
      w.__TESSARY_WINDOW__ = { label };
      w.__TESSARY_LANG__ = 'en';
      w.__nativeCalls = calls;
      w.webkit = {
        messageHandlers: {
          ipc: {
            postMessage(msg: { cmd: string; args: Record<string, unknown> }) {
              calls.push(msg);
              if (msg.cmd === 'console_url') return Promise.resolve({ ok: consoleUrl });
              if (msg.cmd === 'window_fullscreen') return Promise.resolve({ ok: false });
              if (msg.cmd.startsWith('plugin:window|minimize') && label !== 'main') return Promise.resolve({ err: 'not allowed' });
              return Promise.resolve({ ok: null });
            },
          },
        },
      };
    },
    { label: o.label ?? 'main', consoleUrl: o.consoleUrl },
  );
  await page.goto(`${origin}/${o.hash ?? ''}`);
  return { page, calls: () => page.evaluate(() => (window as unknown as { __nativeCalls: NativeCall[] }).__nativeCalls) };
}

/** Waits for a condition in Node, bounded. */
export async function until(cond: () => boolean | Promise<boolean>, ms = 60_000, what = 'condition'): Promise<void> {
  const end = Date.now() + ms;
  while (!(await cond())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}
