// Opens a page at the console's own origin whose dedicated worker connects to the console
// WebSocket given as the first argument and, at the first binary message, stops reading until the
// file named by the third argument exists (the test creates it once the console's queue has backed
// up behind a full socket), then closes the socket with 1000. Prints one JSON line: how many binary
// messages arrived and how the socket ended, or that the word to go on never came.
import { existsSync } from 'node:fs';
import { launchChromium, pageAt } from './chromium.mjs';

const url = new URL(process.argv[2]);
const goFile = process.argv[4];
const bound = 60_000;

// The worker blocks on a shared flag, which only a cross-origin isolated page may hand it.
const workerCode = `
  let flag;
  const ws = new WebSocket(${JSON.stringify(url.href)});
  ws.binaryType = 'arraybuffer';
  let received = 0, stalled = false;
  onmessage = (e) => { flag = new Int32Array(e.data); };
  ws.onmessage = (e) => {
    if (typeof e.data === 'string') return;
    if (received++ > 0) return;
    postMessage({ stalling: true });
    stalled = Atomics.wait(flag, 0, 0, ${bound}) === 'timed-out';
    ws.close(1000);
  };
  ws.onclose = (e) => postMessage({ received, code: e.code, clean: e.wasClean, ...(stalled && { stalled }) });
`;
const html = `<!doctype html><html><body><script>
  window.flag = new Int32Array(new SharedArrayBuffer(4));
  const w = new Worker(URL.createObjectURL(new Blob([${JSON.stringify(workerCode)}])));
  w.postMessage(window.flag.buffer);
  let stalling;
  window.stalling = new Promise((r) => { stalling = r; });
  window.result = new Promise((r) => { w.onmessage = (e) => (e.data.stalling ? stalling() : r(e.data)); });
</script></body></html>`;

const browser = await launchChromium(process.argv[3]);
try {
  const { page } = await pageAt(browser, `http://127.0.0.1:${url.port}`, html, {
    'Cross-Origin-Opener-Policy': 'same-origin',
    'Cross-Origin-Embedder-Policy': 'require-corp',
  });
  const result = page.evaluate(() => window.result);
  await page.evaluate(() => window.stalling);
  const until = Date.now() + bound;
  while (!existsSync(goFile) && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
  await page.evaluate(() => { Atomics.store(window.flag, 0, 1); Atomics.notify(window.flag, 0); });
  console.log(JSON.stringify(await Promise.race([
    result,
    // After its close the page still takes in what the kernel's buffers held before the answer
    // to it: on a starved machine that takes many seconds.
    new Promise((r) => setTimeout(() => r({ timeout: true }), 90_000).unref()),
  ])));
} finally {
  await browser.close();
}
