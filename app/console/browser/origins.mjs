// Opens pages in Chromium whose scripts connect to the console WebSocket given as the first
// argument, and prints one JSON line per case: the first message, or how the socket ended.
// Pages are answered by Playwright's request routing, so nothing but the console listens.
import { launchChromium, pageAt } from './chromium.mjs';

const url = new URL(process.argv[2]);
const port = Number(url.port);

// A dedicated worker opens the socket, as the interface's media worker does.
const workerCode = `
  const ws = new WebSocket(${JSON.stringify(url.href)});
  ws.onmessage = (e) => { postMessage({ first: e.data }); ws.close(); };
  ws.onclose = (e) => postMessage({ closed: e.code });
`;
const page = (body) => `<!doctype html><html><body><script>${body}</script></body></html>`;
const viaWorker = page(`
  const w = new Worker(URL.createObjectURL(new Blob([${JSON.stringify(workerCode)}])));
  window.result = new Promise((r) => { w.onmessage = (e) => r(e.data); });
`);
// A sandboxed frame has the opaque origin: its socket says Origin: null.
const inFrame = `
  const ws = new WebSocket(${JSON.stringify(url.href)});
  ws.onmessage = (e) => { parent.postMessage({ first: e.data }, '*'); ws.close(); };
  ws.onclose = (e) => parent.postMessage({ closed: e.code }, '*');
`;
const sandboxed = page(`
  window.result = new Promise((r) => { window.onmessage = (e) => r(e.data); });
  const f = document.createElement('iframe');
  f.sandbox = 'allow-scripts';
  f.srcdoc = ${JSON.stringify(page(inFrame)).replace(/<\//g, "<\\/")};
  document.body.appendChild(f);
`);

const cases = [
  { name: 'own', origin: `http://127.0.0.1:${port}`, html: viaWorker },
  { name: 'localhost', origin: `http://localhost:${port}`, html: viaWorker },
  { name: 'other-port', origin: `http://127.0.0.1:${port + 1 === 65536 ? port - 1 : port + 1}`, html: viaWorker },
  { name: 'sandboxed', origin: `http://127.0.0.1:${port}`, html: sandboxed },
];

const browser = await launchChromium(process.argv[3]);
try {
  for (const c of cases) {
    // Only the page's own document is answered here; the socket goes to the real listener.
    const { context, page: p } = await pageAt(browser, c.origin, c.html);
    const result = await Promise.race([
      p.evaluate(() => window.result),
      new Promise((r) => setTimeout(() => r({ timeout: true }), 15_000)),
    ]);
    console.log(JSON.stringify({ case: c.name, ...result }));
    await context.close();
  }
} finally {
  await browser.close();
}
