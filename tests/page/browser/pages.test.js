// Two pages on one program (two tabs, or the app window and a browser tab)
// adding drinks in turn and at once: the store merges each write against the
// document that page last received, so no drink is lost on disk or on either
// page.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { startProgram, openPage, waitReady, useServer, settled } = require('./harness.js');

const env = useServer(startProgram);

const names = (doc) => Object.values(doc.days || {}).flat().map((e) => e.name).sort();
const shown = (page) => page.evaluate(() => allEntries().map((e) => e.name).sort());

async function addDrink(page, name, mg) {
  await page.fill('#inName', name);
  await page.fill('#inMg', String(mg));
  await page.click('#addBtn');
}

test('two pages adding drinks in turn and at once keep every drink', async () => {
  assert.ok((await env.app.api('PUT', '/api/data', '{}')).ok);
  const a = await openPage(env.browser.context, env.app.url);
  const b = await openPage(env.browser.context, env.app.url);
  const added = [];

  // In turn: each page writes from a copy that lacks the other's last drink.
  for (let i = 0; i < 8; i++) {
    const { page } = i % 2 ? b : a;
    const name = '잔 ' + i;
    added.push(name);
    await addDrink(page, name, 10 + i);
    await settled(page);
  }
  assert.deepEqual(names(env.app.readData()), added.slice().sort());

  // At once: both writes are out together.
  for (let round = 0; round < 3; round++) {
    const na = 'A ' + round;
    const nb = 'B ' + round;
    added.push(na, nb);
    await Promise.all([addDrink(a.page, na, 50), addDrink(b.page, nb, 60)]);
    await Promise.all([settled(a.page), settled(b.page)]);
  }
  const all = added.slice().sort();
  assert.deepEqual(names(env.app.readData()), all);

  for (const { page, log } of [a, b]) {
    await page.reload();
    await waitReady(page);
    assert.deepEqual(await shown(page), all);
    assert.deepEqual(log.errors.filter((e) => !/\/api\/sync/.test(e)), []);
    await page.close();
  }
});

// One page writes many times while the other stays idle (its clock paused,
// so no poll reloads it): the idle page's write is merged against what it
// loaded, so it reverts none of the busy page's edits and brings back none of
// its deletions.
test('an idle page writing after many writes of another loses nothing', async () => {
  const start = {
    version: 3,
    days: { '2026-12-01': [{ id: 'keep', t: 1796100000000, mg: 10, name: '남길 잔' },
      { id: 'gone', t: 1796100060000, mg: 20, name: '지울 잔' }] },
    settings: { limit: 400 },
  };
  assert.ok((await env.app.api('PUT', '/api/data', JSON.stringify(start))).ok);
  const a = await openPage(env.browser.context, env.app.url, { clock: true });
  const b = await openPage(env.browser.context, env.app.url, { clock: true });
  const bLoaded = b.log.requests.length;

  await a.page.evaluate(() => {
    removeEntry(allEntries().find((e) => e.id === 'gone'));
    doc.settings.limit = 500;
    return save();
  });
  const added = [];
  for (let i = 0; i < 12; i++) {
    const name = '바쁜 잔 ' + i;
    added.push(name);
    await addDrink(a.page, name, 10 + i);
    await settled(a.page);
  }
  await addDrink(b.page, '한가한 잔', 99);
  await settled(b.page);

  const stored = env.app.readData();
  assert.deepEqual(names(stored), ['남길 잔', ...added, '한가한 잔'].sort());
  assert.equal(stored.settings.limit, 500);
  // The idle page read nothing between its load and its write: its base was
  // the document it loaded.
  const bReads = b.log.requests.slice(bLoaded).filter((r) => r.method === 'GET' && r.url.endsWith('/api/data'));
  assert.ok(bReads.length <= 1, 'only the reload after its own write');
  assert.deepEqual(await shown(b.page), names(stored));
  for (const { page, log } of [a, b]) {
    assert.deepEqual(log.errors.filter((e) => !/\/api\/sync/.test(e)), []);
    await page.close();
  }
});

// The store forgets an idle page's base once many other pages have loaded:
// the page hands its base over again instead of being merged against
// nothing, so the other page's delete and edit hold and so does its own.
test('a page whose base the store forgot hands it over and undoes no delete', async () => {
  const start = {
    version: 3,
    days: { '2026-12-01': [{ id: 'keep', t: 1796100000000, mg: 10, name: '남길 잔' },
      { id: 'gone', t: 1796100060000, mg: 20, name: '저쪽에서 지울 잔' },
      { id: 'mine', t: 1796100120000, mg: 30, name: '여기서 지울 잔' }] },
    settings: { limit: 400 },
  };
  assert.ok((await env.app.api('PUT', '/api/data', JSON.stringify(start))).ok);
  const a = await openPage(env.browser.context, env.app.url, { clock: true });
  const b = await openPage(env.browser.context, env.app.url, { clock: true });
  await a.page.evaluate(() => {
    removeEntry(allEntries().find((e) => e.id === 'gone'));
    doc.settings.limit = 500;
    return save();
  });
  // More loads than the store keeps pages for push the idle page's base out.
  for (let i = 0; i < 40; i++) assert.ok((await env.app.api('GET', '/api/data')).ok);
  const bBefore = b.log.requests.length;
  await b.page.evaluate(() => removeEntry(allEntries().find((e) => e.id === 'mine')));
  await addDrink(b.page, '한가한 잔', 99);
  await settled(b.page);

  const stored = env.app.readData();
  assert.deepEqual(names(stored), ['남길 잔', '한가한 잔']);
  assert.equal(stored.settings.limit, 500);
  const sent = b.log.requests.slice(bBefore).filter((r) => r.url.endsWith('/api/data')).map((r) => r.method);
  assert.ok(sent.includes('POST'), 'the base was handed over: ' + sent.join(' '));
  assert.deepEqual(await shown(b.page), names(stored));
  for (const { page, log } of [a, b]) {
    assert.deepEqual(log.errors.filter((e) => !/\/api\/sync|409/.test(e)), []);
    await page.close();
  }
});
