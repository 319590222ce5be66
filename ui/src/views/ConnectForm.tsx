// The new-connection tab: the code form with presets and pairing, "My devices", and sign-in.
import { useEffect, useLayoutEffect, useRef, useState, type ClipboardEvent, type KeyboardEvent } from 'react';
import { toProblem } from '../lib/console/problem';
import { translate, useLanguage, useTranslation } from '../lib/i18n';
import { clearDraft, openSession } from '../lib/session/manager';
import type { RemoteSession } from '../lib/session/session';
import { problemText, sessionStatusText } from '../lib/session/status';
import {
  CODEC_LABELS, PRESETS, deviceLabel, emptyDraft, forgetSavedDevice, formatCode, matchDevice, presetOf, presetSettings,
  relativeTime, renameSavedDevice, restoreSavedDevice, store, useSession, useStore, type Codec, type Device,
} from '../store';
import { Spinner, initial } from './common';
import { codeOf, enterDigits, validCode } from './format';
import { Icon } from './icons';

export const PAIRING_KINDS = new Set(['pairingRequired', 'pairingFailed', 'pairingUnavailable', 'hostKeyChanged']);
export const UNDO_MS = 6000;

export function preferredCodec(decoders: readonly string[]): Codec {
  return (['av1', 'h265'] as const).find((c) => decoders.includes(c)) ?? 'h264';
}

