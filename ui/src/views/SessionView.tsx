// One session on screen: its toolbar with statistics and controls, and the stage with its overlays.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { toProblem } from '../lib/console/problem';
import { translate, useTranslation } from '../lib/i18n';
import { closeTab } from '../lib/session/manager';
import { loadRecordAlways, saveRecordAlways } from '../lib/session/recording';
import { CODEC_LABELS, formatCode, store, useSession, useStore, type Codec } from '../store';
import { noticeText } from '../lib/session/notices';
import type { RemoteSession } from '../lib/session/session';
import { problemText, sessionStatusText } from '../lib/session/status';
import { CanvasHost } from './CanvasHost';
import { Popover, Spinner, Switch, useSessionTitle } from './common';
import { FilePanel, hasFiles } from './FilePanel';
import { comboFamily, comboTable, formatBitrate, rttClass, stageOverlayClass } from './format';
import { Icon } from './icons';
import { PAIRING_KINDS } from './ConnectForm';
import { QualityPanel } from './QualityPanel';

export const TOAST_MS = 2400;
type Menu = null | 'sessions' | 'display' | 'quality' | 'keys' | 'files' | 'record' | 'clipboard' | 'audio' | 'mic';

/** Things the session view needs from outside the page: the local clipboard and immersive mode. */
export const sessionShell: {
  current: { clipboardText(): Promise<string>; toggleImmersive(): void } | null;
} = { current: null };

export function soundLine(s: RemoteSession): string {
  if (!s.audioEnabled) return translate('audio.muted');
  if (s.audioError !== null) return translate('notice.audioFailed', { detail: s.audioError });
  const st = s.audio.stats;
  if (st) return translate('audio.jitter', { ms: Math.round(st.targetMs) });
  return translate('audio.remote');
}

export function syncLine(s: RemoteSession): string {
  if (!s.audioEnabled) return translate('sync.needSound');
  const skew = s.syncStats.skewMs;
  if (skew === null) return translate('sync.waiting');
  const v = Math.round(skew);
  if (!s.syncActive()) return v >= 0 ? translate('sync.audioLate', { ms: v }) : translate('sync.videoLate', { ms: -v });
  const before = v >= 0 ? translate('sync.wasAudioLate', { ms: v }) : translate('sync.wasVideoLate', { ms: -v });
  return s.syncStats.extraMs > 0
    ? translate('sync.audioDelayed', { ms: Math.round(s.syncStats.extraMs), before })
    : translate('sync.videoDelayed', { ms: Math.round(s.syncStats.videoDelayMs), before });
}

export function micLine(s: RemoteSession): string {
  if (s.micError !== null) return translate(`mic.local.${s.micError}`);
  switch (s.micState) {
    case 'noDevice':
      return translate('mic.noDevice');
    case 'busy':
      return translate('mic.busy');
    case 'failed':
      return translate('mic.failed', { detail: s.micDetail ?? '\u2014' });
    default:
      return translate(s.micLive() ? 'mic.live' : 'mic.ready');
  }
}

function MenuButton({ id, open, setOpen, title, className = 'tb-btn icon', children, panel }: {
  id: Exclude<Menu, null>;
  open: Menu;
  setOpen(m: Menu): void;
  title: string;
  className?: string;
  children: ReactNode;
  panel: ReactNode;
}) {
  return (
    <div className="anchor">
      <button className={`${className}${open === id ? ' on' : ''}`} title={title} aria-label={title} onClick={() => setOpen(open === id ? null : id)}>
        {children}
      </button>
      {open === id && panel}
    </div>
  );
}

function Stats({ s }: { s: RemoteSession }) {
  const t = useTranslation();
  if (s.state !== 'live') return <span className="addr-stats muted">{sessionStatusText(s)}</span>;
  const rtt = s.stats.rttMs === null ? null : Math.round(s.stats.rttMs);
  const known = s.stats.width > 0;
  const delay = Math.round(s.syncStats.videoDelayMs);
  return (
    <span className="addr-stats">
      <span>{Math.round(s.stats.fps)} fps</span>
      <span>{formatBitrate(s.stats.kbps)}</span>
      <span className={`rtt${rtt === null ? '' : ` ${rttClass(rtt)}`}`}>{rtt === null ? '\u2014' : rtt} ms</span>
      {known && (
        <span className="tag" title={t('session.pathTitle')}>
          {t(s.stats.direct ? 'session.direct' : 'session.relayed')}
        </span>
      )}
      {s.syncActive() && delay >= 5 && (
        <span className="tag" title={t('session.syncTitle')}>
          {t('session.sync', { ms: delay })}
        </span>
      )}
      {known && (
        <span className="res">
          {s.stats.width}×{s.stats.height}
        </span>
      )}
    </span>
  );
}

