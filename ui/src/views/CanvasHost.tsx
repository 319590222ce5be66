// The one drawing surface of a session, attached to whichever view shows it.
import { useLayoutEffect, useRef } from 'react';
import type { RemoteSession } from '../lib/session/session';

export function CanvasHost({ session, interactive }: { session: RemoteSession; interactive: boolean }) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    session.attach(el);
    session.setInteractive(interactive);
    if (interactive) session.focus();
    return () => {
      session.setInteractive(false);
      if (session.hostEl === el) session.detach();
    };
  }, [session, interactive]);
  const native = interactive && session.scaleMode === 'native';
  return <div ref={ref} className={`canvas-host${native ? ' native' : ''}`} />;
}
