// Changes the program has not confirmed: a page left inside the debounce, a
// program that is killed and started again, a second page on the same
// computer. Each checks data.json on disk, written by the real program.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { startProgram, openPage, useServer } = require('./harness.js');

const env = useServer(startProgram);

const onDisk = (ok, what) => env.app.waitData(ok, what);

const drinks = (doc) => Object.values(doc.days || {}).flat();
// The storage keys of the copies pages kept.
const keptKeys = (page) => page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('brovik-unsaved')));
const notice = (page) => page.evaluate(() => {
  const el = document.getElementById('unsaved');
  return el && !el.hidden ? el.textContent : null;
});

// Starts the program again on the same data folder; false when it came back
// on another address (where this page's storage is not).
async function restart() {
  await env.app.crash();
  const again = await startProgram({ dir: env.app.dir });
  const same = again.port === env.app.port;
  env.app = again;
  return same;
}

async function addDrink(page, name, mg) {
  await page.click('[data-view=caf]');
  await page.click('[data-pane=pAdd]');
  await page.fill('#inName', name);
  await page.fill('#inMg', String(mg));
  await page.click('#addBtn');
}

test('a change followed at once by a reload is written', async () => {
  assert.ok((await env.app.api('PUT', '/api/data', '{}')).ok);
  const cases = [
    ['the theme', (p) => p.click('#themeBtn'), (d) => d.settings && d.settings.theme === 'dark'],
    ['the timer label', async (p) => { await p.click('[data-view=timer]'); await p.fill('#tLabel', '보고서'); },
      (d) => d.timer && d.timer.label === '보고서'],
    ['the bedtime', async (p) => { await p.click('[data-view=sleep]'); await p.fill('#planBed', '22:15'); },
      (d) => d.settings && d.settings.planBed === '22:15'],
  ];
  for (const [what, change, ok] of cases) {
    const { page } = await openPage(env.browser.context, env.app.url, { clock: true });
    await change(page);
    assert.equal(await page.evaluate(() => doc.savePending), true, `${what}: the write waits for the debounce`);
    await page.reload(); // the clock never moved: only leaving the page can have written it
    await onDisk(ok, what);
    await page.close();
  }
});

test('the program killed: the notice stays; started again: the drink is delivered and the notice goes', async (t) => {
  assert.ok((await env.app.api('PUT', '/api/data', '{}')).ok);
  const { page, log } = await openPage(env.browser.context, env.app.url, { clock: true });
  await env.app.crash();
  await addDrink(page, '보리 커피', 120);
  await page.waitForFunction(() => unsavedState.on);
  const text = await notice(page);
  assert.match(text, /저장하지 못한/);
  assert.match(text, /앱을 다시 열어주세요/, 'it says what to do');
  // It lasts: toasts go after seconds, the notice does not.
  await page.clock.runFor(30000);
  assert.match(await notice(page), /저장하지 못한/);
  assert.equal(await page.evaluate(() => allEntries().some((e) => e.name === '보리 커피')), true);

  if (!(await restart())) {
    t.skip('the program came back on another port');
    await page.close();
    return;
  }
  await page.clock.runFor(10000); // a retry or two
  const doc = await onDisk((d) => drinks(d).some((e) => e.name === '보리 커피' && e.mg === 120), 'the drink');
  assert.equal(drinks(doc).length, 1);
  await page.waitForFunction(() => !unsavedState.on);
  assert.equal(await notice(page), null);
  assert.deepEqual(await keptKeys(page), [], 'the kept copy is dropped');
  assert.ok(log.requests.some((r) => r.method === 'PUT' && r.headers['x-doc-base']), 'the usual three-way write');
  await page.close();
});

