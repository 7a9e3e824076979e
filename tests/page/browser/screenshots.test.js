// Screenshots of the shell in both themes, wide and narrow, for people to look
// at (tests/page/artifacts/, not committed). Also checks that nothing in the
// header overflows at either width.
'use strict';
const path = require('node:path');
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { startProgram, openPage, ARTIFACTS, useServer } = require('./harness.js');

const env = useServer(startProgram);

test('screenshots: light and dark at 960x600 and 700 px wide', async () => {
  const { page } = await openPage(env.browser.context, env.app.url);
  for (const [w, h] of [[960, 600], [700, 900]]) {
    await page.setViewportSize({ width: w, height: h });
    for (const theme of ['light', 'dark']) {
      await page.evaluate((t) => { doc.settings.theme = t; applyTheme(); redraw(); }, theme);
      await page.waitForTimeout(250); // the knob's transition
      const overflow = await page.evaluate(() => {
        const hdr = document.querySelector('.hdr');
        return [...hdr.children].filter((c) => c.getBoundingClientRect().right > hdr.getBoundingClientRect().right + 0.5)
          .map((c) => c.id || c.className);
      });
      assert.deepEqual(overflow, [], `${w}px ${theme}: header items past the edge`);
      await page.screenshot({ path: path.join(ARTIFACTS, `shell-${theme}-${w}.png`), fullPage: w < 760 });
    }
  }
  // Narrow windows scroll as one column; wide ones do not scroll.
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('vCaf')).gridTemplateColumns.split(' ').length), 1);
  await page.setViewportSize({ width: 960, height: 600 });
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('vCaf')).gridTemplateColumns.split(' ').length), 2);
  assert.equal(await page.evaluate(() => document.documentElement.scrollHeight <= innerHeight), true);
  await page.close();
});
