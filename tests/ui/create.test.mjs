// The creation view in a real browser against the real server and the stand-in engine: a song
// from brief to library in German and in English, a failing engine, the refusals that never reach
// the server, the workspace after a reload, and a sound effect through the stand-in worker. The tests run in order on one studio; the first
// registers the profile the later ones use.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startSession, artifactPath } from './support/studio.mjs';
import { apiGet as sharedApiGet, axeFindings as pageAxeFindings, clearToasts as clearPageToasts, collectPageErrors } from './support/page.mjs';

const USER = 'jonas';
const PASSWORD = 'ein sehr langes passwort';
const TABS = ['idea', 'lyrics', 'reference', 'sound', 'production'];
const STYLE = 'Melodic Death Metal, harmonized twin leads, blast beats and deep growls';
const TITLE = 'Nacht aus <b>Stahl</b>';
const GPU_ADVICE_START = 'Die Musik-KI ist bei der Audioberechnung auf der GPU gescheitert.';

let session;
let studio;
let engine;
let context;
let page;
let cspViolations;
const pageErrors = [];

before(async () => {
  session = await startSession({ soundEffects: true });
  ({ studio, engine, context, cspViolations } = session);
  page = await context.newPage();
  collectPageErrors(page, pageErrors);
});

after(async () => {
  await session?.stop();
});

