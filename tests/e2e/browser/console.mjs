// The web console in Debian's Chromium, driven the way a user drives it, for the end-to-end
// tests and the demo. Started with one JSON argument:
//   {packageJson, manifest, consoleUrl, headless, width, height, fakeMic}
// (fakeMic: a WAV file that Chromium's fake microphone plays, looped)
// it opens the console page at the console bridge's own origin (the only web origin the bridge
// admits besides the desktop application's) and then answers one JSON command per line on its
// standard input with one JSON line on its standard output: {"ok": true, ...} or
// {"ok": false, "error": "..."}. Every wait is bounded; the caller bounds its reads too.
// Nothing secret is printed: the console address carries the bridge's token.
import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';
import { brotliDecompressSync } from 'node:zlib';

const opts = JSON.parse(process.argv[2] ?? '{}');
const requireUi = createRequire(opts.packageJson);
const { chromium } = requireUi('playwright-core');

// Playwright turns on DevTools' network events in every worker it attaches to, and Chromium then
// sends each WebSocket frame of the console worker here as base64: every upload chunk, on the
// cores the transfer itself runs on, which a user's browser never pays. Nothing here reads a
// worker's network events, so each worker's session turns them off again right after.
// Playwright's server objects live in this process; when their shape changes, the driver still
// works, only at the old cost, and says so once.
function quietWorkerNetwork() {
  let warned = false;
  const warn = (why) => {
    if (!warned) console.error(`[driver] worker network events stay on: ${why}`);
    warned = true;
  };
  let server;
  try {
    ({ server } = requireUi('playwright-core/lib/coreBundle'));
  } catch (e) {
    return warn(e.message);
  }
  const addWorker = server?.Page?.prototype?.addWorker;
  if (typeof addWorker !== 'function') return warn('no worker hook');
  server.Page.prototype.addWorker = function (workerId, worker) {
    addWorker.call(this, workerId, worker);
    // The worker's session is recorded, and its own Network.enable sent, right after this
    // returns; a command on one session is handled after those sent before it.
    queueMicrotask(() => {
      const frames = this.delegate?._sessions?.values?.() ?? [];
      const session = [...frames].map((f) => f?._workerSessions?.get?.(workerId)).find((s) => s?.send);
      if (!session) return warn('no worker session');
      session.send('Network.disable').catch((e) => warn(e.message));
    });
  };
}
quietWorkerNetwork();

// The asset table as the program serves it: decompressed bodies and the release policy.
function loadAssets(path) {
  const m = JSON.parse(readFileSync(path, 'utf8'));
  const files = new Map();
  for (const f of m.files) files.set(f.path, { body: brotliDecompressSync(Buffer.from(f.brotli, 'base64')), type: f.contentType });
  return { files, csp: m.csp };
}

// Where each expected colour lies in a PNG screenshot: its share of the pixels and its centre,
// relative to the picture (0..1). Lossy video moves colours a little; `tolerance` allows it.
// The browser decodes the PNG itself, in a blank page of its own (the console's page keeps its
// policy).
let lab = null;
async function locateColours(png, colours, tolerance = 40) {
  lab ??= await context.newPage();
  return lab.evaluate(async ({ b64, colours, tolerance }) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const g = canvas.getContext('2d');
    g.drawImage(bitmap, 0, 0);
    const { data, width, height } = g.getImageData(0, 0, bitmap.width, bitmap.height);
    const found = colours.map(() => ({ n: 0, x: 0, y: 0 }));
    let total = 0;
    for (let y = 0; y < height; y += 2)
      for (let x = 0; x < width; x += 2) {
        total++;
        const o = (y * width + x) * 4;
        colours.forEach((c, i) => {
          if (Math.abs(data[o] - ((c >> 16) & 255)) <= tolerance && Math.abs(data[o + 1] - ((c >> 8) & 255)) <= tolerance &&
            Math.abs(data[o + 2] - (c & 255)) <= tolerance) {
            found[i].n++;
            found[i].x += x;
            found[i].y += y;
          }
        });
      }
    return found.map((f) => ({ share: f.n / total, x: f.n ? f.x / f.n / width : -1, y: f.n ? f.y / f.n / height : -1 }));
  }, { b64: png.toString('base64'), colours, tolerance });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, ms, cond) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await sleep(50);
  }
}

