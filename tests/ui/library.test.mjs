// The library and the mixing desk in a real browser against the real server, the stand-in engine,
// real FFmpeg, the stand-in sound-effect worker and a stand-in ComfyUI: a seeded library paged,
// searched and filtered; rename, favourite and delete; the selection across pages with its bulk
// deletion; a mix that plays as a new version; a sound effect made in the desk and inserted into a
// song; the stems download; an album with a generated cover; both views without accessibility
// findings in German and English. The tests run in order on one studio; the first seeds it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFileSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startSession, artifactPath } from './support/studio.mjs';
import { apiGet as sharedApiGet, axeFindings as pageAxeFindings, clearToasts as clearPageToasts, collectPageErrors, registerFirstProfile } from './support/page.mjs';
import { numberedSongs, seedSongs } from './support/library.mjs';

const STANDIN_COMFYUI = fileURLToPath(new URL('../standin_comfyui/standin_comfyui.py', import.meta.url));
const DEMO_WORKFLOW = fileURLToPath(new URL('../standin_comfyui/demo-workflow.json', import.meta.url));
const USER = 'mara';
const PASSWORD = 'ein sehr langes passwort';
const SEEDED = 41;

let comfy;
let session;
let studio;
let context;
let page;
let cspViolations;
const pageErrors = [];

async function startComfy() {
  const child = spawn('python3', [STANDIN_COMFYUI, '--host', '127.0.0.1', '--port', '0', '--quiet', '--exit-with-stdin'],
    { stdio: ['pipe', 'pipe', 'pipe'] });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = out.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
      if (match) resolve(match[1]);
    });
    child.once('exit', (code) => reject(new Error(`stand-in ComfyUI exited with ${code}: ${out}`)));
  });
  return {
    url,
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null) resolve();
      child.once('exit', resolve);
      child.kill('SIGTERM');
    }),
  };
}

before(async () => {
  comfy = await startComfy();
  session = await startSession({ soundEffects: true, env: { ZIVURERORED_COMFYUI_URL: comfy.url } });
  ({ studio, context, cspViolations } = session);
  page = await context.newPage();
  collectPageErrors(page, pageErrors);
});

after(async () => {
  await session?.stop();
  await comfy?.stop();
});

const dataDir = () => path.join(studio.scratch, 'data');

const apiGet = (route) => sharedApiGet(context, studio.url, route);

const axeFindings = (state) => pageAxeFindings(page, state);

const clearToasts = () => clearPageToasts(page);

// The text of the next notification of `kind`; every notification is removed after reading, so
// that the next call waits for a new one.
async function lastToast(kind) {
  const toast = page.locator(`.toast-${kind}`).last();
  await toast.waitFor();
  const text = await toast.textContent();
  await clearToasts();
  return text;
}

async function openView(name) {
  await page.click(`.nav-item[data-view="${name}"]`);
  await page.waitForSelector(`#view-${name}.active`);
}

const cardTitles = () => page.$$eval('#library-grid .song-card .song-title span[id]', (spans) => spans.map((span) => span.textContent));
const pagerButtons = () => page.$$eval('#library-page-buttons [data-page]', (buttons) => buttons.map((button) => button.textContent));

async function answerDialog(value) {
  await page.waitForSelector('#app-dialog[open]');
  if (value !== undefined) await page.fill('#app-dialog-input', value);
  await page.click('#app-dialog-confirm');
  await page.waitForSelector('#app-dialog', { state: 'hidden' });
}

