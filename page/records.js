
// ---- Settings: 데이터 (export, import, backups) ----------------------------------
// The records out (the whole document as JSON, each kind as CSV for
// spreadsheets), back in (a file's records added to these, with a preview of
// how many of each kind first), and the program's daily backups, restored by
// adding their records or by going back to them whole (which can be undone).
// Everything goes through the local service, which writes through the store:
// the page then reloads the document. Shown only when the page runs inside
// the app.
(() => {
'use strict';

const KINDS = [['drinks', '음료'], ['sleep', '수면'], ['naps', '낮잠'], ['sessions', '집중']];
// The header row of each kind's CSV file, to tell a file's kind by.
const CSV_HEADS = {
  drinks: 'id,day,time,name,mg',
  sleep: 'day,bed,wake,rating',
  naps: 'id,day,start,end',
  sessions: 'id,day,start,end,min,label',
};
const MAX_FILE = 8 * 1024 * 1024;
const MSG_UNSAVED_FIRST = '저장하지 못한 변경이 있어서 하지 않았어요. 앱이 다시 응답하면 해 주세요.';
const MSG_NOT_CSV = '어떤 기록의 CSV인지 알 수 없어요. 첫 줄이 내보낸 파일과 같아야 해요.';

const dataState = {
  pending: null,  // the file waiting for the user's go: { name, query, body }
  backups: [],
};

// "음료 3 · 수면 1 · 낮잠 0 · 집중 2"
function countsText(c) {
  return KINDS.map(([k, label]) => label + ' ' + (c && c[k] ? c[k] : 0)).join(' · ');
}

// The kind whose CSV header the text starts with, or null.
function csvKind(text) {
  const first = text.replace(/^\uFEFF/, '').split(/\r?\n/, 1)[0].trim();
  const cols = first.split(',').sort().join(',');
  for (const [k, head] of Object.entries(CSV_HEADS)) {
    if (head.split(',').sort().join(',') === cols) return k;
  }
  return null;
}

function dataMsg(text, err) {
  const m = $('dataMsg');
  m.textContent = text;
  m.classList.toggle('err', !!err);
}

// The answer's text for the user: the service's own (Korean) for a refusal.
async function failText(r, fallback) {
  if (r.status === 413) return '파일이 너무 커요 (8 MiB까지).';
  const t = r.status === 400 ? (await r.text()).trim() : '';
  return t || fallback;
}

async function download(query) {
  try {
    const r = await req('GET', '/api/export?' + query);
    if (!r.ok) throw new Error(await failText(r, '내보내지 못했어요.'));
    const m = /filename="([^"]+)"/.exec(r.headers.get('Content-Disposition') || '');
    const a = mkEl('a');
    a.href = URL.createObjectURL(await r.blob());
    a.download = m ? m[1] : 'brovik';
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 60000);
  } catch (e) {
    toast(e && e.message ? e.message : '내보내지 못했어요.');
  }
}

// Every queued write has reached the store, so that what the service adds
// is added to what the page shows: a write that failed earlier is sent again.
// False when the store still lacks an edit; the reload that follows the
// service's change would then lose it.
async function flushWrites() {
  if (cancelSaveSoon() || (doc.saving === 0 && doc.unsaved)) save();
  await doc.written;
  if (!doc.unsaved) return true;
  dataMsg(MSG_UNSAVED_FIRST, true);
  return false;
}

async function afterChange() {
  try {
    await reloadLocal(true);
  } catch (e) { /* the poll notices the new version */ }
  refreshBackups();
}