async function engineControl(name, body) {
  const answer = await fetch(`${engine.url}/__standin/${name}`, {
    method: body === undefined ? 'GET' : 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.equal(answer.status, 200, `stand-in control ${name}`);
  return answer.json();
}

const apiGet = (path) => sharedApiGet(context, studio.url, path);

const axeFindings = (state) => pageAxeFindings(page, state);

async function openTab(tab) {
  await page.click(`[data-creator-tab="${tab}"]`);
  await page.waitForSelector(`#creator-tab-${tab}:not([hidden])`);
}

const clearToasts = () => clearPageToasts(page);

// Records every POST /api/generate body the page sends from now on.
function recordGenerations() {
  const bodies = [];
  const listener = (request) => {
    if (request.method() === 'POST' && new URL(request.url()).pathname === '/api/generate') bodies.push(JSON.parse(request.postData()));
  };
  page.on('request', listener);
  return { bodies, stop: () => page.off('request', listener) };
}

// Clicks the generate button and collects the progress the page shows until the result or the
// failure is there.
async function generateAndWatch() {
  await page.click('#generate-button');
  assert.equal(await page.isDisabled('#generate-button'), true, 'a running generation cannot be started twice');
  const seen = [];
  for (let round = 0; round < 400; round += 1) {
    const state = await page.evaluate(() => ({
      progress: !document.getElementById('generation-progress').hidden,
      percent: document.getElementById('generation-percent').textContent,
      state: document.getElementById('generation-state').textContent,
      busy: document.getElementById('generate-button').disabled,
    }));
    if (state.progress) seen.push(`${state.state} ${state.percent}`);
    if (!state.busy) return [...new Set(seen)];
    await page.waitForTimeout(100);
  }
  assert.fail(`the generation never ended; progress seen: ${seen.join(', ')}`);
}

test('a song from the style library and the lyric writer to two variants in the library', async () => {
  await page.goto(studio.url);
  await page.waitForSelector('body[data-gate="register"]');
  await page.fill('#auth-username', USER);
  await page.fill('#auth-display-name', 'Jonas');
  await page.fill('#auth-password', PASSWORD);
  await page.click('#auth-submit');
  await page.waitForSelector('body[data-workspace="ready"]');
  await page.waitForSelector('#ai-status-pill.connected');

  assert.match(await page.textContent('#creator-tip-title'), /\S/);
  assert.equal(await page.textContent('#description-counter'), '0 / 512');
  assert.equal(await page.textContent('#generate-button'), 'Song erstellen');

  // The style library: a preset fills both texts and stays selected while the text names it.
  await page.click('#mode-custom');
  assert.equal(await page.isHidden('#simple-panel'), true);
  await page.click('[data-style-category="metal"]');
  assert.equal(await page.locator('#style-preset-list [data-style-preset]').count(), 24);
  await page.click('[data-style-preset="Death Metal"]');
  assert.match(await page.inputValue('#style-prompt'), /^Death Metal, crushing low-register riffs/);
  assert.equal(await page.inputValue('#description'), await page.inputValue('#style-prompt'));
  assert.equal(await page.textContent('.toast-success'), 'Death Metal ausgewählt und übernommen.');
  await page.fill('#style-prompt', STYLE);
  assert.equal(await page.getAttribute('[data-style-preset="Death Metal"]', 'aria-pressed'), 'true', 'the text still names the preset');
  await page.fill('#song-title', TITLE);

  // The lyric writer fills only the lyrics and the empty tempo.
  await engineControl('settings', { lyrics: '[Verse]\nStahl im Mondlicht\n[Chorus]\n<i>Nacht</i> aus Stahl' });
  // A slow engine, so that the running writer can be seen.
  await engineControl('faults', { create_sample: { kind: 'delay', seconds: 1 }, format_input: { kind: 'delay', seconds: 1 } });
  await openTab('lyrics');
  const lyricsAnswer = page.waitForResponse((answer) => answer.url().endsWith('/api/lyrics'));
  await page.click('#lyrics-write');
  assert.equal(await page.isDisabled('#lyrics-write'), true, 'the lyric writer cannot be started twice');
  assert.match(await page.textContent('#lyrics-status'), /schreibt/);
  assert.equal((await lyricsAnswer).status(), 200);
  await engineControl('faults', { create_sample: null, format_input: null });
  await page.waitForFunction(() => !document.getElementById('lyrics-write').disabled);
  const lyrics = await page.inputValue('#lyrics');
  assert.match(lyrics, /<i>Nacht<\/i> aus Stahl/);
  assert.equal(await page.textContent('#lyrics-counter'), `${Array.from(lyrics).length} / 12000`);
  assert.match(await page.textContent('.toast-success >> nth=-1'), /Songtext wurde/);
  assert.equal(await page.inputValue('#style-prompt'), STYLE);

  await openTab('production');
  await page.selectOption('#batch-size', '2');
  await page.selectOption('#audio-format', 'mp3');
  await clearToasts();

  // Four engine queries: queued, two in progress, done.
  await engineControl('settings', { advance: 'per_query', steps: 4 });
  const generations = recordGenerations();
  const progress = await generateAndWatch();
  generations.stop();
  assert.ok(progress.some((entry) => /^IN (BEARBEITUNG|WARTESCHLANGE) \d+ %$/.test(entry)), `progress seen: ${progress.join(', ')}`);
  assert.equal(progress.filter((entry) => entry.startsWith('FEHLER')).length, 0, progress.join(', '));

  assert.equal(generations.bodies.length, 1);
  const sent = generations.bodies[0];
  assert.deepEqual([sent.mode, sent.style_preset, sent.prompt, sent.title, sent.batch_size, sent.audio_format, sent.lyrics],
    ['custom', 'Death Metal', STYLE, TITLE, 2, 'mp3', lyrics]);

  await page.waitForSelector('#generation-results:not([hidden])');
  assert.equal(await page.textContent('#generation-results-title'), '2 Songvarianten');
  const rows = page.locator('#generation-results-list .result-row');
  assert.equal(await rows.count(), 2);
  assert.equal(await rows.nth(0).locator('.result-number').textContent(), '01');
  // Titles are text, never markup.
  assert.equal(await rows.nth(0).locator('.result-title').textContent(), `${TITLE} – Version 1`);
  assert.equal(await page.locator('#generation-results b').count(), 0);
  assert.match(await rows.nth(1).locator('.result-facts').textContent(), /MP3$/);
  assert.equal(await rows.nth(1).locator('a[download]').getAttribute('download'), `${TITLE} – Version 2.mp3`);
  assert.equal(await page.textContent('.toast-success'), '2 Songs erfolgreich gespeichert.');

  // Both variants play.
  for (let index = 0; index < 2; index += 1) {
    const played = await rows.nth(index).locator('audio').evaluate(async (audio) => {
      audio.muted = true;
      await audio.play();
      await new Promise((resolve) => { const check = () => (audio.currentTime > 0.2 ? resolve() : setTimeout(check, 50)); check(); });
      audio.pause();
      return audio.currentTime;
    });
    assert.ok(played > 0.2, `variant ${index + 1} played`);
  }
  assert.equal(await page.isVisible('#creator-player-variant'), true, 'the player offers both variants');
  await page.screenshot({ path: artifactPath('create-result-de.png'), fullPage: true });

  const library = await apiGet('/api/library');
  assert.deepEqual(library.map((song) => song.title).sort(), [`${TITLE} – Version 1`, `${TITLE} – Version 2`]);
  assert.deepEqual((await page.$$eval('#library-source-select option', (options) => options.map((o) => o.textContent))).slice(1).sort(),
    [`${TITLE} – Version 1`, `${TITLE} – Version 2`], 'the library source list follows');
});

test('a reload brings back the fields, mode, tab, preset and the last song', async () => {
  await page.selectOption('#creator-player-variant', await page.$eval('#creator-player-variant option:nth-child(2)', (o) => o.value));
  const chosen = await page.inputValue('#creator-player-variant');
  await openTab('sound');
  await page.$eval('#drums-presence', (slider) => {
    slider.value = '90';
    slider.dispatchEvent(new Event('input', { bubbles: true }));
    slider.dispatchEvent(new Event('change', { bubbles: true }));
  });
  const saved = page.waitForResponse((answer) => answer.url().endsWith('/api/profile/state') && answer.request().method() === 'PUT'
    && JSON.parse(answer.request().postData()).state.creatorTab === 'sound');
  await page.click('[data-creator-tab="sound"]');
  await saved;
  const before = await page.evaluate(() => ['style-prompt', 'lyrics', 'song-title', 'batch-size', 'drums-presence']
    .map((id) => document.getElementById(id).value));

  await page.reload();
  await page.waitForSelector('body[data-workspace="ready"]');
  const afterReload = await page.evaluate(() => ['style-prompt', 'lyrics', 'song-title', 'batch-size', 'drums-presence']
    .map((id) => document.getElementById(id).value));
  assert.deepEqual(afterReload, before);
  assert.equal(await page.getAttribute('#mode-custom', 'aria-pressed'), 'true', 'custom mode');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('simple-panel').hidden, document.getElementById('custom-panel').hidden]),
    [true, false]);
  assert.equal(await page.isVisible('#creator-tab-sound'), true);
  assert.equal(await page.textContent('#drums-presence-value'), '90 %');
  assert.equal(await page.getAttribute('[data-style-preset="Death Metal"]', 'aria-pressed'), 'true');
  await page.waitForSelector('#creator-player:not([hidden])');
  assert.equal(await page.getAttribute('#creator-player', 'data-song-id'), chosen);
});

