// Language tables: every text of the interface by key, in the page's current language.
import { useSyncExternalStore } from 'react';
import { en } from './en';
import { fill, type Values } from './entry';
import { pt } from './pt';

export type Lang = 'pt' | 'en';
export const tables: Record<Lang, typeof pt> = { pt, en };

/** The web view's language as the page's language: English for en and its regional forms. */
export function chooseLanguage(injected: unknown, navigatorLang: unknown): Lang {
  if (injected === 'pt' || injected === 'en') return injected;
  const nav = typeof navigatorLang === 'string' ? navigatorLang.trim() : '';
  return /^en(?:$|[-_.@])/i.test(nav) ? 'en' : 'pt';
}

let current: Lang = chooseLanguage(
  (globalThis as { __TESSARY_LANG__?: unknown }).__TESSARY_LANG__,
  typeof navigator === 'undefined' ? undefined : navigator.language,
);
const subscribers = new Set<() => void>();

export function currentLanguage(): Lang {
  return current;
}

export function translate(key: string, values?: Values): string {
  const entry = tables[current][key];
  if (entry === undefined) return key;
  if (typeof entry === 'function') return entry(values ?? {});
  return values ? fill(entry, values) : entry;
}

function updateDocument(): void {
  if (typeof document === 'undefined') return;
  document.documentElement.lang = current === 'pt' ? 'pt-BR' : 'en';
  document.title = translate('app.title');
}

export function applyLanguage(lang: Lang): void {
  if (lang === current) return;
  current = lang;
  updateDocument();
  for (const s of [...subscribers]) s();
}

export function subscribeLanguage(fn: () => void): () => void {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}

export function useLanguage(): Lang {
  return useSyncExternalStore(subscribeLanguage, currentLanguage);
}

/** The look-up, re-rendering the component whenever the language changes. */
export function useTranslation(): typeof translate {
  useLanguage();
  return translate;
}

/** Reads a `lang` value from outside ("lang-changed", `appInfo`): only the two languages count. */
export function asLang(v: unknown): Lang | null {
  return v === 'pt' || v === 'en' ? v : null;
}

updateDocument();
