// The studio shell in a real browser against the real server and the stand-in engine. The tests
// run in order on one studio: the first registers the profile the later ones use.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { startSession, startEngine, artifactPath } from './support/studio.mjs';

const USER = 'mara';
const PASSWORD = 'correct horse battery';
// A display name that is also an interface text: it must never be translated.
const DISPLAY_NAME = 'Bibliothek';
const VIEWS = [
  ['create', 'Erstellen'], ['library', 'Bibliothek'], ['voices', 'Meine Stimmen'], ['learning', 'Lernen'],
  ['mixer', 'Mischpult'], ['settings', 'Systemkonfiguration'], ['infos', 'Infos'],
];

// The probe field is test scaffolding; screenshots show the shell as users see it.
const HIDE_PROBE = '#workspace-probe { visibility: hidden; }';

let session;
let studio;
let context;
let page;
let cspViolations;

before(async () => {
  session = await startSession();
  ({ studio, context, cspViolations } = session);
  // Stands in for a view: a control whose field the shell saves and restores, and view state beside
  // the fields (a tab, a filter) that the view reports through the shell's workspace API. The
  // view reports `viewStateProbe.report` and records what the shell gives back.
  await context.addInitScript(() => {
    document.addEventListener('DOMContentLoaded', () => {
      const probe = document.createElement('input');
      probe.id = 'workspace-probe';
      document.getElementById('view-create')?.append(probe);
      window.viewStateProbe = { report: null, restored: [] };
      // Registered under its own name after the real views, so that its report is the last word
      // on every key it names.
      import('/static/ui.js?v=1.1.5').then(({ workspaceState }) => {
        workspaceState.provide('probe', {
          save: () => window.viewStateProbe.report,
          restore: (workspace) => { window.viewStateProbe.restored.push(workspace); },
        });
      }).catch(() => {});
    });
  });
  page = await context.newPage();
});

after(async () => {
  await session?.stop();
});

async function openFresh(target) {
  await target.goto(studio.url);
  await target.waitForSelector('body[data-workspace="ready"], body[data-gate]');
}

async function signIn(target, password = PASSWORD) {
  await target.fill('#auth-username', USER);
  await target.fill('#auth-password', password);
  await target.click('#auth-submit');
}

// Every text and translated attribute of the page, in document order. The creation view's tip is
// left out: every visit of that view draws a new one.
function pageTexts(target) {
  return target.evaluate(() => {
    const texts = [document.title, document.documentElement.lang];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if ((node.nodeType === Node.TEXT_NODE ? node.parentElement : node).closest('#creator-tip')) continue;
      if (node.nodeType === Node.TEXT_NODE) {
        if (node.data.trim()) texts.push(node.data);
      } else {
        for (const name of ['placeholder', 'title', 'aria-label', 'aria-description', 'alt']) {
          if (node.hasAttribute(name)) texts.push(`${name}=${node.getAttribute(name)}`);
        }
      }
    }
    return texts;
  });
}

// Resolves with the next snapshot that the server accepted and that fulfils `predicate`.
async function savedSnapshot(target, predicate) {
  const response = await target.waitForResponse((answer) => {
    if (!answer.url().endsWith('/api/profile/state') || answer.request().method() !== 'PUT') return false;
    return answer.ok() && predicate(JSON.parse(answer.request().postData()).state);
  });
  return JSON.parse(response.request().postData()).state;
}

async function storedSnapshot() {
  const answer = await context.request.get(new URL('/api/profile/state', studio.url).href);
  assert.equal(answer.status(), 200);
  return (await answer.json()).state;
}

// Advances the page's clock until `check` holds; the loops of the shell wait on that clock.
async function advanceUntil(target, check, stepMs = 5000, limit = 60) {
  for (let round = 0; round < limit; round += 1) {
    if (await check()) return;
    await target.clock.fastForward(stepMs);
    await target.waitForTimeout(30);
  }
  assert.fail('the awaited state never came');
}