test('an uploaded reference becomes the selected take, and a library song then replaces it', async () => {
  const folder = mkdtempSync(path.join(tmpdir(), 'zivur-reference-'));
  try {
    const file = path.join(folder, 'Probe im Keller.wav');
    execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'sine=frequency=330:duration=2', '-y', file]);
    await clearToasts();
    await openTab('reference');
    await page.setInputFiles('#reference-file', file);
    assert.match(await page.textContent('#reference-file-info'), /^Probe im Keller\.wav · 0,\d MB$/);
    assert.equal(await page.isVisible('#reference-preview'), true);
    const uploads = [];
    const onRequest = (request) => { if (new URL(request.url()).pathname === '/api/takes' && request.method() === 'POST') uploads.push(request); };
    page.on('request', onRequest);
    await page.click('#reference-upload');
    assert.equal(await page.textContent('.toast-error'), 'Bitte bestätige, dass du diese Aufnahme verwenden darfst.');
    assert.equal(uploads.length, 0);
    await page.check('#reference-consent');
    await page.click('#reference-upload');
    await page.waitForSelector('.toast-success');
    page.off('request', onRequest);
    assert.equal(await page.textContent('.toast-success'), '„Probe im Keller“ wurde gespeichert und als Song-Referenz ausgewählt.');
    const takes = await apiGet('/api/takes');
    assert.deepEqual(takes.map((take) => take.name), ['Probe im Keller']);
    assert.equal(await page.inputValue('#take-select'), takes[0].id);

    // A take as cover source: the original vocal may be kept, the engine's planning is off.
    assert.equal(await page.isEnabled('#keep-original-vocal'), true);
    await page.check('#keep-original-vocal');
    assert.equal(await page.isDisabled('#voice-select'), true);
    assert.equal(await page.isDisabled('#lm-temperature'), true);
    // A library song replaces the take and with it the kept vocal.
    const songId = await page.$eval('#library-source-select option:nth-child(2)', (option) => option.value);
    await page.selectOption('#library-source-select', songId);
    assert.equal(await page.inputValue('#take-select'), '');
    assert.equal(await page.isChecked('#keep-original-vocal'), false);
    assert.equal(await page.isDisabled('#keep-original-vocal'), true);
    assert.equal(await page.isEnabled('#voice-select'), true);

    // Each source mode keeps its own strength.
    await page.$eval('#cover-strength', (slider) => {
      slider.value = '0.8';
      slider.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await page.selectOption('#source-mode', 'style_reference');
    assert.deepEqual([await page.inputValue('#cover-strength'), await page.textContent('#cover-strength-value'),
      await page.textContent('#cover-strength-label')], ['0.35', '0,35', 'Klangreferenz-Einfluss']);
    assert.equal(await page.isEnabled('#lm-temperature'), true);
    await page.selectOption('#source-mode', 'complete');
    assert.equal(await page.isHidden('#cover-strength-field'), true);
    await page.selectOption('#source-mode', 'cover');
    assert.equal(await page.inputValue('#cover-strength'), '0.8');
    assert.equal(await page.textContent('#cover-strength-label'), 'Nähe zur Songvorlage');
    await page.selectOption('#library-source-select', '');

    // A recording from the microphone (the browser's fake device) is uploaded the same way.
    await clearToasts();
    await page.click('#reference-record');
    // The label changes once the browser has granted the microphone, which takes a moment.
    await page.waitForFunction(() => document.getElementById('reference-record').textContent === '■ Aufnahme beenden');
    await page.waitForTimeout(1200);
    await page.click('#reference-record');
    await page.waitForFunction(() => /^Aufnahme-.*\.webm · \d+,\d MB$/.test(document.getElementById('reference-file-info').textContent));
    await page.click('#reference-upload');
    await page.waitForSelector('.toast-success');
    assert.match(await page.textContent('.toast-success'), /^„Aufnahme-[\d-]+“ wurde gespeichert und als Song-Referenz ausgewählt\.$/);
    const recorded = (await apiGet('/api/takes')).find((take) => take.name.startsWith('Aufnahme-'));
    assert.ok(recorded, 'the recording is a take');
    assert.equal(await page.inputValue('#take-select'), recorded.id);
    await page.selectOption('#take-select', '');
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});

test('own styles: saved by name, at most five, a learned style selects its song until the song is gone', async () => {
  await clearToasts();
  await openTab('idea');
  await page.click('#mode-custom');
  await page.click('[data-style-category="metal"]');
  await page.click('[data-style-preset="Black Metal"]');
  await page.click('#style-favorite-save');
  assert.equal(await page.textContent('#app-dialog-message'), 'Name für diesen Musikstil:');
  await page.fill('#app-dialog-input', 'Kalter Norden');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('style-favorite-counter').textContent.startsWith('1 /'));
  assert.equal(await page.textContent('#style-favorite-counter'), '1 / 5 gespeichert · maximal fünf eigene Stile');
  const [saved] = await apiGet('/api/style-favorites');
  assert.deepEqual([saved.name, saved.style_preset], ['Kalter Norden', 'Black Metal']);
  assert.match(saved.prompt, /^Black Metal, cold tremolo-picked guitars/);

  // A style learned from a library song brings the song along as sound reference.
  const songs = await apiGet('/api/library');
  const learnedFrom = songs[0];
  const learned = await context.request.post(new URL(`/api/library/${learnedFrom.id}/learn`, studio.url).href);
  assert.equal(learned.status(), 200);
  const learnedName = (await learned.json()).name;
  await page.reload();
  await page.waitForSelector('body[data-workspace="ready"]');
  await page.waitForFunction(() => document.getElementById('style-favorite-counter').textContent.startsWith('2 /'));
  await page.selectOption('#style-favorite-select', { label: learnedName });
  assert.deepEqual([await page.inputValue('#library-source-select'), await page.inputValue('#source-mode')], [learnedFrom.id, 'style_reference']);
  assert.equal(await page.isVisible('#creator-tab-reference'), true);
  assert.equal(await page.textContent('.toast-success >> nth=-1'), `Lernprofil „${learnedName}“ geladen – Originalsong ist als Klangreferenz ausgewählt.`);

  // Once the song is deleted, the same style loads as a plain one and leaves the reference mode.
  assert.equal((await context.request.delete(new URL(`/api/library/${learnedFrom.id}`, studio.url).href)).status(), 200);
  await page.reload();
  await page.waitForSelector('body[data-workspace="ready"]');
  await clearToasts();
  await page.selectOption('#source-mode', 'style_reference');
  await openTab('idea');
  await page.selectOption('#style-favorite-select', '');
  await page.selectOption('#style-favorite-select', { label: learnedName });
  assert.deepEqual([await page.inputValue('#library-source-select'), await page.inputValue('#source-mode')], ['', 'cover']);
  assert.equal(await page.textContent('.toast-success >> nth=-1'), `Musikstil „${learnedName}“ geladen.`);

  // Five at most: a sixth is refused before the server is asked.
  for (const name of ['Drei', 'Vier', 'Fünf']) {
    const answer = await context.request.post(new URL('/api/style-favorites', studio.url).href,
      { data: { name, prompt: `${name} Stil`, style_preset: '' } });
    assert.equal(answer.status(), 200);
  }
  await page.reload();
  await page.waitForSelector('body[data-workspace="ready"]');
  await page.waitForFunction(() => document.getElementById('style-favorite-counter').textContent.startsWith('5 /'));
  await openTab('idea');
  await clearToasts();
  const posts = [];
  const onRequest = (request) => { if (request.method() === 'POST' && request.url().endsWith('/api/style-favorites')) posts.push(request); };
  page.on('request', onRequest);
  await page.selectOption('#style-favorite-select', '');
  await page.click('#style-favorite-save');
  assert.equal(await page.textContent('.toast-error'), 'Du kannst höchstens fünf eigene Musikstile speichern. Lösche zuerst einen gespeicherten Stil.');
  page.off('request', onRequest);
  assert.equal(posts.length, 0);

  // Deleting asks first.
  await page.selectOption('#style-favorite-select', { label: 'Vier' });
  await page.click('#style-favorite-delete');
  assert.equal(await page.textContent('#app-dialog-message'), 'Gespeicherten Musikstil „Vier“ löschen?');
  await page.click('#app-dialog-confirm');
  await page.waitForFunction(() => document.getElementById('style-favorite-counter').textContent.startsWith('4 /'));
  assert.equal((await apiGet('/api/style-favorites')).some((favourite) => favourite.name === 'Vier'), false);
});