test('a seeded library of 41 songs pages by 20, searches with German lower case and filters back to the first page', async () => {
  await registerFirstProfile(page, studio.url, { username: USER, displayName: 'Mara', password: PASSWORD });

  // Newest first: song 0 is the newest. Every seventh is a favourite; song 40 has lyrics with ẞ.
  const rows = numberedSongs(SEEDED, (index) => ({
    title: index === 12 ? 'GROẞE Nacht' : `Lied ${index}`,
    prompt: index === 5 ? 'Dunkler Synthwave' : 'Pop',
    lyrics: index === 40 ? '[Verse]\nÜber die Straße' : '',
    favorite: index % 7 === 0 ? 1 : 0,
  }));
  seedSongs(studio, USER, rows);
  await openView('library');
  await page.click('#library-refresh');
  await page.waitForFunction(() => document.getElementById('library-counter').textContent === '41 EINTRÄGE');

  assert.equal((await cardTitles()).length, 20);
  assert.equal(await page.textContent('#library-page-text'), 'Seite 1 von 3 · 41 Einträge');
  assert.deepEqual(await pagerButtons(), ['‹', '1', '2', '3', '›']);
  await page.click('#library-page-buttons [data-page="3"]');
  assert.deepEqual(await cardTitles(), ['Lied 40']);
  assert.deepEqual(await pagerButtons(), ['‹', '1', '2', '3', '›']);
  assert.equal(await page.getAttribute('#library-page-buttons [aria-current="page"]', 'data-page'), '3');
  assert.equal(await page.isDisabled('#library-page-buttons [aria-label="Nächste Seite"]'), true);

  // A filter change from page 3 starts again at page 1.
  await page.click('[data-library-filter="favorites"]');
  assert.equal(await page.textContent('#library-counter'), '6 FAVORITEN');
  assert.deepEqual(await cardTitles(), ['Lied 0', 'Lied 7', 'Lied 14', 'Lied 21', 'Lied 28', 'Lied 35']);
  assert.equal(await page.isHidden('#library-pager'), true);
  await page.click('[data-library-filter="effects"]');
  assert.equal(await page.textContent('#library-empty'), 'Noch keine SoundeffekteZum Mischpult');
  await page.click('[data-library-filter="all"]');

  const searches = [
    ['große', ['GROẞE Nacht']],
    ['  STRASSE ', []],
    ['straße', ['Lied 40']],
    ['synthwave', ['Lied 5']],
  ];
  for (const [query, titles] of searches) {
    await page.fill('#library-search', query);
    assert.deepEqual(await cardTitles(), titles, query);
    assert.equal(await page.textContent('#library-counter'), `${titles.length} TREFFER`, query);
  }
  await page.fill('#library-search', 'nichts davon');
  assert.equal(await page.textContent('#library-counter'), '0 TREFFER');
  await page.click('#library-empty [data-action="clear-search"]');
  assert.equal(await page.inputValue('#library-search'), '');
  assert.equal(await page.textContent('#library-counter'), '41 EINTRÄGE');
  await page.screenshot({ path: artifactPath('library-page-1-de.png'), fullPage: true });

  // The page, filter and search survive a reload through the workspace snapshot.
  await page.click('#library-page-buttons [data-page="2"]');
  await page.fill('#library-search', 'lied 1');
  await page.waitForTimeout(900);
  await page.reload();
  await page.waitForSelector('body[data-workspace="ready"]');
  await page.waitForSelector('#view-library.active');
  assert.equal(await page.inputValue('#library-search'), 'lied 1');
  assert.equal(await page.textContent('#library-counter'), '10 TREFFER', 'Lied 1 and 10 to 19 without 12');
  await page.fill('#library-search', '');
});

test('rename, favourite and delete from a card reach the server and refuse an empty title', async () => {
  await clearToasts();
  const card = page.locator('#library-grid .song-card').first();
  const id = await card.getAttribute('data-song-id');
  await card.locator('[data-action="rename"]').click();
  await answerDialog('   ');
  assert.equal(await lastToast('error'), 'Der Songtitel darf nicht leer sein.');
  await card.locator('[data-action="rename"]').click();
  await answerDialog('Neuer <b>Titel</b> / 2');
  assert.equal(await lastToast('success'), 'Songtitel wurde gespeichert.');
  assert.equal(await page.textContent(`#library-title-${id}`), 'Neuer <b>Titel</b> / 2', 'the title is shown as text');

  // The card's player appears on the first click and plays the song's audio.
  await page.click(`[data-song-id="${id}"] [data-action="play"]`);
  const playing = await page.locator(`[data-song-id="${id}"] audio`).evaluate(async (audio) => {
    await new Promise((resolve) => { const check = () => (audio.currentTime > 0.2 ? resolve() : setTimeout(check, 50)); check(); });
    audio.pause();
    return new URL(audio.src).pathname;
  });
  assert.equal(playing, `/api/songs/${id}/audio`);

  await page.click(`[data-song-id="${id}"] [data-action="favorite"]`);
  await page.waitForSelector(`[data-song-id="${id}"] [data-action="favorite"][aria-pressed="false"]`);
  assert.equal(await lastToast('success'), 'Song aus den Favoriten entfernt.');
  let stored = (await apiGet('/api/library')).find((song) => song.id === id);
  assert.deepEqual([stored.title, stored.favorite], ['Neuer <b>Titel</b> / 2', false]);

  // A style profile learned from the song is selected in the creation view's favourites.
  await page.click(`[data-song-id="${id}"] [data-action="learn"]`);
  assert.equal(await lastToast('success'),
    'Lernprofil „Lernprofil – Neuer <b>Titel</b> / 2“ gespeichert. Beim Laden wird der Song als Klangreferenz verwendet.');
  const [learned] = await apiGet('/api/style-favorites');
  assert.equal(learned.source_song_id, id);
  assert.equal(await page.inputValue('#style-favorite-select'), learned.id);

  const victim = await page.locator('#library-grid .song-card').nth(1).getAttribute('data-song-id');
  await page.click(`[data-song-id="${victim}"] [data-action="delete"]`);
  assert.match(await page.textContent('#app-dialog-message'), /^Song „Lied \d+“ wirklich löschen\?$/);
  await answerDialog();
  await page.waitForFunction(() => document.getElementById('library-counter').textContent === '40 EINTRÄGE');
  stored = await apiGet('/api/library');
  assert.equal(stored.length, 40);
  assert.equal(stored.some((song) => song.id === victim), false);
});

