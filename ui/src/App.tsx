// The console application: wires the console client, the desktop application and the media
// nodes into the sessions and the store, and renders the console's root view.
import { useEffect, useRef } from 'react';
import type { Account, ServerState } from './lib/console/client';
import { DesktopAdapter } from './lib/console/desktop';
import { installDragRegions } from './lib/desktop/drag';
import { createConsole } from './lib/console/instance';
import { InputCapture } from './lib/console/input';
import { applyLanguage, asLang, useLanguage } from './lib/i18n';
import { AudioPlayback, audioChanging, prepareAudio } from './lib/media/playback';
import { MicCapture } from './lib/media/mic-capture';
import { probeDecoders } from './lib/media/probe';
import { confirmClose, openSession, shell } from './lib/session/manager';
import type { CursorImage } from './lib/session/cursor';
import { sessionEnv } from './lib/session/env';
import type { RemoteSession } from './lib/session/session';
import { devicesBackend, loadSavedDevices, presetSettings, store, useStore, type AppInfo, type Device } from './store';
import { ConnectForm, LoginView } from './views/ConnectForm';
import { ConfirmDialog, GridView, TitleBar, consoleShell } from './views/Console';
import { SessionView, sessionShell } from './views/SessionView';
import { browserPictureTrack } from './lib/session/picture-track';
import { BLOCKED, shortcutOf } from './views/shortcuts';

export const client = createConsole();

function cursorUrl(img: CursorImage, w: number, h: number): string | null {
  const src = document.createElement('canvas');
  src.width = img.w;
  src.height = img.h;
  const sctx = src.getContext('2d');
  if (!sctx) return null;
  sctx.putImageData(new ImageData(new Uint8ClampedArray(img.rgba), img.w, img.h), 0, 0);
  const out = document.createElement('canvas');
  out.width = w;
  out.height = h;
  const ctx = out.getContext('2d');
  if (!ctx) return null;
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = 'high';
  ctx.drawImage(src, 0, 0, w, h);
  return out.toDataURL('image/png');
}

sessionEnv.current = {
  client: {
    view: (canvas, callbacks) => client.view(canvas, callbacks),
    connect: (code, options, view, onEvent, clipboard) => client.connect(code, options, view, onEvent, clipboard),
    command: (message) => client.command(message),
    fileChunk: (sid, file, bytes) => client.fileChunk(sid, file, bytes),
  },
  now: () => performance.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (t) => clearTimeout(t as number),
  makeCanvas: () => document.createElement('canvas'),
  makeInput: (canvas, connected, send) => new InputCapture(canvas, connected, send),
  makeAudio: (attach) => new AudioPlayback(attach),
  makeMic: (attach) => new MicCapture(attach),
  devicePixelRatio: () => window.devicePixelRatio || 1,
  cursorUrl,
  makePictureTrack: () => browserPictureTrack(document),
};
devicesBackend.current = {
  load: () => DesktopAdapter.loadDevices(),
  save: (devices: Device[]) => DesktopAdapter.saveDevices(devices),
};
shell.current = {
  destroyWindow: () => void DesktopAdapter.frame.destroy().catch(() => {}),
  switchToHost: () => DesktopAdapter.switchToHost(),
};
consoleShell.current = {
  setLanguage: (l) => void DesktopAdapter.setLanguage(l).catch(() => {}),
  logout: () => void client.logout().catch(() => {}),
  copy: (text) => navigator.clipboard.writeText(text),
  frame: DesktopAdapter.frame,
};
sessionShell.current = {
  clipboardText: () => DesktopAdapter.localClipboardText(),
  toggleImmersive,
};

export async function setFullscreen(on: boolean): Promise<void> {
  try {
    if (on) {
      if (!document.fullscreenElement) await document.documentElement.requestFullscreen();
      await (navigator as { keyboard?: { lock?(): Promise<void> } }).keyboard?.lock?.();
    } else {
      (navigator as { keyboard?: { unlock?(): void } }).keyboard?.unlock?.();
      if (document.fullscreenElement) await document.exitFullscreen();
    }
  } catch {
    /* the web view may refuse; the window's own full screen follows below */
  }
  await DesktopAdapter.setWindowFullscreen(on).catch(() => {});
}

