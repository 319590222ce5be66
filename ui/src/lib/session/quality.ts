// The quality settings a session asks of the host: the technician's choice as the view limit,
// a wanted recording and a hidden tab change it, and the codecs both ends can use.
import { combineCaps, store, type Codec, type QualitySettings } from '../../store';

export const HIDDEN_FPS = 5;

export function sameSettings(a: QualitySettings, b: QualitySettings): boolean {
  return (
    a.fps === b.fps &&
    a.bitrateKbps === b.bitrateKbps &&
    a.maxShort === b.maxShort &&
    a.adaptive === b.adaptive &&
    a.codec === b.codec &&
    (a.priority ?? 'latency') === (b.priority ?? 'latency')
  );
}

/** The settings sent: the viewer's limit caps the resolution, recordings are H.264 (the recorder
 *  writes nothing else), and a session nobody sees needs few pictures. */
export function effectiveSettings(
  settings: QualitySettings,
  o: { viewLimit: number; recording: boolean; visible: boolean },
): QualitySettings {
  const s: QualitySettings = { ...settings, maxShort: combineCaps(settings.maxShort, o.viewLimit) };
  if (o.recording) s.codec = 'h264';
  if (!o.visible) s.fps = Math.min(s.fps, HIDDEN_FPS);
  return s;
}

/** H.264 always; another codec when this page decodes it and the host encodes it. */
export function codecUsable(codec: string, hostCodecs: string[]): boolean {
  return codec === 'h264' || (store.get().decoders.includes(codec) && hostCodecs.includes(codec));
}

export function firstUsableCodec(hostCodecs: string[]): Codec {
  return (['av1', 'h265'] as const).find((c) => codecUsable(c, hostCodecs)) ?? 'h264';
}

/** A codec the page turned out unable to decode is offered to no session any more. */
export function forgetDecoder(codec: string): void {
  store.setDecoders(store.get().decoders.filter((c) => c !== codec));
}
