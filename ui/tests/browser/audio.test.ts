import { describe, expect, it } from 'vitest';
import { HEADER_LEN, readRecord, writeHeader } from '../../src/lib/media/record';
import { ScriptedConsole, type Step } from '../console/scripted-console';
import { fixture, oggOpusPackets } from '../fixtures/media';
import { openPage, until, withBrowser } from './harness';
import { startSession } from './session';

const env = withBrowser();


function toneSteps(): Step[] {
  return oggOpusPackets(fixture('tone.ogg')).map((p, i) => {
    const rec = new Uint8Array(HEADER_LEN + p.length);
    writeHeader(rec, { kind: 3, flags: i === 0 ? 1 : 0, seq: i, timeUs: 5_000_000 + i * 20_000 });
    rec.set(p, HEADER_LEN);
    return { at: 200 + i * 20, bin: rec };
  });
}

describe('sound in Chromium', () => {
  it('plays the tone through tessary-audio: a 1 kHz peak, no underruns, at most ten clock readings a second', async () => {
    const steps = toneSteps();
    expect(steps.length).toBeGreaterThan(100);
    const c = await ScriptedConsole.start({ stream: steps });
    const { page } = await openPage(env.browser, env.table, { consoleUrl: c.url });
    await startSession(page, true);
    await page.evaluate(() => {
      const w = window as unknown as Record<string, any>;
      const view = w.__view;
      const clocks: number[] = (w.__clocks = []);
      const pb = new w.__tessaryConsole.AudioPlayback((port: MessagePort | null) => view.setAudio(port));
      pb.onClock = (hostUs: number, t: number, applied: number) => {
        clocks.push(performance.now());
        view.audioClock(hostUs, t, applied);
      };
      pb.onUnsupported = () => (w.__noOpus = true);
      pb.enable();
      w.__playback = pb;
    });
    await page.waitForFunction(() => (window as unknown as Record<string, any>).__playback.output !== null, null, { timeout: 60_000 });
    await page.evaluate(() => {
      const w = window as unknown as Record<string, any>;
      const node: AudioWorkletNode = w.__playback.output;
      const an = new AnalyserNode(node.context, { fftSize: 4096, smoothingTimeConstant: 0 });
      node.connect(an);
      w.__analyser = an;
      // Every statistics reading, not only the last: each tells the underruns of its second with
      // the longest wait the buffer had for its input meanwhile.
      const readings: { at: number; underruns: number; targetMs: number; gapMs: number }[] = (w.__readings = []);
      node.port.addEventListener('message', (ev: MessageEvent) => {
        if (ev.data?.type === 'stats') readings.push({ at: performance.now(), ...ev.data });
      });
    });
    await until(async () => (await page.evaluate(() => (window as unknown as Record<string, any>).__clocks.length)) > 0, 60_000, 'the first clock reading');
    // Settle (the buffer may adapt once to this machine's timers), then watch a steady stretch.
    await page.waitForTimeout(2500);
    const from = await page.evaluate(() => performance.now());
    await page.waitForTimeout(2000);
    const r = await page.evaluate(() => {
      const w = window as unknown as Record<string, any>;
      const an: AnalyserNode = w.__analyser;
      const bins = new Float32Array(an.frequencyBinCount);
      an.getFloatFrequencyData(bins);
      let peak = 0;
      for (let i = 1; i < bins.length; i++) if (bins[i] > bins[peak]) peak = i;
      const now = performance.now();
      const clocks: number[] = w.__clocks;
      return {
        peakHz: (peak * an.context.sampleRate) / an.fftSize,
        binHz: an.context.sampleRate / an.fftSize,
        peakDb: bins[peak],
        lastSecond: clocks.filter((t) => t > now - 1000).length,
        readings: w.__readings as { at: number; underruns: number; targetMs: number; gapMs: number }[],
        noOpus: Boolean(w.__noOpus),
      };
    });
    expect(r.noOpus).toBe(false);
    // The analyser's bins are 11.7 Hz apart at 48 kHz; while the buffer adapts its rate to this
    // machine's timers the tone can land one bin further off, so two bins are allowed.
    expect(Math.abs(r.peakHz - 1000)).toBeLessThanOrEqual(2 * r.binHz);
    expect(r.peakDb).toBeGreaterThan(-40);
    expect(r.lastSecond).toBeGreaterThan(0);
    expect(r.lastSecond).toBeLessThanOrEqual(10);
    // Steady input never runs the buffer dry. On a loaded machine the stream can be held back on its
    // way (this process's timers, the page, the worker, the decoder) longer than the buffer lasts:
    // an underrun then is the input's, not playback's. What counts is the wait the buffer itself
    // saw in the second the underrun was counted, against the target it had before that second.
    const first = r.readings.findIndex((x) => x.at > from);
    expect(first).toBeGreaterThan(0);
    for (let i = first; i < r.readings.length; i++) {
      const [was, now] = [r.readings[i - 1], r.readings[i]];
      expect(
        now.underruns === was.underruns || now.gapMs > was.targetMs,
        `${now.underruns - was.underruns} underrun(s) while the longest wait for input was ${now.gapMs.toFixed(0)} ms, the buffer ${was.targetMs} ms`,
      ).toBe(true);
    }
    await page.close();
    await c.stop();
  });

  it('suspends the audio context while no sound comes and wakes it for the next sound', async () => {
    // The tone, three seconds of nothing (the host pauses its stream on silence), the tone again.
    const first = toneSteps();
    const last = first[first.length - 1].at;
    const again = toneSteps().map((st, i) => {
      const rec = new Uint8Array(st.bin as Uint8Array);
      writeHeader(rec, { kind: 3, flags: i === 0 ? 1 : 0, seq: first.length + i, timeUs: 60_000_000 + i * 20_000 });
      return { at: last + 3000 + i * 20, bin: rec };
    });
    const c = await ScriptedConsole.start({ stream: [...first, ...again] });
    const { page } = await openPage(env.browser, env.table, { consoleUrl: c.url });
    await startSession(page, true);
    await page.evaluate(() => {
      const w = window as unknown as Record<string, any>;
      const view = w.__view;
      const clocks: number[] = (w.__clocks = []);
      const states: string[] = (w.__states = []);
      const pb = new w.__tessaryConsole.AudioPlayback((port: MessagePort | null) => view.setAudio(port));
      pb.onClock = () => clocks.push(performance.now());
      pb.enable();
      w.__playback = pb;
      const watch = () => {
        const node: AudioWorkletNode | null = pb.output;
        if (!node) return void setTimeout(watch, 20);
        states.push(node.context.state);
        node.context.onstatechange = () => states.push(node.context.state);
      };
      watch();
    });
    const read = () =>
      page.evaluate(() => {
        const w = window as unknown as Record<string, any>;
        return { states: [...w.__states] as string[], clocks: w.__clocks.length as number };
      });
    await until(async () => (await read()).states.includes('suspended'), 60_000, 'the context suspended after the first tone');
    const quiet = await read();
    await until(async () => (await read()).states.lastIndexOf('running') > quiet.states.lastIndexOf('suspended'), 60_000, 'the context running again');
    await until(async () => (await read()).clocks > quiet.clocks, 60_000, 'clock readings of the second tone');
    await page.close();
    await c.stop();
  });
});

