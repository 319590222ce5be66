// The file panel of a session: send files, browse the remote folders, follow the transfers.
import { useEffect, useRef, useState, type DragEvent } from 'react';
import { useLanguage, useTranslation } from '../lib/i18n';
import { formatSize, type Transfer } from '../lib/session/files';
import type { RemoteSession } from '../lib/session/session';
import { useSession } from '../store';
import { Popover } from './common';
import { Icon } from './icons';

export const hasFiles = (e: DragEvent) => Array.from(e.dataTransfer?.types ?? []).includes('Files');

export function percent(t: Pick<Transfer, 'size' | 'done' | 'state'>): number {
  if (t.size > 0) return Math.min(100, Math.round((t.done / t.size) * 100));
  return t.state === 'saved' ? 100 : 0;
}

export function FilePanel({ session, onClose }: { session: RemoteSession; onClose(): void }) {
  const t = useTranslation();
  const lang = useLanguage();
  useSession(session);
  // Progress comes through the transfers' own notices, which re-render only this panel.
  useSession(session.files);
  const f = session.files;
  const locale = lang === 'pt' ? 'pt-BR' : 'en';
  const size = (n: number) => formatSize(n, locale);
  const [over, setOver] = useState(false);
  const chooser = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (f.supported && !f.listing && !f.listingBusy) f.listDir(null);
  }, [f, f.supported, f.listing, f.listingBusy]);
  if (!f.supported) {
    return (
      <Popover className="files-panel" onClose={onClose}>
        <h3>{t('files.title')}</h3>
        <p className="muted">{t('files.unsupported')}</p>
      </Popover>
    );
  }
  const l = f.listing;
  const status = (x: Transfer) => {
    switch (x.state) {
      case 'active':
        return `${size(x.done)} / ${size(x.size)} · ${percent(x)}%`;
      case 'saved':
        return x.path ? t(x.dir === 'up' ? 'files.savedRemote' : 'files.savedLocal', { path: x.path }) : t('files.done');
      case 'cancelled':
        return t('files.cancelled');
      default:
        return t('files.failed', { detail: x.detail ?? '' });
    }
  };
  return (
    <Popover className="files-panel" onClose={onClose}>
      <h3>{t('files.title')}</h3>
      <h4>{t('files.sendTitle')}</h4>
      <button
        className={`drop-zone fp-drop${over ? ' over' : ''}`}
        onClick={() => chooser.current?.click()}
        onDragOver={(e) => {
          if (!hasFiles(e)) return;
          e.preventDefault();
          setOver(true);
        }}
        onDragLeave={() => setOver(false)}
        onDrop={(e) => {
          if (!hasFiles(e)) return;
          e.preventDefault();
          setOver(false);
          f.upload(Array.from(e.dataTransfer.files));
        }}
      >
        <Icon name="upload" />
        <span>{t('files.drop')}</span>
        <span className="muted small">{t('files.dropHint')}</span>
      </button>
      <input
        ref={chooser}
        type="file"
        multiple
        hidden
        onChange={(e) => {
          f.upload(Array.from(e.currentTarget.files ?? []));
          e.currentTarget.value = '';
        }}
      />
      <div className="field-head">
        <h4>{t('files.browseTitle')}</h4>
        <button className="icon-btn" title={t('files.refresh')} onClick={() => f.listDir(l?.path || null)}>
          <Icon name="refresh" size={15} />
        </button>
      </div>
      {l && l.places.length > 0 && (
        <div className="places">
          {l.places.map((p) => (
            <button key={p.path} className={`place-chip fp-chip${l.path === p.path ? ' on' : ''}`} title={p.path} onClick={() => f.listDir(p.path)}>
              {p.name}
            </button>
          ))}
        </div>
      )}
      {l?.path ? (
        <>
          <div className="path-bar">
            <button className="icon-btn" title={t('files.up')} disabled={!l.parent} onClick={() => l.parent && f.listDir(l.parent)}>
              <Icon name="arrowUp" size={15} />
            </button>
            <span className="path" title={l.path}>
              <bdi>{l.path}</bdi>
            </span>
          </div>
          <div className="listing">
            {f.listingBusy && <p className="muted">{t('files.loading')}</p>}
            {l.error !== null && <p className="muted">{t('files.listError', { detail: l.error })}</p>}
            {l.error === null && l.entries.length === 0 && <p className="muted">{t('files.emptyDir')}</p>}
            {l.entries.map((e) => (
              <button key={e.path} className={`entry${e.dir ? ' dir' : ''}`} title={t(e.dir ? 'files.open' : 'files.download')} onClick={() => (e.dir ? f.listDir(e.path) : f.download(e))}>
                <Icon name={e.dir ? 'folder' : 'file'} size={15} />
                <span className="ellipsis">{e.name}</span>
                {!e.dir && (
                  <>
                    <span className="muted small">{size(e.size)}</span>
                    <Icon name="download" size={14} />
                  </>
                )}
              </button>
            ))}
            {l.truncated && <p className="muted small">{t('files.truncated')}</p>}
          </div>
        </>
      ) : (
        <p className="muted">{t('files.pickPlace')}</p>
      )}
      {f.transfers.length > 0 && (
        <>
          <div className="field-head">
            <h4>{t('files.transfers')}</h4>
            {f.transfers.some((x) => x.state !== 'active') && (
              <button className="text-btn" onClick={() => f.clearFinished()}>
                {t('files.clear')}
              </button>
            )}
          </div>
          {f.transfers.map((x) => (
            <div key={x.id} className={`transfer fp-transfer ${x.state}`}>
              <Icon name={x.dir === 'up' ? 'upload' : 'download'} size={15} />
              <div className="device-text">
                <span className="ellipsis" title={x.name}>
                  {x.name}
                </span>
                <div className="bar">
                  <i style={{ width: `${percent(x)}%` }} />
                </div>
                <span className="muted small ellipsis" title={status(x)}>
                  {status(x)}
                </span>
              </div>
              {x.state === 'active' && (
                <button className="icon-btn" title={t('files.cancel')} onClick={() => f.cancel(x.id)}>
                  <Icon name="x" size={14} />
                </button>
              )}
            </div>
          ))}
        </>
      )}
    </Popover>
  );
}
