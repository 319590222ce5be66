import { describe, expect, it } from 'vitest';
import { annexbToAvc, avcC, codecString } from '../../src/lib/media/annexb';
import { ScriptedConsole } from '../console/scripted-console';
import { av1Units, fixture, h264Units, hevcUnits } from '../fixtures/media';
import { openPage, until, withBrowser } from './harness';
import { decodePng } from './png';
import { ackedSeqs, lateH264Session, pageLog, startSession, videoSteps } from './session';

const env = withBrowser();


function acks(c: ScriptedConsole) {
  return c.binaries().map((b) => {
    const dv = new DataView(b.bin!.buffer, b.bin!.byteOffset, b.bin!.length);
    return { len: b.bin!.length, type: b.bin![0], sid: b.bin!.length >= 5 ? dv.getUint32(1, true) : -1, seq: b.bin!.length >= 9 ? dv.getUint32(5, true) : -1 };
  });
}

describe('video in Chromium', () => {
  it('decodes and draws the H.264 fixture, follows its size change and acknowledges it', async () => {
    const aus = h264Units(fixture('h264.264'));
    expect(aus.length).toBe(50);
    const steps = videoSteps(aus, { codec: 0, size: (i) => (i < 30 ? [320, 240] : [256, 144]) });
    const c = await ScriptedConsole.start({ stream: steps, sid: 7 });
    const { page } = await openPage(env.browser, env.table, { consoleUrl: c.url });
    await startSession(page);
    await until(async () => (await pageLog(page)).filter((e) => e[0] === 'size').length >= 2, 60_000, 'both sizes');
    await until(() => acks(c).some((a) => a.seq === 50), 60_000, 'the last acknowledgement');
    await page.waitForTimeout(300);
    const log = await pageLog(page);
    expect(log.filter((e) => e[0] === 'size')).toEqual([
      ['size', 320, 240],
      ['size', 256, 144],
    ]);
    expect(log.filter((e) => e[0] === 'recovered').length).toBeGreaterThanOrEqual(2);
    expect(log.some((e) => e[0] === 'undecodable')).toBe(false);

    const shot = decodePng(await page.locator('#session').screenshot());
    expect([shot.width, shot.height]).toEqual([256, 144]);
    const near = (p: number[], q: number[]) => p.every((v, i) => Math.abs(v - q[i]) < 48);
    const { width: w, height: h } = shot;
    expect(near(shot.pixel(w / 4, h / 4), [255, 0, 0])).toBe(true);
    expect(near(shot.pixel((3 * w) / 4, h / 4), [0, 255, 0])).toBe(true);
    expect(near(shot.pixel(w / 4, (3 * h) / 4), [0, 0, 255])).toBe(true);
    expect(near(shot.pixel((3 * w) / 4, (3 * h) / 4), [255, 255, 255])).toBe(true);

    const a = acks(c);
    expect(a.every((x) => x.len === 9 && x.type === 1 && x.sid === 7)).toBe(true);
    expect(a.length).toBeLessThanOrEqual(50);
    for (let i = 1; i < a.length; i++) expect(a[i].seq).toBeGreaterThan(a[i - 1].seq);
    expect(a[a.length - 1].seq).toBe(50);
    await page.close();
    await c.stop();
  });

  it('acknowledges records that arrive every millisecond in order, the last for the newest', async () => {
    // The 8 ms spacing itself is judged against a manual clock in the unit tests; here only what
    // doesn't depend on the machine's speed: every frame is well formed and the numbers rise to
    // the last record's.
    const { console: c, page } = await lateH264Session(env.browser, env.table, { n: 30, sid: 3, gapMs: 1 });
    await until(() => ackedSeqs(c, 3).includes(30), 60_000, 'the last acknowledgement');
    await page.waitForTimeout(100);
    const seqs = ackedSeqs(c, 3);
    expect(acks(c).every((a) => a.len === 9 && a.type === 1 && a.sid === 3)).toBe(true);
    for (let i = 1; i < seqs.length; i++) expect(seqs[i]).toBeGreaterThan(seqs[i - 1]);
    expect(seqs[seqs.length - 1]).toBe(30);
    await page.close();
    await c.stop();
  });

  it('decodes the AVC form of the fixture with its avcC', async () => {
    const c = await ScriptedConsole.start();
    const { page } = await openPage(env.browser, env.table, { consoleUrl: c.url });
    const aus = h264Units(fixture('h264.264')).slice(0, 5);
    const key = annexbToAvc(aus[0].data);
    const chunks = aus.map((au) => [...annexbToAvc(au.data).data]);
    const frames = await page.evaluate(
      async ({ codec, desc, chunks }) => {
        let n = 0;
        let error = '';
        const d = new VideoDecoder({ output: (f) => (n++, f.close()), error: (e) => (error = String(e)) });
        d.configure({ codec, codedWidth: 320, codedHeight: 240, description: new Uint8Array(desc) });
        chunks.forEach((bytes, i) => d.decode(new EncodedVideoChunk({ type: i === 0 ? 'key' : 'delta', timestamp: i * 1000, data: new Uint8Array(bytes) })));
        await d.flush();
        return { n, error };
      },
      { codec: codecString('h264', aus[0].data), desc: [...avcC(key.sps!, key.pps!)], chunks },
    );
    expect(frames).toEqual({ n: 5, error: '' });
    await page.close();
    await c.stop();
  });

  it('probes ["h264"]; HEVC ends in undecodable h265 with every record acknowledged', async () => {
    const aus = hevcUnits(fixture('hevc.265'));
    const c = await ScriptedConsole.start({ stream: videoSteps(aus, { codec: 1, size: () => [320, 240], gapMs: 40 }), sid: 3 });
    const { page } = await openPage(env.browser, env.table, { consoleUrl: c.url });
    await startSession(page);
    expect(await page.evaluate(() => (window as unknown as { __tessaryConsole: { probeDecoders(): Promise<string[]> } }).__tessaryConsole.probeDecoders())).toEqual(['h264']);
    await until(async () => (await pageLog(page)).some((e) => e[0] === 'undecodable'), 60_000, 'undecodable');
    await until(() => acks(c).some((a) => a.seq === aus.length), 60_000, 'the last acknowledgement');
    // Every key frame tries again (choosing another codec is the session's business).
    const undecodable = (await pageLog(page)).filter((e) => e[0] === 'undecodable');
    expect(undecodable.length).toBeGreaterThanOrEqual(1);
    expect(undecodable.every((e) => e[1] === 'h265')).toBe(true);
    expect(c.texts().filter((t) => t.cmd === 'keyframe').every((t) => t.sid === 3)).toBe(true);
    await page.close();
    await c.stop();
  });

  it('decodes the AV1 fixture', async () => {
    const aus = av1Units(fixture('av1.obu'));
    expect(aus[0].key).toBe(true);
    const c = await ScriptedConsole.start({ stream: videoSteps(aus, { codec: 2, size: () => [320, 240] }) });
    const { page } = await openPage(env.browser, env.table, { consoleUrl: c.url });
    await startSession(page);
    await until(async () => (await pageLog(page)).some((e) => e[0] === 'size'), 60_000, 'a decoded AV1 picture');
    expect((await pageLog(page)).filter((e) => e[0] === 'size' || e[0] === 'undecodable')).toEqual([['size', 320, 240]]);
    await page.close();
    await c.stop();
  });
});
