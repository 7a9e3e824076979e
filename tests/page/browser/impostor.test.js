// Another program on the port of a program that died: the open page gives it
// neither the key nor a record, only a challenge it cannot answer.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { startProgram, launch, openPage, sleep } = require('./harness');

test('an impostor that takes the port of a dead program learns nothing from the page', async () => {
  const app = await startProgram();
  const browser = await launch();
  const seen = [];
  const impostor = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, headers: req.headers, body });
      // It answers everything as the program would, and the challenge as
      // best it can without the key.
      if (req.url.startsWith('/api/hello')) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ mac: '0'.repeat(64) }));
      } else {
        res.writeHead(204);
        res.end();
      }
    });
  });
  try {
    const { page } = await openPage(browser.context, app.url);
    assert.equal(await page.evaluate(() => doc.api), true);
    assert.equal(await page.evaluate(() => location.hash), '', 'the key left the address bar');
    assert.equal(await page.evaluate(() => history.state['brovik.key']), app.key);

    await app.crash();
    await new Promise((resolve, reject) => {
      impostor.once('error', reject);
      impostor.listen(app.port, '127.0.0.1', resolve);
    });
    await sleep(1200);  // the page's last word with the program is over a second old
    // The user goes on: a change to save, a ping, a sync status poll.
    await page.evaluate(() => { doc.settings.focus = 61; return save(); });
    await page.evaluate(() => req('GET', '/api/ping').catch(() => {}));
    await page.evaluate(() => req('GET', '/api/sync').catch(() => {}));

    assert.ok(seen.length > 0, 'the page did try');
    for (const r of seen) {
      assert.match(r.url, /^\/api\/hello\?n=[0-9a-f]{32}$/, r.method + ' ' + r.url);
      assert.equal(JSON.stringify(r).includes(app.key), false, 'the key went to ' + r.url);
      assert.equal(r.body, '');
    }
    // The change is kept in the page and shown as unsaved.
    await page.waitForFunction(() => unsavedState.on);
    assert.match(await page.textContent('#unsaved'), /저장하지 못한/);
  } finally {
    await new Promise((r) => impostor.close(r));
    await browser.close();
    await app.stop();
  }
});