test('select all covers every hit across pages, shows the mixed state and deletes only the selection', async () => {
  await clearToasts();
  await page.fill('#library-search', 'lied 2');
  assert.equal(await page.textContent('#library-counter'), '11 TREFFER');
  const selectAll = page.locator('[data-library-select-all]');
  await page.locator('#library-grid .song-card input[type="checkbox"]').first().check();
  assert.equal(await selectAll.evaluate((box) => box.indeterminate), true, 'one of eleven selected is mixed');
  await selectAll.click();
  assert.equal(await page.textContent('#library-selected-count'), '11 ausgewählt');
  assert.deepEqual(await selectAll.evaluate((box) => [box.checked, box.indeterminate]), [true, false]);
  // Leaving the search keeps the selection; among all songs it is a mixed state.
  await page.fill('#library-search', '');
  assert.equal(await selectAll.evaluate((box) => box.indeterminate), true);
  await page.click('#library-page-buttons [data-page="2"]');
  assert.equal(await page.textContent('#library-selected-count'), '11 ausgewählt');

  const requests = [];
  page.on('request', (request) => {
    if (request.url().endsWith('/api/library/bulk-delete')) requests.push(JSON.parse(request.postData()).song_ids.length);
  });
  await page.click('#library-delete-selected');
  assert.equal(await page.textContent('#app-dialog-message'), '11 ausgewählte Produktionen dauerhaft aus der Bibliothek löschen?');
  await answerDialog();
  assert.equal(await lastToast('success'), '11 Songs gelöscht.');
  assert.deepEqual(requests, [11]);
  const left = await apiGet('/api/library');
  assert.equal(left.length, 29);
  assert.equal(left.some((song) => /^Lied 2\d?$/.test(song.title)), false);
  assert.equal(await page.textContent('#library-selected-count'), '0 ausgewählt');
});

test('a mix renders a new version with real FFmpeg that the desk loads and plays', async () => {
  await clearToasts();
  const source = page.locator('#library-grid .song-card').first();
  const sourceId = await source.getAttribute('data-song-id');
  const sourceTitle = await page.textContent(`#library-title-${sourceId}`);
  await source.locator('[data-action="mix"]').click();
  await page.waitForSelector('#view-mixer.active');
  assert.equal(await page.inputValue('#mixer-song-select'), sourceId);
  assert.equal(await page.inputValue('#effect-target-song'), sourceId, 'the song is also the insertion target');
  assert.equal(await page.getAttribute('#effect-position', 'max'), '2');

  await page.fill('#mix-bass', '4');
  await page.fill('#mix-reverb', '30');
  assert.equal(await page.textContent('#mix-reverb-value'), '30 %');
  // Gains read as changes: a raise carries its "+", no change stays bare.
  assert.deepEqual(await page.$$eval(['#mix-bass-value', '#mix-volume-value'].join(', '), (outputs) => outputs.map((output) => output.textContent)),
    ['0 dB', '+4 dB']);
  const sent = page.waitForRequest((request) => request.url().endsWith(`/api/songs/${sourceId}/mix`));
  await page.click('#mixer-render');
  assert.deepEqual(JSON.parse((await sent).postData()), { volume_db: 0, bass_db: 4, treble_db: 0, reverb: 0.3 });
  assert.equal(await lastToast('success'), 'Neue Mix-Version wurde in der Bibliothek gespeichert.');
  const mixed = (await apiGet('/api/library')).find((song) => song.parent_song_id === sourceId);
  assert.equal(mixed.title, `${sourceTitle} – Mix`);
  await page.waitForFunction((id) => document.getElementById('mixer-song-select').value === id, mixed.id);
  const played = await page.locator('#mixer-preview').evaluate(async (audio) => {
    audio.muted = true;
    await audio.play();
    await new Promise((resolve) => { const check = () => (audio.currentTime > 0.2 ? resolve() : setTimeout(check, 50)); check(); });
    audio.pause();
    return audio.src;
  });
  assert.ok(played.endsWith(`/api/songs/${mixed.id}/audio`), played);
});

