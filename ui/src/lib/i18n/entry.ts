// A table entry is a text with "{name}" placeholders, or a function for wording that depends on a
// value (plurals, version comparisons).
export type Values = Record<string, unknown>;
export type Entry = string | ((v: Values) => string);
export type Table = Record<string, Entry>;

/** Singular exactly when the numeric value is 1, so the count "1" given as text counts too. */
export function plural(n: unknown, one: string, many: string): string {
  return Number(n) === 1 ? one : many;
}

const PLACEHOLDER = /\{(\w+)\}/g;

/** Fills every placeholder named in the values in one pass, so a value's own braces stay text. */
export function fill(text: string, values: Values): string {
  return text.replace(PLACEHOLDER, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}

/** The names of a text's placeholders, sorted; functions have none. */
export function placeholders(entry: Entry): string[] {
  if (typeof entry !== 'string') return [];
  return [...entry.matchAll(PLACEHOLDER)].map((m) => m[1]).sort();
}