const assets = loadAssets(opts.manifest);
const origin = `http://127.0.0.1:${new URL(opts.consoleUrl).port}`;
const browser = await chromium.launch({
  executablePath: process.env.TESSARY_CHROMIUM ?? '/usr/bin/chromium',
  headless: opts.headless !== false,
  timeout: 30_000,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--enable-unsafe-swiftshader', '--autoplay-policy=no-user-gesture-required',
    '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
    ...(opts.fakeMic ? [`--use-file-for-fake-audio-capture=${opts.fakeMic}`] : [])],
});
const context = await browser.newContext({ viewport: { width: opts.width ?? 1280, height: opts.height ?? 800 }, acceptDownloads: true });
await context.grantPermissions(['local-network-access']).catch(() => {});
const page = await context.newPage();
page.on('pageerror', (e) => console.error('[page error]', e.message));
page.on('console', (m) => {
  if (m.type() === 'error' || m.type() === 'warning') console.error(`[page ${m.type()}]`, m.text());
});
// The assets are answered at the protocol's own interception point: Playwright's routes let
// audio worklet modules through to the network, where the bridge answers them with 403, and
// the console would then play no sound and capture no microphone.
const cdp = await context.newCDPSession(page);
cdp.on('Fetch.requestPaused', ({ requestId, request }) => {
  const path = new URL(request.url).pathname;
  const f = assets.files.get(path) ?? assets.files.get('/index.html');
  const headers = [{ name: 'content-type', value: f.type }];
  if (f.type.startsWith('text/html')) headers.push({ name: 'content-security-policy', value: assets.csp });
  cdp.send('Fetch.fulfillRequest', { requestId, responseCode: 200, responseHeaders: headers, body: f.body.toString('base64') })
    .catch((e) => console.error('[asset]', path, e.message));
});
await cdp.send('Fetch.enable', { patterns: [{ urlPattern: `${origin}/*`, requestStage: 'Request' }] });
// The native half the desktop application gives the page: here only the console's address.
await page.addInitScript((consoleUrl) => {
  window.__TESSARY_WINDOW__ = { label: 'main' };
  window.__TESSARY_LANG__ = 'en';
  window.webkit = {
    messageHandlers: {
      ipc: {
        postMessage(msg) {
          if (msg.cmd === 'console_url') return Promise.resolve({ ok: consoleUrl });
          if (msg.cmd === 'window_fullscreen') return Promise.resolve({ ok: false });
          return Promise.resolve({ ok: null });
        },
      },
    },
  };
}, opts.consoleUrl);
// Whatever the page plays into a context's speakers is measured too, for the tone checks.
await page.addInitScript(() => {
  const taps = (window.__tessaryTaps = []);
  const connect = AudioNode.prototype.connect;
  AudioNode.prototype.connect = function (dest, ...rest) {
    if (dest instanceof AudioDestinationNode) {
      const a = this.context.createAnalyser();
      a.fftSize = 8192;
      connect.call(this, a);
      taps.push(a);
    }
    return connect.call(this, dest, ...rest);
  };
});

async function overlay() {
  return page.evaluate(() => {
    const card = document.querySelector('.overlay-card');
    const err = document.querySelector('.connect-card .error-box[role=alert]');
    return {
      overlay: card ? [...card.classList].find((c) => c !== 'overlay-card') ?? '' : null,
      text: card?.textContent ?? '',
      formError: err?.textContent ?? null,
      canvas: document.querySelector('canvas.remote-canvas') !== null,
    };
  });
}

// The session's file panel, opened from the toolbar when it isn't open yet.
async function filePanel() {
  const panel = page.locator('.files-panel');
  if ((await panel.count()) === 0) await page.locator('button[aria-label="Files"]').click({ timeout: 60_000 });
  await panel.waitFor({ timeout: 60_000 });
  return panel;
}

