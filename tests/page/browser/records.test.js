// Records edited in place from their list rows (a drink, a nap, a focus
// session) and the settings' 데이터 section (export, import with its preview,
// backups restored by merge or replace and the replace undone), against the
// real program with data.json checked, on Playwright's clock.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { startProgram, openPage, useServer, settled, puts, ARTIFACTS } = require('./harness.js');

const env = useServer(startProgram);

// 2026-03-10, local time, in the zone the program and chromium share.
const at = (h, m) => new Date(2026, 2, 10, h, m).getTime();
const DAY = '2026-03-10';
const seed = () => ({
  days: { [DAY]: [{ id: 'd1', t: at(9, 0), mg: 150, name: '아메리카노' }] },
  naps: { [DAY]: [{ id: 'n1', start: at(13, 0), end: at(13, 20) }] },
  sessions: { [DAY]: [{ id: 's1', start: at(10, 0), end: at(10, 30), min: 25, label: '보고서' }] },
  settings: { theme: 'light' },
});

// A fresh store holding `doc` and a page whose clock stands at 14:00 that day.
async function fresh(doc) {
  const r = await env.app.api('PUT', '/api/data', JSON.stringify(doc));
  assert.ok(r.ok);
  const page = await env.browser.context.newPage();
  await page.clock.install({ time: at(14, 0) - 1000 });
  await page.clock.pauseAt(at(14, 0));
  await page.goto(env.app.url);
  await page.waitForFunction(() => typeof registry !== 'undefined' && registry.ready === true);
  const log = { errors: [], requests: [] };
  page.on('pageerror', (e) => log.errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') log.errors.push(m.text()); });
  page.on('request', (q) => log.requests.push({ method: q.method(), url: q.url(), at: Date.now() }));
  const close = page.close.bind(page);
  page.close = async () => {
    await page.clock.resume();
    return close();
  };
  return { page, log };
}

async function stored(page) {
  await settled(page);
  return env.app.readData();
}

// Opens the row's edit form (unless one is open), fills it and saves.
async function editRow(page, label, values) {
  if (!(await page.locator('.row-edit').count())) await page.click(`button.edit[aria-label="${label}"]`);
  for (const [name, v] of Object.entries(values)) await page.fill(`.row-edit input[name="${name}"]`, v);
  await page.click('.row-edit button[type=submit]');
}

test('a drink, a nap and a session are edited from their rows, checked as when adding, and undone', async () => {
  const { page, log } = await fresh(seed());

  // The drink: time, name and amount; its id stays.
  await page.click('[data-pane="pLog"]');
  let since = Date.now();
  await editRow(page, '아메리카노 고치기', { mg: '0' });
  assert.equal(await page.textContent('#toastMsg'), '카페인 양(mg)을 입력해 주세요.');
  assert.equal(await page.locator('.row-edit').count(), 1, 'the form stays open');
  await shoot(page, 'edit-drink', '.row-edit');
  await editRow(page, '아메리카노 고치기', { time: '25:00', mg: '120' });
  assert.equal(await page.textContent('#toastMsg'), '시각을 13:30처럼 입력해 주세요.');
  assert.equal(puts(log, since).length, 0, 'a refused edit writes nothing');
  // Edited to 01:30, still this tracker day (it runs to 05:00 the next morning).
  await page.click('.row-edit button.btn:not([type=submit])');
  await editRow(page, '아메리카노 고치기', { time: '01:30', name: '라떼', mg: '120' });
  let d = await stored(page);
  assert.deepEqual(d.days, { [DAY]: [{ id: 'd1', t: new Date(2026, 2, 11, 1, 30).getTime(), mg: 120, name: '라떼' }] });
  assert.match(await page.textContent('#logList'), /01:30라떼120mg/);
  await page.click('#toastBtn');
  d = await stored(page);
  assert.deepEqual(d.days, seed().days);

  // The nap: start and end, checked as a nap entered by hand.
  await page.click('[data-view=sleep]');
  await page.click('[data-pane="sNap"]');
  since = Date.now();
  await editRow(page, '낮잠 고치기', { start: '13:30', end: '13:00' });
  assert.equal(await page.textContent('#toastMsg'), '끝 시각이 시작보다 늦어야 하고 4시간 이내여야 해요.');
  assert.equal(puts(log, since).length, 0);
  await editRow(page, '낮잠 고치기', { start: '12:40', end: '13:10' });
  d = await stored(page);
  assert.deepEqual(d.naps, { [DAY]: [{ id: 'n1', start: at(12, 40), end: at(13, 10) }] });
  await page.click('#toastBtn');
  d = await stored(page);
  assert.deepEqual(d.naps, seed().naps);

  // The session: times and label; its focused minutes keep its 5 minutes of pause.
  await page.click('[data-view=timer]');
  await page.click('button.edit[aria-label="세션 고치기"]');
  await shoot(page, 'edit-session', '.row-edit');
  await editRow(page, '세션 고치기', { start: '09:50', end: '10:30', label: '기획서' });
  d = await stored(page);
  assert.deepEqual(d.sessions, { [DAY]: [{ id: 's1', start: at(9, 50), end: at(10, 30), min: 35, label: '기획서' }] });
  // Escape leaves an edit without a write.
  since = Date.now();
  await page.click('button.edit[aria-label="세션 고치기"]');
  await page.fill('.row-edit input[name="label"]', 'x');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.row-edit').count(), 0);
  assert.equal(puts(log, since).length, 0);
  assert.deepEqual(log.errors, []);
  await page.close();
});

// Screenshots for the eye (light and dark, 960 and 400 px wide) with `sel` in view.
async function shoot(page, name, sel = '#dataHead') {
  for (const [w, theme] of [[960, 'light'], [400, 'light'], [960, 'dark'], [400, 'dark']]) {
    await page.setViewportSize({ width: w, height: 900 });
    await page.evaluate((t) => { doc.settings.theme = t; applyTheme(); }, theme);
    await page.locator(sel).scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(ARTIFACTS, `${name}-${w}-${theme}.png`) });
  }
  await page.evaluate(() => { doc.settings.theme = 'light'; applyTheme(); });
  await page.setViewportSize({ width: 960, height: 600 });
}

