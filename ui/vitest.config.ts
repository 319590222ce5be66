import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    // Bounds for hangs, not for speed: the suite must pass on a busy machine eight times slower.
    testTimeout: 120_000,
    hookTimeout: 180_000,
    projects: [
      // With the test helpers' own tests (tests/fixtures), each naming the environment it needs.
      { extends: true, test: { name: 'unit', include: ['src/**/*.test.ts', 'tests/fixtures/**/*.test.ts'], environment: 'jsdom' } },
      // Views rendered with Testing Library in jsdom, one module graph per file.
      { extends: true, test: { name: 'views', include: ['tests/views/**/*.test.tsx'], environment: 'jsdom' } },
      // The browser suite drives a real Chromium from Node; each file starts its own browser.
      { extends: true, test: { name: 'browser', include: ['tests/browser/**/*.test.ts', 'tests/views/**/*.browser.test.ts'], environment: 'node', pool: 'forks', poolOptions: { forks: { singleFork: true } } } },
    ],
  },
});