test('a first start registers the first profile and opens the shell with working navigation', async () => {
  await openFresh(page);
  assert.equal(await page.getAttribute('body', 'data-gate'), 'register');
  assert.equal(await page.textContent('#auth-title'), 'Profil anlegen');
  assert.equal(await page.isHidden('#auth-mode-switch'), true, 'no way back to a sign-in without profiles');
  assert.equal(await page.textContent('#auth-submit'), 'Profil erstellen');
  await page.screenshot({ path: artifactPath('gate-register-de.png') });

  // An 11-character password stays in the form; the browser's own check stops it.
  await page.fill('#auth-username', USER);
  await page.fill('#auth-display-name', DISPLAY_NAME);
  await page.fill('#auth-password', 'elf zeichen');
  let posted = false;
  page.on('request', (request) => { if (request.url().endsWith('/api/auth/register')) posted = true; });
  await page.click('#auth-submit');
  assert.equal(posted, false);

  await page.fill('#auth-password', PASSWORD);
  await page.click('#auth-submit');
  await page.waitForSelector('body[data-workspace="ready"]');
  assert.equal(await page.isHidden('#auth-gate'), true);
  assert.equal(await page.textContent('#profile-name'), DISPLAY_NAME);
  assert.equal(await page.title(), 'ZivurErored – Musikproduktion');
  await page.waitForSelector('#ai-status-pill.connected');
  assert.equal(await page.textContent('#ai-status-label'), 'Anwendung ist bereit.');

  for (const [view, label] of VIEWS) {
    await page.click(`.nav-item[data-view="${view}"]`);
    assert.equal(await page.textContent('#breadcrumb-label'), label);
    const visible = await page.$$eval('.view', (sections) => sections.filter((s) => getComputedStyle(s).display !== 'none').map((s) => s.id));
    assert.deepEqual(visible, [`view-${view}`]);
  }
  await page.click('.nav-item[data-view="create"]');
  await page.screenshot({ path: artifactPath('shell-de.png'), style: HIDE_PROBE });

  await page.reload();
  await page.waitForSelector('body[data-workspace="ready"]');
  assert.equal(await page.isHidden('#auth-gate'), true, 'a reload stays signed in');
  assert.equal(await page.textContent('#profile-name'), DISPLAY_NAME);
});

test('the language switch translates the interface, never user content, and switches back exactly', async () => {
  const german = await pageTexts(page);
  await page.selectOption('#ui-language-app', 'en');
  assert.equal(await page.title(), 'ZivurErored – Music Production');
  assert.equal(await page.getAttribute('html', 'lang'), 'en');
  assert.equal(await page.textContent('.nav-item[data-view="library"] .nav-label'), 'Library');
  assert.equal(await page.textContent('#auth-submit'), 'Sign in', 'the hidden gate follows as well');
  assert.equal(await page.getAttribute('#ai-status-refresh', 'title'), 'Check connection');
  assert.equal(await page.textContent('#profile-name'), DISPLAY_NAME, 'a profile name is user content');
  // Texts that the script sets later follow the language.
  await page.click('.nav-item[data-view="mixer"]');
  assert.equal(await page.textContent('#breadcrumb-label'), 'Mixing desk');
  await page.click('.nav-item[data-view="create"]');
  assert.equal(await page.evaluate(() => localStorage.getItem('zivurerored.uiLanguage')), 'en');
  await page.screenshot({ path: artifactPath('shell-en.png'), style: HIDE_PROBE });

  await page.selectOption('#ui-language-app', 'de');
  assert.deepEqual(await pageTexts(page), german);

  await page.selectOption('#ui-language-app', 'en');
  // Renaming through the dialog: its texts are English, the new name stays as typed.
  await page.click('#profile-button');
  assert.equal(await page.textContent('#app-dialog-title'), 'Edit profile name');
  assert.equal(await page.textContent('#app-dialog-confirm'), 'Save');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'app-dialog-input');
  await page.fill('#app-dialog-input', 'Abmelden');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.toast-success');
  assert.equal(await page.textContent('.toast-success'), 'Profile name saved.');
  assert.equal(await page.textContent('#profile-name'), 'Abmelden');
  await page.click('#profile-button');
  await page.fill('#app-dialog-input', 'Verworfen');
  await page.keyboard.press('Escape');
  assert.equal(await page.isHidden('#app-dialog'), true);
  assert.equal(await page.textContent('#profile-name'), 'Abmelden', 'Escape cancels');
  await page.click('#profile-button');
  await page.fill('#app-dialog-input', DISPLAY_NAME);
  await page.keyboard.press('Enter');
  await page.waitForFunction((name) => document.getElementById('profile-name').textContent === name, DISPLAY_NAME);
  await page.evaluate(() => { for (const toast of document.querySelectorAll('.toast')) toast.remove(); });

  await page.selectOption('#ui-language-app', 'de');
  assert.equal(await page.textContent('#app-dialog-title'), 'Profilnamen bearbeiten');
});