test('데이터: export, import with a preview, backups merged, replaced and the replace undone', async () => {
  // Two backups as the program keeps them: one with a drink the records no
  // longer have, one with nothing.
  const bk = path.join(env.app.dir, 'backups');
  fs.mkdirSync(bk, { recursive: true, mode: 0o700 });
  const old = { days: { '2026-03-08': [{ id: 'old', t: new Date(2026, 2, 8, 9).getTime(), mg: 80, name: '녹차' }] } };
  fs.writeFileSync(path.join(bk, '2026-03-08T090000.json'), JSON.stringify(old), { mode: 0o600 });
  fs.writeFileSync(path.join(bk, '2026-03-09T090000.json'), '{}', { mode: 0o600 });
  const { page, log } = await fresh(seed());
  await page.click('[data-pane="pSet"]');
  const row = (name) => '#bkList li[data-name="' + name + '"]';
  await page.waitForSelector(row('2026-03-08T090000.json'));
  assert.equal(await page.textContent(row('2026-03-08T090000.json') + ' .bk-counts'), '음료 1 · 수면 0 · 낮잠 0 · 집중 0');
  assert.equal(await page.textContent(row('2026-03-09T090000.json') + ' .bk-counts'), '음료 0 · 수면 0 · 낮잠 0 · 집중 0');

  // Export: the JSON is data.json byte for byte.
  const [dl] = await Promise.all([page.waitForEvent('download'), page.click('[data-export="format=json"]')]);
  assert.match(dl.suggestedFilename(), /^brovik-\d{4}-\d{2}-\d{2}\.json$/);
  assert.equal(fs.readFileSync(await dl.path(), 'utf8'), fs.readFileSync(path.join(env.app.dir, 'data.json'), 'utf8'));

  // Import a CSV: the preview counts first, nothing written until applied.
  const csv = '\uFEFFid,day,time,name,mg\r\nd1,2026-03-10,2026-03-10T09:00:00,딴 이름,99\r\n' +
    'x1,2026-03-10,2026-03-10T11:00:00,콜라,35\r\n';
  let since = Date.now();
  await page.setInputFiles('#dataFile', { name: 'drinks.csv', mimeType: 'text/csv', buffer: Buffer.from(csv) });
  await page.waitForSelector('#dataApply');
  assert.match(await page.textContent('#dataPreview'), /더할 기록: 음료 1 · 수면 0 · 낮잠 0 · 집중 0/);
  assert.match(await page.textContent('#dataPreview'), /이미 있는 1개는 그대로 둬요/);
  await shoot(page, 'data-preview');
  assert.equal(puts(log, since).length, 0);
  await page.click('#dataApply');
  await page.waitForFunction(() => (doc.days['2026-03-10'] || []).length === 2);
  let d = env.app.readData();
  assert.deepEqual(d.days[DAY].map((e) => [e.id, e.name]), [['d1', '아메리카노'], ['x1', '콜라']]);

  // A bad file: the service's Korean text, nothing changed.
  await page.setInputFiles('#dataFile', { name: 'x.json', mimeType: 'application/json', buffer: Buffer.from('{"a":') });
  await page.waitForFunction(() => document.getElementById('dataMsg').classList.contains('err'));
  assert.match(await page.textContent('#dataMsg'), /JSON 파일을 읽지 못했어요/);

  // Merge the backup with the old drink: added, nothing else lost.
  await page.click(row('2026-03-08T090000.json') + ' button:has-text("합치기")');
  await page.waitForFunction(() => doc.days['2026-03-08'] !== undefined);
  d = env.app.readData();
  assert.equal(d.days['2026-03-08'][0].id, 'old');
  assert.equal(d.days[DAY].length, 2);
  const beforeReplace = fs.readFileSync(path.join(env.app.dir, 'data.json'), 'utf8');
  const listed = await page.locator('#bkList li').count();

  // Replace with the empty backup: every record gone, then undone from the toast.
  await page.click(row('2026-03-09T090000.json') + ' button:has-text("되돌리기")');
  await page.waitForFunction(() => Object.keys(doc.days).length === 0);
  assert.deepEqual(env.app.readData(), {});
  assert.match(await page.textContent('#toastMsg'), /백업으로 되돌렸어요/);
  await shoot(page, 'data-backups');
  await page.click('#toastBtn');
  await page.waitForFunction(() => doc.days['2026-03-08'] !== undefined);
  assert.equal(fs.readFileSync(path.join(env.app.dir, 'data.json'), 'utf8'), beforeReplace);
  // The restore points (before the replace, before its undo) are listed with the rest.
  await page.waitForFunction((n) => document.querySelectorAll('#bkList li').length === n, listed + 2);
  // The page's own next write keeps the restored records.
  await page.click('[data-pane="pAdd"]');
  await page.fill('#inMg', '50');
  await page.click('#addBtn');
  d = await stored(page);
  assert.equal(d.days['2026-03-08'][0].id, 'old');
  // Only the bad file's refusal.
  assert.deepEqual(log.errors.filter((e) => !/status of 400/.test(e)), []);
  await page.close();
});
