// The quality panel of a session: the settings asked of its host, and this computer's picture options.
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from '../lib/i18n';
import type { RemoteSession } from '../lib/session/session';
import { CODEC_LABELS, PRESETS, presetOf, presetSettings, store, useSession, useStore, type Codec, type EnhanceLevel, type QualitySettings } from '../store';
import { Label, Popover, Switch } from './common';
import { bitratePosition, formatBitrate, positionBitrate } from './format';

export const BITRATE_DEBOUNCE_MS = 250;
const CAPS: [number, string | null][] = [
  [720, '720p'],
  [1080, '1080p'],
  [1440, '1440p'],
  [2160, '4K'],
  [0, null],
];
const RATES = [15, 24, 30, 60, 90, 120];
const CODECS: Codec[] = ['av1', 'h265', 'h264'];
const LEVELS: EnhanceLevel[] = ['off', 'low', 'medium', 'high'];

export function QualityPanel({ session, onClose }: { session: RemoteSession; onClose(): void }) {
  const t = useTranslation();
  useSession(session);
  const decoders = useStore((s) => s.decoders);
  const enhance = useStore((s) => s.enhance);
  const localCursor = useStore((s) => s.localCursor);
  const s = session.settings;
  const set = (fields: Partial<QualitySettings>) => session.updateSettings({ ...session.settings, ...fields });
  const [sliding, setSliding] = useState<number | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => setSliding(null), [s.bitrateKbps]);
  const slide = (p: number) => {
    const kbps = positionBitrate(p);
    setSliding(kbps);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      session.updateSettings({ ...session.settings, bitrateKbps: kbps });
    }, BITRATE_DEBOUNCE_MS);
  };
  const shownKbps = sliding ?? s.bitrateKbps;
  const preset = presetOf(s);
  const active = session.encoder && typeof session.encoder.codec === 'string' ? session.encoder.codec : s.codec;
  const usable = (c: Codec) => c === 'h264' || (decoders.includes(c) && session.hostCodecs.includes(c));
  const priority = s.priority ?? 'latency';
  const enc = session.encoder;
  const encLine = enc
    ? t('quality.encoder', { name: enc.name, kind: t(enc.hardware ? 'quality.hardware' : 'quality.software'), size: `${enc.width}×${enc.height}` })
    : null;
  return (
    <Popover className="quality-panel" onClose={onClose}>
      <h3>{t('quality.title')}</h3>
      <div className="qp-row">
        <Label text={t('quality.preset')} />
        <div className="segmented wrap">
          {PRESETS.map((p) => (
            <button key={p.id} aria-pressed={preset === p.id} title={t(`preset.${p.id}.desc`)} onClick={() => set({ ...presetSettings(p.id, s.codec), priority: s.priority })}>
              {t(`preset.${p.id}`)}
            </button>
          ))}
          <button aria-pressed={preset === null} disabled>
            {t('quality.custom')}
          </button>
        </div>
      </div>
      <div className="qp-row">
        <Label text={t('quality.resolution')} />
        <div className="segmented">
          {CAPS.map(([cap, label]) => (
            <button key={cap} aria-pressed={s.maxShort === cap} onClick={() => set({ maxShort: cap })}>
              {label ?? t('quality.native')}
            </button>
          ))}
        </div>
      </div>
      <div className="qp-row">
        <Label text={t('quality.fps')} />
        <div className="segmented">
          {RATES.map((r) => (
            <button key={r} aria-pressed={s.fps === r} onClick={() => set({ fps: r })}>
              {r}
            </button>
          ))}
        </div>
      </div>
      <div className="qp-row">
        <Label text={t('quality.bitrate')} hint={`0.5 ~ 50 Mbps · ${t('quality.idleHint')}`} />
        <input type="range" min={0} max={100} step={0.5} aria-label={t('quality.bitrate')} value={bitratePosition(shownKbps)} onChange={(e) => slide(Number(e.currentTarget.value))} />
        <span className="qp-value">{formatBitrate(shownKbps)}</span>
      </div>
      <div className="qp-row">
        <Label text={t('quality.adaptive')} hint={t('quality.adaptiveHint')} />
        <Switch on={s.adaptive} label={t('quality.adaptive')} onChange={(v) => set({ adaptive: v })} />
      </div>
      <div className="qp-row">
        <Label text={t('quality.codec')} />
        <div className="segmented">
          {CODECS.map((c) => (
            <button
              key={c}
              aria-pressed={active === c}
              disabled={!usable(c)}
              title={usable(c) ? t(`codec.hint.${c}`) : t(decoders.includes(c) ? 'quality.noEncoder' : 'quality.noDecoder')}
              onClick={() => set({ codec: c })}
            >
              {CODEC_LABELS[c]}
            </button>
          ))}
        </div>
      </div>
      <div className="qp-row">
        <Label
          text={t('quality.priority')}
          hint={`${t('quality.priority.latency')} · ${t('quality.priority.latency.hint')}\n\n${t('quality.priority.clarity')} · ${t('quality.priority.clarity.hint')}`}
        />
        <div className="segmented">
          {(['latency', 'clarity'] as const).map((p) => (
            <button key={p} aria-pressed={priority === p} title={t(`quality.priority.${p}.hint`)} onClick={() => set({ priority: p })}>
              {t(`quality.priority.${p}`)}
            </button>
          ))}
        </div>
      </div>
      <h4>{t('quality.local')}</h4>
      <div className="qp-row">
        <Label text={t('quality.enhance')} hint={t('quality.enhance.hint')} />
        <div className="segmented">
          {LEVELS.map((l) => (
            <button key={l} aria-pressed={enhance === l} onClick={() => store.setEnhance(l)}>
              {t(`quality.enhance.${l}`)}
            </button>
          ))}
        </div>
      </div>
      <div className="qp-row">
        <Label text={t('quality.localCursor')} hint={t('quality.localCursor.hint')} />
        <Switch on={localCursor} label={t('quality.localCursor')} onChange={(v) => store.setLocalCursor(v)} />
      </div>
      {encLine && (
        <div className="muted small ellipsis" title={encLine}>
          {encLine}
        </div>
      )}
    </Popover>
  );
}
