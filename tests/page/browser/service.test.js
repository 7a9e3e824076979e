// The page against the real program: boot, header, theme, writes and reloads.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { startProgram, openPage, sleep, useServer, puts } = require('./harness.js');

const env = useServer(startProgram);

const IDS = ['app', 'viewTabs', 'prevDay', 'dayLbl', 'nextDay', 'todayBtn', 'tChip', 'themeBtn', 'pin',
  'vCaf', 'vSleep', 'vTimer', 'pAdd', 'pLog', 'pWeek', 'pSet', 'addBtn', 'storeInfo', 'syHead', 'sySec',
  'appHead', 'traySw', 'nowCap', 'nowMg', 'chip', 'focusK', 'focusV', 'focusS', 'sleepK', 'sleepV',
  'sleepS', 'chartwrap', 'chart', 'sAdd', 'sNap', 'sList', 'sCount', 'nowbar', 'bestBox',
  'toast', 'toastMsg', 'toastBtn'];

const dataGets = (log, since = 0) =>
  log.requests.filter((r) => r.method === 'GET' && r.url.endsWith('/api/data') && r.at >= since);

test('boots without errors or policy violations, all requests to its own origin', async () => {
  const { page, log } = await openPage(env.browser.context, env.app.url);
  for (let i = 0; i < 100 && !log.requests.some((r) => r.url.endsWith('/api/ping')); i++) await sleep(20);
  assert.deepEqual(log.errors, []);
  assert.deepEqual(await page.evaluate(() => window.__csp || []), []);
  const origin = new URL(env.app.url).origin;
  for (const r of log.requests) {
    if (!r.url.startsWith('data:')) assert.equal(new URL(r.url).origin, origin, r.url);
    if (r.url.includes('/api/')) assert.equal(r.headers['x-brovik'], env.app.key, r.url);
  }
  assert.ok(log.requests.some((r) => r.url.endsWith('/api/ping')), 'one ping after loading');
  // The head's early requests are the load's own: the records and the info
  // are fetched once each.
  assert.equal(dataGets(log).length, 1);
  assert.equal(log.requests.filter((r) => r.url.endsWith('/api/info')).length, 1);
  assert.equal(await page.title(), 'Brovik');
  assert.equal(await page.getAttribute('html', 'lang'), 'ko');
  assert.match(await page.getAttribute('link[rel=icon]', 'href'), /^data:image\/svg\+xml,/);
  const missing = await page.evaluate((ids) => ids.filter((id) => !document.getElementById(id)), IDS);
  assert.deepEqual(missing, []);
  // Service mode: the pin shows, the storage line names the record file.
  assert.equal(await page.isVisible('#pin'), true);
  assert.equal(await page.textContent('#storeInfo'), '기록 파일: ' + env.app.dir + '/data.json');
  assert.equal(await page.textContent('#addBtn'), '기록');
  assert.equal(await page.isEnabled('#addBtn'), true);
  await page.close();
});

test('start: the view waits briefly for the records, then shows loading until they come', async () => {
  const page = await env.browser.context.newPage();
  let release;
  const gate = new Promise((r) => { release = r; });
  await page.route('**/api/data', async (route) => {
    await gate;
    await route.continue();
  });
  await page.goto(env.app.url);
  await page.waitForFunction(() => !document.getElementById('app').classList.contains('starting'));
  assert.equal(await page.evaluate(() => registry.ready), false);
  assert.equal(await page.textContent('#addBtn'), '불러오는 중');
  assert.equal(await page.isDisabled('#addBtn'), true);
  assert.match(await page.textContent('#dayLbl'), /^오늘 · /, 'the loading view is drawn');
  release();
  await page.waitForFunction(() => registry.ready === true);
  assert.equal(await page.textContent('#addBtn'), '기록');
  await page.close();
});

