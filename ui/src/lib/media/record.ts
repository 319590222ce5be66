// Media records as the console forwards them: a 24-byte little-endian header, then the payload.

export const KIND_VIDEO = 1;
export const KIND_CURSOR = 2;
export const KIND_AUDIO = 3;
export const HEADER_LEN = 24;

export type CodecName = 'h264' | 'h265' | 'av1';
export const CODECS: readonly CodecName[] = ['h264', 'h265', 'av1'];

export interface RecordHeader {
  kind: number;
  flags: number;
  b2: number;
  headerLen: number;
  seq: number;
  width: number;
  height: number;
  hotX: number;
  hotY: number;
  /** Host capture time in microseconds. */
  timeUs: number;
  payload: Uint8Array;
}

/** Reads the record in `bytes`; null when the header is not valid (too short, bad length). */
export function readRecord(bytes: Uint8Array): RecordHeader | null {
  if (bytes.byteLength < HEADER_LEN) return null;
  const dv = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const headerLen = bytes[3];
  if (headerLen < HEADER_LEN || headerLen > bytes.byteLength) return null;
  return {
    kind: bytes[0],
    flags: bytes[1],
    b2: bytes[2],
    headerLen,
    seq: dv.getUint32(4, true),
    width: dv.getUint16(8, true),
    height: dv.getUint16(10, true),
    hotX: dv.getUint16(12, true),
    hotY: dv.getUint16(14, true),
    timeUs: Number(dv.getBigUint64(16, true)),
    payload: bytes.subarray(headerLen),
  };
}

export interface CursorRecord {
  slot: number;
  visible: boolean;
  drawnByHost: boolean;
  /** Present when the record carries a new image. */
  image: { width: number; height: number; hotX: number; hotY: number; rgba: Uint8Array } | null;
  /** The record refers to the image stored earlier under the same slot. */
  reference: boolean;
}

/** Reads a cursor record; null when it isn't one or its image runs past the record. */
export function readCursor(bytes: Uint8Array): CursorRecord | null {
  const r = readRecord(bytes);
  if (!r || r.kind !== KIND_CURSOR) return null;
  let image: CursorRecord['image'] = null;
  if (r.flags & 2) {
    const n = r.width * r.height * 4;
    if (r.payload.byteLength < n) return null;
    image = { width: r.width, height: r.height, hotX: r.hotX, hotY: r.hotY, rgba: r.payload.subarray(0, n) };
  }
  return {
    slot: r.b2,
    visible: (r.flags & 1) !== 0,
    drawnByHost: (r.flags & 8) !== 0,
    image,
    reference: image === null && (r.flags & 4) !== 0,
  };
}

/** Writes a record header; used by the microphone path and by tests. */
export function writeHeader(
  out: Uint8Array,
  h: { kind: number; flags: number; b2?: number; seq: number; width?: number; height?: number; timeUs: number },
): void {
  const dv = new DataView(out.buffer, out.byteOffset, HEADER_LEN);
  out[0] = h.kind;
  out[1] = h.flags;
  out[2] = h.b2 ?? 0;
  out[3] = HEADER_LEN;
  dv.setUint32(4, h.seq >>> 0, true);
  dv.setUint16(8, h.width ?? 0, true);
  dv.setUint16(10, h.height ?? 0, true);
  dv.setUint16(12, 0, true);
  dv.setUint16(14, 0, true);
  dv.setBigUint64(16, BigInt(Math.max(0, Math.round(h.timeUs))), true);
}
