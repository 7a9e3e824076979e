// The account sync panel of the settings, against the real program: the
// login form and its errors, and every state of the linked block (statuses
// served by a stand-in for "/api/sync" so each state can be shown), the
// switch, "다시 로그인", and unlinking with its confirmation. Screenshots of
// each state in both themes land in tests/page/artifacts/.
'use strict';
const path = require('node:path');
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { startProgram, openPage, ARTIFACTS, useServer } = require('./harness.js');

const env = useServer(startProgram);

const MIN = 60000;

// Opens the page with the status answers coming from `status()` (a function,
// so a test can change them), and shows the settings pane.
async function panel(status, { width = 960 } = {}) {
  const { page, log } = await openPage(env.browser.context, env.app.url, { clock: true });
  await page.setViewportSize({ width, height: 900 });
  const posts = [];
  await page.route('**/api/sync**', async (route) => {
    const r = route.request();
    const p = new URL(r.url()).pathname;
    if (r.method() === 'GET' && p === '/api/sync') {
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(status()) });
    }
    posts.push({ path: p, body: r.postData() });
    return route.fallback();
  });
  await page.click('[data-pane=pSet]');
  await page.evaluate(() => pollSync());
  return { page, log, posts };
}

const base = (over) => Object.assign({
  linked: true, server: 'https://sync.example.com', username: 'kim', enabled: true,
  state: 'ok', localVer: 0,
}, over);

test('the section shows inside the app, with the login form while unlinked', async () => {
  const { page, log } = await openPage(env.browser.context, env.app.url, { clock: true });
  await page.click('[data-pane=pSet]');
  await page.evaluate(() => pollSync());
  assert.equal(await page.isVisible('#syHead'), true);
  assert.equal(await page.isVisible('#syForm'), true);
  assert.equal(await page.isVisible('#syOn'), false);
  assert.equal(await page.textContent('#syMsg'),
    '연결하면 웹·다른 기기와 기록이 합쳐져요. 연결하지 않아도 이 PC에서 그대로 쓸 수 있어요.');
  assert.equal(await page.getAttribute('#syServer', 'placeholder'), '서버 주소 (예: https://sync.example.com)');
  assert.equal(await page.getAttribute('#syPw', 'autocomplete'), 'current-password');

  // Something missing: the form asks for all three and sends nothing.
  const before = log.requests.filter((r) => r.url.includes('/api/sync/login')).length;
  await page.fill('#syServer', ' 127.0.0.1:1 ');
  await page.fill('#syUser', 'kim');
  await page.click('#syGo');
  assert.equal(await page.textContent('#syMsg'), '서버 주소, 아이디, 비밀번호를 모두 입력해 주세요.');
  assert.match(await page.getAttribute('#syMsg', 'class'), /err/);
  assert.equal(log.requests.filter((r) => r.url.includes('/api/sync/login')).length, before);

  // The program cannot reach the server: its message is shown.
  await page.fill('#syPw', 'pw');
  await page.click('#syGo');
  await page.waitForFunction(() => $('syMsg').textContent !== '연결 중…');
  assert.equal(await page.textContent('#syMsg'), '서버에 연결하지 못했어요. 주소와 인터넷 연결을 확인해 주세요.');
  assert.equal(await page.isEnabled('#syGo'), true);
  assert.equal(await page.inputValue('#syPw'), 'pw', 'the password stays for another try');
  assert.deepEqual(log.errors.filter((e) => !/400/.test(e)), []);
  await page.close();
});

test('agoText: just now, minutes, then the time of day', async () => {
  const { page } = await openPage(env.browser.context, env.app.url, { clock: true });
  const r = await page.evaluate((MIN) => {
    const now = Date.now();
    return [agoText(now - 20000), agoText(now - 5 * MIN), agoText(now - 120 * MIN), hm(now - 120 * MIN)];
  }, MIN);
  assert.equal(r[0], '방금');
  assert.equal(r[1], '5분 전');
  assert.equal(r[2], r[3]);
  await page.close();
});