test('a sound effect made in the desk opens in the insertion tab and goes into a song at 2 s', async () => {
  await clearToasts();
  studio.soundEffects.scenario('ok');
  await page.waitForSelector('#effect-engine-status:text("MOSS · BEREIT")');
  await page.click('[data-effect-example="2"]');
  assert.match(await page.inputValue('#effect-prompt'), /Regen/);
  await page.fill('#effect-title', 'Kurzer Regen');
  await page.selectOption('#effect-duration', '2');
  const sent = page.waitForRequest((request) => request.url().endsWith('/api/generate'));
  await page.click('#effect-generate');
  const body = JSON.parse((await sent).postData());
  assert.deepEqual([body.operation, body.output_kind, body.title, body.effect_duration, body.instrumental, body.source_song_id, body.duration],
    ['sound_effect', 'sound_effect', 'Kurzer Regen', 2, true, null, null]);
  await page.waitForSelector('#effect-progress:not([hidden])');
  await page.waitForSelector('#effect-tab-insert:not([hidden])', { timeout: 30000 });
  assert.equal(await lastToast('success'), '1 Soundeffekt gespeichert. Du findest sie in der Bibliothek unter Soundeffekte.');
  const effect = (await apiGet('/api/library')).find((song) => song.kind === 'sound_effect');
  assert.equal(await page.inputValue('#effect-source-song'), effect.id);
  assert.equal(await page.isVisible('#effect-progress'), false, 'the panel closes after a finished run');
  assert.equal(await page.textContent('#effect-source-description'), effect.metadata.prompt_english || effect.prompt);

  const target = await page.inputValue('#effect-target-song');
  await page.fill('#effect-position', '2');
  await page.fill('#effect-gain', '-6');
  assert.equal(await page.textContent('#effect-gain-value'), '-6 dB');
  const inserted = page.waitForRequest((request) => request.url().endsWith(`/api/songs/${target}/insert-effect`));
  await page.click('#effect-insert');
  assert.deepEqual(JSON.parse((await inserted).postData()), { effect_song_id: effect.id, position_seconds: 2, gain_db: -6 });
  assert.equal(await lastToast('success'), 'Soundeffekt wurde eingefügt und als neue Songversion gespeichert.');
  const version = (await apiGet('/api/library')).find((song) => song.metadata?.inserted_effects?.length);
  assert.deepEqual(version.metadata.inserted_effects.map((entry) => [entry.effect_song_id, entry.position_seconds, entry.gain_db]), [[effect.id, 2, -6]]);
  await page.waitForFunction((id) => document.getElementById('mixer-song-select').value === id, version.id);
  await page.screenshot({ path: artifactPath('mixer-after-insert-de.png'), fullPage: true });
});

test('stems: the server\'s refusal is shown, and a ZIP is saved under the name with underscores', async () => {
  await clearToasts();
  await openView('library');
  await page.fill('#library-search', 'GROẞE');
  const card = page.locator('#library-grid .song-card').first();
  const id = await card.getAttribute('data-song-id');
  // This machine has no Vocal-FX environment: the real server refuses.
  await card.locator('[data-action="stems"]').click();
  assert.equal(await lastToast('error'), 'Stems konnten nicht erzeugt werden: KI-Audiotrennung ist nicht eingerichtet. Bitte Vocal-FX-Komponente installieren.');
  assert.equal(await card.locator('[data-action="stems"]').textContent(), 'Stems erzeugen');
  // The browser reports the refused request on its console; that one line is expected.
  assert.deepEqual(pageErrors.splice(0).map((line) => /status of 409 .*\/stems\)$/.test(line)), [true]);

  await card.locator('[data-action="rename"]').click();
  await answerDialog('AC/DC: Live?');
  await page.fill('#library-search', 'ac/dc');
  // The separation itself is covered by the server's tests; here the route answers a small ZIP.
  const zip = Buffer.from('504b0506000000000000000000000000000000000000', 'hex');
  await page.route(`**/api/library/${id}/stems`, (route) => route.fulfill({ status: 200, contentType: 'application/zip', body: zip }));
  const download = page.waitForEvent('download');
  const button = page.locator(`[data-song-id="${id}"] [data-action="stems"]`);
  await button.click();
  const file = await download;
  assert.equal(file.suggestedFilename(), 'AC_DC_ Live_-Stems.zip');
  assert.deepEqual(readFileSync(await file.path()), zip);
  assert.equal(await lastToast('success'), 'Vier Stems wurden erstellt und heruntergeladen.');
  await page.unroute(`**/api/library/${id}/stems`);
  await page.fill('#library-search', '');
});