test('the workspace snapshot brings back fields and the view after a reload', async () => {
  const cases = [
    ['mixer', 'Sommer im Hof', 'view-mixer'],
    ['learning', 'Nachtfahrt', 'view-create'],
  ];
  for (const [view, value, restoredSection] of cases) {
    await page.click('.nav-item[data-view="create"]');
    await page.fill('#workspace-probe', value);
    await page.click(`.nav-item[data-view="${view}"]`);
    await savedSnapshot(page, (state) => state.view === view && state.fields['workspace-probe']?.value === value);
    await page.reload();
    await page.waitForSelector('body[data-workspace="ready"]');
    assert.equal(await page.inputValue('#workspace-probe'), value);
    assert.equal(await page.getAttribute(`#${restoredSection}`, 'class'), 'view active', `saved view ${view}`);
  }
});

test('a view reports its own state into the snapshot and gets it back on restore', async () => {
  const library = { filter: 'favorites', page: 3, query: 'Nachtfahrt' };
  await page.evaluate((values) => {
    // Keys of the shell itself are not a view's to report.
    window.viewStateProbe.report = { creatorTab: 'lyrics', library: values, uiLanguage: 'en', view: 'infos', fields: {} };
  }, library);
  const saved = savedSnapshot(page, (state) => state.creatorTab === 'lyrics');
  await page.evaluate(async () => (await import('/static/ui.js?v=1.1.5')).workspaceState.requestSave());
  const state = await saved;
  assert.deepEqual(state.library, library);
  assert.deepEqual([state.uiLanguage, state.view], ['de', 'create']);
  assert.equal(state.fields['workspace-probe']?.value, 'Nachtfahrt', 'the fields stay the shell\'s');

  await page.reload();
  await page.waitForSelector('body[data-workspace="ready"]');
  const restored = await page.evaluate(() => window.viewStateProbe.restored);
  assert.equal(restored.length, 1, 'restored once, when the snapshot is loaded');
  assert.equal(restored[0].creatorTab, 'lyrics');
  assert.deepEqual(restored[0].library, library);

  // A view that reports nothing (not loaded, or nothing to say) keeps what was restored for it.
  const kept = savedSnapshot(page, (saved) => saved.view === 'mixer');
  await page.click('.nav-item[data-view="mixer"]');
  assert.deepEqual((await kept).library, library);
  await page.click('.nav-item[data-view="create"]');
});

test('signing out and in again; a wrong password shows the server text; a language chosen at the gate wins', async () => {
  await page.click('#logout-button');
  await page.waitForSelector('body[data-gate="login"]');
  assert.equal(await page.textContent('#auth-title'), 'Willkommen zurück');
  assert.equal(await page.isVisible('#auth-mode-switch'), true);
  assert.equal(await page.isHidden('#auth-display-name-field'), true);

  await signIn(page, 'not the password');
  await page.waitForSelector('#auth-error:not([hidden])');
  assert.equal(await page.textContent('#auth-error'), 'Benutzername oder Passwort ist falsch.');

  await page.selectOption('#ui-language-auth', 'en');
  assert.equal(await page.textContent('#auth-title'), 'Welcome back');
  assert.equal(await page.textContent('#auth-error'), 'Benutzername oder Passwort ist falsch.', 'server text stays as written');

  // A failed attempt in English gives the button back its label, which still switches to German.
  const refused = page.waitForResponse((answer) => answer.url().endsWith('/api/auth/login'));
  await signIn(page, 'still not the password');
  assert.equal((await refused).status(), 401);
  await page.waitForSelector('#auth-submit:not([disabled])');
  assert.equal(await page.textContent('#auth-submit'), 'Sign in');
  await page.selectOption('#ui-language-auth', 'de');
  assert.equal(await page.textContent('#auth-submit'), 'Anmelden');
  await page.screenshot({ path: artifactPath('gate-login-refused-de.png') });
  await page.selectOption('#ui-language-auth', 'en');
  assert.equal(await page.textContent('#auth-submit'), 'Sign in');

  // The profile's snapshot says German; the choice made in this window wins.
  await signIn(page);
  await page.waitForSelector('body[data-workspace="ready"]');
  assert.equal(await page.getAttribute('html', 'lang'), 'en');
  assert.equal(await page.inputValue('#ui-language-app'), 'en');
  await page.selectOption('#ui-language-app', 'de');
});