export function SessionView({ session: s }: { session: RemoteSession }) {
  const t = useTranslation();
  useSession(s);
  const title = useSessionTitle(s);
  const immersive = useStore((st) => st.immersive);
  const sessions = useStore((st) => st.sessions) as RemoteSession[];
  const [open, setOpenRaw] = useState<Menu>(null);
  const [toast, setToast] = useState<string | null>(null);
  const [dragging, setDragging] = useState(false);
  const [pairing, setPairing] = useState('');
  const [revealed, setRevealed] = useState(immersive);
  const lockShown = useRef(false);
  const bar = useRef<HTMLElement>(null);
  const setOpen = useCallback(
    (m: Menu) => {
      setOpenRaw(m);
      if (m === null) s.focus();
    },
    [s],
  );
  const close = useCallback(() => setOpen(null), [setOpen]);
  useEffect(() => {
    if (toast === null) return;
    const timer = setTimeout(() => setToast(null), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast]);
  useEffect(() => {
    if (s.pointerLocked && !lockShown.current) {
      lockShown.current = true;
      setToast(translate('session.mouseLocked'));
    }
  });
  useEffect(() => {
    if (!immersive) return setRevealed(false);
    const watch = (e: PointerEvent) => {
      if (e.clientY <= 6 && (e.buttons === 0 || e.type === 'pointerdown')) return setRevealed(true);
      const r = bar.current?.getBoundingClientRect();
      if (r && (e.clientX < r.left - 32 || e.clientX > r.right + 32 || e.clientY > r.bottom + 32)) setRevealed(false);
    };
    const leave = (e: PointerEvent) => setRevealed(e.clientY <= 48 && e.buttons === 0);
    window.addEventListener('pointermove', watch);
    window.addEventListener('pointerdown', watch);
    document.documentElement.addEventListener('pointerleave', leave);
    return () => {
      window.removeEventListener('pointermove', watch);
      window.removeEventListener('pointerdown', watch);
      document.documentElement.removeEventListener('pointerleave', leave);
    };
  }, [immersive]);

  const live = s.state === 'live';
  const android = s.hostPlatform === 'android';
  const combos = comboTable(comboFamily(s.hostPlatform, s.hostOs));
  const typeClipboard = async () => {
    setOpen(null);
    try {
      const text = (await sessionShell.current?.clipboardText()) ?? '';
      if (!text) setToast(t('session.noClipboard'));
      else {
        s.sendText(text);
        setToast(t('session.typed', { n: Array.from(text).length }));
      }
    } catch (e) {
      setToast(problemText(toProblem(e)));
    }
    s.focus();
  };
  const enc = s.encoder;
  const codecName = enc ? (CODEC_LABELS[enc.codec as Codec] ?? String(enc.codec)) : '';

  return (
    <div className={`session-view${immersive ? ' immersive' : ''}`}>
      {immersive && <div className="hot-edge" />}
      <header ref={bar} className={`toolbar${revealed ? ' revealed' : ''}`}>
        <div className="addr">
          {immersive && sessions.length > 1 ? (
            <MenuButton
              id="sessions"
              open={open}
              setOpen={setOpen}
              title={t('session.switchSession')}
              className="addr-title switcher"
              panel={<SessionSwitcher current={s} onClose={close} />}
            >
              <span className={`dot ${s.state}`} />
              <span className="ellipsis">{title}</span>
              <Icon name="chevron" size={14} />
            </MenuButton>
          ) : (
            <span className="addr-title">
              <span className={`dot ${s.state}`} /> <span className="ellipsis">{title}</span>
            </span>
          )}
          <span className="addr-code mono" title={s.safety ? `${t('session.safety', { code: s.safety })} · ${t('session.safetyHint')}` : undefined}>
            {formatCode(s.code)}
          </span>
          <Stats s={s} />
          {live && enc && (
            <span className={`tag${enc.hardware ? ' hw' : ''}`} title={enc.name}>
              <Icon name="chip" size={13} /> {codecName} · {t(enc.hardware ? 'session.hwEncoding' : 'session.swEncoding')}
            </span>
          )}
        </div>
        <span className="tb-spacer" />
        <div className="tb-right">
          {s.displays.length > 1 && (
            <MenuButton
              id="display"
              open={open}
              setOpen={setOpen}
              title={t('session.switchDisplay')}
              className="tb-btn"
              panel={
                <Popover className="dropdown" onClose={close}>
                  {s.displays.map((d, i) => (
                    <button
                      key={i}
                      className={`dd-item${i === s.currentDisplay ? ' active' : ''}`}
                      onClick={() => {
                        s.selectDisplay(i);
                        setOpen(null);
                      }}
                    >
                      {t('session.display', { n: i + 1 })}
                      {d.primary ? ` ${t('session.primary')}` : ''} · {d.width}×{d.height}
                    </button>
                  ))}
                </Popover>
              }
            >
              <Icon name="monitor" /> {t('session.display', { n: s.currentDisplay + 1 })} <Icon name="chevron" size={14} />
            </MenuButton>
          )}
          <MenuButton id="quality" open={open} setOpen={setOpen} title={t('session.quality')} className="tb-btn" panel={<QualityPanel session={s} onClose={close} />}>
            <Icon name="sliders" /> {t('session.quality')}
          </MenuButton>
          <MenuButton
            id="keys"
            open={open}
            setOpen={setOpen}
            title={t('session.shortcuts')}
            panel={
              <Popover className="dropdown session-menu" onClose={close}>
                {s.hostActions.map((a) => (
                  <button
                    key={a}
                    className="dd-item"
                    onClick={() => {
                      s.sendSystem(a);
                      setOpen(null);
                    }}
                  >
                    {t(`action.${a}`)}
                  </button>
                ))}
                {combos.map((c) => (
                  <button
                    key={c.label}
                    className="dd-item combo"
                    onClick={() => {
                      s.sendCombo(c.keys);
                      setOpen(null);
                    }}
                  >
                    {t(c.label)}
                  </button>
                ))}
              </Popover>
            }
          >
            <Icon name="keyboard" />
          </MenuButton>
          {s.files.supported && (
            <MenuButton id="files" open={open} setOpen={setOpen} title={t('files.title')} panel={<FilePanel session={s} onClose={close} />}>
              <Icon name="folder" />
              {s.files.active > 0 && <span className="tb-badge">{s.files.active}</span>}
            </MenuButton>
          )}
          <MenuButton
            id="record"
            open={open}
            setOpen={setOpen}
            title={t(s.recording ? 'record.stopTitle' : 'record.title')}
            className={`tb-btn icon rec-btn${s.recording ? ' recording' : ''}`}
            panel={
              <Popover className="dropdown" onClose={close}>
                <button
                  className="dd-item"
                  disabled={!live}
                  title={t('record.hint')}
                  onClick={() => {
                    setOpen(null);
                    const on = !s.recordWanted;
                    s.setRecording(on);
                    setToast(t(on ? 'record.started' : 'record.stopped'));
                  }}
                >
                  {t(s.recordWanted ? 'record.stop' : 'record.start')}
                </button>
                <RecordAlways />
                {s.recordError !== null && <p className="error-box left">{t('record.failed', { detail: s.recordError })}</p>}
                {!s.recording && s.recordFiles.length > 0 && (
                  <div className="small">
                    {t('record.saved')}
                    {s.recordFiles.map((p) => (
                      <div key={p} className="mono selectable">
                        {p}
                      </div>
                    ))}
                  </div>
                )}
              </Popover>
            }
          >
            <Icon name="record" />
          </MenuButton>
          <MenuButton
            id="clipboard"
            open={open}
            setOpen={setOpen}
            title={t('session.clipboard')}
            panel={
              <Popover className="dropdown" onClose={close}>
                <div className="menu-row" title={t('session.clipSyncHint')}>
                  <span>{t('session.clipSync')}</span>
                  <Switch on={s.clipboardSync} label={t('session.clipSync')} onChange={(v) => s.setClipboardSync(v)} />
                </div>
                <button className="dd-item" title={t('session.clipTypeHint')} onClick={() => void typeClipboard()}>
                  {t('session.clipType')}
                </button>
              </Popover>
            }
          >
            <Icon name="clipboard" />
            {s.clipboardSync && <span className="tb-dot" />}
          </MenuButton>
          <MenuButton
            id="audio"
            open={open}
            setOpen={setOpen}
            title={t(s.audioEnabled ? 'session.sound' : 'session.soundMuted')}
            panel={
              <Popover className="audio-menu" onClose={close}>
                <div className="menu-row">
                  <span>{t('session.playSound')}</span>
                  <Switch on={s.audioEnabled} label={t('session.playSound')} onChange={(v) => s.setAudioEnabled(v)} />
                </div>
                <p className="muted small">{soundLine(s)}</p>
                <div className="menu-row" title={t('session.avSyncHint')}>
                  <span>{t('session.avSync')}</span>
                  <Switch on={s.avSync} label={t('session.avSync')} disabled={!s.audioEnabled} onChange={(v) => s.setAvSync(v)} />
                </div>
                <p className="muted small">{syncLine(s)}</p>
              </Popover>
            }
          >
            <Icon name={s.audioEnabled ? 'speaker' : 'muted'} />
            {s.audioEnabled && (s.audioError !== null ? <span className="tb-dot warn" /> : s.syncActive() && <span className="tb-dot" />)}
          </MenuButton>
          {s.micState !== null && s.micState !== 'unsupported' && (
            <MenuButton
              id="mic"
              open={open}
              setOpen={setOpen}
              title={t(s.micLive() ? 'session.micOn' : 'session.mic')}
              panel={
                <Popover className="audio-menu" onClose={close}>
                  <div className="menu-row">
                    <span>{t('mic.send')}</span>
                    <Switch on={s.micEnabled} label={t('mic.send')} onChange={(v) => s.setMicEnabled(v)} />
                  </div>
                  <p className="muted small">{micLine(s)}</p>
                </Popover>
              }
            >
              <Icon name={s.micEnabled ? 'mic' : 'micOff'} />
              {s.micError !== null || (s.micEnabled && s.micState !== 'ready') ? <span className="tb-dot warn" /> : s.micLive() && <span className="tb-dot" />}
            </MenuButton>
          )}
          {!android && (
            <button
              className={`tb-btn icon${s.mouseLocked ? ' on' : ''}`}
              title={t(s.mouseLocked ? 'session.mouseUnlock' : 'session.mouseLock')}
              onClick={() => {
                setOpenRaw(null);
                s.toggleMouseLock();
                if (s.mouseLocked) setToast(t('session.mouseLocked'));
              }}
            >
              <Icon name="mouse" />
            </button>
          )}
          <button
            className={`tb-btn icon${s.scaleMode === 'native' ? ' on' : ''}`}
            title={t(s.scaleMode === 'fit' ? 'session.toNative' : 'session.toFit')}
            onClick={() => {
              s.setScaleMode(s.scaleMode === 'fit' ? 'native' : 'fit');
              s.focus();
            }}
          >
            <Icon name="scale" />
          </button>
          <button
            className="tb-btn icon"
            title={t(immersive ? 'session.exitFullscreen' : 'session.fullscreen')}
            onClick={() => {
              setOpenRaw(null);
              sessionShell.current?.toggleImmersive();
              s.focus();
            }}
          >
            <Icon name={immersive ? 'collapse' : 'expand'} />
          </button>
          <span className="tb-sep" />
          <button className="tb-btn icon danger" title={t('session.disconnect')} onClick={() => closeTab(s.id)}>
            <Icon name="power" />
          </button>
        </div>
      </header>
      <div
        className="stage"
        onDragOver={(e) => {
          if (!hasFiles(e) || !live || !s.files.supported) return;
          e.preventDefault();
          setDragging(true);
        }}
        onDragLeave={(e) => {
          if (e.currentTarget === e.target || !e.currentTarget.contains(e.relatedTarget as Node)) setDragging(false);
        }}
        onDrop={(e) => {
          if (!hasFiles(e) || !live || !s.files.supported) return;
          e.preventDefault();
          setDragging(false);
          s.files.upload(Array.from(e.dataTransfer.files));
          setOpenRaw('files');
        }}
      >
        <CanvasHost session={s} interactive={live} />
        {dragging && (
          <div className="drop-overlay">
            <div className="center">
              <Icon name="upload" size={28} />
              <div>{t('files.dropOnScreen')}</div>
              <div className="muted small">{t('files.dropHint')}</div>
            </div>
          </div>
        )}
        {!live && <StageOverlay s={s} title={title} pairing={pairing} setPairing={setPairing} />}
        {s.notice && (
          <div className="notice" role="status" onClick={() => s.dismissNotice()}>
            <Icon name="warning" size={15} /> {noticeText(s.notice)}
          </div>
        )}
        {toast !== null && (
          <div className="toast" role="status">
            {toast}
          </div>
        )}
      </div>
    </div>
  );
}

function RecordAlways() {
  const t = useTranslation();
  const [on, setOn] = useState(loadRecordAlways);
  return (
    <div className="menu-row" title={t('record.alwaysHint')}>
      <span>{t('record.always')}</span>
      <Switch
        on={on}
        label={t('record.always')}
        onChange={(v) => {
          saveRecordAlways(v);
          setOn(v);
        }}
      />
    </div>
  );
}

function StageOverlay({ s, title, pairing, setPairing }: { s: RemoteSession; title: string; pairing: string; setPairing(p: string): void }) {
  const t = useTranslation();
  const closeBtn = (
    <button className="ghost-btn" onClick={() => closeTab(s.id)}>
      {t('session.close')}
    </button>
  );
  let card: ReactNode;
  if (s.state === 'closed') {
    const kind = s.closedReason?.kind ?? '';
    const head = kind === 'declined' || kind === 'unanswered' ? 'session.notAllowed' : s.retries > 0 ? 'session.reconnectFailed' : 'session.lost';
    const pair = PAIRING_KINDS.has(kind);
    const ok = /^\d{6}$/.test(pairing);
    card = (
      <>
        <Icon name="warning" size={26} />
        <h3>{t(head)}</h3>
        <p className="muted">{s.closedReason ? problemText(s.closedReason) : t('session.ended')}</p>
        {pair ? (
          <>
            <input
              className="pairing-input"
              placeholder="000 000"
              inputMode="numeric"
              autoFocus
              value={pairing}
              onChange={(e) => setPairing(e.currentTarget.value.replace(/\D/g, '').slice(0, 6))}
              onKeyDown={(e) => e.key === 'Enter' && ok && s.pairWith(pairing)}
            />
            <button className="primary-btn small" disabled={!ok} onClick={() => s.pairWith(pairing)}>
              {t('session.pairAndReconnect')}
            </button>
          </>
        ) : (
          <button className="primary-btn small" onClick={() => s.reconnect()}>
            <Icon name="refresh" /> {t('session.reconnect')}
          </button>
        )}
        {closeBtn}
      </>
    );
  } else if (s.state === 'approving' || s.state === 'waiting') {
    const approving = s.state === 'approving';
    card = (
      <>
        <Spinner size="large" />
        <h3>{approving ? t('session.approving', { name: title }) : t('session.waiting')}</h3>
        <p className="muted">{t(approving ? 'session.approvingHint' : 'session.waitingHint')}</p>
        {approving && s.safety && (
          <div className="safety mono" title={t('session.safetyHint')}>
            {t('session.safety', { code: s.safety })}
          </div>
        )}
        {closeBtn}
      </>
    );
  } else {
    card = (
      <>
        <Spinner size="large" />
        <h3>{t(s.state === 'reconnecting' ? 'session.reconnecting' : 'session.connecting')}</h3>
        {s.closedReason && <p className="muted">{problemText(s.closedReason)}</p>}
        {s.retries > 0 && <p className="muted small">{t('session.attempt', { n: s.retries })}</p>}
      </>
    );
  }
  return (
    <div className={stageOverlayClass(s)}>
      <div className={`overlay-card ${s.state}`}>{card}</div>
    </div>
  );
}

export function SessionSwitcher({ current, onClose }: { current: RemoteSession; onClose(): void }) {
  const sessions = useStore((st) => st.sessions) as RemoteSession[];
  return (
    <Popover className="dropdown left session-menu" onClose={onClose}>
      {sessions.map((x) => (
        <SwitcherItem
          key={x.id}
          s={x}
          active={x === current}
          onPick={() => {
            onClose();
            store.setView(x.id);
          }}
        />
      ))}
    </Popover>
  );
}

function SwitcherItem({ s, active, onPick }: { s: RemoteSession; active: boolean; onPick(): void }) {
  useSession(s);
  const title = useSessionTitle(s);
  return (
    <button className={`dd-item${active ? ' active' : ''}`} onClick={onPick}>
      <span className={`dot ${s.state}`} />
      <span className="ellipsis">{title}</span>
      <span className="tb-spacer" />
      <span className="muted small">{s.state === 'live' ? formatCode(s.code) : sessionStatusText(s)}</span>
    </button>
  );
}
