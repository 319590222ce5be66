import Logo, { invoke } from './Logo';
import { translate } from './lib/i18n';

interface Request {
  sessionId: string;
  name: string;
  ip: string;
  safety: string | null;
  timeout: number;
}

export default function ApprovalView() {
  const req = (globalThis as { __CORVANTIS_REQUEST__?: Request }).__CORVANTIS_REQUEST__;
  const answer = (allow: boolean) => {
    if (req) invoke('answer_request', { sessionId: req.sessionId, allow }).catch(() => {});
  };
  return (
    <main className="approval">
      <Logo size={40} />
      <h1>{translate('approval.title')}</h1>
      <p>{req ? `${req.name} (${req.ip})` : ''}</p>
      <button onClick={() => answer(false)}>✕</button>
      <button onClick={() => answer(true)}>✓</button>
    </main>
  );
}
