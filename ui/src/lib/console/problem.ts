export interface Problem {
  kind: string;
  [field: string]: unknown;
}

/** The one record that every failure caused by losing the console connection carries. */
export const consoleLost: Problem = Object.freeze({ kind: 'consoleLost' }) as Problem;

export function toProblem(e: unknown): Problem {
  if (typeof e === 'object' && e !== null && typeof (e as { kind?: unknown }).kind === 'string') return e as Problem;
  if (e instanceof Error) return { kind: 'failed', detail: e.message };
  return { kind: 'failed', detail: String(e) };
}