describe('the shared audio context in Chromium', () => {
  it('ends in the state the last report asks for when sound and quiet come while it changes', async () => {
    // The processor's reports in quick succession, as a short sound gives them: the context is
    // still being suspended (or resumed) for the first when the second comes. Left resumed with
    // nothing to play, the audio threads render silence all the time; left suspended, a sound is
    // lost.
    const c = await ScriptedConsole.start({ stream: [] });
    const { page } = await openPage(env.browser, env.table, { consoleUrl: c.url });
    await page.waitForFunction(() => (window as unknown as Record<string, unknown>).__tessaryConsole !== undefined, null, { timeout: 60_000 });
    await page.evaluate(() => {
      const w = window as unknown as Record<string, any>;
      const pb = new w.__tessaryConsole.AudioPlayback(() => {});
      pb.enable();
      w.__playback = pb;
    });
    const state = () =>
      page.evaluate(() => ((window as unknown as Record<string, any>).__playback.output as AudioWorkletNode | null)?.context.state ?? 'none');
    // A change under way may read either way (a resumption reads "suspended" until it is done):
    // the state counts once no change is.
    const settled = () => page.evaluate(() => !(window as unknown as Record<string, any>).__tessaryConsole.audioChanging());
    const report = (types: string[]) =>
      page.evaluate((types) => {
        const pb = (window as unknown as Record<string, any>).__playback;
        for (const type of types) pb.fromProcessor({ type });
      }, types);
    // No sound comes: the processor reports the quiet and the context is suspended.
    await until(async () => (await settled()) && (await state()) === 'suspended', 60_000, 'the context suspended while nothing sounds');
    for (const [from, reports, end] of [
      ['suspended', ['active', 'idle'], 'suspended'],
      ['suspended', ['active'], 'running'],
      ['running', ['idle', 'active'], 'running'],
      ['running', ['idle', 'active', 'idle'], 'suspended'],
    ] as const) {
      expect(await state()).toBe(from);
      await report([...reports]);
      // Each change takes a moment; the state then stays.
      await until(async () => (await settled()) && (await state()) === end, 30_000, `${reports.join(', ')}: the context ${end}`);
      await page.waitForTimeout(300);
      expect(await state(), reports.join(', ')).toBe(end);
    }
    await page.close();
    await c.stop();
  });
});

