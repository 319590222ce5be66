// Language tables: the current language comes from the global that the shell injects.
export type Lang = 'pt' | 'en';

const tables: Record<Lang, Record<string, string>> = {
  pt: {
    'app.title': 'Corvantis',
    'problem.consoleLost': 'A ligação à consola perdeu-se',
    'problem.failed': 'Falhou',
    'console.connecting': 'A ligar à consola…',
    'approval.title': 'Pedido de acesso',
    'quick.title': 'Suporte rápido',
  },
  en: {
    'app.title': 'Corvantis',
    'problem.consoleLost': 'The connection to the console was lost',
    'problem.failed': 'Failed',
    'console.connecting': 'Connecting to the console…',
    'approval.title': 'Access request',
    'quick.title': 'Quick support',
  },
};

const injected = (globalThis as { __TESSARY_LANG__?: string }).__TESSARY_LANG__;
let current: Lang = injected === 'en' ? 'en' : 'pt';

export function lang(): Lang {
  return current;
}

export function setLang(l: Lang): void {
  current = l;
  if (typeof document !== 'undefined') document.documentElement.lang = l;
}

export function translate(key: string): string {
  return tables[current][key] ?? tables.pt[key] ?? key;
}

if (typeof document !== 'undefined') {
  document.documentElement.lang = current;
  document.title = translate('app.title');
}
