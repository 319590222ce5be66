import { useEffect, useState } from 'react';
import Logo, { invoke } from './Logo';
import { subscribe } from './lib/desktop/event';
import { translate } from './lib/i18n';

interface QuickStatus {
  online: boolean;
  code: number | null;
  pairing: string | null;
  technicians: string[];
  waiting: number;
}

export default function QuickView() {
  const [status, setStatus] = useState<QuickStatus | null>(null);
  useEffect(() => {
    invoke<QuickStatus>('quick_status').then(setStatus, () => {});
    return subscribe<QuickStatus>('quick-status', setStatus);
  }, []);
  return (
    <main className="quick">
      <Logo size={40} />
      <h1>{translate('quick.title')}</h1>
      <p>{status?.code ?? '—'}</p>
    </main>
  );
}
