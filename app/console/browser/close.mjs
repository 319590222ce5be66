// Opens a page at the console's own origin whose dedicated worker connects to the console
// WebSocket given as the first argument, stops reading for `stall` ms at the first binary
// message (so that the console's queue backs up behind a full socket), then closes the socket
// with 1000. Prints one JSON line: how many binary messages arrived and how the socket ended.
import { launchChromium, pageAt } from './chromium.mjs';

const url = new URL(process.argv[2]);
const stall = Number(process.argv[4] ?? 2000);

const workerCode = `
  const ws = new WebSocket(${JSON.stringify(url.href)});
  ws.binaryType = 'arraybuffer';
  let received = 0;
  ws.onmessage = (e) => {
    if (typeof e.data === 'string') return;
    if (received++ > 0) return;
    const until = performance.now() + ${stall};
    while (performance.now() < until) {}
    ws.close(1000);
  };
  ws.onclose = (e) => postMessage({ received, code: e.code, clean: e.wasClean });
`;
const html = `<!doctype html><html><body><script>
  const w = new Worker(URL.createObjectURL(new Blob([${JSON.stringify(workerCode)}])));
  window.result = new Promise((r) => { w.onmessage = (e) => r(e.data); });
</script></body></html>`;

const browser = await launchChromium(process.argv[3]);
try {
  const { page } = await pageAt(browser, `http://127.0.0.1:${url.port}`, html);
  const result = await Promise.race([
    page.evaluate(() => window.result),
    // After its close the page still takes in what the kernel's buffers held before the answer
    // to it: on a starved machine that takes many seconds.
    new Promise((r) => setTimeout(() => r({ timeout: true }), 90_000)),
  ]);
  console.log(JSON.stringify(result));
} finally {
  await browser.close();
}
