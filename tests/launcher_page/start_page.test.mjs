// The launcher's start page in a real browser: the launcher's page server (run on its own) asks a
// stand-in studio whose readiness answer each test sets; the page's timers run on playwright's
// fake clock, so minutes of polling take no real time.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import { launchBrowser, artifactPath } from '../ui/support/studio.mjs';

let studio;
let pageServer;
let browser;
const problems = [];

// The stand-in studio: /api/startup-ready answers `answer` (a status and a record) and counts the
// questions; every other path is the studio's page.
function startStudio() {
  const state = { status: 200, record: {}, questions: 0 };
  const server = http.createServer((request, response) => {
    if (request.url === '/api/startup-ready') {
      state.questions += 1;
      response.writeHead(state.status, { 'Content-Type': 'application/json' });
      response.end(JSON.stringify(state.record));
      return;
    }
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end('<!doctype html><title>Studio</title><p id="studio">Studio</p>');
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      state.url = `http://127.0.0.1:${server.address().port}/`;
      state.close = () => new Promise((done) => { server.closeAllConnections(); server.close(done); });
      resolve({ state, port: server.address().port });
    });
  });
}

function startPageServer(studioPort) {
  const child = spawn(process.env.ZIVUR_START_PAGE_SERVER, [String(studioPort), process.env.ZIVUR_START_PAGE_LOGO],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = out.match(/^(http:\/\/127\.0\.0\.1:\d+\/)\n/);
      if (match) resolve({ url: match[1], stop: () => new Promise((done) => { child.once('exit', done); child.stdin.end(); }) });
    });
    child.once('exit', (code) => reject(new Error(`start page server ended with ${code}: ${out}`)));
  });
}

before(async () => {
  const started = await startStudio();
  studio = started.state;
  pageServer = await startPageServer(started.port);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await pageServer?.stop();
  await studio?.close();
});

// A fresh page on the start page with a fake clock; console errors and page errors are collected.
async function openStartPage(viewport = { width: 1280, height: 720 }) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  page.on('console', (message) => { if (message.type() === 'error') problems.push(message.text()); });
  page.on('pageerror', (error) => problems.push(error.message));
  // The fake clock stands still unless a test moves it. Between install and pause it runs in real
  // time, so the pause lies well ahead: a busy machine must not have passed it already.
  const start = new Date('2026-01-05T10:00:00Z').getTime();
  await page.clock.install({ time: start });
  await page.clock.pauseAt(start + 60_000);
  await page.goto(pageServer.url);
  return page;
}

const detail = (page) => page.locator('#detail');
const statusLine = (page) => page.locator('#status');

async function waitForAttempt(page, n) {
  await page.waitForFunction((k) => document.getElementById('detail').textContent.endsWith(`Versuch ${k}`)
    || document.getElementById('detail').textContent.includes(`Versuch ${k}.`), n);
}

test('the status and detail lines follow the stage, with the attempt number', async () => {
  studio.status = 200;
  studio.record = { ready: false, stage: 'database', detail: 'Die Bibliothek wird gelesen.' };
  const page = await openStartPage();
  await waitForAttempt(page, 1);
  assert.equal(await statusLine(page).textContent(), 'Die Songbibliothek wird vorbereitet …');
  assert.equal(await detail(page).textContent(), 'Die Bibliothek wird gelesen. · Versuch 1');
  assert.equal(await page.title(), 'ZivurErored startet');
  assert.equal(await page.locator('#retry').isVisible(), false);
  await page.locator('#logo').evaluate((img) => img.decode());
  await page.screenshot({ path: artifactPath('launcher-start-page.png') });

  const steps = [
    [200, { stage: 'ai', detail: 'Engine lädt' }, 'Verbinde mit ACE-Step – die Musik-KI wird geprüft …', 'Engine lädt · Versuch 2'],
    [200, { stage: 'server' }, 'Warte auf den ZivurErored-Webserver …', 'Der lokale Server wird gestartet. · Versuch 3'],
    [200, { stage: 'models', message: 'Modelle werden geladen', detail: '' }, 'Modelle werden geladen',
      'Modelle werden geladen · Versuch 4'],
    [200, { stage: 'models', message: '', detail: '' }, 'Die Startbereitschaft wird geprüft …',
      'Automatischer Verbindungsversuch 5 · Versuch 5'],
    [503, { ready: true }, 'Warte auf den ZivurErored-Webserver …',
      'Der Bereitschafts-Endpunkt antwortet mit HTTP 503. · Versuch 6'],
    // Three of the four flags are not enough.
    [200, { ready: true, app_ready: true, library_ready: true, ai_connected: false, stage: 'ai', detail: 'fast' },
      'Verbinde mit ACE-Step – die Musik-KI wird geprüft …', 'fast · Versuch 7'],
  ];
  for (const [status, record, expectedStatus, expectedDetail] of steps) {
    studio.status = status;
    studio.record = record;
    await page.clock.runFor(1500);
    await waitForAttempt(page, Number(expectedDetail.match(/\d+$/)[0]));
    assert.equal(await statusLine(page).textContent(), expectedStatus);
    assert.equal(await detail(page).textContent(), expectedDetail);
  }
  await page.context().close();
});

test('probes come every 1.5 s up to the 30th, then every 3 s', async () => {
  studio.status = 200;
  studio.record = { stage: 'server' };
  const page = await openStartPage();
  await waitForAttempt(page, 1);
  for (let n = 2; n <= 29; n += 1) {
    await page.clock.runFor(1500);
    await waitForAttempt(page, n);
  }
  await page.clock.runFor(1499);
  await page.waitForTimeout(150);
  assert.match(await detail(page).textContent(), /Versuch 29$/);
  await page.clock.runFor(1);
  await waitForAttempt(page, 30);
  await page.clock.runFor(2999);
  await page.waitForTimeout(150);
  assert.match(await detail(page).textContent(), /Versuch 30$/, 'from the 30th probe the pause is 3 s');
  await page.clock.runFor(1);
  await waitForAttempt(page, 31);
  await page.context().close();
});

test('the retry button appears after 90 s and probes at once', async () => {
  studio.status = 200;
  studio.record = { stage: 'ai', detail: 'wartet' };
  const page = await openStartPage({ width: 420, height: 760 });
  await waitForAttempt(page, 1);
  await page.clock.runFor(89000);
  assert.equal(await page.locator('#retry').isVisible(), false);
  await page.clock.runFor(1000);
  await page.locator('#retry').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#retry').textContent(), 'Erneut prüfen');
  await page.screenshot({ path: artifactPath('launcher-start-page-narrow.png') });

  const before = Number((await detail(page).textContent()).match(/\d+$/)[0]);
  const questions = studio.questions;
  await page.locator('#retry').click();
  await waitForAttempt(page, before + 1);
  assert.equal(studio.questions, questions + 1);
  assert.equal(await page.locator('#retry').isVisible(), false);
  assert.equal(await page.locator('#spinner').isVisible(), true);
  await page.context().close();
});

test('all four flags move the window to the studio without a history entry', async () => {
  studio.status = 200;
  studio.record = { ready: true, app_ready: true, library_ready: true, ai_connected: true, stage: 'ready' };
  const page = await openStartPage();
  await page.waitForURL(studio.url);
  assert.equal(await page.locator('#studio').textContent(), 'Studio');
  // The start page left no entry behind: one step back is where the window was before it.
  await page.goBack();
  assert.equal(page.url(), 'about:blank');
  await page.context().close();
});

test('no page produced a console or script error', () => {
  assert.deepEqual(problems, []);
});