export function ConnectForm() {
  const t = useTranslation();
  const draft = useStore((s) => s.draft) ?? emptyDraft();
  const hasDraft = useStore((s) => s.draft !== null);
  const connected = useStore((s) => s.server.state === 'connected');
  const server = useStore((s) => s.server);
  const serverProblem = useStore((s) => s.serverProblem);
  const decoders = useStore((s) => s.decoders);
  const devices = useStore((s) => s.devices);
  const boxes = useRef<(HTMLInputElement | null)[]>([]);
  const pairingRef = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (!hasDraft) store.newTab();
  }, [hasDraft]);

  const code = codeOf(draft.digits);
  const valid = validCode(code);
  const codec = preferredCodec(decoders);
  const known = valid ? devices.find((d) => d.code === code) : undefined;
  const pairingError = draft.error !== null && PAIRING_KINDS.has(draft.error.kind);
  const showPairing = pairingError || draft.pairing !== '';
  const pairing = /^\d{6}$/.test(draft.pairing) ? draft.pairing : null;
  const focusBox = (i: number) => boxes.current[Math.max(0, Math.min(5, i))]?.focus();

  useLayoutEffect(() => {
    const first = draft.digits.findIndex((d) => d === '');
    focusBox(first < 0 ? 5 : first);
    // Only when the form appears.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const lastError = useRef(draft.error);
  useEffect(() => {
    if (draft.error && draft.error !== lastError.current) {
      if (PAIRING_KINDS.has(draft.error.kind)) pairingRef.current?.focus();
      else focusBox(5);
    }
    lastError.current = draft.error;
  }, [draft.error]);

  const entry = (k: number, text: string) => {
    const r = enterDigits(draft.digits, draft.pairing, k, text);
    if (!r) return;
    store.patchDraft({ digits: r.digits, pairing: r.pairing, error: null });
    focusBox(r.focus);
  };
  const setBox = (i: number, v: string) => {
    const digits = [...draft.digits];
    digits[i] = v;
    store.patchDraft({ digits, error: null });
  };
  const submit = () => {
    if (!valid || draft.busy || !connected) return;
    void openSession(code, presetSettings(draft.preset, codec), { pairing });
  };
  const key = (i: number, e: KeyboardEvent<HTMLInputElement>) => {
    switch (e.key) {
      case 'Backspace':
        e.preventDefault();
        if (draft.digits[i]) setBox(i, '');
        else if (i > 0) {
          setBox(i - 1, '');
          focusBox(i - 1);
        }
        return;
      case 'Delete':
        e.preventDefault();
        return setBox(i, '');
      case 'ArrowLeft':
        e.preventDefault();
        return focusBox(i - 1);
      case 'ArrowRight':
        e.preventDefault();
        return focusBox(i + 1);
      case 'Home':
        e.preventDefault();
        return focusBox(0);
      case 'End':
        e.preventDefault();
        return focusBox(5);
      case 'Enter':
        e.preventDefault();
        return submit();
    }
  };
  const paste = (e: ClipboardEvent) => {
    e.preventDefault();
    entry(0, e.clipboardData.getData('text'));
  };
  const openDevice = (d: Device) => {
    void openSession(d.code, d.quality ?? presetSettings(draft.preset, codec));
  };
  const preset = PRESETS.find((p) => p.id === draft.preset) ?? PRESETS[1];

  return (
    <div className="new-view newtab">
      <form
        className="connect-card"
        onSubmit={(e) => {
          e.preventDefault();
          submit();
        }}
      >
        <Icon name="monitor" size={30} />
        <h1>{t('connect.title')}</h1>
        <p className="muted center">{t('connect.hint')}</p>
        <div className="field-head">
          <span>{t('connect.code')}</span>
          {known && <span className="muted small ellipsis">{t('devices.known', { name: deviceLabel(known) })}</span>}
          {draft.digits.some((d) => d) && !draft.busy && (
            <button
              type="button"
              className="text-btn"
              onClick={() => {
                clearDraft();
                focusBox(0);
              }}
            >
              {t('connect.clear')}
            </button>
          )}
        </div>
        <div className={`code-inputs${draft.error ? ' invalid' : ''}`} onPaste={paste}>
          {draft.digits.map((d, i) => (
            <input
              key={i}
              ref={(el) => void (boxes.current[i] = el)}
              className={`code-box${d ? ' filled' : ''}${i === 3 ? ' gap' : ''}`}
              inputMode="numeric"
              autoComplete="off"
              aria-label={`${t('connect.code')} ${i + 1}`}
              disabled={draft.busy}
              value={d}
              onFocus={(e) => e.currentTarget.select()}
              onKeyDown={(e) => key(i, e)}
              onChange={(e) => {
                const v = e.currentTarget.value;
                if (v.length > 1) return entry(i, v);
                if (/^\d$/.test(v)) entry(i, v);
              }}
            />
          ))}
        </div>
        {showPairing && (
          <label className="pairing-field">
            <span>{t('connect.pairing')}</span>
            <input
              ref={pairingRef}
              className={`pairing-input${pairingError && !pairing ? ' invalid' : ''}`}
              placeholder="000 000"
              maxLength={7}
              inputMode="numeric"
              disabled={draft.busy}
              value={draft.pairing}
              onChange={(e) => store.patchDraft({ pairing: e.currentTarget.value.replace(/\D/g, '').slice(0, 6), error: pairingError ? draft.error : null })}
            />
            <span className="muted small">{t('connect.pairingHint')}</span>
          </label>
        )}
        <div className="field-head">{t('connect.quality')}</div>
        <div className="segmented preset-row">
          {PRESETS.map((p) => (
            <button type="button" key={p.id} aria-pressed={draft.preset === p.id} title={t(`preset.${p.id}.desc`)} disabled={draft.busy} onClick={() => store.patchDraft({ preset: p.id })}>
              {t(`preset.${p.id}`)}
            </button>
          ))}
        </div>
        <div className="muted small">
          {t(`preset.${preset.id}.desc`)} · {t('connect.prefer', { codec: CODEC_LABELS[codec] })}
        </div>
        {draft.error && (
          <div className="error-box" role="alert">
            <Icon name="warning" size={15} /> {problemText(draft.error)}
          </div>
        )}
        {!connected && serverProblem && (
          <div className="error-box soft">
            <span className={`dot ${server.state === 'connecting' ? 'connecting' : 'closed'}`} /> {problemText(serverProblem)}{' '}
            {t(server.state === 'connecting' ? 'server.retrying' : 'server.retryLater')}
          </div>
        )}
        <button type="submit" className="primary-btn" disabled={!valid || draft.busy || !connected}>
          {draft.busy ? <Spinner /> : <Icon name="bolt" />}
          {t(draft.busy ? 'connect.busy' : connected ? 'connect.go' : 'connect.waitServer')}
        </button>
      </form>
      <DeviceList onOpen={openDevice} disabled={draft.busy || !connected} />
    </div>
  );
}

function DeviceItem({ d, session, disabled, editing, onOpen, onEdit, onRemove }: {
  d: Device;
  session: RemoteSession | undefined;
  disabled: boolean;
  editing: boolean;
  onOpen(d: Device): void;
  onEdit(code: string | null): void;
  onRemove(d: Device): void;
}) {
  const lang = useLanguage();
  useSession(session);
  const label = deviceLabel(d);
  const open = session !== undefined;
  const off = disabled && !open;
  const status = session
    ? session.state === 'live'
      ? translate('devices.open')
      : sessionStatusText(session)
    : relativeTime(d.lastUsed, Date.now(), lang === 'pt' ? 'pt-BR' : 'en');
  const quality = !open && d.quality ? (presetOf(d.quality) ? translate(`preset.${presetOf(d.quality)}`) : translate('connect.customQuality')) : null;
  const tip = [...(d.name && d.name !== label ? [d.name] : []), ...(d.os ? [d.os] : []), formatCode(d.code)].join(' · ');
  const go = () => !off && !editing && onOpen(d);
  return (
    <div
      role="button"
      tabIndex={0}
      className={`device-item${open ? ' open' : ''}${off ? ' disabled' : ''}${editing ? ' editing' : ''}`}
      title={tip}
      aria-disabled={off}
      onClick={go}
      onKeyDown={(e) => e.key === 'Enter' && e.target === e.currentTarget && go()}
    >
      <span className="avatar">{initial(label)}</span>
      <div className="device-text">
        {editing ? <RenameInput d={d} label={label} onDone={() => onEdit(null)} /> : <span className="ellipsis">{label}</span>}
        <span className="muted small ellipsis">
          {open && <span className={`dot ${session.state}`} />} {formatCode(d.code)}
          {status ? ` · ${status}` : ''}
          {quality ? ` · ${quality}` : ''}
        </span>
      </div>
      <div className="actions">
        <button
          className="icon-btn"
          title={translate('devices.rename')}
          onClick={(e) => {
            e.stopPropagation();
            onEdit(d.code);
          }}
        >
          <Icon name="pencil" size={14} />
        </button>
        <button
          className="icon-btn"
          title={translate('devices.forget')}
          onClick={(e) => {
            e.stopPropagation();
            onRemove(d);
          }}
        >
          <Icon name="x" size={14} />
        </button>
      </div>
    </div>
  );
}

function RenameInput({ d, label, onDone }: { d: Device; label: string; onDone(): void }) {
  const ref = useRef<HTMLInputElement>(null);
  const done = useRef(false);
  useLayoutEffect(() => {
    ref.current?.focus();
    ref.current?.select();
  }, []);
  const finish = (save: boolean) => {
    if (done.current) return;
    done.current = true;
    if (save) renameSavedDevice(d.code, ref.current?.value ?? '');
    onDone();
  };
  return (
    <input
      ref={ref}
      className="text-input rename"
      maxLength={60}
      defaultValue={label}
      onClick={(e) => e.stopPropagation()}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === 'Enter') finish(true);
        if (e.key === 'Escape') finish(false);
      }}
      onBlur={() => finish(true)}
    />
  );
}