test('a page closed while the program was away: the next page delivers what it kept', async (t) => {
  assert.ok((await env.app.api('PUT', '/api/data', JSON.stringify({ days: { '2024-06-10': [{ id: 'x1', t: 1718000000000, mg: 75, name: '에스프레소' }] } }))).ok);
  const { page } = await openPage(env.browser.context, env.app.url);
  await env.app.crash();
  await addDrink(page, '홍차', 45);
  await page.waitForFunction(() => unsavedState.on);
  await page.close();
  if (!(await restart())) {
    t.skip('the program came back on another port');
    return;
  }
  const { page: next } = await openPage(env.browser.context, env.app.url);
  const doc = await onDisk((d) => drinks(d).some((e) => e.name === '홍차'), 'the kept drink');
  assert.deepEqual(drinks(doc).map((e) => e.name).sort(), ['에스프레소', '홍차']);
  await next.waitForFunction(() => Object.keys(localStorage).every((k) => !k.startsWith('brovik-unsaved')));
  assert.equal(await notice(next), null);
  await next.close();
});

test('a write from a second page of this computer is not called another device\'s', async () => {
  assert.ok((await env.app.api('PUT', '/api/data', '{}')).ok);
  const { page: a } = await openPage(env.browser.context, env.app.url);
  const { page: b } = await openPage(env.browser.context, env.app.url);
  await addDrink(b, '녹차', 30);
  await onDisk((d) => drinks(d).some((e) => e.name === '녹차'), 'the second page\'s drink');
  // (the second page announces the version once its write is answered)
  await b.waitForFunction(() => doc.saving === 0);
  await a.evaluate(() => pollSync());
  await a.waitForFunction(() => allEntries().some((e) => e.name === '녹차'));
  assert.equal(await a.textContent('#toastMsg'), '다른 창에서 바꾼 기록을 합쳤어요.');
  await a.close();
  await b.close();
});

test('a reload the status poll asks for while a change is unsaved keeps the change', async (t) => {
  assert.ok((await env.app.api('PUT', '/api/data', '{}')).ok);
  const { page } = await openPage(env.browser.context, env.app.url, { clock: true });
  await env.app.crash();
  await addDrink(page, '루이보스', 5);
  await page.waitForFunction(() => unsavedState.on);
  if (!(await restart())) {
    t.skip('the program came back on another port');
    await page.close();
    return;
  }
  // The restarted program's version differs from the one the page last saw:
  // the poll must not read the stored document over the unsaved drink.
  await page.evaluate(() => pollSync());
  await page.clock.runFor(10000);
  await onDisk((d) => drinks(d).some((e) => e.name === '루이보스'), 'the drink');
  await page.waitForFunction(() => !unsavedState.on);
  assert.deepEqual(await page.evaluate(() => allEntries().map((e) => e.name)), ['루이보스']);
  await page.close();
});

test('an import or a backup restored while a change is unsaved: the change is written first, or nothing is done', async (t) => {
  assert.ok((await env.app.api('PUT', '/api/data', '{}')).ok);
  const { page } = await openPage(env.browser.context, env.app.url, { clock: true });
  await env.app.crash();
  await addDrink(page, '보이차', 40);
  await page.waitForFunction(() => unsavedState.on);
  // Still away: the import is refused and the drink stays.
  const file = (name) => ({ name: 'x.json', mimeType: 'application/json',
    buffer: Buffer.from(JSON.stringify({ days: { '2024-01-02': [{ id: 'imp-' + name, t: 1704157200000, mg: 10, name }] } })) });
  await page.click('[data-pane=pSet]');
  await page.setInputFiles('#dataFile', file('가져온 차'));
  await page.waitForFunction(() => document.getElementById('dataMsg').classList.contains('err'));
  if (!(await restart())) {
    t.skip('the program came back on another port');
    await page.close();
    return;
  }
  // Back, before the page's own retry: the import writes the drink first.
  await page.setInputFiles('#dataFile', file('가져온 차'));
  await page.click('#dataApply');
  const d = await onDisk((x) => drinks(x).some((e) => e.name === '가져온 차'), 'the imported drink');
  assert.deepEqual(drinks(d).map((e) => e.name).sort(), ['가져온 차', '보이차']);
  await page.waitForFunction(() => allEntries().length === 2);
  await page.waitForFunction(() => !unsavedState.on);
  await page.close();
});