test('refusals stop before the server, and an engine out of GPU memory shows the advice', async () => {
  await clearToasts();
  await openTab('production');
  await page.selectOption('#dit-model', 'acestep-v15-base');
  assert.deepEqual([await page.inputValue('#inference-steps'), await page.inputValue('#dit-shift')], ['50', '1']);
  assert.equal(await page.isEnabled('#use-adg'), true);
  await page.selectOption('#dit-model', 'acestep-v15-turbo');
  assert.equal(await page.inputValue('#inference-steps'), '8', 'untouched steps follow the turbo limit');
  assert.equal(await page.isDisabled('#use-adg'), true);
  await page.fill('#inference-steps', '21');

  const generations = recordGenerations();
  await page.click('#generate-button');
  await page.waitForSelector('.toast-error');
  assert.equal(await page.textContent('.toast-error'), 'Das ausgewählte Turbo-Modell unterstützt höchstens 20 Generierungsschritte.');
  await page.fill('#inference-steps', '8');
  await page.uncheck('#random-seed');
  await clearToasts();
  await page.click('#generate-button');
  await page.waitForSelector('.toast-error');
  assert.equal(await page.textContent('.toast-error'), 'Bitte gib einen festen Startwert ein oder aktiviere neue Zufallswerte.');
  await page.check('#random-seed');
  assert.equal(generations.bodies.length, 0, 'no refused request reaches the server');

  await clearToasts();
  // The engine's job store, not its cache, answers: its failures carry their text.
  await engineControl('settings', { advance: 'time', job_seconds: 0, job_cache: false, job_error: 'RuntimeError: HIP out of memory. Tried to allocate 2.00 GiB' });
  const progress = await generateAndWatch();
  generations.stop();
  assert.equal(generations.bodies.length, 1);
  assert.ok(progress.includes('FEHLER 0 %'), progress.join(', '));
  assert.equal(await page.textContent('#generation-title'), 'Generierung fehlgeschlagen');
  assert.match(await page.textContent('#generation-detail'), new RegExp(`^${GPU_ADVICE_START}`));
  assert.doesNotMatch(await page.textContent('#generation-detail'), /HIP/);
  assert.match(await page.textContent('.toast-error'), new RegExp(`^${GPU_ADVICE_START}`));
  assert.equal(await page.textContent('#generate-button'), 'Song erstellen');
  await page.screenshot({ path: artifactPath('create-failure-de.png') });
  await engineControl('settings', { job_error: null, job_cache: null });
});