// A file picked: its records counted against these, not yet added.
async function pickFile(file) {
  dataState.pending = null;
  drawPending(null);
  if (!file) return;
  if (file.size > MAX_FILE) {
    dataMsg('파일이 너무 커요 (8 MiB까지).', true);
    return;
  }
  const body = await file.text();
  let query = 'format=json';
  // By the name's ending; a file named otherwise is CSV when its first line says so.
  if (/\.csv$/i.test(file.name) || (!/\.json$/i.test(file.name) && csvKind(body))) {
    const kind = csvKind(body);
    if (!kind) {
      dataMsg(MSG_NOT_CSV, true);
      return;
    }
    query = 'format=csv&kind=' + kind;
  }
  dataMsg('');
  try {
    if (!(await flushWrites())) return;
    const r = await req('POST', '/api/import?' + query + '&dryRun=1', body);
    if (!r.ok) return dataMsg(await failText(r, '파일을 읽지 못했어요.'), true);
    const counts = await r.json();
    dataState.pending = { name: file.name, query, body };
    drawPending(counts);
  } catch (e) {
    dataMsg('파일을 읽지 못했어요.', true);
  }
}

function drawPending(counts) {
  const box = $('dataPreview');
  box.textContent = '';
  box.hidden = !counts;
  if (!counts) return;
  const added = {};
  for (const [k] of KINDS) added[k] = counts.kinds && counts.kinds[k] ? counts.kinds[k].added : 0;
  const p = mkEl('p', 'dp-text');
  p.append(mkEl('b', '', dataState.pending.name), mkEl('br'));
  if (counts.added > 0) {
    p.append('더할 기록: ' + countsText(added));
    if (counts.unchanged > 0) p.append(mkEl('br'), '이미 있는 ' + counts.unchanged + '개는 그대로 둬요.');
  } else {
    p.append('더할 새 기록이 없어요' + (counts.unchanged > 0 ? ' (' + counts.unchanged + '개 모두 이미 있어요).' : '.'));
  }
  const btns = mkEl('div', 'sy-btns');
  if (counts.added > 0) {
    const go = mkEl('button', 'btn sm primary', '가져오기');
    go.type = 'button';
    go.id = 'dataApply';
    go.addEventListener('click', applyPending);
    btns.append(go);
  }
  const no = mkEl('button', 'btn sm', counts.added > 0 ? '취소' : '닫기');
  no.type = 'button';
  no.addEventListener('click', () => {
    dataState.pending = null;
    drawPending(null);
  });
  btns.append(no);
  box.append(p, btns);
}

async function applyPending() {
  const p = dataState.pending;
  if (!p) return;
  dataState.pending = null;
  drawPending(null);
  try {
    if (!(await flushWrites())) return;
    const r = await req('POST', '/api/import?' + p.query, p.body);
    if (!r.ok) return dataMsg(await failText(r, '가져오지 못했어요.'), true);
    const counts = await r.json();
    toast('기록 ' + counts.added + '개를 가져왔어요.');
    await afterChange();
  } catch (e) {
    dataMsg('가져오지 못했어요.', true);
  }
}

function backupLabel(b) {
  return dayLabel(calKey(b.time)) + ' ' + hm(b.time);
}

async function restore(b, mode, name) {
  try {
    if (!(await flushWrites())) return;
    const r = await req('POST', '/api/backups/restore', JSON.stringify({ name: name || b.name, mode }));
    if (!r.ok) return dataMsg(await failText(r, '복원하지 못했어요.'), true);
    const a = await r.json();
    dataMsg('');
    if (mode === 'merge') {
      toast(a.added > 0 ? '백업에서 기록 ' + a.added + '개를 더했어요.' : '백업의 기록이 이미 모두 있어요.');
    } else if (name) {
      toast('되돌리기 전으로 돌아왔어요.');
    } else {
      toast(backupLabel(b) + ' 백업으로 되돌렸어요.', () => restore(b, 'replace', a.undo));
    }
    await afterChange();
  } catch (e) {
    dataMsg('복원하지 못했어요.', true);
  }
}

async function refreshBackups() {
  if (!doc.api) return;
  try {
    const r = await req('GET', '/api/backups');
    if (!r.ok) return;
    dataState.backups = await r.json();
  } catch (e) {
    return;
  }
  drawBackups();
}

