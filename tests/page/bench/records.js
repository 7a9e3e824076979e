// A year of records for the benchmarks: the same records on every run.
'use strict';

const PRESET_MG = [75, 150, 225, 190, 80, 30, 45, 100, 34];

// A year of days with 4 to 7 drinks each between 07:00 and 22:00, seeded so
// every run sees the same records; today's drinks lie before `now`. Focus
// sessions (one to three on most days) come from a generator of their own, so
// the other records are the same as without them.
function yearOfRecords(now = Date.now()) {
  let seed = 12345;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const days = {};
  const sleeps = {};
  const naps = {};
  const sessions = {};
  let focusSeed = 777;
  const rndFocus = () => ((focusSeed = (focusSeed * 1103515245 + 12345) % 2147483648) / 2147483648);
  let n = 0;
  for (let back = 364; back >= 0; back--) {
    const d = new Date(now - (5 * 3600000));
    d.setDate(d.getDate() - back);
    const key = d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' + String(d.getDate()).padStart(2, '0');
    const list = [];
    const count = 4 + Math.floor(rnd() * 4);
    for (let i = 0; i < count; i++) {
      const t = new Date(d.getFullYear(), d.getMonth(), d.getDate(), 7 + Math.floor(rnd() * 15), Math.floor(rnd() * 60)).getTime();
      if (t > now) continue;
      list.push({ id: 'b' + n++, t, mg: PRESET_MG[Math.floor(rnd() * PRESET_MG.length)], name: '벤치' });
    }
    list.sort((a, b) => a.t - b.t);
    if (list.length) days[key] = list;
    // The night that ended on this date's morning, and a nap on some days.
    const wake = new Date(d.getFullYear(), d.getMonth(), d.getDate(), 6 + Math.floor(rnd() * 3), Math.floor(rnd() * 60)).getTime();
    if (wake < now) sleeps[key] = { bed: wake - (360 + Math.floor(rnd() * 150)) * 60000, wake, rating: Math.floor(rnd() * 6) };
    if (rnd() < 0.4) {
      const start = new Date(d.getFullYear(), d.getMonth(), d.getDate(), 12 + Math.floor(rnd() * 6), Math.floor(rnd() * 60)).getTime();
      if (start < now) naps[key] = [{ id: 'z' + n, start, end: start + (15 + Math.floor(rnd() * 60)) * 60000 }];
    }
    const runs = Math.floor(rndFocus() * 4);
    for (let i = 0; i < runs; i++) {
      const start = new Date(d.getFullYear(), d.getMonth(), d.getDate(), 9 + 3 * i, Math.floor(rndFocus() * 60)).getTime();
      const min = 15 + Math.floor(rndFocus() * 40);
      if (start + min * 60000 > now) continue;
      (sessions[key] = sessions[key] || []).push({ id: 'f' + n + '-' + i, start, end: start + min * 60000, min, label: '' });
    }
  }
  return { days, sleeps, naps, sessions, n };
}

module.exports = { yearOfRecords };