const commands = {
  // The page is up and the console's relay link says connected.
  async open({ timeoutMs = 60_000 }) {
    await page.goto(`${origin}/`);
    await page.locator('.code-box').first().waitFor({ timeout: timeoutMs });
    await until('the relay shown connected', timeoutMs, async () => (await page.locator('.server-ind.connected').count()) > 0);
    return {};
  },
  // Types the code into the connect form and presses Enter; with `pairing`, types the pairing
  // code too once the console asks for it. Returns as soon as the session is past connecting.
  async connect({ code, pairing, timeoutMs = 60_000 }) {
    await page.locator('.code-box').first().click();
    await page.keyboard.type(code);
    await page.keyboard.press('Enter');
    if (pairing) {
      const field = page.locator('.pairing-input:visible').first();
      await field.waitFor({ timeout: timeoutMs });
      await field.fill(pairing);
      await field.press('Enter');
    }
    return until('the session to leave connecting', timeoutMs, async () => {
      const o = await overlay();
      if (o.formError && !pairing) return o;
      if (o.overlay === null && o.canvas) return { ...o, overlay: 'live' };
      return o.overlay && o.overlay !== 'connecting' && o.overlay !== 'reconnecting' ? o : null;
    });
  },
  // The session's overlay state now ('live' without an overlay card).
  async state() {
    const o = await overlay();
    return o.overlay === null && o.canvas ? { ...o, overlay: 'live' } : o;
  },
  // Waits until the overlay says `want` (a class such as 'closed', or 'live').
  async waitState({ want, timeoutMs = 60_000 }) {
    let last = null;
    try {
      return await until(`the session to be ${want}`, timeoutMs, async () => {
        last = await commands.state();
        return last.overlay === want ? last : null;
      });
    } catch (e) {
      throw new Error(`${e.message}; last seen ${JSON.stringify(last)}`);
    }
  },
  // Waits until the remote picture shows each colour, 0xRRGGBB, over at least `minShare` of the
  // canvas and, given `centres`, each around its expected centre (relative to the picture).
  async pattern({ colours, centres, minShare = 0.04, slack = 0.12, timeoutMs = 60_000 }) {
    let last = null;
    try {
      return await until('the host\'s pattern in the console', timeoutMs, async () => {
        // The page's own pixels where the canvas is: an element screenshot would wait for a
        // canvas that a live picture keeps "unstable".
        const box = await page.locator('canvas.remote-canvas').boundingBox({ timeout: 1000 }).catch(() => null);
        if (!box || box.width < 8 || box.height < 8) return null;
        const shot = await page.screenshot({ clip: box, timeout: 5000 }).catch(() => null);
        if (!shot) return null;
        const found = await locateColours(shot, colours);
        last = found;
        // Letterboxing moves centres alike: compare their positions to each other, around the mean.
        if (found.some((f) => f.share < minShare)) return null;
        if (!centres) return { found };
        const mx = found.reduce((s, f) => s + f.x, 0) / found.length, my = found.reduce((s, f) => s + f.y, 0) / found.length;
        const cx = centres.reduce((s, c) => s + c[0], 0) / centres.length, cy = centres.reduce((s, c) => s + c[1], 0) / centres.length;
        const ok = found.every((f, i) => Math.abs(f.x - mx - (centres[i][0] - cx)) < slack && Math.abs(f.y - my - (centres[i][1] - cy)) < slack);
        return ok ? { found } : null;
      });
    } catch (e) {
      throw new Error(`${e.message}; last seen ${JSON.stringify(last)}`);
    }
  },
  // Waits until the console's relay indicator shows `want` ('connected', or 'lost' for anything else).
  async waitServer({ want, timeoutMs = 60_000 }) {
    return until(`the relay shown ${want}`, timeoutMs, async () => {
      const up = (await page.locator('.server-ind.connected').count()) > 0;
      return (want === 'connected') === up ? { server: want } : null;
    });
  },
  // Waits until the element at `selector` says `contains`; returns its text.
  async waitText({ selector, contains, timeoutMs = 60_000 }) {
    return until(`"${contains}" in ${selector}`, timeoutMs, async () => {
      const text = (await page.locator(selector).first().textContent({ timeout: 1000 }).catch(() => null)) ?? '';
      return text.includes(contains) ? { text } : null;
    });
  },
  // Another page in front of the console (a reference viewer for benchmarks); `front` brings
  // the console back.
  async goto({ url, timeoutMs = 60_000 }) {
    const other = await context.newPage();
    await other.goto(url, { timeout: timeoutMs });
    await other.bringToFront();
    return {};
  },
  // The console page left (its connection to the bridge closes, and with it the sessions).
  async leave() {
    await page.goto('about:blank');
    return {};
  },
  async front() {
    await page.bringToFront();
    return {};
  },
  // The session's tab closed from its card ("Close"), back to the connect form.
  async closeTab({ timeoutMs = 10_000 }) {
    await page.locator('.overlay-card .ghost-btn').click({ timeout: timeoutMs });
    await page.locator('.code-box').first().waitFor({ timeout: timeoutMs });
    return {};
  },
  // The closed card's "Reconnect", as the user clicks it.
  async reconnect({ timeoutMs = 10_000 }) {
    await page.locator('.overlay-card.closed .primary-btn').click({ timeout: timeoutMs });
    return {};
  },
  // The mouse over the remote picture at (fx, fy) of its box; a left click there if asked.
  async pointer({ fx, fy, click = false }) {
    const box = await page.locator('canvas.remote-canvas').boundingBox({ timeout: 60_000 });
    await page.mouse.move(box.x + fx * box.width, box.y + fy * box.height, { steps: 4 });
    if (click) {
      await page.mouse.down();
      await page.mouse.up();
    }
    return {};
  },
  // Keys pressed on the remote picture (it has the focus once clicked).
  async type({ text, press }) {
    await page.locator('canvas.remote-canvas').focus();
    if (text) await page.keyboard.type(text, { delay: 20 });
    if (press) await page.keyboard.press(press);
    return {};
  },
  // Waits until the page plays a tone of `hz` (within `tolerance`) as its loudest frequency.
  async tone({ hz, tolerance = 15, minDb = -70, timeoutMs = 60_000 }) {
    let last = null;
    try {
      return await until(`a ${hz} Hz tone in the console's sound`, timeoutMs, async () => {
        last = await page.evaluate(() => window.__tessaryTaps.map((a) => {
          const bins = new Float32Array(a.frequencyBinCount);
          a.getFloatFrequencyData(bins);
          let best = 1;
          for (let i = 2; i < bins.length; i++) if (bins[i] > bins[best]) best = i;
          return { hz: (best * a.context.sampleRate) / a.fftSize, db: bins[best], state: a.context.state };
        }));
        return last.find((t) => Math.abs(t.hz - hz) <= tolerance && t.db >= minDb) ?? null;
      });
    } catch (e) {
      throw new Error(`${e.message}; last seen ${JSON.stringify(last)}`);
    }
  },
  // A click on the control a user finds by its role and accessible name.
  async click({ role, name, timeoutMs = 10_000 }) {
    await page.getByRole(role, { name, exact: true }).first().click({ timeout: timeoutMs });
    return {};
  },
  // Files chosen in the session's file panel, as the user picks them in its file chooser.
  async upload({ paths }) {
    const panel = await filePanel();
    await panel.locator('input[type=file]').setInputFiles(paths);
    return {};
  },
  // Waits until the transfer of `name` is in state `want` ('saved', 'cancelled', 'failed');
  // returns its status line. Watched inside the page: a poll from here costs several DevTools
  // round trips each time, on the cores the transfer it waits for runs on.
  async transfer({ name, want, timeoutMs = 60_000 }) {
    await filePanel();
    const row = ({ name, want }) => {
      const r = [...document.querySelectorAll('.files-panel .fp-transfer')].find((e) => e.textContent.includes(name));
      if (!r) return null;
      const spans = r.querySelectorAll('span[title]');
      const seen = { cls: r.className, status: spans.length ? spans[spans.length - 1].getAttribute('title') : '' };
      return want === null || r.classList.contains(want) ? seen : null;
    };
    try {
      const done = await page.waitForFunction(row, { name, want }, { polling: 50, timeout: timeoutMs });
      const { status } = await done.jsonValue();
      return { status };
    } catch (e) {
      const last = await page.evaluate(row, { name, want: null }).catch(() => null);
      throw new Error(`waiting for the transfer of ${name} to be ${want}: ${e.message}; last seen ${JSON.stringify(last)}`);
    }
  },
  // Cancels the transfer of `name` once some of its bytes went through.
  async cancelTransfer({ name, timeoutMs = 60_000 }) {
    const panel = await filePanel();
    const row = panel.locator('.fp-transfer.active', { hasText: name }).first();
    await until(`the transfer of ${name} under way`, timeoutMs, async () => {
      const status = (await row.locator('span[title]').last().getAttribute('title', { timeout: 1000 }).catch(() => null)) ?? '';
      return status && !status.startsWith('0 B') ? status : null;
    });
    // A page busy sending may take a while to take the click; a user's click lands anyway.
    await row.locator('button.icon-btn').click({ timeout: timeoutMs, force: true });
    return {};
  },
  // The host's place at `path` chosen in the file panel (its chip's label is in the host's
  // language); waits for its listing.
  async browse({ path, timeoutMs = 60_000 }) {
    const panel = await filePanel();
    await panel.locator(`.fp-chip[title=${JSON.stringify(path)}]`).click({ timeout: timeoutMs });
    await panel.locator('.path-bar .path', { hasText: path }).waitFor({ timeout: timeoutMs });
    return {};
  },
  // The entry `name` of the listing shown, chosen: a folder is listed, a file downloaded.
  async choose({ name, timeoutMs = 60_000 }) {
    const panel = await filePanel();
    const entry = panel.locator('.listing .entry', { hasText: name }).first();
    const folder = ((await entry.getAttribute('class', { timeout: timeoutMs })) ?? '').split(' ').includes('dir');
    await entry.click({ timeout: timeoutMs });
    if (folder) await panel.locator('.path-bar .path', { hasText: name }).waitFor({ timeout: timeoutMs });
    return {};
  },
  // The record menu's switch; on stopping, waits for the files the console reports saved.
  async record({ on, timeoutMs = 60_000 }) {
    const button = page.locator('button.rec-btn');
    await button.click({ timeout: 60_000 });
    await page.locator('.dropdown .dd-item', { hasText: on ? 'Record' : 'Stop' }).first().click({ timeout: 60_000 });
    if (on) {
      await until('the recording to start', timeoutMs, async () => (await page.locator('button.rec-btn.recording').count()) > 0);
      return {};
    }
    await until('the recording to stop', timeoutMs, async () => (await page.locator('button.rec-btn.recording').count()) === 0);
    let error = null;
    const files = await until('the saved recording', timeoutMs, async () => {
      if ((await page.locator('.dropdown').count()) === 0) await button.click({ timeout: 60_000 });
      error = await page.locator('.dropdown .error-box').first().textContent({ timeout: 500 }).catch(() => null);
      if (error) throw new Error(error);
      const paths = await page.locator('.dropdown .mono').allTextContents();
      return paths.length ? paths : null;
    });
    await button.click({ timeout: 60_000 });
    return { files };
  },
  async screenshot({ path }) {
    writeFileSync(path, await page.screenshot({ timeout: 60_000 }));
    return {};
  },
  async quit() {
    return {};
  },
};

const lines = createInterface({ input: process.stdin });
console.log(JSON.stringify({ ok: true, ready: true }));
for await (const line of lines) {
  if (!line.trim()) continue;
  let cmd;
  try {
    cmd = JSON.parse(line);
    const out = await commands[cmd.do](cmd);
    console.log(JSON.stringify({ ok: true, ...out }));
  } catch (e) {
    console.log(JSON.stringify({ ok: false, error: `${cmd?.do ?? 'command'}: ${e.message ?? e}` }));
  }
  if (cmd?.do === 'quit') break;
}
await browser.close().catch(() => {});
process.exit(0);
