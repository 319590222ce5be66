// Recording a session on this computer: the technician's switch, the engine's reports, the
// record-every-session preference and the names proposed for recordings.
import { toProblem } from '../console/problem';
import { readPref, writePref } from '../../store';

export const RECORD_ALWAYS_KEY = 'corvantis.recordAlways';

export const loadRecordAlways = (): boolean => readPref(RECORD_ALWAYS_KEY) === '1';
export const saveRecordAlways = (on: boolean): void => writePref(RECORD_ALWAYS_KEY, on ? '1' : null);

const two = (n: number) => String(n).padStart(2, '0');

/** "2026-03-03 09h05m07s - OFFICE-PC", in local time. */
export function recordingName(label: string, t: Date): string {
  const date = `${String(t.getFullYear()).padStart(4, '0')}-${two(t.getMonth() + 1)}-${two(t.getDate())}`;
  return `${date} ${two(t.getHours())}h${two(t.getMinutes())}m${two(t.getSeconds())}s - ${label}`;
}

export interface RecordingHost {
  /** The session id while there is one. */
  sid(): number | null;
  /** The session has a session id and is live: a switch applies at once. */
  live(): boolean;
  /** What the recording is named after: the host's name, or its code. */
  label(): string;
  /** Sends the settings again: their codec follows whether a recording is wanted. */
  pushSettings(): void;
  /** A console call whose failure the caller sees. */
  call(message: Record<string, unknown> & { cmd: string }): Promise<unknown>;
  /** A console command whose failure is ignored. */
  command(message: Record<string, unknown> & { cmd: string }): void;
  changed(): void;
}

export class SessionRecording {
  /** The technician wants this session recorded; the preference decides for a new session. */
  wanted = loadRecordAlways();
  /** The engine reports a recording in progress. */
  active = false;
  /** The files of the last finished recording. */
  files: string[] = [];
  /** Why the last recording failed or couldn't start. */
  error: string | null = null;

  constructor(private readonly host: RecordingHost) {}

  set(on: boolean): void {
    this.wanted = on;
    if (on) this.error = null;
    if (this.host.live()) void this.send(on);
  }

  /** Starts or stops the engine's recording; a refusal turns the wish off and keeps why. */
  async send(on: boolean): Promise<void> {
    const sid = this.host.sid();
    if (sid === null) return;
    try {
      if (on) {
        this.host.pushSettings();
        await this.host.call({ cmd: 'record', sid, on: true, name: recordingName(this.host.label(), new Date()) });
        this.host.command({ cmd: 'recording', sid });
      } else {
        await this.host.call({ cmd: 'record', sid, on: false });
      }
    } catch (e) {
      const p = toProblem(e);
      this.wanted = false;
      this.error = typeof p.detail === 'string' ? p.detail : p.kind;
      // Nothing records after a refused start, and no report of the engine's follows: the host
      // goes back to the technician's codec now. A refused stop leaves the codec to the report.
      if (on) this.host.pushSettings();
      this.host.changed();
    }
  }

  /** The engine's report; a finished recording with no files keeps the previous ones. */
  onReport(r: { active: boolean; files: string[]; error: string | null }): void {
    this.active = r.active;
    if (r.active) return;
    if (r.files.length) this.files = r.files;
    this.error = r.error;
    if (r.error !== null) this.wanted = false;
    this.host.pushSettings();
  }
}
