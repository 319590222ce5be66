// The console window outside a single session: title bar, tabs, server indicator, settings,
// window buttons, the grid and the confirmation dialog.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type PointerEvent as RPointerEvent } from 'react';
import Logo from '../Logo';
import { applyLanguage, translate, useLanguage, useTranslation, type Lang } from '../lib/i18n';
import { closeTab, confirmAction, focusCurrentSession, switchToHostMode } from '../lib/session/manager';
import type { RemoteSession } from '../lib/session/session';
import { problemText, sessionStatusText } from '../lib/session/status';
import { formatCode, serverStatus, showGrid, store, useSession, useStore } from '../store';
import { CanvasHost } from './CanvasHost';
import { BreakablePath, Popover, Spinner, initial, useSessionTitle } from './common';
import { gridColumns, stageOverlayClass } from './format';
import { Glyph, Icon } from './icons';

export interface ConsoleShell {
  setLanguage(l: Lang): void;
  logout(): void;
  copy(text: string): Promise<void>;
  frame: {
    minimize(): Promise<void>;
    toggleMaximize(): Promise<void>;
    isMaximized(): Promise<boolean>;
    close(): Promise<void>;
    onResized(fn: () => void): () => void;
  } | null;
}

export const consoleShell: { current: ConsoleShell | null } = { current: null };

// ---- title bar ----

export function TitleBar() {
  return (
    <header className="titlebar" data-drag-region="deep">
      <Logo size={18} />
      <TabStrip />
      <div className="title-actions">
        <ServerIndicator />
        <SettingsMenu />
      </div>
      <WindowButtons />
    </header>
  );
}

const keepFocus = (e: RPointerEvent) => e.preventDefault();

export function WindowButtons() {
  const t = useTranslation();
  const frame = consoleShell.current?.frame ?? null;
  const [max, setMax] = useState(false);
  useEffect(() => {
    if (!frame) return;
    const read = () =>
      frame.isMaximized().then(
        (m) => {
          setMax(m);
          document.documentElement.classList.toggle('maximized', m);
        },
        () => {},
      );
    void read();
    return frame.onResized(() => void read());
  }, [frame]);
  if (!frame) return null;
  return (
    <div className="win-buttons">
      <button className="win-btn" title={t('window.minimize')} aria-label={t('window.minimize')} onPointerDown={keepFocus} onClick={() => void frame.minimize().catch(() => {})}>
        <Glyph name="minimize" />
      </button>
      <button
        className="win-btn"
        title={t(max ? 'window.restore' : 'window.maximize')}
        aria-label={t(max ? 'window.restore' : 'window.maximize')}
        onPointerDown={keepFocus}
        onClick={() => void frame.toggleMaximize().catch(() => {})}
      >
        <Glyph name={max ? 'restore' : 'maximize'} />
      </button>
      <button className="win-btn close" title={t('window.close')} aria-label={t('window.close')} onClick={() => void frame.close().catch(() => {})}>
        <Glyph name="close" />
      </button>
    </div>
  );
}

function SessionTab({ s, active }: { s: RemoteSession; active: boolean }) {
  useSession(s);
  const title = useSessionTitle(s);
  const ref = useRef<HTMLDivElement>(null);
  const drag = useRef<{ x: number; offset: number; on: boolean } | null>(null);
  const [shift, setShift] = useState<number | null>(null);
  const busy = s.state === 'connecting' || s.state === 'reconnecting' || s.state === 'approving';
  const down = (e: RPointerEvent) => {
    if (e.button === 1) {
      e.preventDefault();
      closeTab(s.id);
      return;
    }
    if (e.button !== 0) return;
    e.preventDefault();
    store.setView(s.id);
    drag.current = { x: e.clientX, offset: 0, on: false };
    ref.current?.setPointerCapture?.(e.pointerId);
  };
  const move = (e: RPointerEvent) => {
    const d = drag.current;
    const el = ref.current;
    if (!d || !el) return;
    d.offset += e.clientX - d.x;
    d.x = e.clientX;
    if (!d.on && Math.abs(d.offset) < TAB_DRAG_START) return;
    d.on = true;
    d.offset = dragStep(s.id, el, d.offset);
    setShift(d.offset);
  };
  const end = () => {
    drag.current = null;
    setShift(null);
  };
  return (
    <div
      ref={ref}
      role="tab"
      aria-selected={active}
      data-session={s.id}
      className={`tab ${s.state}${active ? ' active' : ''}${shift !== null ? ' dragging' : ''}`}
      title={`${title} · ${formatCode(s.code)}\n${sessionStatusText(s)}`}
      style={shift !== null ? { transform: `translateX(${shift}px)` } : undefined}
      onPointerDown={down}
      onPointerMove={move}
      onPointerUp={end}
      onPointerCancel={end}
    >
      {busy ? <Spinner size="tiny" /> : s.state === 'closed' ? <Icon name="warning" size={14} /> : <span className="avatar tiny">{initial(title)}</span>}
      <span className="tab-title">{title}</span>
      <button className="tab-close" title={translate('tabs.closeSession')} onPointerDown={(e) => e.stopPropagation()} onClick={() => closeTab(s.id)}>
        <Icon name="x" size={12} />
      </button>
    </div>
  );
}

