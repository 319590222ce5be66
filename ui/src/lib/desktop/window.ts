// The current window's operations, each a framework command named after the window group.
import { invoke, windowLabel } from './core';
import { WindowEvents, subscribe, type Unlisten } from './event';

export interface AppWindow {
  label: string;
  minimize(): Promise<void>;
  unminimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  internalToggleMaximize(): Promise<void>;
  isMaximized(): Promise<boolean>;
  isFullscreen(): Promise<boolean>;
  setFocus(): Promise<void>;
  close(): Promise<void>;
  destroy(): Promise<void>;
  startDragging(): Promise<void>;
  onResized(fn: () => void): Unlisten;
  onCloseRequested(fn: () => boolean | Promise<boolean>): Unlisten;
}

export function currentWindow(): AppWindow {
  const label = windowLabel();
  const op = <T = void>(name: string) => () => invoke<T>(`plugin:window|${name}`, { label });
  const w: AppWindow = {
    label,
    minimize: op('minimize'),
    unminimize: op('unminimize'),
    toggleMaximize: op('toggle_maximize'),
    internalToggleMaximize: op('internal_toggle_maximize'),
    isMaximized: op<boolean>('is_maximized'),
    isFullscreen: op<boolean>('is_fullscreen'),
    setFocus: op('set_focus'),
    close: op('close'),
    destroy: op('destroy'),
    startDragging: op('start_dragging'),
    onResized: (fn) => subscribe(WindowEvents.resized, () => fn()),
    onCloseRequested: (fn) =>
      subscribe(WindowEvents.closeRequested, async () => {
        let allow = true;
        try {
          allow = await fn();
        } catch {
          allow = true;
        }
        if (allow) await w.destroy();
        else {
          await w.unminimize().catch(() => {});
          await w.setFocus().catch(() => {});
        }
      }),
  };
  return w;
}
