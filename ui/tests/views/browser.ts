// One Chromium and one asset table per test file, started before its cases and stopped after.
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll } from 'vitest';
import { closeTable, launch, loadTable, type Table } from '../browser/harness';

export function withBrowser(): { readonly browser: Browser; readonly table: Table } {
  let browser: Browser | undefined;
  let table: Table | undefined;
  beforeAll(async () => {
    table = await loadTable();
    browser = await launch();
  });
  afterAll(async () => {
    await browser?.close();
    await closeTable(table);
  });
  return {
    get browser() {
      return browser!;
    },
    get table() {
      return table!;
    },
  };
}
