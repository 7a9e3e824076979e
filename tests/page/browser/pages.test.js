// Two pages on one program (two tabs, or the app window and a browser tab)
// adding drinks in turn and at once: the store merges each write against the
// document that page last received, so no drink is lost on disk or on either
// page.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { withServer, startProgram, openPage, waitReady } = require('./harness.js');

let app;
let browser;
withServer(startProgram, (s, b) => {
  app = s;
  browser = b;
});

const settled = (page) => page.waitForFunction(() => saving === 0 && setT === null);
const names = (doc) => Object.values(doc.days || {}).flat().map((e) => e.name).sort();
const shown = (page) => page.evaluate(() => allEntries().map((e) => e.name).sort());

async function addDrink(page, name, mg) {
  await page.fill('#inName', name);
  await page.fill('#inMg', String(mg));
  await page.click('#addBtn');
}

test('two pages adding drinks in turn and at once keep every drink', async () => {
  assert.ok((await app.api('PUT', '/api/data', '{}')).ok);
  const a = await openPage(browser.context, app.url);
  const b = await openPage(browser.context, app.url);
  const added = [];

  // In turn: each page writes from a copy that lacks the other's last drink.
  for (let i = 0; i < 8; i++) {
    const { page } = i % 2 ? b : a;
    const name = '잔 ' + i;
    added.push(name);
    await addDrink(page, name, 10 + i);
    await settled(page);
  }
  assert.deepEqual(names(app.readData()), added.slice().sort());

  // At once: both writes are out together.
  for (let round = 0; round < 3; round++) {
    const na = 'A ' + round;
    const nb = 'B ' + round;
    added.push(na, nb);
    await Promise.all([addDrink(a.page, na, 50), addDrink(b.page, nb, 60)]);
    await Promise.all([settled(a.page), settled(b.page)]);
  }
  const all = added.slice().sort();
  assert.deepEqual(names(app.readData()), all);

  for (const { page, log } of [a, b]) {
    await page.reload();
    await waitReady(page);
    assert.deepEqual(await shown(page), all);
    assert.deepEqual(log.errors.filter((e) => !/\/api\/sync/.test(e)), []);
    await page.close();
  }
});