test('an album from the selection in selection order, with a cover from the stand-in ComfyUI, and its deletion', async () => {
  await clearToasts();
  copyFileSync(DEMO_WORKFLOW, path.join(dataDir(), 'flux2-album-cover-api.json'));
  assert.equal(await page.isVisible('#album-empty'), true, 'no albums yet, and the panel says so');
  await page.click('#album-create');
  assert.equal(await lastToast('error'), 'Wähle mindestens einen vollständigen Song aus.');
  const ids = await page.$$eval('#library-grid .song-card:not(.effect)', (cards) => cards.slice(0, 6).map((card) => card.dataset.songId));
  for (const id of [ids[3], ids[0], ids[5], ids[1], ids[2], ids[4]]) await page.check(`[data-song-id="${id}"] input[type="checkbox"]`);
  await page.click('[data-library-filter="effects"]');
  await page.check('#library-grid .song-card.effect input[type="checkbox"]');
  await page.click('[data-library-filter="all"]');
  await page.click('#album-create');
  assert.equal(await page.textContent('#album-dialog-note'), '6 Song(s) werden in der Reihenfolge deiner Auswahl übernommen. Soundeffekte werden ausgeschlossen.');
  await page.fill('#album-title', 'Nachtfahrt');
  await page.check('#album-cover');
  await page.fill('#album-cover-prompt', 'Neonstraße bei Nacht');
  const created = page.waitForRequest((request) => request.url().endsWith('/api/albums') && request.method() === 'POST');
  await page.click('#album-submit');
  assert.deepEqual(JSON.parse((await created).postData()).song_ids, [ids[3], ids[0], ids[5], ids[1], ids[2], ids[4]]);
  assert.equal(await lastToast('success'), 'Album wurde erstellt und gespeichert.');
  const card = page.locator('#album-grid .album-card').first();
  await card.locator('img').waitFor();
  assert.ok(await card.locator('img').evaluate((img) => img.complete && img.naturalWidth > 0), 'the cover is shown');
  assert.equal(await page.textContent('#album-counter'), '1 Album');
  assert.equal(await page.isVisible('#album-empty'), false);
  assert.match(await card.locator('.song-meta').textContent(), /^6 Titel · \d{2}\.\d{2}\.\d{4}$/);
  assert.equal(await card.locator('.album-titles li').count(), 4);
  assert.equal(await card.locator('.hint').last().textContent(), '+ 2 weitere');
  assert.equal(await page.textContent('#library-selected-count'), '1 ausgewählt', 'only the effect stays selected');
  await page.screenshot({ path: artifactPath('library-album-de.png'), fullPage: true });

  await card.locator('[data-album-action="delete"]').click();
  assert.equal(await page.textContent('#app-dialog-message'), 'Album „Nachtfahrt“ löschen? Die enthaltenen Songs bleiben in deiner Bibliothek erhalten.');
  await answerDialog();
  assert.equal(await lastToast('success'), 'Album wurde gelöscht. Die Songs bleiben erhalten.');
  assert.equal(await page.textContent('#album-counter'), '0 Alben');
  assert.equal((await apiGet('/api/library')).length, 32, 'the songs stay');
});

