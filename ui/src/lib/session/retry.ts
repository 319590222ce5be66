// When a failed session is tried again: the rule for each kind of failure, the count and the
// timer it keeps, and the guard that makes the late results of an abandoned attempt harmless.
import { OneTimer, type SessionEnv } from './env';

export const MAX_RETRIES = 30;
export const OFFLINE_RETRY_MS = 60000;
export const LINK_RETRY_MS = 5000;
export const backoffMs = (retries: number) => Math.min(1000 * 2 ** Math.min(retries, 3), 8000);

export const FINAL_KINDS = new Set([
  'codeNotFound', 'rateLimited', 'invalidCode', 'kicked', 'hostKeyChanged', 'pairingRequired', 'pairingFailed',
  'pairingUnavailable', 'peerIncompatible',
]);
export const LINK_KINDS = new Set(['notConnected', 'serverLost', 'serverUnreachable', 'consoleLost']);

export type RetryStep =
  | { state: 'closed' }
  | { state: 'waiting' | 'reconnecting'; delayMs: number; retries: number };

/**
 * What follows a failure of `kind` after `retries` counted ones. `announced`: the relay announced
 * the host online since the failed attempt began, so an offline host is worth trying at once.
 * Only the back-off rule counts; waiting for a host starts the count afresh.
 */
export function retryStep(kind: string, retries: number, announced: boolean): RetryStep {
  if (kind === 'hostOffline') return { state: 'waiting', delayMs: announced ? 0 : OFFLINE_RETRY_MS, retries: 0 };
  if (FINAL_KINDS.has(kind)) return { state: 'closed' };
  if (LINK_KINDS.has(kind)) return { state: 'reconnecting', delayMs: LINK_RETRY_MS, retries };
  if (retries >= MAX_RETRIES) return { state: 'closed' };
  return { state: 'reconnecting', delayMs: backoffMs(retries), retries: retries + 1 };
}

/** A session's retries: the failures counted, the pending retry, and what the relay announced. */
export class RetrySchedule {
  /** Failures counted by the back-off rule. */
  count = 0;
  /** When the current attempt began. */
  attemptAt = 0;
  /** When the relay last announced the host online. */
  onlineAt = -1;
  private readonly timer: OneTimer;

  constructor(private readonly env: Pick<SessionEnv, 'now' | 'setTimeout' | 'clearTimeout'>) {
    this.timer = new OneTimer(env);
  }

  began(): void {
    this.attemptAt = this.env.now();
  }

  announced(): void {
    this.onlineAt = this.env.now();
  }

  /** Cancels the pending retry and tells what follows a failure of `kind`, counting it by its rule. */
  after(kind: string): RetryStep {
    this.cancel();
    const step = retryStep(kind, this.count, this.onlineAt >= this.attemptAt);
    if (step.state !== 'closed') this.count = step.retries;
    return step;
  }

  start(fn: () => void, ms: number): void {
    this.timer.start(fn, ms);
  }

  cancel(): void {
    this.timer.cancel();
  }
}

export class AttemptGuard {
  generation = 0;
  pending: number | null = null;
  begin(): number {
    this.pending = ++this.generation;
    return this.generation;
  }
  accepts(g: number): boolean {
    return g === this.generation;
  }
  finish(g: number): void {
    if (this.pending === g) this.pending = null;
  }
  invalidate(): void {
    this.generation++;
    this.pending = null;
  }
  get attempting(): boolean {
    return this.pending !== null;
  }
}