test('the engine indicator follows the engine going away and coming back', async () => {
  const clockPage = await context.newPage();
  try {
    await clockPage.clock.install();
    await openFresh(clockPage);
    await clockPage.waitForSelector('#ai-status-pill.connected');

    await session.engine.stop();
    await clockPage.click('#ai-status-refresh');
    await clockPage.waitForSelector('#ai-status-pill.offline');
    assert.equal(await clockPage.textContent('#ai-status-label'), 'KI nicht verbunden');
    assert.equal(await clockPage.textContent('.toast-error'), 'ACE-Step ist nicht erreichbar.');

    // The start-up loop checks again on its own and waits without marking the pill offline.
    await advanceUntil(clockPage, async () => (await clockPage.getAttribute('#ai-status-pill', 'class')).includes('pending'));
    assert.equal(await clockPage.textContent('#ai-status-label'), 'KI wird verbunden …');

    session.engine = await startEngine({ port: session.engine.port });
    await advanceUntil(clockPage, async () => (await clockPage.getAttribute('#ai-status-pill', 'class')).includes('connected'), 2000);
    assert.equal(await clockPage.textContent('#ai-status-label'), 'Anwendung ist bereit.');
  } finally {
    await clockPage.close();
  }
});

test('a server of another version keeps the studio waiting and says why', async () => {
  const clockPage = await context.newPage();
  try {
    await clockPage.clock.install();
    let attempts = 0;
    await clockPage.route('**/api/health', async (route) => {
      attempts += 1;
      const real = await route.fetch();
      const health = await real.json();
      await route.fulfill({ response: real, json: { ...health, version: '1.1.4', build_id: '1.1.4-alt' } });
    });
    await clockPage.goto(studio.url);
    await clockPage.waitForSelector('#app-shell:not([hidden])');
    await clockPage.click('.nav-item[data-view="library"]');

    const notice = clockPage.locator('#library-connection-notice');
    await advanceUntil(clockPage, async () => {
      const shown = await notice.isVisible();
      assert.ok(!shown || attempts >= 8, `notice after ${attempts} attempts`);
      return shown;
    }, 1000, 200);
    assert.equal(await notice.textContent(),
      'Die Bibliotheksdatenbank startet noch (Das Backend ist veraltet oder unvollständig (1.1.4 · 1.1.4-alt). ' +
      'Benötigt wird ZivurErored 1.1.5 mit Bibliotheks- und Beenden-API. Bitte alle Studiofenster schließen und die ' +
      'aktuelle EXE starten.). Die Prüfung läuft automatisch weiter.');
    assert.equal(await clockPage.getAttribute('body', 'data-workspace'), null, 'the snapshot waits for a fitting server');

    await clockPage.unroute('**/api/health');
    await advanceUntil(clockPage, async () => (await clockPage.getAttribute('body', 'data-workspace')) === 'ready', 1000, 30);
    assert.equal(await notice.isHidden(), true);
  } finally {
    await clockPage.close();
  }
});

test('a gate without a server explains itself and offers no sign-in', async () => {
  const clockPage = await context.newPage();
  try {
    await clockPage.clock.install();
    let attempts = 0;
    await clockPage.route('**/api/auth/status', (route) => { attempts += 1; return route.abort('connectionrefused'); });
    await clockPage.goto(studio.url);
    await advanceUntil(clockPage, async () => (await clockPage.textContent('#auth-title')) === 'Verbindung nicht verfügbar', 1000, 30);
    assert.equal(attempts, 6);
    const host = new URL(studio.url).host;
    assert.equal(await clockPage.textContent('#auth-error'),
      `Der ZivurErored-Server (${host}) ist gerade nicht erreichbar. Die Verbindung wurde mehrfach geprüft.`);
    assert.equal(await clockPage.isDisabled('#auth-submit'), true);
    assert.equal(await clockPage.isHidden('#auth-mode-switch'), true);
  } finally {
    await clockPage.close();
  }
});

