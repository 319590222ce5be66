// The page's one console client, created when the console module loads.
import ConsoleWorker from '../../console-worker.ts?worker';
import { ConsoleClient } from './client';
import { DesktopAdapter } from './desktop';

export function createConsole(): ConsoleClient {
  const worker = new ConsoleWorker();
  return new ConsoleClient(() => DesktopAdapter.consoleUrl(), {
    worker,
    now: () => performance.now(),
    timeOrigin: () => performance.timeOrigin,
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (t) => clearTimeout(t as number),
    setInterval: (fn, ms) => setInterval(fn, ms),
    storage: () => localStorage,
  });
}