export const TAB_DRAG_START = 4;

/**
 * One step of a tab drag: past half the way to a neighbour's far edge the session moves one
 * place and the offset drops by that distance; what is left is drawn as the tab's shift.
 */
export function dragStep(id: string, el: HTMLElement, offset: number): number {
  const tabs = [...(el.parentElement?.querySelectorAll<HTMLElement>('[data-session]') ?? [])];
  const i = tabs.indexOf(el);
  // The tab's place in the strip, without the shift it is drawn with.
  const drawn = Number(/translateX\((-?[\d.]+)px\)/.exec(el.style.transform)?.[1] ?? 0);
  const r = el.getBoundingClientRect();
  const me = { left: r.left - drawn, right: r.right - drawn };
  const right = tabs[i + 1]?.getBoundingClientRect();
  const left = tabs[i - 1]?.getBoundingClientRect();
  if (right && offset > (right.right - me.right) / 2) {
    store.move(id, i + 1);
    return offset - (right.right - me.right);
  }
  if (left && offset < (left.left - me.left) / 2) {
    store.move(id, i - 1);
    return offset - (left.left - me.left);
  }
  const first = tabs[0]?.getBoundingClientRect();
  const last = tabs[tabs.length - 1]?.getBoundingClientRect();
  const lo = first ? first.left - me.left : offset;
  const hi = last ? last.right - me.right : offset;
  return Math.min(Math.max(offset, lo), hi);
}

export function TabStrip() {
  const t = useTranslation();
  const sessions = useStore((s) => s.sessions) as RemoteSession[];
  const view = useStore((s) => s.view);
  const draft = useStore((s) => s.draft);
  const grid = useStore(showGrid);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    ref.current?.querySelector<HTMLElement>('.tab.active')?.scrollIntoView?.({ block: 'nearest', inline: 'nearest' });
  }, [view, sessions.length]);
  const wheel = (e: React.WheelEvent) => {
    const el = ref.current;
    if (el && el.scrollWidth > el.clientWidth && Math.abs(e.deltaY) > Math.abs(e.deltaX)) el.scrollLeft += e.deltaY;
  };
  return (
    <div ref={ref} role="tablist" className="tabstrip" onWheel={wheel}>
      {grid && (
        <div role="tab" aria-selected={view === 'grid'} className={`tab pinned${view === 'grid' ? ' active' : ''}`} title={t('tabs.grid')} onPointerDown={(e) => e.button === 0 && (e.preventDefault(), store.setView('grid'))}>
          <Icon name="grid" size={15} />
          <span className="tab-count">{sessions.length}</span>
        </div>
      )}
      {sessions.map((s) => (
        <SessionTab key={s.id} s={s} active={view === s.id} />
      ))}
      {draft && (
        <div
          role="tab"
          aria-selected={view === 'new'}
          className={`tab${view === 'new' ? ' active' : ''}`}
          onPointerDown={(e) => {
            if (e.button === 1) return closeTab('new');
            if (e.button === 0) {
              e.preventDefault();
              store.setView('new');
            }
          }}
        >
          {draft.busy ? <Spinner size="tiny" /> : <Icon name="monitor" size={15} />}
          <span className="tab-title">{t('tabs.new')}</span>
          {sessions.length > 0 && (
            <button className="tab-close" title={t('tabs.closeDraft')} onPointerDown={(e) => e.stopPropagation()} onClick={() => closeTab('new')}>
              <Icon name="x" size={12} />
            </button>
          )}
        </div>
      )}
      <button className="tab-add" title={t('tabs.newTip')} aria-label={t('tabs.newTip')} onPointerDown={keepFocus} onClick={() => store.newTab()}>
        <Icon name="plus" size={16} />
      </button>
    </div>
  );
}

// ---- server ----

const stateText = (st: string) => translate(st === 'connected' ? 'server.connected' : st === 'connecting' ? 'server.connecting' : 'server.disconnected');