function drawBackups() {
  const ul = $('bkList');
  ul.textContent = '';
  $('bkEmpty').hidden = dataState.backups.length > 0;
  for (const b of dataState.backups) {
    const li = mkEl('li');
    li.dataset.name = b.name;
    const what = mkEl('span', 'bk-what');
    what.append(mkEl('span', 'bk-when num', backupLabel(b)), mkEl('span', 'bk-counts', countsText(b.counts)));
    const merge = mkEl('button', 'btn sm', '합치기');
    merge.type = 'button';
    merge.setAttribute('aria-label', backupLabel(b) + ' 백업의 기록을 지금 기록에 더하기');
    merge.addEventListener('click', () => restore(b, 'merge'));
    const back = mkEl('button', 'btn sm', '되돌리기');
    back.type = 'button';
    back.setAttribute('aria-label', backupLabel(b) + ' 백업으로 되돌리기');
    back.addEventListener('click', () => restore(b, 'replace'));
    const btns = mkEl('span', 'sy-btns');
    btns.append(merge, back);
    li.append(what, btns);
    ul.append(li);
  }
}

function bindData() {
  const sec = $('dataSec');
  const exp = mkEl('div', 'dt-row');
  exp.append(mkEl('span', 'cap', '내보내기'));
  const btns = mkEl('div', 'sy-btns');
  const add = (text, query, label) => {
    const b = mkEl('button', 'btn sm', text);
    b.type = 'button';
    if (label) b.setAttribute('aria-label', label);
    b.dataset.export = query;
    b.addEventListener('click', () => download(query));
    btns.append(b);
  };
  add('JSON (전체)', 'format=json', '모든 기록과 설정을 JSON으로 내보내기');
  for (const [k, label] of KINDS) add(label + ' CSV', 'format=csv&kind=' + k, label + ' 기록을 CSV로 내보내기');
  exp.append(btns);

  const imp = mkEl('div', 'dt-row');
  const file = mkEl('input');
  file.type = 'file';
  file.id = 'dataFile';
  file.accept = '.json,.csv,application/json,text/csv';
  file.hidden = true;
  file.addEventListener('change', () => {
    pickFile(file.files[0]);
    file.value = '';
  });
  const pick = mkEl('button', 'btn sm', '파일에서 가져오기');
  pick.type = 'button';
  pick.addEventListener('click', () => file.click());
  imp.append(mkEl('span', 'cap', '가져오기'), pick, file);
  const preview = mkEl('div', 'dt-preview');
  preview.id = 'dataPreview';
  preview.hidden = true;
  const msg = mkEl('p', 'sy-msg');
  msg.id = 'dataMsg';
  msg.setAttribute('role', 'status');

  const bk = mkEl('div', 'dt-row');
  bk.append(mkEl('span', 'cap', '백업'));
  const note = mkEl('p', 'note', '기록이 그날 처음 바뀔 때 그 전 상태를 보관해요. 14일은 날마다, 그 전은 주마다 8주까지 남아요.');
  const empty = mkEl('p', 'note', '아직 백업이 없어요.');
  empty.id = 'bkEmpty';
  const ul = mkEl('ul', 'bk-list');
  ul.id = 'bkList';
  sec.append(exp, imp, preview, msg, bk, note, empty, ul);
  const setTab = document.querySelector('[data-pane="pSet"]');
  if (setTab) setTab.addEventListener('click', refreshBackups);
}

registerPart({
  id: 'data',
  lazy: true,  // all in the settings pane
  bind: bindData,
  loaded(first) {
    if (!first || !doc.api) return;
    $('dataHead').hidden = false;
    $('dataSec').hidden = false;
    // The backups show in the settings pane, hidden at the start.
    afterFirstFrame(refreshBackups);
  },
});

Object.assign(globalThis, {
  // reached by the tests as well
  dataState, csvKind, countsText,
});
})();