export function DeviceList({ onOpen, disabled }: { onOpen(d: Device): void; disabled: boolean }) {
  const t = useTranslation();
  const devices = useStore((s) => s.devices);
  const saved = useStore((s) => s.devicesSaved);
  const sessions = useStore((s) => s.sessions) as RemoteSession[];
  const [query, setQuery] = useState('');
  const [editing, setEditing] = useState<string | null>(null);
  const [removed, setRemoved] = useState<Device | null>(null);
  useEffect(() => {
    if (!removed) return;
    const timer = setTimeout(() => setRemoved(null), UNDO_MS);
    return () => clearTimeout(timer);
  }, [removed]);
  if (devices.length === 0 && !removed) return saved ? <p className="muted nt-devices">{t('devices.empty')}</p> : null;
  const shown = devices.filter((d) => matchDevice(d, query));
  const remove = (d: Device) => {
    forgetSavedDevice(d.code);
    setRemoved(d);
  };
  return (
    <section className="device-section nt-devices">
      <div className="field-head">
        <Icon name="monitor" />
        <h2>{t('devices.title')}</h2>
        <span className="muted">{devices.length}</span>
        <span className="tb-spacer" />
        {devices.length >= 7 ? (
          <label className="search">
            <Icon name="search" size={15} />
            <input
              className="text-input"
              placeholder={t('devices.search')}
              value={query}
              onChange={(e) => setQuery(e.currentTarget.value)}
              onKeyDown={(e) => e.key === 'Escape' && setQuery('')}
            />
          </label>
        ) : (
          <span className="muted small">{t(saved ? 'devices.hint' : 'devices.hintWeb')}</span>
        )}
      </div>
      {removed && (
        <div className="error-box soft undo-bar">
          {t('devices.removed', { name: deviceLabel(removed) })}{' '}
          <button
            className="text-btn"
            onClick={() => {
              restoreSavedDevice(removed);
              setRemoved(null);
            }}
          >
            {t('devices.undo')}
          </button>
        </div>
      )}
      {shown.length === 0 && devices.length > 0 ? (
        <p className="muted">{t('devices.noMatch')}</p>
      ) : (
        <div className="device-list">
          {shown.map((d) => (
            <DeviceItem
              key={d.code}
              d={d}
              session={sessions.find((s) => s.code === d.code)}
              disabled={disabled}
              editing={editing === d.code}
              onOpen={onOpen}
              onEdit={setEditing}
              onRemove={remove}
            />
          ))}
        </div>
      )}
    </section>
  );
}

