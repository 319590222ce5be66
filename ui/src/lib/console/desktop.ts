// The desktop application's commands and events, as the console views use them.
import { invoke } from '../desktop/core';
import { subscribe, type Unlisten } from '../desktop/event';
import { currentWindow } from '../desktop/window';

export const DesktopAdapter = {
  kind: 'desktop' as const,
  consoleUrl: () => invoke<string>('console_url'),
  localClipboardText: () => invoke<string>('clipboard_text'),
  switchToHost: () => invoke<void>('switch_to_host'),
  loadDevices: () => invoke<unknown[]>('devices_load'),
  saveDevices: (devices: unknown[]) => invoke<void>('devices_save', { devices }),
  setLanguage: (lang: 'pt' | 'en') => invoke<void>('set_language', { lang }),
  onLangChanged: (fn: (lang: string) => void): Unlisten => subscribe<string>('lang-changed', fn),
  setWindowFullscreen: (on: boolean) => invoke<void>('set_fullscreen', { on }),
  onWindowFullscreenExit(fn: () => void): Unlisten {
    return currentWindow().onResized(() => {
      invoke<boolean>('window_fullscreen').then(
        (full) => {
          if (!full) fn();
        },
        () => {},
      );
    });
  },
  get frame() {
    return currentWindow();
  },
};