test('the same song in English, and every tab without accessibility violations in both languages', async () => {
  await clearToasts();
  const findings = [];
  for (const lang of ['de', 'en']) {
    await page.selectOption('#ui-language-app', lang);
    for (const tab of TABS) {
      await openTab(tab);
      findings.push(...await axeFindings(`${tab} (${lang})`));
      await page.screenshot({ path: artifactPath(`create-${tab}-${lang}.png`), fullPage: true });
    }
  }
  assert.deepEqual(findings, []);

  assert.equal(await page.textContent('#generate-button'), 'Create song');
  assert.equal(await page.textContent('[data-creator-tab="reference"]'), 'Source & voice');
  await page.click('#mode-simple');
  await openTab('idea');
  await page.fill('#description', 'A calm song about the sea at night');
  await openTab('production');
  await page.selectOption('#batch-size', '1');
  await engineControl('settings', { advance: 'per_query', steps: 3 });
  const progress = await generateAndWatch();
  assert.ok(progress.some((entry) => /^(IN PROGRESS|QUEUED) \d+ %$/.test(entry)), progress.join(', '));
  await page.waitForSelector('#generation-results:not([hidden])');
  assert.equal(await page.textContent('#generation-results-title'), 'Your new song');
  assert.equal(await page.textContent('.toast-success'), '1 song saved successfully.');
  assert.equal(await page.locator('#generation-results-list .result-row').count(), 1);
  assert.equal(await page.textContent('#generation-results-list .result-number'), '♫');
  assert.equal(await page.textContent('#generation-results-list .result-title'), TITLE, 'a single variant keeps the plain title');
  findings.push(...await axeFindings('result (en)'));
  assert.deepEqual(findings, []);
  await page.screenshot({ path: artifactPath('create-result-en.png'), fullPage: true });
  assert.equal((await apiGet('/api/library')).filter((song) => song.title === TITLE).length, 1);
  await page.selectOption('#ui-language-app', 'de');
  assert.equal(await page.textContent('#generation-results-title'), 'Dein neuer Song');

  assert.deepEqual(cspViolations, []);
  // The failure test's engine answer is the only expected error; everything else is a fault.
  assert.deepEqual(pageErrors, []);
});

