// axe-core over every state of the shell a user can meet: the profile gate in each of its modes,
// the signed-in shell with each view, the engine indicator's looks, the dialog, notifications and
// the readiness notice, in German and English. Any violation fails with its rule, impact and the
// elements it names.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSession, artifactPath } from './support/studio.mjs';
import { axeFindings } from './support/page.mjs';

const USER = 'lina';
const PASSWORD = 'ein langes passwort';
const VIEWS = ['create', 'library', 'voices', 'learning', 'mixer', 'settings', 'infos'];
const LANGUAGES = ['de', 'en'];

let session;
let studio;
let context;
let cspViolations;

before(async () => {
  session = await startSession();
  ({ studio, context, cspViolations } = session);
});

after(async () => {
  await session?.stop();
});

async function chooseLanguage(target, lang) {
  const select = (await target.isVisible('#ui-language-app')) ? '#ui-language-app' : '#ui-language-auth';
  await target.selectOption(select, lang);
  assert.equal(await target.getAttribute('html', 'lang'), lang);
}

// Advances the page's clock until `check` holds, then lets time run normally again (axe waits on
// timers of its own).
async function advanceUntil(target, check, stepMs) {
  for (let round = 0; round < 60; round += 1) {
    if (await check()) {
      await target.clock.resume();
      return;
    }
    await target.clock.fastForward(stepMs);
    await target.waitForTimeout(30);
  }
  assert.fail('the awaited state never came');
}

test('the profile gate has no accessibility violations in any of its modes', async () => {
  const page = await context.newPage();
  const findings = [];
  try {
    await page.goto(studio.url);
    await page.waitForSelector('body[data-gate="register"]');
    for (const lang of LANGUAGES) {
      await chooseLanguage(page, lang);
      findings.push(...await axeFindings(page, `register gate (${lang})`));
      await page.screenshot({ path: artifactPath(`a11y-gate-register-${lang}.png`) });
    }
    await chooseLanguage(page, 'de');
    await page.fill('#auth-username', USER);
    await page.fill('#auth-display-name', 'Lina');
    await page.fill('#auth-password', PASSWORD);
    await page.click('#auth-submit');
    await page.waitForSelector('body[data-workspace="ready"]');
    await page.click('#logout-button');
    await page.waitForSelector('body[data-gate="login"]');

    await page.fill('#auth-username', USER);
    await page.fill('#auth-password', 'falsch');
    await page.click('#auth-submit');
    await page.waitForSelector('#auth-error:not([hidden])');
    for (const lang of LANGUAGES) {
      await chooseLanguage(page, lang);
      findings.push(...await axeFindings(page, `login gate with error line (${lang})`));
      await page.screenshot({ path: artifactPath(`a11y-gate-login-${lang}.png`) });
    }
    await chooseLanguage(page, 'de');
  } finally {
    await page.close();
  }

  const unreachable = await context.newPage();
  try {
    await unreachable.clock.install();
    await unreachable.route('**/api/auth/status', (route) => route.abort('connectionrefused'));
    await unreachable.goto(studio.url);
    await advanceUntil(unreachable, async () => (await unreachable.textContent('#auth-title')) === 'Verbindung nicht verfügbar', 1000);
    findings.push(...await axeFindings(unreachable, 'gate without a server'));
    await unreachable.screenshot({ path: artifactPath('a11y-gate-unreachable.png') });
  } finally {
    await unreachable.close();
  }
  assert.deepEqual(findings, []);
});

test('every view of the signed-in shell has no accessibility violations', async () => {
  const page = await context.newPage();
  const findings = [];
  try {
    await page.goto(studio.url);
    await page.waitForSelector('body[data-gate="login"]');
    await page.fill('#auth-username', USER);
    await page.fill('#auth-password', PASSWORD);
    await page.click('#auth-submit');
    await page.waitForSelector('body[data-workspace="ready"]');
    await page.waitForSelector('#ai-status-pill.connected');
    for (const lang of LANGUAGES) {
      await chooseLanguage(page, lang);
      for (const view of VIEWS) {
        await page.click(`.nav-item[data-view="${view}"]`);
        findings.push(...await axeFindings(page, `view ${view} (${lang})`));
      }
      await page.click('.nav-item[data-view="create"]');
      await page.screenshot({ path: artifactPath(`a11y-shell-${lang}.png`) });
    }
    await chooseLanguage(page, 'de');
  } finally {
    await page.close();
  }
  assert.deepEqual(findings, []);
});

test('the engine indicator, the dialog, notifications and the readiness notice have no accessibility violations', async () => {
  const findings = [];
  const page = await context.newPage();
  try {
    // The start-up look: the engine is not answering yet.
    let engineUp = false;
    await page.route('**/api/status', (route) => (engineUp ? route.fallback() : route.fulfill({ json: { connected: false } })));
    await page.goto(studio.url);
    await page.waitForSelector('body[data-workspace="ready"]');
    assert.match(await page.getAttribute('#ai-status-pill', 'class'), /pending/);
    findings.push(...await axeFindings(page, 'engine pending'));

    await page.click('#ai-status-refresh');
    await page.waitForSelector('#ai-status-pill.offline');
    await page.waitForSelector('.toast-error');
    findings.push(...await axeFindings(page, 'engine offline with error toast'));
    await page.screenshot({ path: artifactPath('a11y-engine-offline.png') });

    engineUp = true;
    await page.click('#ai-status-refresh');
    await page.waitForSelector('#ai-status-pill.connected');
    await page.waitForSelector('.toast-success');
    findings.push(...await axeFindings(page, 'engine connected with success toast'));

    for (const lang of LANGUAGES) {
      await chooseLanguage(page, lang);
      await page.click('#profile-button');
      await page.waitForSelector('#app-dialog[open]');
      findings.push(...await axeFindings(page, `profile name dialog (${lang})`));
      await page.screenshot({ path: artifactPath(`a11y-dialog-prompt-${lang}.png`) });
      await page.keyboard.press('Escape');
      // The question form of the same dialog, as views ask it before deleting something.
      const answer = page.evaluate(async () => (await import('/static/ui.js?v=1.1.5')).appConfirm('Song wirklich löschen?'));
      await page.waitForSelector('#app-dialog[open]');
      findings.push(...await axeFindings(page, `confirm dialog (${lang})`));
      await page.click('#app-dialog-cancel');
      assert.equal(await answer, false);
    }
    await chooseLanguage(page, 'de');
  } finally {
    await page.close();
  }

  const waiting = await context.newPage();
  try {
    await waiting.clock.install();
    await waiting.route('**/api/health', (route) => route.fulfill({ json: { status: 'starting' } }));
    await waiting.goto(studio.url);
    await waiting.waitForSelector('#app-shell:not([hidden])');
    await waiting.click('.nav-item[data-view="library"]');
    await advanceUntil(waiting, () => waiting.isVisible('#library-connection-notice'), 1000);
    findings.push(...await axeFindings(waiting, 'library readiness notice'));
    await waiting.screenshot({ path: artifactPath('a11y-library-waiting.png') });
  } finally {
    await waiting.close();
  }
  assert.deepEqual(findings, []);
  assert.deepEqual(cspViolations, []);
});
