// Starts the real program on a fresh data folder, or a plain static server
// for the joined page, and Debian's chromium through playwright-core.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const { spawn } = require('node:child_process');
const { before, after } = require('node:test');
const { chromium } = require('playwright-core');

const BUILD = path.resolve(process.env.BROVIK_BUILD || path.join(__dirname, '../../../build'));
const ARTIFACTS = path.resolve(__dirname, '../artifacts');
const CSP = "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'";

const tmp = (prefix) => fs.mkdtempSync(path.join(os.tmpdir(), prefix));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// `dir`: an existing data folder (a restart); by default a fresh one.
async function startProgram({ dir = tmp('brovik-data-') } = {}) {
  const exe = path.join(BUILD, 'brovik');
  if (!fs.existsSync(exe)) throw new Error('no program at ' + exe + ' (build it, or pass the build folder)');
  const proc = spawn(exe, ['-no-window', '-data', dir], { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  const info = path.join(dir, 'instance.json');
  // This program's own instance.json (a killed one leaves its file behind).
  const mine = () => {
    try {
      return JSON.parse(fs.readFileSync(info, 'utf8')).pid === proc.pid;
    } catch (e) {
      return false;
    }
  };
  for (let i = 0; i < 100 && !mine(); i++) {
    if (proc.exitCode !== null) break;
    await sleep(100);
  }
  if (!mine()) {
    proc.kill();
    throw new Error('the program did not write instance.json: ' + stderr);
  }
  // The address with the key in its fragment, as the program opens its window.
  const { port, key, url } = JSON.parse(fs.readFileSync(info, 'utf8'));
  const base = 'http://127.0.0.1:' + port;
  return {
    dir,
    port,
    key,
    base,
    url,
    // A request as the page would make it, for changing the store behind the page.
    api: (method, p, body) => fetch(base + p, {
      method,
      headers: { 'X-Brovik': key, ...(body === undefined ? {} : { 'Content-Type': 'application/json' }) },
      body,
    }),
    readData: () => JSON.parse(fs.readFileSync(path.join(dir, 'data.json'), 'utf8')),
    // Waits (up to 6 s) until data.json satisfies `ok` and returns it; fails
    // with the last document seen.
    async waitData(ok, what) {
      let doc = null;
      for (let i = 0; i < 80; i++) {
        try {
          doc = this.readData();
          if (ok(doc)) return doc;
        } catch (e) { /* mid-rename, or no file yet */ }
        await sleep(75);
      }
      throw new Error('data.json never showed ' + what + ': ' + JSON.stringify(doc));
    },
    // Ends the program at once, as a crash would; resolves once it is gone.
    crash: () => new Promise((r) => {
      if (proc.exitCode !== null || proc.signalCode !== null) return r();
      proc.once('exit', r);
      proc.kill('SIGKILL');
    }),
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        const done = new Promise((r) => proc.once('exit', r));
        proc.kill('SIGTERM');
        await Promise.race([done, sleep(5000)]);
        if (proc.exitCode === null) proc.kill('SIGKILL');
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Serves the joined page at "/" like any static file server would; every
// other path is 404, so the page finds no service.
async function startStatic() {
  const file = path.join(BUILD, 'page', 'index.html');
  const server = http.createServer((req, res) => {
    if (req.url === '/' || req.url === '/index.html') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Security-Policy': CSP });
      res.end(fs.readFileSync(file));
    } else {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: 'http://127.0.0.1:' + server.address().port + '/',
    stop: () => new Promise((r) => server.close(r)),
  };
}

// `options` add to or override the context's (timezoneId, for instance).
async function launch(options = {}) {
  const profile = tmp('brovik-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 960, height: 600 },
    colorScheme: 'light',
    locale: 'ko-KR',
    ...options,
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A page that records console errors, uncaught errors, CSP violations and
// every request it makes. With `clock`, the page's timers run on Playwright's
// clock (page.clock.runFor moves them), so tests never wait on the wall clock;
// a number for `clock` starts that clock at that time (ms) instead of now.
// `clock: 'start'` pauses it before the page loads: none of the page's timers
// or frame callbacks has run when openPage returns (the records still come).
async function openPage(context, url, { clock = false } = {}) {
  const page = await context.newPage();
  const log = { errors: [], csp: [], requests: [] };
  page.on('console', (m) => {
    if (m.type() === 'error') log.errors.push(m.text() + ' @ ' + (m.location().url || ''));
  });
  page.on('pageerror', (e) => log.errors.push(String(e)));
  page.on('request', (r) => log.requests.push({ method: r.method(), url: r.url(), at: Date.now(), headers: r.headers() }));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      (window.__csp = window.__csp || []).push(e.violatedDirective + ' ' + e.blockedURI);
    });
  });
  const from = typeof clock === 'number' ? clock : undefined;
  if (clock) await page.clock.install(from === undefined ? undefined : { time: from });
  if (clock === 'start') await page.clock.pauseAt(Date.now() + 1000);
  await page.goto(url);
  await waitReady(page);
  // An installed clock still flows with the wall clock until it is paused.
  // The clock belongs to the whole browser context, so closing the page lets
  // it flow again for the pages of later tests.
  if (clock) {
    // (a second ahead: the clock flows on while this call travels)
    if (clock !== 'start') await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    const close = page.close.bind(page);
    page.close = async (...a) => {
      await page.clock.resume();
      return close(...a);
    };
  }
  return { page, log };
}

const waitReady = (page) => page.waitForFunction(() => typeof registry !== 'undefined' && registry.ready === true);

// The preamble of a test file: before its tests, starts the server (`start`:
// startProgram or startStatic) and, unless `browser` is false, chromium;
// after them, stops both. Returns the object whose `app` (or `server`, for
// startStatic) and `browser` hold them while the tests run; a test may put a
// restarted program in its place.
function useServer(start, { browser = true } = {}) {
  const env = { app: null, server: null, browser: null };
  const name = start === startStatic ? 'server' : 'app';
  before(async () => {
    env[name] = await start();
    if (browser) env.browser = await launch();
    fs.mkdirSync(ARTIFACTS, { recursive: true });
  });
  after(async () => {
    if (env.browser) await env.browser.close();
    if (env[name]) await env[name].stop();
  });
  return env;
}

// Resolves once the page has no write queued, in flight or waiting for its quiet period.
const settled = (page, options) => page.waitForFunction(() => doc.saving === 0 && !doc.savePending, null, options);

// The page's PUTs of the document logged by openPage since `since` (ms).
const puts = (log, since = 0) => log.requests.filter((r) => r.method === 'PUT' && r.at >= since);

module.exports = {
  startProgram, startStatic, useServer, launch, openPage, waitReady, settled, puts, sleep, ARTIFACTS, BUILD,
};