export function LoginView({ login }: { login(user: string, password: string): Promise<void> }) {
  const t = useTranslation();
  const account = useStore((s) => s.account);
  const connected = useStore((s) => s.server.state === 'connected');
  const [user, setUser] = useState('');
  const [password, setPassword] = useState('');
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const ready = user.trim() !== '' && password !== '' && connected && !running;
  const shown: unknown = account.error ?? error;
  return (
    <div className="new-view newtab">
      <form
        className="connect-card"
        onSubmit={async (e) => {
          e.preventDefault();
          if (!ready) return;
          setRunning(true);
          setError(null);
          try {
            await login(user.trim(), password);
            setPassword('');
          } catch (err) {
            setError(err);
          } finally {
            setRunning(false);
          }
        }}
      >
        <Icon name="person" size={30} />
        <h1>{t('login.title')}</h1>
        <p className="muted center">{t('login.hint')}</p>
        <input className="text-input" aria-label={t('login.user')} placeholder={t('login.user')} maxLength={64} autoFocus autoComplete="username" value={user} onChange={(e) => setUser(e.currentTarget.value)} />
        <input className="text-input" type="password" aria-label={t('login.password')} placeholder={t('login.password')} maxLength={256} autoComplete="current-password" value={password} onChange={(e) => setPassword(e.currentTarget.value)} />
        {shown !== null && shown !== undefined && (
          <div className="error-box" role="alert">
            {problemText(toProblem(shown))}
          </div>
        )}
        <button type="submit" className="primary-btn" disabled={!ready}>
          {running && <Spinner />}
          {t(running ? 'login.busy' : connected ? 'login.go' : 'connect.waitServer')}
        </button>
        <p className="muted small">{t('login.foot')}</p>
      </form>
    </div>
  );
}
