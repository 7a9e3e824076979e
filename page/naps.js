
// ---- Naps: the nap timer, manual entry, the day list and the analysis ---------
// Naps live in `naps` under a calendar date, each {id, start, end}. The running
// nap is `pendingNap` in the record document, so it survives a reload; the
// tray alarm at its end is posted to the local service.

(() => {
'use strict';

const NAP_LENGTHS = [20, 30, 90];
const NAP_MIN_KEEP = 5 * MIN;     // a timed nap shorter than this is not kept
const NAP_MAX_MANUAL = 4 * H;
const COFFEE_MG = 75;
const COFFEE_NAME = '에스프레소 1샷 (커피 냅)';
const HEAVY_MIN = 40;             // nap minutes above this make a heavy nap day
const HEAVY_END = 16 * 60;        // so does a nap ending at or after 16:00
const NAP_ADVICE = '20분 낮잠은 깊은 잠에 빠지기 전에 깨서 덜 멍하고, 90분은 한 주기를 다 채워요. ' +
  '커피 냅은 커피를 마시고 바로 20분 자서, 깰 때쯤 카페인이 돌기 시작하게 하는 방법이에요.';

const napState = {
  napRang: false,  // the running nap's end has been announced
};

// The tray alarm at the nap's end is posted with the timer section's setAlarm.

// The audio context and the chime belong to the timer section; a page
// without it announces the nap's end by the toast alone.
function napSound(starting) {
  if (starting) {
    if (typeof ensureAudio === 'function') ensureAudio();
  } else if (typeof chime === 'function') {
    chime();
  }
}

function napAlarmText(min) {
  return '낮잠 ' + min + '분 끝! 일어날 시간이에요.';
}

function napEnd(p) {
  return p.start + p.min * MIN;
}

function addNap(k, start, end) {
  if (!Array.isArray(doc.naps[k])) doc.naps[k] = [];
  const nap = { id: uid(doc.naps), start, end };
  doc.naps[k].push(nap);
  return nap;
}

// The nap of [start, end] entered by hand on calendar date k, or an error text.
function manualNap(k, sText, eText) {
  const s = parseHM(sText);
  const e = parseHM(eText);
  if (!s || !e) return { err: '시작과 끝을 14:00처럼 입력해 주세요.' };
  const start = at(k, s[0], s[1]);
  const end = at(k, e[0], e[1]);
  if (end <= start || end - start > NAP_MAX_MANUAL) {
    return { err: '끝 시각이 시작보다 늦어야 하고 4시간 이내여야 해요.' };
  }
  return { start, end };
}

function startNap(min, coffee) {
  if (!registry.ready) return;
  napSound(true);
  const now = Date.now();
  if (coffee) addAt(now, COFFEE_MG, COFFEE_NAME);
  doc.pendingNap = { start: now, min };
  napState.napRang = false;
  setAlarm('nap', napEnd(doc.pendingNap), napAlarmText(min));
  changed({ save: 'now' });
  toast(coffee ? '에스프레소 75mg을 기록하고 20분 낮잠을 시작했어요.' : min + '분 뒤에 알려줄게요.');
}

// Ends the running nap; `keep` records it when it lasted at least 5 minutes.
function endNap(keep) {
  if (!doc.pendingNap || !registry.ready) return;
  const now = Date.now();
  const start = doc.pendingNap.start;
  doc.pendingNap = null;
  setAlarm('nap', 0, '');
  if (keep && now - start >= NAP_MIN_KEEP) {
    addNap(calKey(start), start, now);
    toast(dur(now - start) + ' 낮잠을 기록했어요.');
  } else if (keep) {
    toast('5분이 안 돼서 기록하지 않았어요.');
  }
  changed({ save: 'now' });
  if (!keep) toast('낮잠을 취소했어요.');
}

// Run every second: announce the end of the running nap once. True when it
// announced just now.
function napTick(now = Date.now()) {
  if (!doc.pendingNap || napState.napRang || now < napEnd(doc.pendingNap)) return false;
  napState.napRang = true;
  napSound(false);
  toast('낮잠 ' + doc.pendingNap.min + '분이 지났어요. 일어날 시간이에요.');
  return true;
}

// At load: post the alarm of a nap still running, or mark a missed end as
// announced so nothing rings for it.
function resumeNap() {
  if (!doc.pendingNap) return;
  const end = napEnd(doc.pendingNap);
  if (end > Date.now()) setAlarm('nap', end, napAlarmText(doc.pendingNap.min));
  else napState.napRang = true;
}

function addNapManual(ev) {
  ev.preventDefault();
  if (!registry.ready) return;
  const r = manualNap(registry.selDay, $('napS').value, $('napE').value);
  if (r.err) {
    toast(r.err);
    return;
  }
  addNap(registry.selDay, r.start, r.end);
  $('napS').value = '';
  $('napE').value = '';
  changed({ save: 'now' });
  toast('낮잠을 추가했어요.');
}

// Saves the edit of nap `nap` (on calendar date k) from the row's fields,
// checked as a nap entered by hand. Returns what is wrong, or null.
function saveNapEdit(k, nap, v) {
  if (!registry.ready) return null;
  const r = manualNap(k, v.start, v.end);
  if (r.err) return r.err;
  commitEdit('naps', { id: nap.id, start: r.start, end: r.end }, calKey(r.start), '낮잠 기록을 고쳤어요.');
  return null;
}

function deleteNap(k, nap) {
  const list = doc.naps[k];
  if (!Array.isArray(list)) return;
  const i = list.findIndex((x) => x.id === nap.id);
  if (i < 0) return;
  list.splice(i, 1);
  if (!list.length) delete doc.naps[k];
  changed({ save: 'now' });
  toast('낮잠 기록을 지웠어요.', () => {
    if (!Array.isArray(doc.naps[k])) doc.naps[k] = [];
    doc.naps[k].push(nap);
    changed({ save: 'now' });
  });
}

// ---- Naps and the following night ----

// Every night with the naps of the calendar day before its key (the day that
// preceded it): w the nights after nap days, wo the others.
function napGroups(ns = nights()) {
  const w = [];
  const wo = [];
  for (const x of ns) {
    const list = doc.naps[shiftKey(x.k, -1)];
    let napMin = 0;
    let lastEnd = null;
    if (Array.isArray(list)) {
      for (const p of list) {
        napMin += (p.end - p.start) / MIN;
        if (lastEnd === null || p.end > lastEnd) lastEnd = p.end;
      }
    }
    const heavy = lastEnd !== null && (napMin > HEAVY_MIN || clockMin(lastEnd) >= HEAVY_END);
    const g = Object.assign({}, x, { napMin, heavy });
    (napMin > 0 ? w : wo).push(g);
  }
  return { w, wo };
}

function groupStats(list) {
  const rated = list.filter((x) => x.rating > 0);
  return {
    n: list.length,
    bedU: mean(list.map((x) => unwrap(clockMin(x.bed)))),
    dur: mean(list.map((x) => (x.wake - x.bed) / MIN)),
    rating: rated.length ? mean(rated.map((x) => x.rating)) : null,
  };
}

// The analysis sentences for nights after nap days (A), after nap-free days
// (B) and after heavy nap days (hv). Thresholds compare unrounded values.
function napSentences(A, B, hv) {
  const out = [];
  const db = A.bedU - B.bedU;
  if (db >= 15) out.push('낮잠 잔 날은 평균 ' + Math.round(db) + '분 늦게 잠들었어요.');
  else if (db <= -15) out.push('낮잠 잔 날 오히려 ' + Math.round(-db) + '분 일찍 잠들었어요.');
  const dd = A.dur - B.dur;
  if (Math.abs(dd) >= 15) out.push('밤잠은 ' + Math.round(Math.abs(dd)) + '분 ' + (dd < 0 ? '짧았어요.' : '길었어요.'));
  if (A.rating !== null && B.rating !== null && Math.abs(A.rating - B.rating) >= 0.5) {
    out.push('다음날 컨디션은 낮잠 잔 날이 ' + (A.rating > B.rating ? '더 좋았어요.' : '더 나빴어요.'));
  }
  if (hv.n >= 2 && hv.bedU - B.bedU >= 20) {
    out.push('특히 40분 넘게 자거나 16시 이후에 끝난 낮잠 뒤에는 평균 ' + Math.round(hv.bedU - B.bedU) +
      '분 늦게 잠들었어요. 낮잠은 짧고 이르게 자는 게 좋겠어요.');
  }
  if (!out.length) out.push('아직 낮잠이 밤잠에 뚜렷한 영향을 주진 않았어요.');
  return out;
}

function renderNapAnalysis(ns) {
  const box = $('napAnalysis');
  box.textContent = '';
  const { w, wo } = napGroups(ns);
  if (w.length < 2 || wo.length < 2) {
    box.append(mkEl('p', '', '낮잠 잔 다음 날 밤과 안 잔 날 밤이 각각 2번 이상 기록되면 비교해줘요. 지금 낮잠 잔 날 ' +
      w.length + '번, 안 잔 날 ' + wo.length + '번이에요. 밤잠 기록과 함께 쌓여야 해요.'));
    return;
  }
  const A = groupStats(w);
  const B = groupStats(wo);
  const t = mkEl('table', 'napt');
  const row = (head, a, b, isHead) => {
    const tr = mkEl('tr');
    const cell = isHead ? 'th' : 'td';
    const cls = isHead ? '' : 'num';
    tr.append(mkEl('th', '', head), mkEl(cell, cls, a), mkEl(cell, cls, b));
    t.append(tr);
  };
  row('', '낮잠 잔 날 (' + A.n + ')', '안 잔 날 (' + B.n + ')', true);
  row('평균 잠든 시각', minLabel(rewrap(A.bedU)), minLabel(rewrap(B.bedU)));
  row('평균 수면 시간', durShort(A.dur * MIN), durShort(B.dur * MIN));
  const rt = (s) => (s.rating === null ? '–' : s.rating.toFixed(1));
  row('다음날 컨디션', rt(A), rt(B));
  box.append(t, mkEl('p', '', napSentences(A, B, groupStats(w.filter((x) => x.heavy))).join(' ')));
}

// ---- The nap tab ----

function renderNap(ns) {
  for (const b of $('napDurs').querySelectorAll('[data-nm]')) {
    b.setAttribute('aria-pressed', String(Number(b.dataset.nm) === doc.settings.napMin));
  }
  const now = Date.now();
  $('napIdle').hidden = !!doc.pendingNap;
  $('napActive').hidden = !doc.pendingNap;
  if (doc.pendingNap) {
    const end = napEnd(doc.pendingNap);
    const txt = $('napActiveTxt');
    txt.textContent = '';
    txt.append(mkEl('b', '', '낮잠 중 · ' + hm(doc.pendingNap.start) + '부터'),
      mkEl('span', '', end > now ? '알람 ' + hm(end) + ' (' + doc.pendingNap.min + '분)' : '알람 시간이 지났어요'));
  }
  const adv = $('napAdvice');
  const bed = planBedTs();
  if (bed === null) {
    richText(adv, NAP_ADVICE);
  } else {
    const cut = bed - 7 * H;
    if (now < cut) {
      richText(adv, '오늘 잘 시각 ', [hm(bed)], ' 기준이면 낮잠은 ', [hm(cut)], ' 전에 끝내는 게 좋아요. ', NAP_ADVICE);
    } else {
      richText(adv, '지금 낮잠을 자면 ', [hm(bed)], ' 잠들기가 어려워질 수 있어요. 꼭 자야 하면 20분 이내로 짧게 자요. ', NAP_ADVICE);
    }
  }
  $('napDayHead').textContent = dayLabel(registry.selDay) + ' 낮잠';
  const k = registry.selDay;
  const list = Array.isArray(doc.naps[k]) ? doc.naps[k].slice().sort((a, b) => a.start - b.start) : [];
  $('napEmpty').hidden = list.length > 0;
  const ul = $('napLog');
  ul.textContent = '';
  for (const p of list) {
    const li = mkEl('li');
    const key = 'nap:' + p.id;
    if (editing(key)) {
      editRow(li, key, '낮잠 고치기', [
        { name: 'start', label: '시작', value: hm(p.start), maxlength: 5, inputmode: 'numeric', time: true },
        { name: 'end', label: '끝', value: hm(p.end), maxlength: 5, inputmode: 'numeric', time: true },
      ], (v) => saveNapEdit(k, p, v));
    } else {
      const del = delButton(ul, '낮잠 삭제', () => deleteNap(k, p));
      li.append(mkEl('span', 'lt num', hm(p.start)), mkEl('span', 'ln num', hm(p.start) + ' → ' + hm(p.end)),
        mkEl('span', 'lm num', dur(p.end - p.start)), editButton('낮잠 고치기', key), del);
    }
    ul.append(li);
  }
  renderNapAnalysis(ns);
}

function bindNaps() {
  for (const b of $('napDurs').querySelectorAll('[data-nm]')) {
    b.addEventListener('click', () => {
      if (!registry.ready) return;
      doc.settings.napMin = Number(b.dataset.nm);
      changed({ save: 'soon' });
    });
  }
  $('napStart').addEventListener('click', () => startNap(doc.settings.napMin, false));
  $('coffeeNap').addEventListener('click', () => startNap(20, true));
  $('napEnd').addEventListener('click', () => endNap(true));
  $('napCancel').addEventListener('click', () => endNap(false));
  $('napForm').addEventListener('submit', addNapManual);
  bindTime($('napS'));
  bindTime($('napE'));
}

registerPart({
  id: 'naps',
  loaded(first) {
    if (first) resumeNap();
  },
  // The nap's end is announced whichever view shows. The nap tab then says
  // at once that the alarm time has passed, rather than at the next periodic
  // refresh up to 30 s after the toast.
  tick() {
    if (napTick() && viewShown('sleep')) renderNap(nights());
  },
});

Object.assign(globalThis, {
  addNap, renderNap, bindNaps,
  // reached by the tests as well
  napState, napEnd, manualNap, saveNapEdit, napTick, resumeNap, napGroups, groupStats, napSentences,
});
})();
