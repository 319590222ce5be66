// The quick-support window: the codes the user reads out, and who is connected.
import { useEffect, useState } from 'react';
import Logo, { invoke } from './Logo';
import { listen, type Unlisten } from './lib/desktop/event';
import { translate } from './lib/i18n';

export interface QuickStatus {
  online: boolean;
  code: number | null;
  pairing: string | null;
  technicians: string[];
  waiting: number;
}

// Each host window carries its own copy: neither loads the other's module.
const formatCode = (c: string) => (c.length === 6 ? `${c.slice(0, 3)} ${c.slice(3)}` : c);

export function codeText(s: QuickStatus | null): string {
  if (!s || typeof s.code !== 'number') return '\u2014 \u2014 \u2014';
  return formatCode(String(s.code).padStart(6, '0'));
}

export function statusOf(s: QuickStatus | null): { line: string; cls: 'busy' | 'ok' | 'off' } {
  const techs = s && Array.isArray(s.technicians) ? s.technicians.map(String) : [];
  if (!s?.online) return { line: translate('quick.connecting'), cls: 'off' };
  if (techs.length) return { line: translate('quick.inSession', { names: techs.join(', ') }), cls: 'busy' };
  if (Number(s.waiting) > 0) return { line: translate('quick.waiting'), cls: 'ok' };
  return { line: translate('quick.ready'), cls: 'ok' };
}

export default function QuickView({ initial, disconnect }: { initial?: QuickStatus; disconnect?: () => void }) {
  const [fetched, setStatus] = useState<QuickStatus | null>(null);
  const status = initial ?? fetched;
  useEffect(() => {
    if (initial) return;
    let live = true;
    let heard = false;
    let off: Unlisten | null = null;
    // The shell sends events only to a window whose subscription it has taken, so the state is
    // asked for after that: a change between the two would otherwise never reach the window. An
    // answer that comes after an event is older than it, and is dropped.
    const ask = () =>
      live &&
      invoke<QuickStatus>('quick_status').then(
        (s) => live && !heard && setStatus(s),
        () => {},
      );
    listen<QuickStatus>('quick-status', (s) => {
      heard = true;
      if (live) setStatus(s);
    }).then(
      (un) => {
        if (live) off = un;
        else un();
        ask();
      },
      ask,
    );
    return () => {
      live = false;
      off?.();
    };
  }, [initial]);
  const { line, cls } = statusOf(status);
  const pairing = typeof status?.pairing === 'string' && status.pairing !== '' ? status.pairing : null;
  const kick = disconnect ?? (() => void invoke('quick_disconnect').catch(() => {}));
  return (
    <main className="quick">
      <header className="qk-head">
        <Logo size={46} />
        <div>
          <div className="ap-brand">Corvantis</div>
          <h1 className="qk-title">{translate('quick.title')}</h1>
        </div>
      </header>
      <div className={`qk-status ${cls}`}>
        <span className={`qk-dot ${cls}`} />
        <span>{line}</span>
      </div>
      <p className="qk-hint">{translate('quick.hint')}</p>
      <div className="qk-codes">
        <div className="qk-code">
          <div className="qk-label">{translate('quick.code')}</div>
          <div className="qk-digits">{codeText(status)}</div>
        </div>
        {pairing !== null && (
          <div className="qk-code">
            <div className="qk-label">{translate('quick.pairing')}</div>
            <div className="qk-digits small">{formatCode(pairing)}</div>
          </div>
        )}
      </div>
      {cls === 'busy' && (
        <button className="ap-btn decline qk-kick" onClick={kick}>
          {translate('quick.disconnect')}
        </button>
      )}
      <footer className="qk-foot">{translate('quick.foot')}</footer>
    </main>
  );
}
