// English mode over every view with content in it (an album, a failed training check, the
// sound-effect engine not set up, Systemkonfiguration's rows): none of the German texts the page
// writes itself remains, and the server's fixed texts it shows are in English, while details the
// server adds (paths, versions) stay as written. Back in German every text is German again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSession, artifactPath } from './support/studio.mjs';
import { firstProfilePage } from './support/page.mjs';
import { numberedSongs } from './support/library.mjs';

const USER = 'noor';
const VIEWS = ['create', 'library', 'voices', 'learning', 'mixer', 'settings', 'infos'];

// German texts that English mode once left on screen, as parts of the visible texts.
const GERMAN = [
  'Trainingsumgebung', 'Verfügbare Checkpoints', 'keine.', 'gespeichert ·', 'maximal fünf', 'Kein Datensatz', ' Titel',
  'Zum Beispiel:', 'fehlt:', 'nicht vom Launcher gemeldet', 'nicht übermittelt', 'nicht ausführbar', 'nicht installiert',
  'nicht erkannt', 'noch nicht geprüft', 'Bitte zuerst', 'Prüfschlüssel', 'ComfyUI ist optional', 'Noch kein Workflow',
  'noch nicht eingerichtet', 'Programmstart', 'Für Audio-Mix', 'Installiert', 'geprüft', 'Umgebung', 'Installationsdateien',
];

let session;
let page;
const pageErrors = [];

before(async () => {
  session = await startSession();
  const songs = numberedSongs(2);
  page = await firstProfilePage(session, pageErrors, { username: USER, displayName: 'Noor', password: 'ein langes passwort' }, songs);
  const album = await session.context.request.post(new URL('/api/albums', session.studio.url).href,
    { data: { title: 'Abendrot', song_ids: songs.map((song) => song.id) } });
  assert.equal(album.status(), 200);
});

after(async () => {
  await session?.stop();
});

// The visible texts of the shell: text nodes of shown elements, the chosen option of each shown
// select, and the placeholders of shown fields.
function visibleTexts() {
  return page.evaluate(() => {
    const texts = [];
    const shell = document.getElementById('app-shell');
    const walker = document.createTreeWalker(shell, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const parent = node.parentElement;
      if (parent.closest('select, textarea') || !parent.checkVisibility() || !node.data.trim()) continue;
      texts.push(parent.textContent.trim());
    }
    for (const select of shell.querySelectorAll('select')) {
      if (select.checkVisibility() && select.selectedOptions[0]) texts.push(select.selectedOptions[0].textContent.trim());
    }
    for (const field of shell.querySelectorAll('[placeholder]')) if (field.checkVisibility()) texts.push(field.placeholder);
    return [...new Set(texts)];
  });
}

async function openView(view) {
  await page.click(`.nav-item[data-view="${view}"]`);
  await page.waitForSelector(`#view-${view}.active`);
  if (view === 'learning') {
    await page.click('#learning-preflight');
    await page.waitForFunction(() => /^(Trainingsumgebung|Training environment)/.test(document.getElementById('learning-status').textContent));
  }
  if (view === 'library') await page.waitForSelector('#album-grid .album-card');
  if (view === 'mixer') await page.waitForSelector('#effect-engine-detail:not([hidden])');
  if (view === 'settings') await page.waitForSelector('#settings-compat-list .card');
}

test('English mode leaves none of the page\'s German texts and shows the server\'s fixed texts in English', async () => {
  const left = [];
  const seen = {};
  await page.selectOption('#ui-language-app', 'en');
  for (const view of VIEWS) {
    await openView(view);
    const texts = await visibleTexts();
    seen[view] = texts;
    for (const text of texts) {
      const german = GERMAN.filter((part) => text.includes(part));
      if (german.length) left.push(`${view}: "${text}" (${german.join(', ')})`);
    }
    await page.screenshot({ path: artifactPath(`english-${view}.png`), fullPage: true });
  }
  assert.deepEqual(left, []);

  // What replaced them, with the server's details kept.
  assert.match(await page.evaluate(() => document.querySelector('#album-grid .album-card .song-meta').textContent), /^2 tracks · \d{2}\.\d{2}\.\d{4}$/);
  const status = seen.learning.find((text) => text.startsWith('Training environment not ready yet.'));
  assert.ok(status, 'the check\'s line is English');
  assert.match(status, /ACE-Step training script missing: \/\S+\/train\.py/);
  assert.match(status, / Available checkpoints: none\.$/);
  assert.ok(seen.mixer.includes('MOSS SoundEffect is not set up yet. The setup starts with the next program start.'), seen.mixer.join('\n'));
  assert.ok(seen.settings.includes('Windows host not reported by the launcher · unknown'), seen.settings.join('\n'));
  assert.ok(seen.settings.some((text) => /^This edition has no valid verification key .* · Installed: 1\.1\.5 · checked \d/.test(text)), seen.settings.join('\n'));

  // Back in German, the same texts are German again.
  await page.selectOption('#ui-language-app', 'de');
  assert.match(await page.textContent('#learning-status'), /^Trainingsumgebung noch nicht bereit\. ACE-Step-Trainingsskript fehlt: .* Verfügbare Checkpoints: keine\.$/);
  assert.equal(await page.getAttribute('#description', 'placeholder'), 'Zum Beispiel: eine melancholische Indie-Ballade über eine Zugfahrt im Herbst');
  assert.match(await page.evaluate(() => document.querySelector('#album-grid .album-card .song-meta').textContent), /^2 Titel · /);
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(session.cspViolations, []);
});