test('signing out saves the last edits first, and signing in again brings them back', async () => {
  const network = [];
  const watched = (request) => /\/api\/(profile\/state|auth\/logout)$/.test(request.url()) && request.method() !== 'GET';
  const sent = (request) => { if (watched(request)) network.push(`sent ${request.method()} ${new URL(request.url()).pathname}`); };
  const answered = (request) => { if (watched(request)) network.push(`answered ${request.method()} ${new URL(request.url()).pathname}`); };
  page.on('request', sent);
  page.on('requestfinished', answered);
  try {
    // Typed and switched just before signing out: the debounced save has not run yet.
    const lastEdit = 'Letzte Zeile vor dem Abmelden';
    await page.click('.nav-item[data-view="create"]');
    await page.fill('#workspace-probe', lastEdit);
    await page.click('.nav-item[data-view="mixer"]');
    await page.click('#logout-button');
    await page.waitForSelector('body[data-gate="login"]');
    assert.ok(network.includes('answered PUT /api/profile/state') &&
      network.indexOf('answered PUT /api/profile/state') < network.indexOf('sent POST /api/auth/logout'),
    `the save is answered before the sign-out goes out: ${network.join(', ')}`);

    await signIn(page);
    await page.waitForSelector('body[data-workspace="ready"]');
    assert.equal(await page.getAttribute('#view-mixer', 'class'), 'view active');
    assert.equal(await page.inputValue('#workspace-probe'), lastEdit);
  } finally {
    page.off('request', sent);
    page.off('requestfinished', answered);
  }
  await page.click('.nav-item[data-view="create"]');
});

const SESSION_ENDED_TEXT = 'Deine Sitzung wurde beendet, zum Beispiel durch eine Abmeldung in einem anderen Fenster. Bitte melde dich erneut an.';

// Signs the profile in and out in a browser context of its own, which ends every session of it.
async function signOutElsewhere() {
  const other = await session.browser.newContext();
  try {
    const otherPage = await other.newPage();
    await openFresh(otherPage);
    await signIn(otherPage);
    await otherPage.waitForSelector('body[data-workspace="ready"]');
    await otherPage.click('#logout-button');
    await otherPage.waitForSelector('body[data-gate="login"]');
  } finally {
    await other.close();
  }
}

async function assertBackAtGate(target, name) {
  assert.equal(await target.textContent('#auth-error'), SESSION_ENDED_TEXT, name);
  assert.equal(await target.isHidden('#app-shell'), true, name);
  assert.equal(await target.locator('.toast').count(), 0, `${name}: no notification besides the gate's notice`);
}

test('a session ended in another window brings an idle window back to the gate within seconds, with one notice', async () => {
  await page.click('.nav-item[data-view="settings"]');
  await signOutElsewhere();
  const ended = Date.now();
  await page.waitForSelector('body[data-gate="login"]', { timeout: 10000 });
  assert.ok(Date.now() - ended < 10000);
  await assertBackAtGate(page, 'idle window');
  await page.screenshot({ path: artifactPath('gate-session-ended-de.png') });
  await page.selectOption('#ui-language-auth', 'en');
  assert.equal(await page.textContent('#auth-error'), 'Your session has ended, for example by signing out in another window. Please sign in again.');
  await page.selectOption('#ui-language-auth', 'de');

  // Signing in again opens the studio; a reload later shows no stale notice.
  await signIn(page);
  await page.waitForSelector('body[data-workspace="ready"]');
  await page.click('#logout-button');
  await page.waitForSelector('body[data-gate="login"]');
  assert.equal(await page.isHidden('#auth-error'), true, 'a sign-out of this window is no ended session');
  await signIn(page);
  await page.waitForSelector('body[data-workspace="ready"]');
  await page.click('.nav-item[data-view="create"]');
});

test('a request that meets an ended session returns to the gate and is no engine failure', async () => {
  const clockPage = await context.newPage();
  try {
    // The clock stands still, so the page's own session check never runs: the engine check's
    // request is the one that meets the 401.
    await clockPage.clock.install();
    await openFresh(clockPage);
    await clockPage.waitForSelector('#ai-status-pill.connected');
    await clockPage.clock.pauseAt(Date.now() + 60000);
    await signOutElsewhere();
    const refused = clockPage.waitForResponse((answer) => answer.url().endsWith('/api/status'));
    await clockPage.click('#ai-status-refresh');
    assert.equal((await refused).status(), 401);
    await clockPage.waitForSelector('body[data-gate="login"]', { timeout: 10000 });
    await assertBackAtGate(clockPage, 'engine check');
  } finally {
    // The clock belongs to the whole browser context: the other pages need it running.
    await clockPage.clock.resume();
    await clockPage.close();
  }
  await page.reload();
  await page.waitForSelector('body[data-gate="login"]');
  await signIn(page);
  await page.waitForSelector('body[data-workspace="ready"]');
});

