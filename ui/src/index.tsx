// Entry and router: the URL fragment chooses the interface of the window; each loads on demand.
import './index.css';
import { StrictMode, createElement, type ComponentType } from 'react';
import { createRoot } from 'react-dom/client';

// The desktop bridge's marker is there before any module runs; a plain browser has none.
const g = globalThis as { __TESSARY_WINDOW__?: unknown; webkit?: { messageHandlers?: { ipc?: unknown } } };
const desktop = g.__TESSARY_WINDOW__ !== undefined || g.webkit?.messageHandlers?.ipc !== undefined;
document.documentElement.classList.add(desktop ? 'os-linux' : 'os-web');

// A file dropped where no drop zone takes it must not become a navigation to that file: the
// window's page, and every session in it, would go. The zones take their drops first (they
// prevent the default themselves); what is left is refused here, in every window.
for (const type of ['dragover', 'drop'] as const) {
  window.addEventListener(type, (e: DragEvent) => {
    if (e.defaultPrevented) return;
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'none';
  });
}

async function start(el: HTMLElement): Promise<void> {
  const root = createRoot(el);
  const hash = location.hash;
  if (hash === '#approval') {
    const m = await import('./ApprovalView');
    const request = m.readRequest();
    document.body.classList.add('approval-window');
    if (request) root.render(createElement(StrictMode, null, createElement(m.default, { request })));
  } else if (hash === '#quick') {
    const m = await import('./QuickView');
    document.body.classList.add('approval-window');
    root.render(createElement(m.default as ComponentType));
  } else {
    const [app] = await Promise.all([import('./App'), import('./store')]);
    root.render(createElement(app.default));
  }
}

const el = document.getElementById('root');
if (el) void start(el);
