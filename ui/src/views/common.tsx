// Controls shared by the console views: floating panels, switches, segmented groups, labels.
import { useEffect, useLayoutEffect, useRef, type ReactNode } from 'react';
import { formatCode, useStore } from '../store';
import { pathParts } from './format';
import { Icon } from './icons';

export function Popover({ className = '', onClose, children }: { className?: string; onClose(): void; children: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const size = () => {
      const top = el.getBoundingClientRect().top;
      el.style.setProperty('--pop-max-h', `${Math.max(160, window.innerHeight - top - 12)}px`);
    };
    size();
    window.addEventListener('resize', size);
    return () => window.removeEventListener('resize', size);
  }, []);
  useEffect(() => {
    const parent = ref.current?.parentElement;
    const press = (e: PointerEvent) => {
      if (parent && !parent.contains(e.target as Node)) onClose();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose();
    };
    // Installed after the press that opened the panel has passed.
    const t = setTimeout(() => document.addEventListener('pointerdown', press, true), 0);
    document.addEventListener('keydown', key);
    return () => {
      clearTimeout(t);
      document.removeEventListener('pointerdown', press, true);
      document.removeEventListener('keydown', key);
    };
  }, [onClose]);
  return (
    <div ref={ref} className={`popover ${className}`} data-drag-region="false">
      {children}
    </div>
  );
}

export function Switch({ on, onChange, label, disabled }: { on: boolean; onChange(v: boolean): void; label: string; disabled?: boolean }) {
  return <button role="switch" className="switch" aria-checked={on} aria-label={label} disabled={disabled} onClick={() => onChange(!on)} />;
}

export function Label({ text, hint }: { text: string; hint?: string }) {
  return (
    <span className="qp-label" title={hint}>
      {text}
      {hint && <Icon name="info" size={13} />}
    </span>
  );
}

export function Spinner({ size = '' }: { size?: '' | 'tiny' | 'large' }) {
  return <span className={`spinner ${size}`} aria-hidden="true" />;
}

/** A path with a line-break opportunity after every separator; text only, never markup. */
export function BreakablePath({ path }: { path: string }) {
  return (
    <>
      {pathParts(path).map((p, i) => (
        <span key={i}>
          {p}
          <wbr />
        </span>
      ))}
    </>
  );
}

/** The saved device's alias, else the host name, else the formatted code. */
export function useSessionTitle(s: { code: string; hostName: string }): string {
  const alias = useStore((st) => st.devices.find((d) => d.code === s.code)?.alias ?? null);
  return alias?.trim() || s.hostName || formatCode(s.code);
}

export const initial = (title: string) => (Array.from(title.trim())[0] ?? '?').toUpperCase();