test('start: the sync status and the backups are asked after the first frame, or at the first press', async () => {
  const asked = (log) => log.requests.filter((r) => /\/api\/(sync|backups)$/.test(new URL(r.url).pathname));
  const both = (page) => Promise.all([page.waitForRequest('**/api/sync'), page.waitForRequest('**/api/backups')]);

  // Left alone, the page asks once its first frame is past.
  let { page, log } = await openPage(env.browser.context, env.app.url, { clock: 'start' });
  assert.deepEqual(asked(log), []);
  let done = both(page);
  await page.clock.runFor(100);
  await done;
  await page.close();

  // A press before that asks at once, and the pane it opens has the sync
  // panel and the data section built, shown and filled.
  ({ page, log } = await openPage(env.browser.context, env.app.url, { clock: 'start' }));
  assert.deepEqual(asked(log), []);
  done = both(page);
  await page.click('[data-pane=pSet]');
  await done;
  assert.deepEqual(await Promise.all(['#syHead', '#syForm', '#dataHead', '#dataSec button'].map((sel) => page.isVisible(sel))),
    [true, true, true, true]);
  await page.waitForFunction(() => document.getElementById('syMsg').textContent !== '');
  await page.close();
});

test('header: day navigation, views and panes', async () => {
  const { page, log } = await openPage(env.browser.context, env.app.url);
  const today = await page.evaluate(() => dayKey(Date.now()));
  const label = (k) => page.evaluate((key) => dayLabel(key), k);
  assert.equal(await page.textContent('#dayLbl'), '오늘 · ' + (await label(today)));
  assert.equal(await page.isDisabled('#nextDay'), true);
  assert.equal(await page.isVisible('#todayBtn'), false);

  await page.click('#prevDay');
  const yesterday = await page.evaluate(() => shiftKey(dayKey(Date.now()), -1));
  assert.equal(await page.textContent('#dayLbl'), await label(yesterday));
  assert.equal(await page.isEnabled('#nextDay'), true);
  assert.equal(await page.isVisible('#todayBtn'), true);
  await page.click('#prevDay');
  await page.click('#nextDay');
  assert.equal(await page.evaluate(() => registry.selDay), yesterday);

  await page.click('[data-view=sleep]');
  assert.equal(await page.textContent('#dayLbl'), (await label(yesterday)) + ' 아침');
  assert.equal(await page.isVisible('#vSleep'), true);
  assert.equal(await page.isVisible('#vCaf'), false);
  assert.equal(await page.getAttribute('[data-view=sleep]', 'aria-selected'), 'true');
  await page.click('[data-pane=sList]');
  assert.equal(await page.isVisible('#sList'), true);
  assert.equal(await page.isVisible('#sAdd'), false);
  assert.equal(await page.getAttribute('[data-pane=sList]', 'aria-selected'), 'true');

  await page.click('#todayBtn');
  assert.equal(await page.textContent('#dayLbl'), '오늘 · ' + (await label(today)) + ' 아침');
  await page.click('[data-view=timer]');
  assert.equal(await page.isVisible('#vTimer'), true);
  await page.click('[data-view=caf]');
  assert.equal(await page.isVisible('#vCaf'), true);
  // Selecting days and views writes nothing.
  assert.equal(puts(log).length, 0);
  await page.close();
});

test('the day check follows 05:00 to the new day only when today was shown', async () => {
  for (const [onToday, want] of [[true, '2024-06-11'], [false, '2024-06-09']]) {
    const page = await env.browser.context.newPage();
    await page.clock.install({ time: new Date(2024, 5, 11, 4, 59, 40) });
    await page.goto(env.app.url);
    await page.waitForFunction(() => registry.ready === true);
    assert.equal(await page.evaluate(() => registry.selDay), '2024-06-10');
    if (!onToday) await page.click('#prevDay');
    await page.clock.runFor(31000);
    assert.equal(await page.evaluate(() => registry.selDay), want);
    assert.equal(await page.evaluate(() => registry.knownToday), '2024-06-11');
    await page.close();
  }
});

