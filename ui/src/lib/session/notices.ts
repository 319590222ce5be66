// The one notice a session shows, and the host's sound-capture failure that goes with it: which
// of the host's reports replace, keep or clear the shown one.
import { translate } from '../i18n';
import { str } from './events';

export interface Notice {
  kind: string;
  [field: string]: unknown;
}

export const noticeText = (n: Notice): string => translate(`notice.${n.kind}`, n);

export class SessionNotices {
  notice: Notice | null = null;
  audioError: string | null = null;

  /** A new attempt starts with nothing shown. */
  reset(): void {
    this.notice = null;
    this.audioError = null;
  }

  /** A notice the host sent; `platform` is the host's own (an Android host can't take input). */
  onHost(n: Notice, platform: string | null): void {
    const shown = this.notice?.kind;
    // A recovery is never shown: it only takes away the failure it ends.
    if (n.kind === 'captureRecovered' || n.kind === 'audioRecovered') {
      if (n.kind === 'audioRecovered') this.audioError = null;
      if (shown === (n.kind === 'captureRecovered' ? 'captureFailed' : 'audioFailed')) this.notice = null;
      return;
    }
    if (n.kind === 'missingPermissions' && !n.screen && !n.input) {
      if (shown === 'missingPermissions' || shown === 'androidNoInput') this.notice = null;
      return;
    }
    if (n.kind === 'missingPermissions' && platform === 'android') {
      this.notice = { kind: 'androidNoInput' };
      return;
    }
    // The sound's failure stays in the sound menu; it shows over no other notice.
    if (n.kind === 'audioFailed') {
      this.audioError = str(n.detail);
      if (!this.notice || shown === 'audioFailed') this.notice = n;
      return;
    }
    this.notice = n;
  }

  /** Takes away the shown notice when it is of `kind`; true when it was. */
  clear(kind: string): boolean {
    if (this.notice?.kind !== kind) return false;
    this.notice = null;
    return true;
  }

  /** Sound that no longer plays has no failure to show; true when anything was cleared. */
  soundStopped(): boolean {
    if (this.audioError === null && this.notice?.kind !== 'audioFailed') return false;
    this.audioError = null;
    this.clear('audioFailed');
    return true;
  }
}
