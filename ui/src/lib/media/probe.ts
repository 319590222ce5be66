// Which codecs the web view decodes, and which one a session should ask the host for.
import type { CodecName } from './record';

const PROBES: [CodecName, string, HardwareAcceleration][] = [
  ['h264', 'avc1.640033', 'no-preference'],
  ['h265', 'hvc1.1.6.L153.B0', 'prefer-hardware'],
  ['av1', 'av01.0.13M.08', 'prefer-hardware'],
];

let probe: Promise<CodecName[]> | null = null;

export function probeDecoders(): Promise<CodecName[]> {
  probe ??= (async () => {
    const out: CodecName[] = [];
    for (const [codec, codecStr, hardwareAcceleration] of PROBES) {
      try {
        const r = await VideoDecoder.isConfigSupported({
          codec: codecStr,
          codedWidth: 1920,
          codedHeight: 1080,
          optimizeForLatency: true,
          hardwareAcceleration,
        });
        if (r.supported) out.push(codec);
      } catch {
        /* a rejected question skips the codec */
      }
    }
    if (!out.includes('h264')) out.unshift('h264');
    return out;
  })();
  return probe;
}

export function acceptable(codec: CodecName, decoders: readonly string[], hostCodecs: readonly string[] | null): boolean {
  if (codec === 'h264') return true;
  return decoders.includes(codec) && (hostCodecs === null || hostCodecs.includes(codec));
}

export function preferredCodec(decoders: readonly string[], hostCodecs: readonly string[] | null): CodecName {
  for (const c of ['av1', 'h265', 'h264'] as const) if (acceptable(c, decoders, hostCodecs)) return c;
  return 'h264';
}
