// A seeded month of nights, naps and drinks before a fixed Wednesday evening,
// shared by the tests that need a lived-in page.
'use strict';

const MIN = 60000;
const NOW = new Date(2024, 5, 12, 21, 30).getTime(); // Wednesday evening

// Thirty nights before NOW, seeded: bedtimes 22:40 to 01:20, six to nine hours,
// most mornings rated; naps on about a third of the days; one to three drinks
// a day, on some days late enough to keep caffeine over the sleep line at bedtime.
function month() {
  let seed = 4242;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const key = (d) => d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' + String(d.getDate()).padStart(2, '0');
  const day = (back, h, m) => new Date(2024, 5, 12 - back, h, m);
  const sleeps = {};
  const naps = {};
  const days = {};
  const drinks = [['아메리카노 2샷', 150], ['에스프레소 1샷', 75], ['콜드브루', 190], ['녹차', 30], ['캔커피', 80]];
  let id = 0;
  for (let back = 30; back >= 0; back--) {
    if (back > 0 && rnd() > 0.1) {
      const bed = day(back, 22, 40).getTime() + Math.floor(rnd() * 160) * MIN - 24 * 60 * MIN;
      const wake = bed + (360 + Math.floor(rnd() * 180)) * MIN;
      sleeps[key(new Date(wake))] = { bed, wake, rating: rnd() < 0.15 ? 0 : 1 + Math.floor(rnd() * 5) };
    }
    const list = [];
    for (let i = 0, n = 1 + Math.floor(rnd() * 3); i < n; i++) {
      // Morning and early afternoon, and on some days one late in the day.
      const late = i === 0 && rnd() < 0.3;
      const t = day(back, late ? 17 + Math.floor(rnd() * 3) : 8 + Math.floor(rnd() * 6), Math.floor(rnd() * 60)).getTime();
      if (t > NOW) continue;
      const [name, mg] = drinks[Math.floor(rnd() * drinks.length)];
      list.push({ id: 'd' + id++, t, mg, name });
    }
    list.sort((a, b) => a.t - b.t);
    if (list.length) days[key(day(back, 12, 0))] = list;
    if (rnd() < 0.35 && back > 0) {
      const s = day(back, 12 + Math.floor(rnd() * 5), Math.floor(rnd() * 60)).getTime();
      naps[key(day(back, 12, 0))] = [{ id: 'n' + id++, start: s, end: s + (15 + Math.floor(rnd() * 60)) * MIN }];
    }
  }
  // Today: a nap after lunch and an afternoon coffee.
  const s = day(0, 14, 10).getTime();
  naps['2024-06-12'] = [{ id: 'n' + id++, start: s, end: s + 25 * MIN }];
  days['2024-06-12'] = (days['2024-06-12'] || []).concat([{ id: 'd' + id++, t: day(0, 17, 40).getTime(), mg: 150, name: '아메리카노 2샷' }]);
  return { sleeps, naps, days };
}

module.exports = { NOW, MIN, month };