test('a workspace too large to store is reported once, and the stored one stays', async () => {
  const notice = 'Der Arbeitsstand ist zu groß und wurde nicht gespeichert.';
  const requestSave = () => page.evaluate(async () => (await import('/static/ui.js?v=1.1.5')).workspaceState.requestSave());
  const refusedSave = () => page.waitForResponse((answer) => answer.url().endsWith('/api/profile/state') &&
    answer.request().method() === 'PUT' && answer.status() === 413);
  const stored = await storedSnapshot();
  // A view reporting more than the server keeps for a profile (512,000 bytes).
  await page.evaluate(() => { window.viewStateProbe.report = { stylePreset: 'x'.repeat(520000) }; });
  try {
    let refused = refusedSave();
    await requestSave();
    await refused;
    await page.waitForSelector('.toast-error');
    assert.deepEqual(await page.$$eval('.toast-error', (items) => items.map((item) => item.textContent)), [notice]);
    assert.deepEqual(await storedSnapshot(), stored);
    await page.screenshot({ path: artifactPath('workspace-too-large-de.png'), style: HIDE_PROBE });

    // Every further edit is refused as well; the notice does not pile up.
    const handled = page.waitForEvent('console', (message) => message.text().startsWith('Profilzustand konnte nicht gespeichert werden:'));
    await requestSave();
    await handled;
    assert.equal(await page.locator('.toast-error').count(), 1);

    // Once a save gets through again, the next refusal is reported again, in the chosen language.
    await page.evaluate(() => { window.viewStateProbe.report = null; });
    const accepted = savedSnapshot(page, () => true);
    await requestSave();
    await accepted;
    await page.evaluate(() => { for (const toast of document.querySelectorAll('.toast')) toast.remove(); });
    await page.selectOption('#ui-language-app', 'en');
    await page.evaluate(() => { window.viewStateProbe.report = { stylePreset: 'x'.repeat(520000) }; });
    refused = refusedSave();
    await requestSave();
    await refused;
    await page.waitForSelector('.toast-error');
    assert.equal(await page.textContent('.toast-error'), 'The workspace is too large and was not saved.');
  } finally {
    await page.evaluate(() => { window.viewStateProbe.report = null; });
    await page.selectOption('#ui-language-app', 'de');
    await page.evaluate(() => { for (const toast of document.querySelectorAll('.toast')) toast.remove(); });
  }
});

test('quitting saves the last edits first, writes both markers and leaves an untitled blank window', async () => {
  const runtime = path.join(studio.root, '.runtime');
  // What the page hands to fetch, in order; the page itself is gone after quitting.
  const fetches = [];
  await page.exposeFunction('recordFetch', (call) => { fetches.push(call); });
  await page.evaluate(() => {
    const original = window.fetch;
    window.fetch = (input, init = {}) => {
      window.recordFetch({ path: String(input), method: init.method || 'GET', keepalive: Boolean(init.keepalive) });
      return original(input, init);
    };
  });
  const network = [];
  page.on('request', (request) => network.push(`sent ${request.method()} ${new URL(request.url()).pathname}`));
  page.on('requestfinished', (request) => network.push(`answered ${request.method()} ${new URL(request.url()).pathname}`));

  // Typed just before quitting: the debounced save has not run yet.
  const lastEdit = 'Letzte Zeile vor dem Beenden';
  await page.click('.nav-item[data-view="create"]');
  await page.fill('#workspace-probe', lastEdit);
  await page.click('#quit-button');
  await page.waitForURL('about:blank');
  const calls = fetches.filter((call) => call.method !== 'GET');
  assert.deepEqual(calls.map(({ method, path: target }) => `${method} ${target}`), ['PUT /api/profile/state', 'POST /api/app/quit']);
  assert.ok(calls.every((call) => call.keepalive), 'both outlive the page');
  assert.ok(network.indexOf('answered PUT /api/profile/state') < network.indexOf('sent POST /api/app/quit'),
    `the save is answered before the quit goes out: ${network.join(', ')}`);
  assert.equal((await storedSnapshot()).fields['workspace-probe']?.value, lastEdit);
  assert.equal(await page.title(), '');
  for (const marker of ['quit.request', 'force-stop.request']) {
    const file = path.join(runtime, marker);
    assert.ok(existsSync(file), `${marker} written`);
    assert.match(readFileSync(file, 'utf8'), /^\d{4}-\d\d-\d\d/);
  }
  assert.deepEqual(cspViolations, []);
});
