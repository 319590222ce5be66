// The host's approval prompt: who asks, the safety code, Allow or Decline, and the host's wait.
import { useEffect, useRef, useState } from 'react';
import Logo, { invoke } from './Logo';
import { translate } from './lib/i18n';

export interface ApprovalRequest {
  sessionId: string;
  name: string;
  ip: string;
  safety: string | null;
  timeout: number;
}

/** The injected request, or null unless it is an object with a text `sessionId`. */
export function readRequest(): ApprovalRequest | null {
  const r = (globalThis as { __CORVANTIS_REQUEST__?: unknown }).__CORVANTIS_REQUEST__;
  if (typeof r !== 'object' || r === null || typeof (r as ApprovalRequest).sessionId !== 'string') return null;
  return r as ApprovalRequest;
}

// These windows don't load the console's modules, so the rule lives here too.
export const formatCode = (c: string) => (c.length === 6 ? `${c.slice(0, 3)} ${c.slice(3)}` : c);

const defaultAnswer = (sessionId: string) => (allow: boolean) => {
  invoke('answer_request', { sessionId, allow }).catch(() => {});
};

export default function ApprovalView({ request, onAnswer }: { request: ApprovalRequest; onAnswer?: (allow: boolean) => void }) {
  const [left, setLeft] = useState(() => Math.max(0, Math.floor(Number(request.timeout) || 0)));
  const [answered, setAnswered] = useState(false);
  const once = useRef(false);
  const decline = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    const t = setInterval(() => setLeft((s) => Math.max(0, s - 1)), 1000);
    return () => clearInterval(t);
  }, []);
  useEffect(() => decline.current?.focus(), []);
  const answer = (allow: boolean) => {
    if (once.current) return;
    once.current = true;
    setAnswered(true);
    (onAnswer ?? defaultAnswer(request.sessionId))(allow);
  };
  const name = typeof request.name === 'string' && request.name !== '' ? request.name : translate('approval.unknown');
  const safety = typeof request.safety === 'string' && request.safety !== '' ? request.safety : null;
  return (
    <main className="approval">
      <header className="ap-head">
        <Logo size={44} />
        <div>
          <div className="ap-brand">Corvantis</div>
          <h1 className="ap-title">{translate('approval.title')}</h1>
        </div>
      </header>
      <section className="ap-who">
        <div className="ap-name ellipsis clamp2">{name}</div>
        <div className="ap-ip ellipsis clamp2">{translate('approval.from', { ip: String(request.ip ?? '') })}</div>
      </section>
      <p className="ap-body">{translate('approval.body')}</p>
      {safety !== null && (
        <section className="ap-safety" title={translate('approval.safetyHint')}>
          <div className="ap-label">{translate('approval.safety')}</div>
          <div className="ap-code ellipsis">{formatCode(safety)}</div>
        </section>
      )}
      <div className="ap-actions">
        <button ref={decline} className="ap-btn decline" disabled={answered} onClick={() => answer(false)}>
          {translate('approval.decline')}
        </button>
        <button className="ap-btn allow" disabled={answered} onClick={() => answer(true)}>
          {translate('approval.allow')}
        </button>
      </div>
      <div className="ap-timer">{translate('approval.countdown', { s: left })}</div>
    </main>
  );
}
