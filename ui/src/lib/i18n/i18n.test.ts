import { afterEach, describe, expect, it, vi } from 'vitest';
import { placeholders } from './entry';
import { applyLanguage, chooseLanguage, currentLanguage, subscribeLanguage, tables, translate } from '.';

const NAMESPACES = [
  'app', 'common', 'quick', 'record', 'files', 'approval', 'tabs', 'window', 'server', 'menu', 'login', 'shortcut',
  'confirm', 'connect', 'devices', 'preset', 'codec', 'grid', 'quality', 'session', 'action', 'audio', 'sync', 'mic',
  'combo', 'notice', 'web', 'problem',
];

afterEach(() => applyLanguage('pt'));

describe('language tables', () => {
  it('hold the same 339 keys in 28 namespaces, with the same placeholders per key', () => {
    const ptKeys = Object.keys(tables.pt).sort();
    expect(ptKeys).toHaveLength(339);
    expect(Object.keys(tables.en).sort()).toEqual(ptKeys);
    expect([...new Set(ptKeys.map((k) => k.split('.')[0]))].sort()).toEqual([...NAMESPACES].sort());
    for (const k of ptKeys) {
      expect(typeof tables.en[k], k).toBe(typeof tables.pt[k]);
      expect(placeholders(tables.en[k]), k).toEqual(placeholders(tables.pt[k]));
      if (typeof tables.pt[k] === 'string') expect(tables.pt[k], k).not.toBe('');
    }
  });

  it.each([
    ['en', 'session.display', { n: 2 }, 'Display 2'],
    ['pt', 'session.display', { n: 2 }, 'Monitor 2'],
    ['en', 'files.failed', {}, 'Failed: {detail}'],
    ['en', 'files.failed', undefined, 'Failed: {detail}'],
    ['en', 'no.such.key', { n: 1 }, 'no.such.key'],
    // A value that itself looks like a placeholder is text, not another substitution.
    ['en', 'problem.failed', { detail: '{detail} and {n}' }, 'Error: {detail} and {n}'],
    ['en', 'quality.encoder', { name: 'openh264', kind: 'software' }, 'Encoder: openh264 (software), {size}'],
    ['en', 'grid.summary', { n: 0 }, '0 devices · Click a screen to take control'],
    ['pt', 'grid.summary', { n: 0 }, '0 dispositivos · Clique em uma tela para assumir o controle'],
    ['en', 'grid.summary', { n: 1 }, '1 device · Click a screen to take control'],
    ['en', 'grid.summary', { n: '1' }, '1 device · Click a screen to take control'],
    ['pt', 'session.typed', { n: '1' }, '1 caractere digitado'],
    ['en', 'session.typed', { n: 12 }, 'Typed 12 characters'],
    ['pt', 'confirm.close.body', { n: 1 }, '1 conexão remota será desconectada e este computador volta ao modo cliente.'],
    ['en', 'confirm.toHost.body', { n: 2 }, '2 remote connections will be disconnected and the console will close.'],
    ['en', 'problem.incompatible', { server: 3, client: 3 }, 'Incompatible with the server: the server is older, please update the server'],
    ['en', 'problem.incompatible', { server: '4', client: '3' }, 'Incompatible with the server: the server is newer, please update Corvantis'],
    // A live device's state, and the combination as it is sent (Digit5).
    ['en', 'devices.open', {}, 'Connected'],
    ['pt', 'devices.open', {}, 'Conectado'],
    ['en', 'combo.screenshotMac', {}, 'Screenshot (Cmd Shift 5)'],
    ['pt', 'combo.screenshotMac', {}, 'Captura de tela (Cmd Shift 5)'],
    ['pt', 'problem.peerIncompatible', { peer: 2, ours: 2 }, 'Incompatível com o computador remoto: ele é mais antigo, peça ao cliente para atualizar o Corvantis'],
  ] as const)('%s %s %j', (lang, key, values, text) => {
    applyLanguage(lang);
    expect(translate(key, values as Record<string, unknown> | undefined)).toBe(text);
  });

  it.each([
    [undefined, 'en-GB', 'en'],
    [undefined, 'EN', 'en'],
    [undefined, ' en_US.UTF-8 ', 'en'],
    [undefined, 'en@euro', 'en'],
    [undefined, 'pt-PT', 'pt'],
    [undefined, 'es', 'pt'],
    [undefined, 'english', 'pt'],
    [undefined, undefined, 'pt'],
    ['en', 'pt-BR', 'en'],
    ['pt', 'en-US', 'pt'],
    ['de', 'en-US', 'en'],
  ])('the injected %s with the web view in %s chooses %s', (injected, nav, want) => {
    expect(chooseLanguage(injected, nav)).toBe(want);
  });

  it('switches the document and tells subscribers only on a change', () => {
    const heard = vi.fn();
    const off = subscribeLanguage(heard);
    applyLanguage('en');
    expect([document.documentElement.lang, document.title, currentLanguage()]).toEqual(['en', 'Corvantis Console', 'en']);
    document.title = 'unchanged';
    applyLanguage('en');
    expect(heard).toHaveBeenCalledTimes(1);
    expect(document.title).toBe('unchanged');
    applyLanguage('pt');
    expect([document.documentElement.lang, document.title]).toEqual(['pt-BR', 'Console Corvantis']);
    expect(heard).toHaveBeenCalledTimes(2);
    off();
  });
});