export function ServerIndicator() {
  useLanguage();
  const status = useStore(serverStatus);
  const server = useStore((s) => s.server);
  const app = useStore((s) => s.app);
  const [open, setOpen] = useState(false);
  const close = useCallback(() => setOpen(false), []);
  const short = status === 'connected' ? 'server.short.connected' : status === 'connecting' ? 'server.short.connecting' : 'server.short.offline';
  const tip = [translate('server.title'), stateText(server.state), ...(server.state === 'connected' && app?.server ? [app.server] : [])].join(' · ');
  return (
    <div className="anchor">
      <button className={`server-ind ${status}${server.state === 'connecting' ? ' trying' : ''}${open ? ' on' : ''}`} title={tip} onClick={() => setOpen(!open)}>
        <span className="dot" />
        {translate(short)}
      </button>
      {open && <ServerPanel onClose={close} />}
    </div>
  );
}

export function ServerPanel({ onClose }: { onClose(): void }) {
  const t = useTranslation();
  const server = useStore((s) => s.server);
  const problem = useStore((s) => s.serverProblem);
  const app = useStore((s) => s.app);
  return (
    <Popover className="server-panel" onClose={onClose}>
      <div className="menu-head">
        <Icon name="server" />
        <div>
          <h3>{t('server.title')}</h3>
          <div className="muted small">{stateText(server.state)}</div>
        </div>
      </div>
      {server.state !== 'connected' && problem && (
        <div className="error-box left" role="alert">
          {problemText(problem)} {t(server.state === 'connecting' ? 'server.retrying' : 'server.retryLater')}
        </div>
      )}
      {app && (
        <div className="menu-row">
          <span>{t('server.address')}</span>
          <span className="mono selectable">{app.server ?? ''}</span>
          {app.pinned === false && (
            <span className="tag warn" title={t('server.unpinnedHint')}>
              {t('server.unpinned')}
            </span>
          )}
        </div>
      )}
      <p className="muted small">{t('server.hint')}</p>
    </Popover>
  );
}

// ---- settings ----

export function LanguageSwitch() {
  const lang = useLanguage();
  const pick = (l: Lang) => {
    applyLanguage(l);
    consoleShell.current?.setLanguage(l);
  };
  return (
    <div className="segmented lang-switch" role="group" aria-label="Language / 语言" title="Language / 语言">
      <button aria-pressed={lang === 'pt'} onClick={() => pick('pt')}>
        Português
      </button>
      <button aria-pressed={lang === 'en'} onClick={() => pick('en')}>
        EN
      </button>
    </div>
  );
}

export function SettingsMenu() {
  const t = useTranslation();
  const [open, setOpen] = useState(false);
  const close = useCallback(() => {
    setOpen(false);
    focusCurrentSession();
  }, []);
  return (
    <div className="anchor">
      <button className={`title-btn${open ? ' on' : ''}`} title={t('menu.title')} aria-label={t('menu.title')} onClick={() => (open ? close() : setOpen(true))}>
        <Icon name="gear" />
      </button>
      {open && <SettingsPanel onClose={close} />}
    </div>
  );
}

function SettingsPanel({ onClose }: { onClose(): void }) {
  const t = useTranslation();
  const app = useStore((s) => s.app);
  const account = useStore((s) => s.account);
  const [copied, setCopied] = useState(false);
  const [keys, setKeys] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(timer);
  }, [copied]);
  const copy = (text: string) => consoleShell.current?.copy(text).then(() => setCopied(true), () => {});
  return (
    <Popover className="app-menu" onClose={onClose}>
      <div className="menu-head">
        <Logo size={38} />
        <div>
          <h3>Corvantis</h3>
          <div className="muted small">{t('menu.version', { version: app?.version ?? '\u2014' })}</div>
        </div>
      </div>
      {account.name && (
        <div className="menu-row">
          <span>{t('menu.technician')}</span>
          <span className="ellipsis">{account.name}</span>
          <button
            className="text-btn"
            title={t('menu.logoutHint')}
            onClick={() => {
              onClose();
              consoleShell.current?.logout();
            }}
          >
            {t('menu.logout')}
          </button>
        </div>
      )}
      <div className="menu-row">
        <span>{t('menu.name')}</span>
        <span className="ellipsis selectable">{app?.hostname || t('common.thisComputer')}</span>
      </div>
      <div className="menu-row">
        <span>{t('menu.language')}</span>
        <LanguageSwitch />
      </div>
      {app?.configPath && (
        <div className="menu-row column" title={t('menu.configHint')}>
          <span>{t('menu.config')}</span>
          <button className="chip-btn" onClick={() => copy(app.configPath!)}>
            <Icon name={copied ? 'check' : 'copy'} size={13} />
            {t(copied ? 'menu.copied' : 'menu.copy')}
          </button>
          <span className="mono selectable config-path">
            <BreakablePath path={app.configPath} />
          </span>
        </div>
      )}
      <button
        className="dd-item"
        title={t('menu.toHostHint')}
        onClick={() => {
          onClose();
          switchToHostMode();
        }}
      >
        <Icon name="swap" />
        <span>{t('menu.toHost')}</span>
      </button>
      <button className="dd-item" title={t('menu.shortcutsHint')} aria-expanded={keys} onClick={() => setKeys(!keys)}>
        <Icon name="keyboard" />
        <span>{t('menu.shortcuts')}</span>
      </button>
      {keys && (
        <ul className="shortcut-list">
          {(
            [
              [['Ctrl', 'T'], 'shortcut.newTab'],
              [['Ctrl', 'W'], 'shortcut.closeTab'],
              [['Ctrl', 'Tab'], 'shortcut.nextTab'],
              [['Ctrl', '1~9'], 'shortcut.nthTab'],
              [['Ctrl', 'Shift', 'T'], 'shortcut.reopen'],
            ] as const
          ).map(([caps, key]) => (
            <li key={key}>
              {caps.map((c) => (
                <kbd key={c}>{c}</kbd>
              ))}
              <span>{t(key)}</span>
            </li>
          ))}
        </ul>
      )}
    </Popover>
  );
}