export function toggleImmersive(): void {
  const on = !store.get().immersive;
  store.setImmersive(on);
  void setFullscreen(on);
}

// The browser tests build sessions on this; only a bundle built for the tests has it.
declare const __TESSARY_TEST_HOOKS__: boolean | undefined;
if (typeof __TESSARY_TEST_HOOKS__ !== 'undefined' && __TESSARY_TEST_HOOKS__)
  (globalThis as Record<string, unknown>).__tessaryConsole = { client, InputCapture, AudioPlayback, audioChanging, MicCapture, probeDecoders, store, openSession, presetSettings };

function useConsoleWiring(): void {
  useEffect(() => {
    const offs: (() => void)[] = [];
    // A language the shell announces is newer than the one in an answer read before it came, so
    // an answer that arrives later doesn't put the old language back.
    let announced = false;
    offs.push(
      DesktopAdapter.onLangChanged((l) => {
        const lang = asLang(l);
        if (!lang) return;
        announced = true;
        applyLanguage(lang);
      }),
    );
    client.appInfo().then(
      (info) => {
        store.setApp(info as AppInfo);
        const l = asLang((info as AppInfo).lang);
        if (l && !announced) applyLanguage(l);
      },
      () => {},
    );
    void client.serverStatus().then((s: ServerState) => store.setServer(s));
    offs.push(client.onServerStatus((s) => store.setServer(s)));
    offs.push(client.onHostOnline((code) => store.hostOnline(code)));
    void loadSavedDevices();
    void probeDecoders().then((d) => store.setDecoders(d));
    // The sound's context, made while nothing waits on the page: its first making holds the page
    // until the browser's audio service has started.
    if (typeof requestIdleCallback === 'function') {
      const idle = requestIdleCallback(() => prepareAudio(), { timeout: 2000 });
      offs.push(() => cancelIdleCallback(idle));
    }
    store.setAccount(client.account());
    offs.push(client.onAccount((a: Account) => store.setAccount(a)));
    offs.push(DesktopAdapter.frame.onCloseRequested(() => confirmClose()));
    // The window has no decorations: its title bar moves it.
    offs.push(installDragRegions(DesktopAdapter.frame));
    const key = (e: KeyboardEvent) => {
      const act = shortcutOf(e);
      if (act) {
        e.preventDefault();
        act();
        return;
      }
      if (e.key === 'F5' || ((e.ctrlKey || e.metaKey) && BLOCKED.has(e.key.toLowerCase()))) e.preventDefault();
    };
    const menu = (e: MouseEvent) => {
      if (!(e.target instanceof HTMLInputElement || e.target instanceof HTMLTextAreaElement)) e.preventDefault();
    };
    const fsChange = () => {
      if (!document.fullscreenElement && store.get().immersive) store.setImmersive(false);
    };
    document.addEventListener('keydown', key);
    document.addEventListener('contextmenu', menu);
    document.addEventListener('fullscreenchange', fsChange);
    offs.push(DesktopAdapter.onWindowFullscreenExit(() => store.get().immersive && store.setImmersive(false)));
    return () => {
      document.removeEventListener('keydown', key);
      document.removeEventListener('contextmenu', menu);
      document.removeEventListener('fullscreenchange', fsChange);
      for (const off of offs) off();
    };
  }, []);
}

export default function App() {
  useLanguage();
  useConsoleWiring();
  const immersive = useStore((s) => s.immersive);
  const account = useStore((s) => s.account);
  const view = useStore((s) => s.view);
  const sessions = useStore((s) => s.sessions) as RemoteSession[];
  const was = useRef(immersive);
  useEffect(() => {
    if (was.current && !immersive) void setFullscreen(false);
    was.current = immersive;
  }, [immersive]);
  const current = sessions.find((s) => s.id === view);
  let main;
  if (account.required && !account.name && !account.checking) main = <LoginView login={(u, p) => client.login(u, p)} />;
  else if (view === 'grid' && sessions.length > 0) main = <GridView />;
  else if (current) main = <SessionView key={current.id} session={current} />;
  else main = <ConnectForm />;
  return (
    <div className={`app${immersive ? ' immersive' : ''}`}>
      {!immersive && <TitleBar />}
      <main className="main">{main}</main>
      <ConfirmDialog />
    </div>
  );
}
