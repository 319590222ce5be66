// What the session's shortcuts type on the host: key combinations and texts.
import type { InputEvent } from '../console/input';
import { splitText } from './text';

/** Every key goes down in order, then up in reverse, as a person presses a combination. */
export function comboEvents(codes: string[]): InputEvent[] {
  return [
    ...codes.map((code) => ({ type: 'key' as const, code, down: true })),
    ...[...codes].reverse().map((code) => ({ type: 'key' as const, code, down: false })),
  ];
}

/** A text as the batches it is sent in, one `text` event each. */
export function textBatches(text: string): InputEvent[][] {
  return splitText(text).map((part) => [{ type: 'text', text: part }]);
}
