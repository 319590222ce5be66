// Text typed into the host. The host counts Unicode scalar values, so a batch is cut there and
// never inside a surrogate pair; a lone surrogate can't be encoded and becomes U+FFFD.
export const TEXT_CHUNK = 512;

const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;

export function splitText(text: string, max = TEXT_CHUNK): string[] {
  const clean = text.replace(/\r\n/g, '\n').replace(/\n/g, '\r').replace(LONE_SURROGATE, '\uFFFD');
  const scalars = Array.from(clean);
  const out: string[] = [];
  for (let i = 0; i < scalars.length; i += max) out.push(scalars.slice(i, i + max).join(''));
  return out;
}
