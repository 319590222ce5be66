// Debian's Chromium through the front end's playwright-core, with the flags these machines
// need (headless, no GPU, no sandbox as root) and a fresh profile per launch. Pages at a
// loopback origin are let through to the console.
import { createRequire } from 'node:module';

export async function launchChromium(packageJson) {
  const { chromium } = createRequire(packageJson)('playwright-core');
  return chromium.launch({
    executablePath: process.env.TESSARY_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    timeout: 30_000,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--enable-unsafe-swiftshader'],
  });
}

// A context whose page at `origin` is `html`, answered by request routing inside the browser,
// with `headers` added to the answer.
export async function pageAt(browser, origin, html, headers = {}) {
  const context = await browser.newContext();
  await context.grantPermissions(['local-network-access']).catch(() => {});
  await context.route(`${origin}/`, (route) => route.fulfill({ status: 200, contentType: 'text/html', headers, body: html }));
  const page = await context.newPage();
  await page.goto(`${origin}/`);
  return { context, page };
}
