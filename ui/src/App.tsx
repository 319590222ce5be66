// The console application. The views of the console build on the client, the input capture and
// the media handles created here.
import { useEffect, useState } from 'react';
import Logo from './Logo';
import { createConsole } from './lib/console/instance';
import { InputCapture } from './lib/console/input';
import type { ServerState } from './lib/console/client';
import { AudioPlayback } from './lib/media/playback';
import { MicCapture } from './lib/media/mic-capture';
import { probeDecoders } from './lib/media/probe';
import { translate } from './lib/i18n';
import { store } from './store';

export const client = createConsole();

probeDecoders().then((decoders) => store.setDecoders(decoders));

// Reachable from the developer tools and from the browser tests, which build sessions on it.
(globalThis as Record<string, unknown>).__tessaryConsole = { client, InputCapture, AudioPlayback, MicCapture, probeDecoders, store };

export default function App() {
  const [status, setStatus] = useState<ServerState>(client.status);
  useEffect(() => client.onServerStatus(setStatus), []);
  return (
    <div className="console">
      <header className="titlebar">
        <Logo size={20} />
        <span>{translate('app.title')}</span>
        <span className="status" data-state={status.state}>
          {translate(`server.${status.state}`)}
        </span>
      </header>
      <main id="sessions" />
    </div>
  );
}
