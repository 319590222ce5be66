// The console benchmark's browser receiver: one Chromium page, served by Playwright's request
// routing at the console's own origin, with a dedicated worker that opens a WebSocket per run
// and counts what arrives. Runs come as JSON lines on standard input ({url, count, paced}); each
// gets one JSON line on standard output ({records, bytes, ms[, delays]} or {error}).
//
//   node worker_receiver.mjs <ui/package.json> <console port>
import { createInterface } from 'node:readline';
import { launchChromium, pageAt } from '../../app/console/browser/chromium.mjs';

const origin = `http://127.0.0.1:${process.argv[3]}`;

// Delays compare the record's wall-clock stamp (microseconds, header bytes 16..23 after the
// 4-byte channel) with the worker's wall clock.
const workerCode = `
onmessage = (e) => {
  const { url, count, paced } = e.data;
  const ws = new WebSocket(url);
  ws.binaryType = 'arraybuffer';
  let records = 0, bytes = 0, t0 = 0;
  const delays = [];
  ws.onopen = () => { t0 = performance.now(); };
  ws.onmessage = (m) => {
    if (typeof m.data === 'string') return;
    records++;
    bytes += m.data.byteLength;
    if (paced) {
      const stamp = Number(new DataView(m.data, 20, 8).getBigUint64(0, true)) / 1000;
      delays.push(performance.timeOrigin + performance.now() - stamp);
    }
    if (records === count) {
      const ms = performance.now() - t0;
      ws.close();
      postMessage(paced ? { records, bytes, ms, delays } : { records, bytes, ms });
    }
  };
  ws.onclose = (c) => { if (records < count) postMessage({ error: 'closed ' + c.code, records }); };
};
`;
const html = `<!doctype html><html><body><script>
  const w = new Worker(URL.createObjectURL(new Blob([${JSON.stringify(workerCode)}])));
  window.run = (req) => new Promise((r) => { w.onmessage = (e) => r(e.data); w.postMessage(req); });
</script></body></html>`;

const browser = await launchChromium(process.argv[2]);
try {
  const { page } = await pageAt(browser, origin, html);
  console.log('ready');
  for await (const line of createInterface({ input: process.stdin })) {
    if (!line.trim()) continue;
    const req = JSON.parse(line);
    const result = await Promise.race([
      page.evaluate((r) => window.run(r), req),
      new Promise((r) => setTimeout(() => r({ error: 'timeout' }), 110_000)),
    ]);
    console.log(JSON.stringify(result));
  }
} finally {
  await browser.close();
}
