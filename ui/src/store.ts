// The console page's single application state, replaced as a whole on every change.
export interface AppState {
  decoders: string[];
  consoleState: string;
}

type Listener = (s: AppState) => void;

let state: AppState = { decoders: ['h264'], consoleState: 'connecting' };
const listeners = new Set<Listener>();

export const store = {
  get: (): AppState => state,
  set(patch: Partial<AppState>): void {
    state = { ...state, ...patch };
    for (const l of listeners) l(state);
  },
  subscribe(l: Listener): () => void {
    listeners.add(l);
    return () => listeners.delete(l);
  },
};