test('a failed load keeps the songs shown, names a missing route with the server\'s facts, and the retry recovers', async () => {
  await clearToasts();
  const shown = await cardTitles();
  assert.ok(shown.length > 0);
  const health = await apiGet('/api/health');
  await page.route('**/api/library', (route) => route.fulfill({ status: 404, contentType: 'application/json', body: '{"detail":"Not Found"}' }));
  await page.click('#library-refresh');
  await page.waitForSelector('#library-connection-notice:not([hidden])');
  assert.equal(await page.textContent('#library-connection-notice'),
    'Bibliothek konnte nicht geladen werden: Not Found Deine bereits angezeigten Songs bleiben erhalten.');
  assert.equal(await lastToast('error'), 'Bibliothek konnte nicht geladen werden: Not Found Deine bereits angezeigten Songs bleiben erhalten.');
  await page.waitForSelector('#library-missing-route:not([hidden])');
  assert.equal(await page.textContent('#library-missing-route'),
    `Der laufende Server bietet die benötigte Bibliotheksschnittstelle nicht an (Version ${health.version}, Build ${health.build_id}; ` +
    'Umbenennen: ja, Alben: ja, Stems: ja).');
  assert.deepEqual(await cardTitles(), shown, 'the songs already shown stay');
  await page.unroute('**/api/library');
  await page.click('#library-retry');
  await page.waitForSelector('#library-connection-notice', { state: 'hidden' });
  assert.equal(await page.isHidden('#library-retry'), true);
  assert.equal(await page.isHidden('#library-missing-route'), true);
  assert.deepEqual(await cardTitles(), shown);
  assert.ok(pageErrors.length > 0 && pageErrors.every((line) => /status of 404 .*\/api\/library\)$/.test(line)), pageErrors.join('\n'));
  pageErrors.length = 0;
});

test('"Als Vorlage" fills the creation view, and "KI-Remaster" sends the song as the source of a remaster', async () => {
  await clearToasts();
  await openView('library');
  await page.fill('#library-search', 'synthwave');
  const id = await page.locator('#library-grid .song-card').first().getAttribute('data-song-id');
  await page.click(`[data-song-id="${id}"] [data-action="template"]`);
  await page.waitForSelector('#view-create.active');
  assert.deepEqual(await page.evaluate(() => ({
    custom: !document.getElementById('custom-panel').hidden,
    tab: !document.getElementById('creator-tab-reference').hidden,
    source: document.getElementById('library-source-select').value,
    mode: document.getElementById('source-mode').value,
    title: document.getElementById('song-title').value,
    style: document.getElementById('style-prompt').value,
  })), { custom: true, tab: true, source: id, mode: 'cover', title: 'Lied 5 – neue Version', style: 'Dunkler Synthwave' });

  // The remaster request is answered here, so that no generation keeps the engine busy.
  const bodies = [];
  await page.route('**/api/generate', (route) => {
    bodies.push(JSON.parse(route.request().postData()));
    return route.fulfill({ status: 409, contentType: 'application/json', body: '{"detail":"Es läuft bereits eine Generierung."}' });
  });
  await openView('library');
  await page.click(`[data-song-id="${id}"] [data-action="remaster"]`);
  assert.equal(await lastToast('error'), 'Es läuft bereits eine Generierung.');
  await page.unroute('**/api/generate');
  assert.equal(bodies.length, 1);
  const sent = bodies[0];
  assert.deepEqual([sent.operation, sent.source_mode, sent.source_song_id, sent.source_take_id, sent.title, sent.prompt, sent.instrumental,
    sent.audio_cover_strength, sent.opening_style, sent.keep_original_vocal, sent.voice_id, sent.vocal_effect, sent.use_format, sent.batch_size],
  ['remaster', 'cover', id, null, 'Lied 5 – Remaster', 'Dunkler Synthwave', true, 0.94, 'preserve', false, null, 'none', false, 1]);
  assert.ok(pageErrors.length === 1 && /status of 409 .*\/api\/generate\)$/.test(pageErrors[0]), pageErrors.join('\n'));
  pageErrors.length = 0;
  assert.equal(await page.getAttribute('#view-create', 'class'), 'view active', 'the remaster is followed in the creation view');
  await openView('library');
  await page.fill('#library-search', '');
});

test('both views in German and English without accessibility findings, CSP complaints or console errors', async () => {
  const findings = [];
  for (const lang of ['de', 'en']) {
    await page.selectOption('#ui-language-app', lang);
    for (const name of ['library', 'mixer']) {
      await openView(name);
      await clearToasts();
      findings.push(...await axeFindings(`${name} ${lang}`));
      await page.screenshot({ path: artifactPath(`${name}-${lang}.png`), fullPage: true });
    }
  }
  await openView('library');
  assert.equal(await page.textContent('#library-refresh'), '↻ Refresh');
  assert.match(await page.textContent('#library-counter'), /^\d+ ENTRIES$/);
  await page.selectOption('#ui-language-app', 'de');
  assert.deepEqual(findings, []);
  assert.deepEqual(cspViolations, []);
  assert.deepEqual(pageErrors, []);
});