test('toast: one at a time, 2.6 s plain and 6 s with undo', async () => {
  const { page } = await openPage(env.browser.context, env.app.url, { clock: true });
  await page.evaluate(() => { window.undone = 0; toast('첫째'); toast('둘째', () => { window.undone++; }); });
  assert.equal(await page.textContent('#toastMsg'), '둘째');
  assert.equal(await page.isVisible('#toastBtn'), true);
  await page.clock.runFor(5900);
  assert.equal(await page.isVisible('#toast'), true, 'an undo toast outlives 2.6 s');
  await page.click('#toastBtn');
  assert.equal(await page.evaluate(() => window.undone), 1);
  assert.equal(await page.isVisible('#toast'), false);
  await page.evaluate(() => toast('넷째', () => {}));
  await page.clock.runFor(6100);
  assert.equal(await page.isVisible('#toast'), false, 'gone after 6 s');
  await page.evaluate(() => toast('셋째'));
  assert.equal(await page.isVisible('#toastBtn'), false);
  await page.clock.runFor(2500);
  assert.equal(await page.isVisible('#toast'), true);
  await page.clock.runFor(200);
  assert.equal(await page.isVisible('#toast'), false);
  await page.close();
});

test('the theme switch cycles light and dark, survives a reload and is written once', async () => {
  const { page, log } = await openPage(env.browser.context, env.app.url, { clock: true });
  const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(await page.getAttribute('#themeBtn', 'aria-checked'), 'false');
  assert.equal(await bg(), 'rgb(233, 237, 235)'); // #E9EDEB

  // Three quick changes, 200 ms apart: one PUT, 500 ms after the last.
  const t0 = Date.now();
  for (let i = 0; i < 3; i++) {
    await page.click('#themeBtn');
    await page.clock.runFor(200);
  }
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  assert.equal(await page.getAttribute('#themeBtn', 'aria-checked'), 'true');
  assert.equal(await bg(), 'rgb(15, 19, 18)'); // #0F1312
  await page.clock.runFor(290);
  assert.equal(await page.evaluate(() => doc.savePending), true, 'still quiet 490 ms after the last change');
  assert.equal(puts(log, t0).length, 0, 'nothing written during the quiet period');
  await page.clock.runFor(20);
  await page.waitForFunction(() => doc.saving === 0 && !doc.savePending);
  assert.equal(puts(log, t0).length, 1);
  assert.equal(env.app.readData().settings.theme, 'dark');

  await page.reload();
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark', 'applied before the load finishes');
  await page.waitForFunction(() => registry.ready === true);
  assert.equal(await page.getAttribute('#themeBtn', 'aria-checked'), 'true');
  await page.click('#themeBtn');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
  await page.clock.runFor(500);
  await page.waitForFunction(() => doc.saving === 0 && !doc.savePending);
  assert.equal(env.app.readData().settings.theme, 'light');
  await page.close();
});

test('with the system theme, the switch follows the system scheme', async () => {
  await env.app.api('PUT', '/api/data', JSON.stringify({ settings: { theme: 'system' } }));
  const { page } = await openPage(env.browser.context, env.app.url);
  await page.evaluate(() => localStorage.setItem('brovik-theme', 'system'));
  await page.reload();
  await page.waitForFunction(() => registry.ready === true);
  assert.equal(await page.getAttribute('html', 'data-theme'), null);
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.waitForFunction(() => document.getElementById('themeBtn').getAttribute('aria-checked') === 'true');
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(15, 19, 18)',
    'the dark colours follow the system without data-theme');
  await page.click('#themeBtn');
  assert.equal(await page.evaluate(() => doc.settings.theme), 'light');
  await page.click('#themeBtn');
  assert.equal(await page.evaluate(() => doc.settings.theme), 'dark');
  await page.emulateMedia({ colorScheme: 'light' });
  await page.click('#themeBtn');
  await page.waitForFunction(() => doc.saving === 0 && !doc.savePending);
  await page.close();
});

const ENTRY = { id: 'behind1', t: Date.now() - 3600000, mg: 75, name: '아메리카노' };
const withEntry = (doc, entry) => {
  const k = new Date(entry.t).toISOString().slice(0, 10);
  return { ...doc, days: { ...(doc.days || {}), [k]: [...((doc.days || {})[k] || []), entry] } };
};
const hasEntry = (doc, id) => Object.values(doc.days || {}).flat().some((e) => e.id === id);

// Only a sync pass can change the store without the store taking the change
// for the page's own (every PUT counts as the page's), so the page's next
// write is answered here the way the store answers it after a sync: the
// merged document is stored and the answer carries X-Reload.
async function answerNextPutMerged(page, entry) {
  let handled = false;
  await page.route('**/api/data', async (route) => {
    const req = route.request();
    if (req.method() !== 'PUT' || handled) return route.continue();
    handled = true;
    const merged = withEntry(JSON.parse(req.postData()), entry);
    const r = await env.app.api('PUT', '/api/data', JSON.stringify(merged));
    await route.fulfill({ status: 204, headers: { 'X-Local-Ver': r.headers.get('X-Local-Ver'), 'X-Reload': '1' } });
  });
}