test('every state of the linked block, light and dark', async () => {
  let st = base();
  const { page } = await panel(() => st);
  const now = await page.evaluate(() => Date.now());
  const cases = [
    ['ok', { lastSync: now - 5 * MIN }, '동기화됨 · 마지막 동기화 5분 전', 'rgb'],
    ['idle', {}, '대기 중', null],
    ['syncing', {}, '동기화 중…', null],
    ['offline', { message: '서버에 연결할 수 없어요. 연결되면 자동으로 동기화해요.', lastSync: now - 20000 },
      '서버에 연결할 수 없어요. 연결되면 자동으로 동기화해요. · 마지막 동기화 방금', null],
    ['paused', { enabled: false }, '자동 동기화 꺼짐 · 기록은 이 PC에만 저장돼요', null],
    ['login', { message: '로그인이 만료됐어요. 다시 로그인해 주세요. 기록은 이 PC에 그대로 저장되고 있어요.' },
      '로그인이 만료됐어요. 다시 로그인해 주세요. 기록은 이 PC에 그대로 저장되고 있어요.', null],
    ['error', { message: '서버 오류 (500): 기록을 받지 못했어요' }, '동기화 오류: 서버 오류 (500): 기록을 받지 못했어요', null],
    ['ok', { server: 'http://sync.example.com:8080/b', insecure: true, name: 'insecure' },
      '동기화됨 · 암호화되지 않은 http 주소예요', null],
  ];
  const colours = {};
  for (const [state, over, text] of cases) {
    st = base(Object.assign({ state }, over));
    await page.evaluate(() => pollSync());
    assert.equal(await page.textContent('#syState'), text, state);
    assert.equal(await page.isVisible('#syOn'), true, state);
    assert.equal(await page.isVisible('#syForm'), state === 'login', state + ': the form shows only for a login');
    assert.equal(await page.isVisible('#syRelogin'), state === 'login');
    assert.equal(await page.isVisible('#syNow'), state !== 'login');
    assert.equal(await page.isEnabled('#syNow'), state !== 'syncing' && st.enabled, state);
    assert.equal(await page.getAttribute('#sySw', 'aria-checked'), String(st.enabled));
    colours[state] = await page.evaluate(() => getComputedStyle($('syState'), '::before').backgroundColor);
    const name = over.name || state;
    for (const theme of ['light', 'dark']) {
      await page.evaluate((t) => { doc.settings.theme = t; applyTheme(); }, theme);
      await (await page.$('#sySec')).screenshot({ path: path.join(ARTIFACTS, `sync-${name}-${theme}.png`) });
    }
    await page.evaluate(() => { doc.settings.theme = 'light'; applyTheme(); });
  }
  const css = await page.evaluate(() => {
    const s = getComputedStyle(document.body);
    const probe = (v) => { const e = document.createElement('i'); e.style.color = `var(${v})`; document.body.append(e); const c = getComputedStyle(e).color; e.remove(); return c; };
    return { focus: probe('--focus'), accent: probe('--accent'), sleep: probe('--sleep'), danger: probe('--danger'), muted: probe('--muted'), s: !!s };
  });
  assert.equal(colours.ok, css.focus);
  assert.equal(colours.idle, css.muted);
  assert.equal(colours.syncing, css.accent);
  assert.equal(colours.offline, css.sleep);
  assert.equal(colours.paused, css.sleep);
  assert.equal(colours.login, css.danger);
  assert.equal(colours.error, css.danger);
  assert.equal(await page.textContent('#syWho'), 'kim · sync.example.com:8080');

  // An address that does not parse shows whole.
  st = base({ server: 'not a url' });
  await page.evaluate(() => pollSync());
  assert.equal(await page.textContent('#syWho'), 'kim · not a url');
  assert.equal(await page.getAttribute('#syWho', 'title'), 'not a url');

  // Narrow window, both themes, in the login state (form and block together).
  st = base({ state: 'login', message: '다시 로그인해 주세요.' });
  await page.setViewportSize({ width: 400, height: 900 });
  await page.evaluate(() => pollSync());
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => { doc.settings.theme = t; applyTheme(); }, theme);
    await (await page.$('#sySec')).screenshot({ path: path.join(ARTIFACTS, `sync-login-400-${theme}.png`) });
  }
  await page.evaluate(() => { doc.settings.theme = 'light'; applyTheme(); });
  // "다시 로그인" puts the keyboard into the password field.
  await page.click('#syRelogin');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'syPw');
  assert.equal(await page.inputValue('#syUser'), 'kim', 'the account fills the empty fields');
  await page.close();
});

test('switch, unlink declined and accepted', async () => {
  let st = base();
  const { page, posts } = await panel(() => st);
  await page.route('**/api/sync/enable', (route) => {
    const on = JSON.parse(route.request().postData()).on;
    st = base({ enabled: on, state: on ? 'ok' : 'paused' });
    posts.push({ path: '/api/sync/enable', body: route.request().postData() });
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(st) });
  });
  await page.click('#sySw');
  await page.waitForFunction(() => $('sySw').getAttribute('aria-checked') === 'false');
  assert.deepEqual(posts.at(-1), { path: '/api/sync/enable', body: '{"on":false}' });
  assert.equal(await page.textContent('#toastMsg'), '자동 동기화를 껐어요. 기록은 이 PC에 계속 저장돼요.');
  assert.equal(await page.isEnabled('#syNow'), false);
  await page.click('#sySw');
  await page.waitForFunction(() => $('sySw').getAttribute('aria-checked') === 'true');
  assert.equal(await page.textContent('#toastMsg'), '자동 동기화를 켰어요.');

  // Declined: nothing is sent.
  const n = posts.length;
  page.once('dialog', (d) => d.dismiss());
  await page.click('#syUnlink');
  await page.clock.runFor(100);
  assert.equal(posts.length, n);
  assert.equal(await page.isVisible('#syOn'), true);

  // Accepted: the real program unlinks (nothing was linked) and answers "off".
  let message = '';
  page.once('dialog', (d) => { message = d.message(); d.accept(); });
  st = { linked: false, enabled: false, state: 'off', localVer: 0 };
  await page.click('#syUnlink');
  await page.waitForFunction(() => !$('syForm').hidden);
  assert.equal(message, '계정 연결을 해제할까요? 이 PC의 기록은 그대로 남고, 서버의 기록도 지워지지 않아요.');
  assert.equal(posts.at(-1).path, '/api/sync/unlink');
  assert.equal(await page.isVisible('#syOn'), false);
  assert.equal(await page.textContent('#toastMsg'), '계정 연결을 해제했어요.');
  await page.close();
});

test('a moved local version reloads the document on the next poll', async () => {
  const { page } = await openPage(env.browser.context, env.app.url, { clock: true });
  const doc = await (await env.app.api('GET', '/api/data')).json();
  doc.settings = Object.assign({}, doc.settings, { limit: 350 });
  await env.app.api('PUT', '/api/data', JSON.stringify(doc));
  await page.evaluate(() => pollSync());
  await page.waitForFunction(() => doc.settings.limit === 350);
  assert.equal(await page.textContent('#toastMsg'), '다른 기기의 기록을 합쳤어요.');
  await page.close();
});
