import { afterEach, describe, expect, it, vi } from 'vitest';
import { enhancePicture, enhancerFailures } from './enhancer';

describe('picture enhancer failures', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it('three failures in a row fall back to 2D scaling for good', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    let created = 0;
    vi.stubGlobal(
      'OffscreenCanvas',
      class {
        width = 16;
        height = 16;
        constructor() {
          created++;
        }
        getContext() {
          return null;
        }
      },
    );
    const pic = { displayWidth: 64, displayHeight: 64, close() {} };
    for (let i = 0; i < 5; i++) expect(enhancePicture(pic, 128, 128, 'high')).toBeNull();
    expect(created).toBe(3);
    expect(enhancerFailures()).toBe(3);
    expect(warn.mock.calls.filter((c) => c[0] === "picture enhancement unavailable, using the browser's scaling")).toHaveLength(1);
  });
});
