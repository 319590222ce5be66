import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import WebSocket from 'ws';
import { loadScenario, ScriptedConsole } from '../console/scripted-console';

describe('scripted console', () => {
  it('replays a scenario file on the session channel and keeps what the client sends', async () => {
    const steps = loadScenario(join(import.meta.dirname, '../console/scenarios/approval-then-video.jsonl'));
    const c = await ScriptedConsole.start({ stream: steps, sid: 4 });
    const ws = new WebSocket(c.url);
    const got: (string | Buffer)[] = [];
    ws.on('message', (d, bin) => got.push(bin ? (d as Buffer) : d.toString()));
    await new Promise((r) => ws.once('open', r));
    ws.send(JSON.stringify({ id: 1, cmd: 'connect', code: '123456', ch: 9 }));
    ws.send(Buffer.from([1, 4, 0, 0, 0, 5, 0, 0, 0]));
    const end = Date.now() + 3000;
    while (!got.some((g) => typeof g !== 'string') && Date.now() < end) await new Promise((r) => setTimeout(r, 10));
    ws.close();
    await c.stop();
    const texts = got.filter((g): g is string => typeof g === 'string').map((t) => JSON.parse(t));
    expect(texts.find((t) => t.type === 'reply')).toMatchObject({ id: 1, ok: { sid: 4 } });
    expect(texts.filter((t) => t.type === 'event').map((t) => [t.ch, t.event.type])).toEqual([
      [9, 'awaitingApproval'],
      [9, 'hello'],
    ]);
    const bin = got.find((g) => typeof g !== 'string') as Buffer;
    expect(bin.readUInt32LE(0)).toBe(9);
    expect(bin.length).toBe(4 + 25);
    expect(c.binaries().map((b) => [...b.bin!])).toEqual([[1, 4, 0, 0, 0, 5, 0, 0, 0]]);
  });
});