test('two pages left with unsaved changes: neither copy is written over or dropped', async (t) => {
  assert.ok((await env.app.api('PUT', '/api/data', '{}')).ok);
  const { page: a } = await openPage(env.browser.context, env.app.url);
  const { page: b } = await openPage(env.browser.context, env.app.url, { clock: true });
  await env.app.crash();
  await addDrink(a, '말차', 70);
  await a.waitForFunction(() => unsavedState.on);
  await addDrink(b, '보리차', 5);
  await b.waitForFunction(() => unsavedState.on);
  await a.close(); // it keeps its copy on the way out
  if (!(await restart())) {
    t.skip('the program came back on another port');
    await b.close();
    return;
  }
  await b.clock.runFor(10000);
  await onDisk((d) => drinks(d).some((e) => e.name === '보리차'), 'the open page\'s drink');
  await b.waitForFunction(() => !unsavedState.on);
  // The closed page's copy outlived the other page's delivery: the next page sends it.
  const { page: c } = await openPage(env.browser.context, env.app.url);
  const d = await onDisk((x) => drinks(x).some((e) => e.name === '말차'), 'the closed page\'s drink');
  assert.deepEqual(drinks(d).map((e) => e.name).sort(), ['말차', '보리차']);
  await c.waitForFunction(() => allEntries().length === 2);
  await c.waitForFunction(() => Object.keys(localStorage).every((k) => !k.startsWith('brovik-unsaved')));
  assert.deepEqual(await keptKeys(b), []);
  await b.close();
  await c.close();
});

test('a write the program cannot store on its disk is said, kept and shown; the next page stores it', async () => {
  assert.ok((await env.app.api('PUT', '/api/data', '{}')).ok);
  const { page } = await openPage(env.browser.context, env.app.url, { clock: true });
  // A directory where the store writes its temporary file: every write fails.
  const block = path.join(env.app.dir, 'data.json.tmp');
  fs.rmSync(path.join(env.app.dir, 'data.json.bak.old'), { force: true });
  fs.mkdirSync(path.join(block, 'x'), { recursive: true });
  await addDrink(page, '자스민차', 25);
  await page.waitForFunction(() => unsavedState.on);
  assert.equal(await page.textContent('#toastMsg'), '저장하지 못했어요. 앱을 다시 열어주세요.');
  await page.clock.runFor(30000); // the toast goes, the notice stays
  assert.match(await notice(page), /저장하지 못한/);
  await page.close();
  fs.rmSync(block, { recursive: true });
  const { page: next } = await openPage(env.browser.context, env.app.url);
  await onDisk((d) => drinks(d).some((e) => e.name === '자스민차'), 'the drink');
  await next.waitForFunction(() => Object.keys(localStorage).every((k) => !k.startsWith('brovik-unsaved')));
  await next.close();
});

test('a document too large for the browser\'s storage: the notice does not claim the change is kept there', async () => {
  // About 6 MB: within what the program stores, beyond what the browser keeps for a page.
  const big = { settings: { note: 'x'.repeat(6e6) } };
  assert.ok((await env.app.api('PUT', '/api/data', JSON.stringify(big))).ok);
  const { page } = await openPage(env.browser.context, env.app.url, { clock: true });
  await env.app.crash();
  await addDrink(page, '우롱차', 30);
  await page.waitForFunction(() => unsavedState.on);
  const text = await notice(page);
  assert.match(text, /보관하지 못했으니 창을 닫지 말고/);
  assert.deepEqual(await keptKeys(page), []);
  await page.close();
  env.app = await startProgram({ dir: env.app.dir });
});