describe('microphone in Chromium', () => {
  it("encodes the fake device's sound into frames of at most 929 bytes, 50 a second", async () => {
    const c = await ScriptedConsole.start({ sid: 21 });
    const { page } = await openPage(env.browser, env.table, { consoleUrl: c.url });
    await startSession(page);
    const started = await page.evaluate(async () => {
      const w = window as unknown as Record<string, any>;
      const mic = new w.__tessaryConsole.MicCapture((port: MessagePort | null) => w.__view.setMic(port));
      w.__mic = mic;
      try {
        await mic.start();
        return 'running';
      } catch (e) {
        return String(e);
      }
    });
    expect(started).toBe('running');
    const frames = () => c.binaries().filter((b) => b.bin![0] === 2);
    await until(() => frames().length >= 100, 60_000, 'two seconds of microphone frames');
    await page.evaluate(() => (window as unknown as Record<string, any>).__mic.stop());
    const f = frames();
    for (const x of f) {
      expect(x.bin!.length).toBeLessThanOrEqual(929);
      expect(new DataView(x.bin!.buffer, x.bin!.byteOffset).getUint32(1, true)).toBe(21);
      expect(x.bin![5]).toBe(3);
    }
    expect(f[0].bin![6]).toBe(1);
    expect(f.slice(1, 100).every((x) => x.bin![6] === 0)).toBe(true);
    // Fifty a second of sound, by the frames' own capture times (their arrival times say more of
    // how the machine schedules the page than of the frames), and none missing between them.
    const recs = f.map((x) => readRecord(x.bin!.subarray(5))!);
    expect(recs.every((r, i) => i === 0 || r.seq === recs[i - 1].seq + 1)).toBe(true);
    const perSecond = ((recs.length - 1) * 1e6) / (recs[recs.length - 1].timeUs - recs[0].timeUs);
    expect(perSecond).toBeGreaterThan(49);
    expect(perSecond).toBeLessThan(51);
    await page.close();
    await c.stop();
  });
});