test('a write answered with X-Reload reloads the merged document quietly', async () => {
  const { page, log } = await openPage(env.browser.context, env.app.url);
  await answerNextPutMerged(page, ENTRY);
  const t0 = Date.now();
  await page.click('#themeBtn');
  await page.waitForFunction(() => doc.saving === 0 && !doc.savePending && allEntries().some((e) => e.id === 'behind1'));
  assert.equal(dataGets(log, t0).length, 1, 'one reload');
  assert.equal(await page.isVisible('#toast'), false, 'quiet');
  const r = await env.app.api('GET', '/api/data');
  const stored = await r.json();
  assert.ok(hasEntry(stored, 'behind1'));
  assert.equal(stored.settings.theme, await page.evaluate(() => doc.settings.theme));
  assert.equal(await page.evaluate(() => doc.localVer), r.headers.get('X-Local-Ver'));
  // The next write carries the reloaded document.
  await page.evaluate(() => save());
  assert.ok(hasEntry(env.app.readData(), 'behind1'));
  await page.close();
});

// The status poll reports the store's version; the test answers it from the
// version the store gave its own write.
async function withStatus(page, ver) {
  await page.route('**/api/sync', (route) => route.fulfill({
    status: 200, contentType: 'application/json', body: JSON.stringify({ localVer: ver() }),
  }));
}

test('a document changed behind the page reloads with the toast, but not over a pending write', async () => {
  const { page, log } = await openPage(env.browser.context, env.app.url);
  let ver = await page.evaluate(() => doc.localVer);
  await withStatus(page, () => ver);
  await page.evaluate(() => pollSync());
  assert.equal(await page.isVisible('#toast'), false, 'same version: nothing happens');

  let r = await env.app.api('PUT', '/api/data', JSON.stringify(withEntry(env.app.readData(), { ...ENTRY, id: 'behind2' })));
  ver = r.headers.get('X-Local-Ver');
  await page.evaluate(() => pollSync());
  await page.waitForFunction(() => allEntries().some((e) => e.id === 'behind2'));
  assert.equal(await page.textContent('#toastMsg'), '다른 기기의 기록을 합쳤어요.');
  assert.equal(await page.evaluate(() => doc.localVer), ver);

  // A newer version while a debounced write is pending: no reload from the
  // poll; the write's answer asks for it instead, and that reload is quiet.
  r = await env.app.api('GET', '/api/data');
  ver = String(Number(r.headers.get('X-Local-Ver')) + 1);
  await page.evaluate(() => hideToast());
  await answerNextPutMerged(page, { ...ENTRY, id: 'behind3' });
  const t0 = Date.now();
  await page.click('#themeBtn');
  await page.evaluate(() => pollSync());
  assert.equal(dataGets(log, t0).length, 0, 'no reload while a write is pending');
  await page.waitForFunction(() => doc.saving === 0 && !doc.savePending && allEntries().some((e) => e.id === 'behind3'));
  assert.equal(dataGets(log, t0).length, 1);
  assert.equal(await page.isVisible('#toast'), false);
  assert.ok(hasEntry(env.app.readData(), 'behind3'));
  await page.close();
});

test('a failed write shows the toast and the next one stores everything', async () => {
  const { page } = await openPage(env.browser.context, env.app.url);
  await page.route('**/api/data', (route) => (route.request().method() === 'PUT'
    ? route.fulfill({ status: 400, body: 'no' }) : route.continue()));
  await page.evaluate(() => { doc.settings.limit = 321; return save(); });
  assert.equal(await page.textContent('#toastMsg'), '저장하지 못했어요. 앱을 다시 열어주세요.');
  await page.unroute('**/api/data');
  await page.evaluate(() => { doc.settings.focus = 77; return save(); });
  const s = env.app.readData().settings;
  assert.equal(s.limit, 321);
  assert.equal(s.focus, 77);
  await page.close();
});
