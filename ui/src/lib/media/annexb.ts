// H.264 byte-stream helpers: codec strings from the sequence parameter set and the conversion
// from Annex-B (start codes) to AVC (length prefixes plus an avcC description).
import type { CodecName } from './record';

export const DEFAULT_AVC = 'avc1.640033';

const hex2 = (b: number) => b.toString(16).padStart(2, '0');

/** First SPS unit (from its header byte to the end of the payload), or null. */
export function findSps(p: Uint8Array): Uint8Array | null {
  for (let i = 0; i + 3 < p.length; i++) {
    if (p[i] === 0 && p[i + 1] === 0 && p[i + 2] === 1) {
      if ((p[i + 3] & 0x1f) === 7) return p.subarray(i + 3);
      i += 2;
    }
  }
  return null;
}

export function codecString(codec: CodecName, keyPayload?: Uint8Array): string {
  if (codec === 'h265') return 'hvc1.1.6.L153.B0';
  if (codec === 'av1') return 'av01.0.13M.08';
  const sps = keyPayload ? findSps(keyPayload) : null;
  if (!sps || sps.length < 4) return DEFAULT_AVC;
  return `avc1.${hex2(sps[1])}${hex2(sps[2])}${hex2(sps[3])}`;
}

/** Splits an Annex-B stream into units, dropping the zero bytes before each start code. */
export function splitUnits(p: Uint8Array): Uint8Array[] {
  const starts: number[] = [];
  const ends: number[] = [];
  for (let i = 0; i + 2 < p.length; i++) {
    if (p[i] === 0 && p[i + 1] === 0 && p[i + 2] === 1) {
      let z = i;
      while (z > 0 && p[z - 1] === 0 && (starts.length === 0 || z - 1 >= starts[starts.length - 1])) z--;
      if (starts.length > 0) ends.push(z);
      starts.push(i + 3);
      i += 2;
    }
  }
  ends.push(p.length);
  const units: Uint8Array[] = [];
  for (let k = 0; k < starts.length; k++) {
    if (ends[k] > starts[k]) units.push(p.subarray(starts[k], ends[k]));
  }
  return units;
}

export interface AvcResult {
  data: Uint8Array;
  sps: Uint8Array | null;
  pps: Uint8Array | null;
}

export function annexbToAvc(p: Uint8Array): AvcResult {
  let sps: Uint8Array | null = null;
  let pps: Uint8Array | null = null;
  const keep: Uint8Array[] = [];
  let size = 0;
  for (const u of splitUnits(p)) {
    const type = u[0] & 0x1f;
    if (type === 7) {
      sps ??= u;
    } else if (type === 8) {
      pps ??= u;
    } else if (type !== 9) {
      keep.push(u);
      size += 4 + u.length;
    }
  }
  const data = new Uint8Array(size);
  const dv = new DataView(data.buffer);
  let o = 0;
  for (const u of keep) {
    dv.setUint32(o, u.length);
    data.set(u, o + 4);
    o += 4 + u.length;
  }
  return { data, sps, pps };
}

export function avcC(sps: Uint8Array, pps: Uint8Array): Uint8Array {
  const out = new Uint8Array(11 + sps.length + pps.length);
  out[0] = 1;
  out[1] = sps[1] ?? 0;
  out[2] = sps[2] ?? 0;
  out[3] = sps[3] ?? 0;
  out[4] = 0xff;
  out[5] = 0xe1;
  out[6] = sps.length >> 8;
  out[7] = sps.length & 0xff;
  out.set(sps, 8);
  let o = 8 + sps.length;
  out[o++] = 1;
  out[o++] = pps.length >> 8;
  out[o++] = pps.length & 0xff;
  out.set(pps, o);
  return out;
}
