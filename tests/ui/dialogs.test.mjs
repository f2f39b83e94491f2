// The modal dialogs with the keyboard alone: focus stays inside an open dialog (Tab and Shift+Tab
// wrap), Escape cancels, the page behind takes no clicks or keys, a question that deletes something
// starts on "Abbrechen" with a red confirmation, a second dialog replaces the first instead of
// stacking on it, and none of it has accessibility findings.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSession, artifactPath } from './support/studio.mjs';
import { axeFindings, firstProfilePage } from './support/page.mjs';
import { numberedSongs } from './support/library.mjs';

const USER = 'jona';

let session;
let page;
const pageErrors = [];

before(async () => {
  session = await startSession();
  page = await firstProfilePage(session, pageErrors, { username: USER, displayName: 'Jona', password: 'ein langes passwort' }, numberedSongs(2));
});

after(async () => {
  await session?.stop();
});

const ui = (call) => page.evaluate(call);

// Where the focus is after each of `presses` presses of `key`: the focused element's id (or its
// tag) and whether it lies inside the open dialog.
async function focusWalk(key, presses) {
  const stops = [];
  for (let press = 0; press < presses; press += 1) {
    await page.keyboard.press(key);
    stops.push(await page.evaluate(() => {
      const element = document.activeElement;
      return { id: element?.id || element?.tagName, inside: Boolean(element?.closest('dialog[open]')) };
    }));
  }
  return stops;
}

const DIALOGS = [
  {
    name: 'the name prompt',
    open: () => page.click('#profile-button'),
    dialog: '#app-dialog',
    first: 'app-dialog-input',
    stops: ['app-dialog-cancel', 'app-dialog-confirm', 'app-dialog-close', 'app-dialog-input'],
  },
  {
    name: 'a deletion question',
    open: () => { ui(async () => { window.answer = (await import('/static/ui.js?v=1.1.5')).appConfirm('Song „Lied 0“ wirklich löschen?', { danger: true }); }); },
    dialog: '#app-dialog',
    first: 'app-dialog-cancel',
    stops: ['app-dialog-confirm', 'app-dialog-close', 'app-dialog-cancel'],
  },
  {
    name: 'the album dialog',
    open: async () => {
      await page.click('.nav-item[data-view="library"]');
      await page.check('#library-grid .song-card input[type="checkbox"]');
      await page.click('#album-create');
    },
    dialog: '#album-dialog',
    first: 'album-title',
    // The cover description stays disabled until the cover is chosen, so Tab skips it.
    stops: ['album-cover', 'album-cancel', 'album-submit', 'album-dialog-close', 'album-title'],
  },
];

for (const { name, open, dialog, first, stops } of DIALOGS) {
  test(`${name}: Tab and Shift+Tab stay inside, the page behind is inert, Escape cancels`, async () => {
    await open();
    await page.waitForSelector(`${dialog}[open]`);
    assert.equal(await page.evaluate(() => document.activeElement.id), first);
    const forward = await focusWalk('Tab', stops.length * 2);
    assert.deepEqual(forward.map((stop) => stop.id), [...stops, ...stops]);
    assert.ok(forward.every((stop) => stop.inside), 'Tab never leaves the dialog');
    const backward = await focusWalk('Shift+Tab', stops.length);
    assert.deepEqual(backward.map((stop) => stop.id), [...stops.slice(0, -1).reverse(), first]);
    assert.ok(backward.every((stop) => stop.inside), 'Shift+Tab never leaves the dialog');
    // The page behind takes neither focus nor clicks while the dialog is open.
    assert.equal(await page.evaluate(() => {
      const behind = document.querySelector('.nav-item[data-view="infos"]');
      behind.focus();
      return document.activeElement === behind;
    }), false);
    const box = await page.locator('.nav-item[data-view="infos"]').boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    assert.equal(await page.isVisible(`${dialog}[open]`), true);
    assert.equal(await page.getAttribute('#view-infos', 'class'), 'view', 'the click behind the dialog reached nothing');
    await page.screenshot({ path: artifactPath(`dialog-${dialog.slice(1)}-${first}.png`) });
    assert.deepEqual(await axeFindings(page, name), []);
    await page.keyboard.press('Escape');
    await page.waitForSelector(`${dialog}[open]`, { state: 'detached' });
    assert.equal(await page.isHidden(dialog), true);
    if (dialog === '#app-dialog' && first === 'app-dialog-cancel') assert.equal(await ui(() => window.answer), false);
  });
}

test('a deletion question shows a red confirmation, and Enter on its first focus keeps what is there', async () => {
  const answer = ui(async () => (await import('/static/ui.js?v=1.1.5')).appConfirm('Album „Nachtfahrt“ löschen?', { danger: true, confirmText: 'Löschen' }));
  await page.waitForSelector('#app-dialog[open]');
  assert.equal(await page.getAttribute('#app-dialog-confirm', 'class'), 'button destructive');
  assert.equal(await page.textContent('#app-dialog-confirm'), 'Löschen');
  const red = await page.$eval('#app-dialog-confirm', (button) => getComputedStyle(button).backgroundColor);
  assert.equal(red, 'rgb(255, 107, 107)');
  await page.keyboard.press('Enter');
  assert.equal(await answer, false);
  // An ordinary question keeps the green confirmation with the focus on it.
  const plain = ui(async () => (await import('/static/ui.js?v=1.1.5')).appConfirm('Jetzt installieren?'));
  await page.waitForSelector('#app-dialog[open]');
  assert.equal(await page.getAttribute('#app-dialog-confirm', 'class'), 'button primary');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'app-dialog-confirm');
  await page.keyboard.press('Enter');
  assert.equal(await plain, true);
});

test('a dialog that opens while another is open replaces it instead of stacking on it', async () => {
  await page.click('.nav-item[data-view="library"]');
  await page.check('#library-grid .song-card input[type="checkbox"]');
  await page.click('#album-create');
  await page.waitForSelector('#album-dialog[open]');
  const prompt = ui(async () => (await import('/static/ui.js?v=1.1.5')).appPrompt('Neuer Name:', 'Alt'));
  await page.waitForSelector('#app-dialog[open]');
  assert.deepEqual(await page.$$eval('dialog[open]', (open) => open.map((dialog) => dialog.id)), ['app-dialog']);
  const question = ui(async () => (await import('/static/ui.js?v=1.1.5')).appConfirm('Wirklich?'));
  assert.equal(await prompt, null, 'the replaced prompt counts as cancelled');
  assert.deepEqual(await page.$$eval('dialog[open]', (open) => open.map((dialog) => dialog.id)), ['app-dialog']);
  assert.equal(await page.textContent('#app-dialog-message'), 'Wirklich?');
  await page.keyboard.press('Escape');
  assert.equal(await question, false);
  assert.deepEqual(await page.$$eval('dialog[open]', (open) => open.length), 0);
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(session.cspViolations, []);
});