test('a sound effect started from another view shows the worker\'s progress and ends as a playable library entry', async () => {
  const effects = studio.soundEffects;
  effects.scenario('gated');
  await clearToasts();
  await page.waitForSelector('#generate-button:not([disabled])');
  const generations = recordGenerations();
  // The mixing desk starts effects through the view's own entry point; without its panel the
  // creation view shows progress and result.
  await page.evaluate(async () => {
    const { startGeneration } = await import('/static/create.js?v=1.1.5');
    window.effectRun = startGeneration({
      operation: 'sound_effect', output_kind: 'sound_effect', prompt: 'Schwere Holztür fällt ins Schloss', title: 'Tür',
      effect_duration: 2.5, effect_prompt_language: 'de', audio_format: 'wav',
    });
  });
  const progressAt = (percent) => page.waitForFunction((expected) => !document.getElementById('generation-progress').hidden
    && document.getElementById('generation-percent').textContent === expected, `${percent} %`, { timeout: 20000 });
  // The worker reports 150 and then 1; the view shows what the server clamps them to.
  await progressAt(95);
  assert.deepEqual(await page.evaluate(() => ['generation-state', 'generation-title', 'generation-detail']
    .map((id) => document.getElementById(id).textContent)),
  ['IN BEARBEITUNG', 'Soundeffekt wird erzeugt …', 'Isolierter Sound wird gerendert …']);
  assert.equal(await page.isDisabled('#generate-button'), true, 'no song can start while the effect runs');
  effects.release('step1');
  await progressAt(5);
  effects.release('step2');
  await page.evaluate(() => window.effectRun);
  generations.stop();

  assert.equal(generations.bodies.length, 1);
  const sent = generations.bodies[0];
  assert.deepEqual([sent.operation, sent.prompt, sent.title, sent.effect_duration, sent.source_take_id, sent.source_song_id],
    ['sound_effect', 'Schwere Holztür fällt ins Schloss', 'Tür', 2.5, null, null]);
  assert.equal(await page.isHidden('#generation-progress'), true);
  assert.equal(await page.textContent('#generate-button'), 'Song erstellen');
  assert.equal(await page.textContent('.toast-success'), '1 Soundeffekt gespeichert. Du findest sie in der Bibliothek unter Soundeffekte.');

  const [effect] = (await apiGet('/api/library')).filter((song) => song.kind === 'sound_effect');
  assert.ok(effect, 'the effect is in the library');
  assert.deepEqual([effect.title, effect.lyrics, effect.metadata.isolated_sound_effect], ['Tür', '', true]);
  assert.equal(await page.locator(`#library-source-select option[value="${effect.id}"]`).count(), 0, 'an effect is no song source');

  assert.equal(await page.isVisible('#generation-results'), true, 'the finished effect is shown');
  assert.equal(await page.textContent('#generation-results-title'), 'Dein neuer Soundeffekt');
  const row = page.locator('#generation-results-list .result-row');
  assert.equal(await row.count(), 1);
  assert.equal(await row.getAttribute('data-song-id'), effect.id);
  assert.equal(await row.locator('.result-title').textContent(), 'Tür');
  // The worker writes a second more than asked for; what plays is cut to the asked length.
  const played = await row.locator('audio').evaluate(async (audio) => {
    audio.muted = true;
    await audio.play();
    await new Promise((resolve) => { const check = () => (audio.currentTime > 0.2 ? resolve() : setTimeout(check, 50)); check(); });
    audio.pause();
    return { time: audio.currentTime, duration: audio.duration };
  });
  assert.ok(played.time > 0.2, 'the effect played');
  assert.ok(Math.abs(played.duration - 2.5) < 0.1, `the effect lasts ${played.duration} s`);
  assert.equal(await page.getAttribute('#creator-player', 'data-song-id'), effect.id);
  await page.screenshot({ path: artifactPath('create-sound-effect-de.png'), fullPage: true });
  assert.deepEqual(pageErrors, []);
});