// ---- confirmation ----

export function ConfirmDialog() {
  const t = useTranslation();
  const confirm = useStore((s) => s.confirm);
  const ok = useRef<HTMLButtonElement>(null);
  useLayoutEffect(() => ok.current?.focus(), [confirm]);
  useEffect(() => {
    if (!confirm) return;
    const key = (e: KeyboardEvent) => e.key === 'Escape' && store.setConfirm(null);
    document.addEventListener('keydown', key);
    return () => document.removeEventListener('keydown', key);
  }, [confirm]);
  if (!confirm) return null;
  const k = confirm.kind === 'close' ? 'confirm.close' : 'confirm.toHost';
  return (
    <div className="modal-backdrop" data-drag-region="false" onPointerDown={(e) => e.target === e.currentTarget && store.setConfirm(null)}>
      <div className="modal" role="alertdialog" aria-modal="true" aria-labelledby="confirm-title">
        <div className="modal-icon">
          <Icon name="power" />
        </div>
        <h2 id="confirm-title">{t(`${k}.title`)}</h2>
        <p className="muted">{t(`${k}.body`, { n: confirm.sessions })}</p>
        <div className="modal-actions">
          <button className="ghost-btn" onClick={() => store.setConfirm(null)}>
            {t('confirm.cancel')}
          </button>
          <button ref={ok} className="danger-btn" onClick={() => void confirmAction(confirm.kind)}>
            {t(`${k}.ok`)}
          </button>
        </div>
      </div>
    </div>
  );
}

// ---- grid ----

function Tile({ s }: { s: RemoteSession }) {
  useSession(s);
  const title = useSessionTitle(s);
  const status = sessionStatusText(s);
  return (
    <div className={`tile ${s.state}`} title={translate('grid.open')} onClick={() => store.setView(s.id)}>
      <div className="tile-screen">
        <CanvasHost session={s} interactive={false} />
        {s.state !== 'live' && (
          <div className={stageOverlayClass(s)}>{s.state === 'closed' || s.state === 'waiting' || s.state === 'approving' ? <span>{status}</span> : <Spinner size="large" />}</div>
        )}
      </div>
      <div className="tile-bar">
        <span className={`dot ${s.state}`} />
        <span className="ellipsis">{title}</span>
        <span className="muted small ellipsis">{s.state === 'live' ? status : formatCode(s.code)}</span>
        <span className="tb-spacer" />
        <button
          className="icon-btn"
          title={translate('common.disconnect')}
          onClick={(e) => {
            e.stopPropagation();
            closeTab(s.id);
          }}
        >
          <Icon name="power" size={15} />
        </button>
      </div>
    </div>
  );
}

export function GridView() {
  const t = useTranslation();
  const sessions = useStore((s) => s.sessions) as RemoteSession[];
  const cols = gridColumns(sessions.length + 1);
  return (
    <div className="grid-view">
      <div className="muted">{t('grid.summary', { n: sessions.length })}</div>
      <div className="grid" style={{ gridTemplateColumns: `repeat(${cols}, minmax(0, 1fr))` }}>
        {sessions.map((s) => (
          <Tile key={s.id} s={s} />
        ))}
        <button className="tile add" onClick={() => store.newTab()}>
          <Icon name="plus" size={22} />
          <span>{t('grid.add')}</span>
        </button>
      </div>
    </div>
  );
}
