
// ---- Account sync panel -------------------------------------------------------
// The "계정 동기화" section of the settings. The page never talks to the sync
// server: it calls the local service's sync endpoints, which log in, merge
// and store, and it polls their status every 5 seconds. The section shows
// only when the page runs inside the app.

(() => {
'use strict';

const SY_EXAMPLE = 'https://sync.example.com';
const SY_INTRO = '연결하면 웹·다른 기기와 기록이 합쳐져요. 연결하지 않아도 이 PC에서 그대로 쓸 수 있어요.';

let sy = null;  // the last status drawn

// A POST to "/api/sync/" + path with the body as JSON ({} when none).
function syPost(path, body) {
  return req('POST', '/api/sync/' + path, JSON.stringify(body || {}));
}

// How long ago `ts` was: "방금", "N분 전", else the time of day.
function agoText(ts) {
  const m = Math.round((Date.now() - ts) / MIN);
  if (m < 1) return '방금';
  if (m < 60) return m + '분 전';
  return hm(ts);
}

// The state line's text for a status.
function syncStateText(s) {
  const last = s.lastSync ? ' · 마지막 동기화 ' + agoText(s.lastSync) : '';
  let t;
  switch (s.state) {
    case 'ok': t = '동기화됨' + last; break;
    case 'idle': t = '대기 중' + last; break;
    case 'syncing': t = '동기화 중…'; break;
    case 'offline': t = (s.message || '오프라인') + last; break;
    case 'paused': t = '자동 동기화 꺼짐 · 기록은 이 PC에만 저장돼요' + last; break;
    case 'login': t = s.message || '다시 로그인해 주세요.'; break;
    case 'error': t = '동기화 오류: ' + (s.message || '') + last; break;
    default: t = String(s.state);
  }
  if (s.insecure) t += ' · 암호화되지 않은 http 주소예요';
  return t;
}

const SY_STATES = ['ok', 'idle', 'syncing', 'offline', 'paused', 'login', 'error'];

function syMsg(text, err) {
  const m = $('syMsg');
  m.textContent = text;
  m.classList.toggle('err', !!err);
}

function renderSync(s) {
  sy = s || null;
  if (!s) return;
  const linked = s.linked === true && s.state !== 'off';
  const login = s.state === 'login';
  $('syForm').hidden = linked && !login;
  $('syOn').hidden = !linked;
  if (!linked || login) {
    if (!$('syServer').value && s.server) $('syServer').value = s.server;
    if (!$('syUser').value && s.username) $('syUser').value = s.username;
  }
  if (!linked) return;
  let host = s.server || '';
  try { host = new URL(s.server).host || host; } catch (e) { /* shown whole */ }
  const who = $('syWho');
  who.textContent = (s.username || '') + ' · ' + host;
  who.title = s.server || '';
  $('sySw').setAttribute('aria-checked', String(s.enabled === true));
  $('syRelogin').hidden = !login;
  const now = $('syNow');
  now.hidden = login;
  now.disabled = s.state === 'syncing' || s.enabled !== true;
  const line = $('syState');
  line.className = 'sy-state' + (SY_STATES.includes(s.state) ? ' ' + s.state : '');
  line.textContent = syncStateText(s);
}

// Fetches and draws the status; reloads the document when the local file
// moved on (noticeLocalVer puts that off while a write or an edit is
// pending). Resolves once done; never rejects.
function pollSync() {
  if (!doc.api) return Promise.resolve();
  // A status read while a write of this page was queued or in flight, or
  // answered after a new write began, may show the version from before that
  // write: it says nothing about changes behind the page.
  const seq = doc.editSeq;
  const idle = doc.saving === 0 && !doc.savePending;
  return req('GET', '/api/sync')
    .then((r) => (r.ok ? r.json() : null))
    .then((st) => {
      if (!st) return;
      renderSync(st);
      if (idle && seq === doc.editSeq) noticeLocalVer(st.localVer);
    })
    .catch(() => { /* the next poll tries again */ });
}

async function syLogin(e) {
  e.preventDefault();
  const server = $('syServer').value.trim();
  const username = $('syUser').value.trim();
  const password = $('syPw').value;
  syMsg('', false);
  if (!server || !username || !password) {
    syMsg('서버 주소, 아이디, 비밀번호를 모두 입력해 주세요.', true);
    return;
  }
  const go = $('syGo');
  go.disabled = true;
  syMsg('연결 중…', false);
  try {
    // The service merges what is stored: let queued writes land first.
    await doc.written;
    let r;
    try {
      r = await syPost('login', { server, username, password });
    } catch (err) {
      syMsg('연결하지 못했어요.', true);
      return;
    }
    let j = {};
    try { j = await r.json(); } catch (err) { j = {}; }
    if (!r.ok) {
      syMsg((j && j.error) || '로그인하지 못했어요.', true);
      return;
    }
    $('syPw').value = '';
    syMsg('', false);
    renderSync(j);
    toast('연결했어요. 이 PC 기록과 계정 기록을 합치는 중이에요.');
    setTimeout(pollSync, 1500);
  } finally {
    go.disabled = false;
  }
}

async function syNowClick() {
  $('syNow').disabled = true;
  if (sy) renderSync(Object.assign({}, sy, { state: 'syncing' }));
  try {
    await doc.written;
    const r = await syPost('now');
    const j = await r.json();
    renderSync(j);
    await pollSync();
    if (j && j.state === 'ok') toast('동기화했어요.');
  } catch (e) { /* the next poll shows the real state */ }
}

async function sySwitch() {
  const on = $('sySw').getAttribute('aria-checked') !== 'true';
  try {
    const r = await syPost('enable', { on });
    const j = await r.json();
    if (!r.ok) {
      toast((j && j.error) || '설정을 저장하지 못했어요.');
      await pollSync();
      return;
    }
    renderSync(j);
  } catch (e) { /* the next poll shows the real state */ }
  toast(on ? '자동 동기화를 켰어요.' : '자동 동기화를 껐어요. 기록은 이 PC에 계속 저장돼요.');
}

async function syUnlink() {
  if (!confirm('계정 연결을 해제할까요? 이 PC의 기록은 그대로 남고, 서버의 기록도 지워지지 않아요.')) return;
  try {
    const r = await syPost('unlink');
    renderSync(await r.json());
  } catch (e) { /* the next poll shows the real state */ }
  toast('계정 연결을 해제했어요.');
}

// Builds the sync section: the login form, the linked account's controls,
// and their handlers.
function buildSyncPanel() {
  const sec = $('sySec');
  sec.textContent = '';
  sec.append(buildSyncForm(), buildSyncAccount());
  bindSyncPanel();
}

// A text field of the sync section, named by its placeholder.
function syncField(id, ph, attrs) {
  const i = mkEl('input');
  i.id = id;
  i.placeholder = ph;
  i.setAttribute('aria-label', ph);
  for (const [k, v] of Object.entries(attrs)) i.setAttribute(k, v);
  return i;
}

// A small button of the sync section.
function syncButton(id, text, cls) {
  const b = mkEl('button', 'btn sm' + (cls ? ' ' + cls : ''), text);
  b.id = id;
  b.type = 'button';
  return b;
}

// The login form (server, username, password), shown while unlinked.
function buildSyncForm() {
  const form = mkEl('form', 'sy-form');
  form.id = 'syForm';
  form.noValidate = true;
  form.autocomplete = 'on';
  const server = syncField('syServer', '서버 주소 (예: ' + SY_EXAMPLE + ')',
    { type: 'text', inputmode: 'url', spellcheck: 'false', autocapitalize: 'off', autocomplete: 'url', name: 'server' });
  const row = mkEl('div', 'sy-row');
  row.append(
    syncField('syUser', '아이디', { type: 'text', spellcheck: 'false', autocapitalize: 'off', autocomplete: 'username', name: 'username' }),
    syncField('syPw', '비밀번호', { type: 'password', autocomplete: 'current-password', name: 'password' }),
  );
  const foot = mkEl('div', 'sy-foot');
  const msg = mkEl('p', 'sy-msg', SY_INTRO);
  msg.id = 'syMsg';
  msg.setAttribute('role', 'status');
  const go = mkEl('button', 'btn primary sm', '로그인');
  go.id = 'syGo';
  go.type = 'submit';
  foot.append(msg, go);
  form.append(server, row, foot);
  return form;
}

// The linked account: who, the sync now / log in again / unlink buttons,
// the state line and the automatic sync switch.
function buildSyncAccount() {
  const on = mkEl('div', 'sy-on');
  on.id = 'syOn';
  on.hidden = true;
  const acct = mkEl('div', 'sy-acct');
  const who = mkEl('span', 'sy-who');
  who.id = 'syWho';
  const relogin = syncButton('syRelogin', '다시 로그인');
  relogin.hidden = true;
  const btns = mkEl('span', 'sy-btns');
  btns.append(syncButton('syNow', '지금 동기화'), relogin, syncButton('syUnlink', '연결 해제', 'ghost-danger'));
  acct.append(who, btns);
  const state = mkEl('p', 'sy-state');
  state.id = 'syState';
  state.setAttribute('role', 'status');
  const sw = mkEl('button', 'tray sy-sw');
  sw.id = 'sySw';
  sw.type = 'button';
  sw.setAttribute('role', 'switch');
  sw.setAttribute('aria-checked', 'false');
  const t = mkEl('span', 'tray-t');
  t.append(mkEl('span', '', '자동 동기화'),
    mkEl('small', '', '기록이 바뀌면 잠시 뒤, 그리고 5분마다 합쳐요. 꺼도 기록은 이 PC에 저장돼요'));
  const knob = mkEl('span', 'switch');
  knob.setAttribute('aria-hidden', 'true');
  knob.append(mkEl('span'));
  sw.append(t, knob);
  on.append(acct, state, sw);
  return on;
}

// The handlers of the section's controls.
function bindSyncPanel() {
  $('syForm').addEventListener('submit', syLogin);
  $('syNow').addEventListener('click', syNowClick);
  $('sySw').addEventListener('click', sySwitch);
  $('syRelogin').addEventListener('click', () => {
    $('syForm').hidden = false;
    $('syPw').focus();
  });
  $('syUnlink').addEventListener('click', syUnlink);
}

registerPart({
  id: 'sync',
  lazy: true,  // all in the settings pane
  bind: buildSyncPanel,
  loaded(first) {
    if (!first || !doc.api) return;
    $('syHead').hidden = false;
    $('sySec').hidden = false;
    // The status shows in the settings pane, hidden at the start.
    afterFirstFrame(pollSync);
  },
  poll: pollSync,
});

Object.assign(globalThis, {

  // reached by the tests as well
  agoText, syMsg, pollSync, syUnlink,
});
})();
