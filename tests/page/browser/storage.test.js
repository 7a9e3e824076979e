// Opened from a plain static file server, the page keeps its document in the
// browser's storage.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { startStatic, openPage, useServer } = require('./harness.js');

const env = useServer(startStatic);

test('browser-storage mode keeps records and the theme across reloads', async () => {
  const { page, log } = await openPage(env.browser.context, env.server.url);
  assert.equal(await page.evaluate(() => doc.api), false);
  assert.equal(await page.textContent('#storeInfo'), '이 브라우저에 저장 중이에요.');
  assert.equal(await page.isVisible('#pin'), false);
  assert.equal(await page.isVisible('#appHead'), false);
  assert.deepEqual(await page.evaluate(() => window.__csp || []), []);
  // The only failed load is the page's probe for the program.
  assert.deepEqual(log.errors.filter((e) => !e.includes('/api/hello')), []);

  await page.evaluate(() => {
    const t = Date.now();
    doc.days[dayKey(t)] = [{ id: uid(doc.days), t, mg: 120, name: '라떼' }];
    return save();
  });
  await page.click('#themeBtn');
  await page.waitForFunction(() => !doc.savePending);

  await page.reload();
  await page.waitForFunction(() => registry.ready === true);
  assert.equal(await page.evaluate(() => allEntries().map((e) => e.mg + e.name).join()), '120라떼');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('brovik-v1')));
  assert.deepEqual(Object.keys(stored),
    ['version', 'days', 'sleeps', 'naps', 'sessions', 'timer', 'pendingSleep', 'pendingNap', 'settings']);
  assert.equal(stored.settings.theme, 'dark');
  // No pings, pins or sync polls without the service.
  const apiCalls = log.requests.filter((r) => r.url.includes('/api/') && !r.url.endsWith('/api/data') && !r.url.includes('/api/hello'));
  assert.deepEqual(apiCalls, []);
  await page.close();
});

test('browser-storage mode: a change followed at once by a reload is kept', async () => {
  const { page } = await openPage(env.browser.context, env.server.url, { clock: true });
  await page.click('[data-view=sleep]');
  await page.fill('#planBed', '22:15');
  assert.equal(await page.evaluate(() => doc.savePending), true, 'the write waits for the debounce');
  await page.reload(); // the clock never moved: only leaving the page can have written it
  await page.waitForFunction(() => typeof registry !== 'undefined' && registry.ready === true);
  assert.equal(await page.evaluate(() => doc.settings.planBed), '22:15');
  await page.close();
});
