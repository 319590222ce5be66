// The texts the views show for a session's state and for why it failed.
import { toProblem, type Problem } from '../console/problem';
import { translate } from '../i18n';
import type { RemoteSession } from './session';

export const problemText = (p: Problem): string => translate(`problem.${p.kind}`, p);
export const errorText = (e: unknown): string => problemText(toProblem(e));

/** "30 fps · 12 ms" while live, else the state's text. */
export function sessionStatusText(s: RemoteSession): string {
  switch (s.state) {
    case 'live': {
      const rtt = s.stats.rttMs === null ? '\u2014' : String(Math.round(s.stats.rttMs));
      return `${Math.round(s.stats.fps)} fps \u00b7 ${rtt} ms`;
    }
    case 'reconnecting':
    case 'waiting':
    case 'approving':
    case 'connecting':
      return translate(`common.${s.state}`);
    default:
      return s.closedReason ? problemText(s.closedReason) : translate('common.disconnected');
  }
}
