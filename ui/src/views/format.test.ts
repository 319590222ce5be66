import { describe, expect, it } from 'vitest';
import { bitratePosition, comboFamily, enterDigits, formatBitrate, gridColumns, positionBitrate, rttClass, validCode } from './format';

const empty = ['', '', '', '', '', ''];

describe('code entry', () => {
  it.each([
    ['12 digits pasted', empty, 0, '123456789012', { digits: [...'123456'], pairing: '789012', focus: 5 }],
    ['10 digits pasted', empty, 0, '1234567890', { digits: [...'123456'], pairing: 'old', focus: 5 }],
    ['"123-456"', empty, 0, '123-456', { digits: [...'123456'], pairing: 'old', focus: 5 }],
    ['12 digits into box 3', empty, 2, '123456789012', { digits: ['', '', '1', '2', '3', '4'], pairing: 'old', focus: 5 }],
    ['one digit', empty, 1, '7', { digits: ['', '7', '', '', '', ''], pairing: 'old', focus: 2 }],
  ])('%s', (_n, digits, k, text, want) => expect(enterDigits(digits, 'old', k, text)).toEqual(want));

  it('a letter is ignored', () => expect(enterDigits(empty, '', 0, 'a')).toBeNull());

  it.each([
    ['123456', true],
    ['023456', false],
    ['12345', false],
    ['12345a', false],
  ])('validCode(%j) = %s', (c, ok) => expect(validCode(c)).toBe(ok));
});

describe('bitrate', () => {
  it.each([
    [0, 500],
    [50, 5000],
    [75, 16000],
    [100, 50000],
    [10, 800],
  ])('position %d gives %d kbps', (p, kbps) => expect(positionBitrate(p)).toBe(kbps));

  it.each([
    [100, 0],
    [500, 0],
    [5000, 50],
    [80000, 100],
  ])('%d kbps sits at %d', (kbps, p) => expect(bitratePosition(kbps)).toBeCloseTo(p, 9));

  it.each([
    [800, '800 kbps'],
    [1200, '1.2 Mbps'],
    [5000, '5.0 Mbps'],
    [16000, '16 Mbps'],
    [100, '100 kbps'],
  ])('%d kbps reads %s', (kbps, text) => expect(formatBitrate(kbps)).toBe(text));

  it.each([
    [59.4, 59, 'good'],
    [59.6, 60, 'ok'],
    [149.4, 149, 'ok'],
    [150, 150, 'bad'],
  ])('round trip %d ms shows %d and is %s', (ms, shown, cls) => {
    expect(Math.round(ms)).toBe(shown);
    expect(rttClass(Math.round(ms))).toBe(cls);
  });
});

describe('grid and keys', () => {
  it.each([
    [1, 1],
    [2, 2],
    [4, 2],
    [5, 3],
    [9, 3],
    [10, 4],
    [40, 4],
  ])('%d tiles take %d columns', (t, c) => expect(gridColumns(t)).toBe(c));

  it.each([
    ['windows', '', 'windows'],
    ['linux', 'Windows 11', 'linux'],
    ['mac', '', 'mac'],
    [null, 'macOS 14.2', 'mac'],
    [null, '', 'windows'],
    [null, 'Microsoft Windows 10', 'windows'],
    [null, 'Debian GNU/Linux 12', 'linux'],
    ['android', 'Android 14', null],
  ])('platform %s, system %j: %s keys', (p, os, fam) => expect(comboFamily(p, os)).toBe(fam));
});
