import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import { FakeClock } from '../media/testclock';
import { ConsoleClient } from './client';

describe('console text of any shape', () => {
  it('is taken without throwing, and stays routed by type', async () => {
    const clock = new FakeClock();
    const worker = { onmessage: null as ((ev: MessageEvent) => void) | null, postMessage() {} };
    const client = new ConsoleClient(async () => 'ws://127.0.0.1:1/x', {
      worker,
      now: clock.now,
      timeOrigin: () => 0,
      setTimeout: clock.setTimer,
      clearTimeout: clock.clearTimer,
      setInterval: clock.setInterval,
      storage: () => null,
      offscreen: (c) => ({ canvas: c, transfer: [] }),
    });
    await new Promise((r) => setTimeout(r, 0));
    worker.onmessage!({ data: { t: 'open' } } as MessageEvent);
    const p = client.call('ping').catch(() => 'rejected');
    const shaped = fc.record(
      {
        type: fc.constantFrom('reply', 'server', 'event', 'hostOnline', 'account', 'other'),
        // Never the pending call's id: a random reply to it would settle it with any value.
        id: fc.oneof(fc.integer().filter((n) => n !== 1), fc.string(), fc.constant(null)),
        ch: fc.oneof(fc.integer(), fc.string()),
        event: fc.jsonValue(),
        account: fc.jsonValue(),
        state: fc.jsonValue(),
        ok: fc.jsonValue(),
      },
      { requiredKeys: ['type'] },
    );
    fc.assert(
      fc.property(fc.oneof(fc.jsonValue().map((v) => JSON.stringify(v)), shaped.map((v) => JSON.stringify(v)), fc.string()), (text) => {
        worker.onmessage!({ data: { t: 'text', text } } as MessageEvent);
      }),
      { numRuns: 2000 },
    );
    expect(typeof client.account().required).toBe('boolean');
    worker.onmessage!({ data: { t: 'text', text: JSON.stringify({ type: 'reply', id: 1, ok: 'pong' }) } } as MessageEvent);
    expect(['pong', 'rejected']).toContain(await p);
  });
});