test('"Beenden" during a running generation asks first, starting on "Abbrechen"', async () => {
  const quitting = await context.newPage();
  try {
    // The task never answers, so the generation stays running; the quit request is answered
    // here, so that no markers are written.
    await quitting.route('**/api/tasks/**', () => {});
    const quits = [];
    await quitting.route('**/api/app/quit', (route) => { quits.push(route.request().method()); return route.fulfill({ json: { ok: true, requested: true, force: true } }); });
    await quitting.goto(studio.url);
    await quitting.waitForSelector('body[data-workspace="ready"]');
    await quitting.click('.nav-item[data-view="create"]');
    await quitting.click('#mode-simple');
    await quitting.click('[data-creator-tab="idea"]');
    await quitting.fill('#description', 'Ein ruhiges Klavierstück für den Abend');
    await quitting.click('#generate-button');
    await quitting.waitForSelector('#generate-button[disabled]');

    await quitting.click('#quit-button');
    await quitting.waitForSelector('#app-dialog[open]');
    assert.equal(await quitting.textContent('#app-dialog-title'), 'ZivurErored beenden');
    assert.equal(await quitting.evaluate(() => document.activeElement.id), 'app-dialog-cancel');
    assert.equal(await quitting.getAttribute('#app-dialog-confirm', 'class'), 'button destructive');
    await quitting.keyboard.press('Enter');
    await quitting.waitForSelector('#app-dialog[open]', { state: 'detached' });
    assert.deepEqual(quits, [], 'cancelled: nothing is ended');
    assert.equal(await quitting.isDisabled('#quit-button'), false);
    assert.equal(await quitting.isDisabled('#generate-button'), true, 'the generation goes on');

    await quitting.click('#quit-button');
    await quitting.click('#app-dialog-confirm');
    await quitting.waitForURL('about:blank');
    assert.deepEqual(quits, ['POST']);
  } finally {
    await quitting.close();
  }
});
