// The voices, learning, system configuration and infos views in a real browser against the real
// server, the stand-in engine and small stand-ins on disk (a component worker, a ComfyUI
// installer, a local HTTP answer for ComfyUI): a recording from the fake microphone saved as a
// take and heard back, a training dataset with its preflight and a finished adapter loaded into
// the engine, the job texts and their polling, component states, the cover engine, and every view
// without accessibility violations in German and English. The tests run in order on one studio;
// the first registers the profile the later ones use.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';
import { startSession, artifactPath } from './support/studio.mjs';
import { apiGet as sharedApiGet, axeFindings as pageAxeFindings, clearToasts as clearPageToasts, collectPageErrors, registerFirstProfile } from './support/page.mjs';

const USER = 'mara';
const PASSWORD = 'ein wirklich langes passwort';
// Requests whose refusal the browser logs and the tests expect: training jobs the server refuses
// without a trainer, and the component update start that the settings test refuses.
const EXPECTED_FAILURES = /\/api\/(training\/(status|preprocess|start|stop)|system\/updates\/vocal-fx\/install)/;

let session;
let studio;
let engine;
let context;
let page;
let cspViolations;
let sfxEnv;
let worker;
const pageErrors = [];

before(async () => {
  // The sound-effect component's environment lies outside the project root, as in the distribution;
  // only its interpreter path is configured, the lock and status files lie beside it.
  const scratchEnv = path.join(process.env.TMPDIR || '/tmp', `zivur-views-sfx-${process.pid}`);
  sfxEnv = scratchEnv;
  mkdirSync(path.join(sfxEnv, 'bin'), { recursive: true });
  session = await startSession({ env: { ZIVURERORED_SFX_PYTHON: path.join(sfxEnv, 'bin', 'python') } });
  ({ studio, engine, context, cspViolations } = session);
  page = await context.newPage();
  collectPageErrors(page, pageErrors,
    (text, url) => /Failed to load resource/.test(text) && EXPECTED_FAILURES.test(url));
});

after(async () => {
  worker?.kill('SIGKILL');
  await session?.stop();
  if (sfxEnv) rmSync(sfxEnv, { recursive: true, force: true });
});

const apiGet = (route) => sharedApiGet(context, studio.url, route);

const axeFindings = (state) => pageAxeFindings(page, state);

const clearToasts = () => clearPageToasts(page);

async function toastText(kind = 'success') {
  await page.waitForSelector(`.toast-${kind}`);
  return page.textContent(`.toast-${kind}`);
}

async function openView(name) {
  await page.click(`.nav-item[data-view="${name}"]`);
  await page.waitForSelector(`#view-${name}.active`);
}

function wavFixture(folder, name, seconds) {
  const file = path.join(folder, name);
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}`, '-ac', '1', '-ar', '22050', file]);
  return file;
}

test('a recording from the microphone becomes a WAV take that plays back from the list', async () => {
  await registerFirstProfile(page, studio.url, { username: USER, displayName: 'Mara', password: PASSWORD });
  await openView('voices');

  // The tab row is a keyboard tab list: the arrows wrap around, Home and End jump.
  await page.focus('#voice-tab-button-upload');
  for (const [key, tab] of [['ArrowLeft', 'takes'], ['ArrowRight', 'upload'], ['End', 'takes'], ['Home', 'upload'], ['ArrowRight', 'voices']]) {
    await page.keyboard.press(key);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.voiceTab), tab, key);
    assert.equal(await page.isVisible(`#voice-tab-${tab}`), true, key);
  }
  await page.click('#voice-tab-button-upload');

  await page.fill('#recording-name', 'Probe: Refrain');
  await page.click('#recording-toggle');
  await page.waitForFunction(() => document.getElementById('recording-toggle').textContent === '■ Aufnahme stoppen');
  assert.equal(await page.textContent('#recording-indicator'), '● AUFNAHME LÄUFT');
  await page.waitForTimeout(2000);
  assert.match(await page.textContent('#recording-time'), /^00:0[12]$/);
  await page.click('#recording-toggle');
  await page.waitForFunction(() => document.getElementById('recording-indicator').textContent === 'AUFNAHME BEREIT');
  assert.equal(await toastText(), 'Aufnahme ist bereit. Du kannst sie anhören und in beiden Bereichen speichern.');

  // Consent first; then the same recording is saved in both roles.
  await clearToasts();
  await page.click('#recording-save-take');
  assert.equal(await toastText('error'), 'Bitte bestätige die Nutzungsberechtigung.');
  await page.check('#recording-consent');
  await clearToasts();
  await page.click('#recording-save-take');
  assert.equal(await toastText(), 'Deine Gesangsaufnahme wurde als Songvorlage gespeichert.');
  await clearToasts();
  await page.click('#recording-save-voice');
  assert.equal(await toastText(), 'Dein Stimmenprofil wurde gespeichert.');

  const [take] = await apiGet('/api/takes');
  assert.equal(take.name, 'Probe: Refrain');
  assert.equal(take.original_name, 'Probe- Refrain.wav');
  const audio = await context.request.get(new URL(take.preview_url, studio.url).href);
  const wav = Buffer.from(await audio.body());
  assert.equal(wav.toString('ascii', 0, 4), 'RIFF');
  assert.equal(wav.toString('ascii', 8, 12), 'WAVE');
  assert.deepEqual([wav.readUInt16LE(20), wav.readUInt16LE(34)], [1, 16]);
  const channels = wav.readUInt16LE(22);
  const rate = wav.readUInt32LE(24);
  assert.ok(channels >= 1 && channels <= 2, `channels ${channels}`);
  assert.equal(wav.readUInt32LE(40), wav.length - 44);
  const seconds = (wav.length - 44) / (rate * channels * 2);
  assert.ok(seconds > 1.5 && seconds < 3.5, `a two-second recording lasts ${seconds} s`);

  // The take's card plays it: the browser loads and decodes the stored file.
  await page.click('#voice-tab-button-takes');
  await page.waitForFunction(() => document.getElementById('take-count').textContent === '1 AUFNAHME');
  const played = await page.$eval('#take-list audio', (element) => new Promise((resolve) => {
    element.muted = true;
    element.preload = 'auto';
    element.addEventListener('loadedmetadata', () => resolve(element.duration), { once: true });
    element.addEventListener('error', () => resolve(-1), { once: true });
    element.load();
  }));
  assert.ok(played > 1.5 && played < 3.5, `the list plays ${played} s`);
  assert.equal(await page.textContent('#take-list .card strong'), 'Probe: Refrain');

  // Removing asks first and names the profile.
  await page.click('#voice-tab-button-voices');
  await page.waitForFunction(() => document.getElementById('voice-count').textContent === '1 PROFILE');
  await page.click('#voice-list .card button');
  assert.equal(await page.textContent('#app-dialog-message'), 'Stimmenprofil „Probe: Refrain“ und die Audiodatei wirklich löschen?');
  await page.click('#app-dialog-confirm');
  await page.waitForFunction(() => document.getElementById('voice-count').textContent === '0 PROFILE');
  assert.deepEqual(await apiGet('/api/voices'), []);

  // The take becomes the creation view's reference from its card.
  await page.click('#voice-tab-button-takes');
  await clearToasts();
  await page.click('#take-list .card button:text("Als Referenz wählen")');
  await page.waitForSelector('#view-create.active');
  assert.equal(await toastText(), '„Probe: Refrain“ ist als Referenz ausgewählt. Wähle darunter Klangreferenz, Cover oder Fortsetzen.');
  assert.equal(await page.inputValue('#take-select'), take.id);
  assert.equal(await page.isVisible('#source-mode'), true);
  await page.selectOption('#take-select', '');
  await page.screenshot({ path: artifactPath('views-voices-reference.png') });
});

test('a recorder without data and a refused microphone leave nothing behind', async () => {
  await openView('voices');
  await page.click('#voice-tab-button-upload');
  // A recorder that stops without ever delivering data.
  await page.evaluate(() => {
    window.realMediaRecorder = window.MediaRecorder;
    window.MediaRecorder = class extends EventTarget {
      static isTypeSupported() { return true; }
      constructor() { super(); this.state = 'inactive'; this.mimeType = 'audio/webm'; }
      start() { this.state = 'recording'; }
      stop() { this.state = 'inactive'; this.dispatchEvent(new Event('stop')); }
    };
  });
  try {
    await clearToasts();
    await page.click('#recording-toggle');
    await page.waitForFunction(() => document.getElementById('recording-toggle').textContent === '■ Aufnahme stoppen');
    await page.click('#recording-toggle');
    assert.equal(await toastText('error'), 'Aufnahme fehlgeschlagen: Es wurden keine Audiodaten aufgenommen.');
    assert.deepEqual([await page.textContent('#recording-indicator'), await page.isDisabled('#recording-save-take'), await page.isHidden('#recording-preview')],
      ['BEREIT', true, true]);

    // A refused microphone: the error is told and the controls are back at the start.
    await page.evaluate(() => {
      window.realGetUserMedia = navigator.mediaDevices.getUserMedia;
      navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('Permission denied', 'NotAllowedError'));
    });
    await clearToasts();
    await page.click('#recording-toggle');
    assert.equal(await toastText('error'), 'Mikrofon konnte nicht gestartet werden: Permission denied');
    assert.equal(await page.textContent('#recording-toggle'), '● Aufnahme starten');
  } finally {
    await page.evaluate(() => {
      window.MediaRecorder = window.realMediaRecorder;
      if (window.realGetUserMedia) navigator.mediaDevices.getUserMedia = window.realGetUserMedia;
    });
  }
});

test('learning: a dataset is saved and checked, a finished adapter loads into the engine', async () => {
  await openView('learning');
  await page.waitForFunction(() => document.getElementById('learning-status').textContent !== '');
  // The stand-in studio has no engine folder with a trainer.
  assert.equal(await page.textContent('#learning-status'), 'ACE-Step-Trainingsskript ist nicht installiert.');
  // Empty lists say so; before any check the check is the highlighted step.
  assert.deepEqual([await page.isVisible('#learning-dataset-empty'), await page.isVisible('#learning-adapter-empty')], [true, true]);
  assert.deepEqual([await page.getAttribute('#learning-preflight', 'class'), await page.getAttribute('#learning-start', 'class')],
    ['button primary', 'button']);

  await clearToasts();
  await page.click('#learning-dataset-save');
  assert.equal(await toastText('error'), 'Bitte wähle mindestens eine Audiodatei aus.');

  const folder = path.join(studio.scratch, 'dataset-files');
  mkdirSync(folder, { recursive: true });
  const files = [wavFixture(folder, 'nebel-eins.wav', 1), wavFixture(folder, 'nebel-zwei.wav', 2)];
  await page.setInputFiles('#learning-audio-files', files);
  assert.match(await page.textContent('#learning-file-summary'), /^2 Datei\(en\) ausgewählt · \d+ KB$/);
  assert.deepEqual(await page.$$eval('#learning-file-list li', (items) => items.map((item) => item.textContent.replace(/\d+ KB/, 'n KB'))),
    ['nebel-eins.wav · n KB', 'nebel-zwei.wav · n KB']);
  await page.fill('#learning-dataset-name', 'Nebelstil');
  await clearToasts();
  await page.click('#learning-dataset-save');
  assert.equal(await toastText(), '2 Audiodatei(en) wurden als Trainingsdatensatz gespeichert.');
  const { datasets } = await apiGet('/api/training');
  assert.equal(datasets.length, 1);
  assert.equal(await page.inputValue('#learning-dataset-select'), datasets[0].id);
  assert.equal(await page.textContent('#learning-dataset-list .card'), 'Nebelstil (2)');
  assert.equal(await page.isVisible('#learning-dataset-empty'), false);

  // Without a trainer the server refuses the preparation with what is missing; the view says so
  // and stays usable.
  await clearToasts();
  await page.click('#learning-preprocess');
  assert.match(await toastText('error'),
    /^Vorbereitung konnte nicht gestartet werden: Vorverarbeitung ist noch nicht möglich: ACE-Step-Trainingsskript fehlt: .*train\.py/);

  // The preflight names what is missing and then blocks preparation and start.
  await page.click('#learning-preflight');
  await page.waitForFunction(() => document.getElementById('learning-status').textContent.startsWith('Trainingsumgebung'));
  const line = await page.textContent('#learning-status');
  assert.match(line, /^Trainingsumgebung noch nicht bereit\. ACE-Step-Trainingsskript fehlt: .*train\.py /);
  assert.match(line, / Verfügbare Checkpoints: keine\.$/);
  assert.deepEqual([await page.isDisabled('#learning-preprocess'), await page.isDisabled('#learning-start'), await page.isDisabled('#learning-stop')],
    [true, true, true]);

  // A finished job of this profile, as the trainer leaves it on disk.
  const { profile } = await apiGet('/api/auth/status');
  const key = createHash('sha256').update(String(profile.id)).digest('hex').slice(0, 20);
  const jobDir = path.join(studio.scratch, 'data', 'training', 'profiles', key, 'jobs', '00112233aabbccdd');
  mkdirSync(path.join(jobDir, 'output', 'final'), { recursive: true });
  writeFileSync(path.join(jobDir, 'output', 'final', 'adapter_config.json'), '{}');
  writeFileSync(path.join(jobDir, 'output', 'final', 'adapter_model.safetensors'), 'weights');
  writeFileSync(path.join(jobDir, 'state.json'), JSON.stringify({
    adapter_name: 'Nebel <i>LoRA</i>', model_variant: 'turbo', output_dir: 'output', finished_at: '2026-05-01T10:00:00+02:00', status: 'succeeded',
  }));
  await openView('voices');
  await openView('learning');
  await page.waitForSelector('#learning-adapter-list .card');
  assert.equal(await page.textContent('#learning-adapter-list .card strong'), 'Nebel <i>LoRA</i>');
  assert.equal(await page.textContent('#learning-adapter-list .card .hint'), 'TURBO · 2026-05-01T10:00:00+02:00');
  await clearToasts();
  // The engine has made a song since its start, so its model is loaded and takes the adapter.
  await fetch(`${engine.url}/__standin/settings`, { method: 'POST', body: JSON.stringify({ model: 'loaded' }) });
  await page.click('#learning-adapter-list .card button');
  assert.equal(await toastText(), 'LoRA-Adapter „Nebel <i>LoRA</i>“ wurde in ACE-Step geladen.');
  const records = await (await fetch(`${engine.url}/__standin/requests`)).json();
  const load = records.find((record) => record.path === '/v1/lora/load');
  assert.equal(load?.json?.adapter_name, 'Nebel <i>LoRA</i>');
  assert.equal(load?.json?.lora_path, path.join(await realScratch(), 'data', 'training', 'profiles', key, 'jobs', '00112233aabbccdd', 'output', 'final'));
  await page.screenshot({ path: artifactPath('views-learning.png'), fullPage: true });
});

async function realScratch() {
  return execFileSync('realpath', [studio.scratch]).toString().trim();
}

test('learning: job texts follow the status, polling runs only while the view is open and the job active', async () => {
  // The job routes are answered here by the page's own stand-in, the status the server will give.
  const calls = [];
  let job = { status: 'running', stage: 'preprocessing', log_tail: 'epoch 1/3 <script>x</script>' };
  await page.route('**/api/training/status', (route) => {
    calls.push(Date.now());
    route.fulfill({ json: { active_job: job, datasets: [], adapters: [] } });
  });
  try {
    await openView('voices');
    await openView('learning');
    await page.waitForFunction(() => document.getElementById('learning-status').textContent === 'Audiodaten werden vorbereitet …');
    assert.equal(await page.textContent('#learning-log'), 'epoch 1/3 <script>x</script>');
    assert.deepEqual([await page.isEnabled('#learning-stop'), await page.isDisabled('#learning-start')], [true, true]);
    const opened = calls.length;
    await page.waitForTimeout(4500);
    assert.ok(calls.length >= opened + 2, `${calls.length - opened} polls in 4.5 s while open`);

    await openView('infos');
    // A request already on its way may still arrive.
    await page.waitForTimeout(300);
    const left = calls.length;
    await page.waitForTimeout(4500);
    assert.equal(calls.length, left, 'no polling after leaving the view');

    job = { status: 'running', stage: 'training', log_tail: '' };
    await openView('learning');
    await page.waitForFunction(() => document.getElementById('learning-status').textContent === 'LoRA-Training läuft …');
    job = { status: 'succeeded', message: '', log_tail: 'fertig' };
    await page.waitForFunction(() => document.getElementById('learning-status').textContent === 'Training abgeschlossen.');
    // The end is fetched once more for the job's last word.
    await page.waitForTimeout(500);
    const ended = calls.length;
    await page.waitForTimeout(4500);
    assert.equal(calls.length, ended, 'no polling after the job ended');
    assert.deepEqual([await page.isDisabled('#learning-stop'), await page.isEnabled('#learning-preprocess')], [true, false],
      'the earlier preflight still blocks preparation');
  } finally {
    await page.unroute('**/api/training/status');
  }
});

test('settings: engine line, paths and logs, component states with polling, cover engine', async () => {
  // A log that exists, and a component worker that runs.
  mkdirSync(path.join(studio.scratch, 'data', 'logs'), { recursive: true });
  writeFileSync(path.join(studio.scratch, 'data', 'logs', 'generation-errors.log'), 'Diagnose 42 <b>fett</b>\n');
  const lock = path.join(sfxEnv, '.zivurerored-moss-installing');
  mkdirSync(lock, { recursive: true });
  worker = spawn('bash', ['-c', 'sleep 60; true', 'install_sfx_worker.sh'], { stdio: 'ignore' });
  writeFileSync(path.join(lock, 'pid'), `${worker.pid}\n`);
  writeFileSync(path.join(sfxEnv, '.zivurerored-moss-status.json'), JSON.stringify({ state: 'installing', phase: 'pip', message: 'Pakete werden geladen …' }));
  // The cover engine: a stand-in installer that fails with a log, and a local HTTP answer.
  mkdirSync(path.join(studio.root, 'tools'), { recursive: true });
  const installer = path.join(studio.root, 'tools', 'install_comfyui.sh');
  writeFileSync(installer, [
    '#!/bin/bash',
    'sleep 1',
    'echo "ERROR: kein Speicherplatz <img src=x>"',
    'printf \'{"state": "failed", "detail": "Installation abgebrochen."}\' > "$ZIVURERORED_COMFYUI_STATE"',
    '',
  ].join('\n'));
  chmodSync(installer, 0o755);
  const comfyui = createServer((request, response) => {
    response.writeHead(request.url === '/system_stats' ? 200 : 404, { 'Content-Type': 'application/json' });
    response.end('{}');
  });
  await new Promise((resolve) => comfyui.listen(0, '127.0.0.1', resolve));
  const comfyuiUrl = `http://127.0.0.1:${comfyui.address().port}`;
  try {
    await openView('settings');
    await page.waitForFunction(() => document.getElementById('settings-engine-status').textContent === 'Verbunden · Health OK');
    assert.equal(await page.textContent('#settings-engine-url'), engine.url);
    await page.waitForFunction(() => document.querySelectorAll('#settings-compat-list .card').length > 0);
    assert.equal(await page.textContent('#settings-wsl-install-path'), studio.root);
    const logs = await page.$$eval('#settings-log-list .card', (cards) => cards.map((card) => [card.dataset.key, card.lastElementChild.textContent]));
    assert.deepEqual(logs.find(([key]) => key === 'generation-errors'), ['generation-errors', 'TXT öffnen ↗']);
    assert.ok(logs.some(([, action]) => action === 'Noch nicht vorhanden'));
    const opened = await page.$eval('#settings-log-list .card[data-key="generation-errors"] a', (link) => link.getAttribute('href'));
    assert.equal(await (await context.request.get(new URL(opened, studio.url).href)).text(), 'Diagnose 42 <b>fett</b>\n');
    const compat = await page.$$eval('#settings-compat-list .card', (cards) => cards.map((card) => card.lastElementChild.textContent));
    assert.equal(compat.length, 7);
    assert.ok(compat.every((state) => state === 'ERKANNT' || state === 'PRÜFEN'));

    // The running worker shows as running; when its lock goes, the end is told and versions are checked again.
    await page.waitForSelector('#component-update-list .card[data-component="moss"]');
    const state = (id) => page.textContent(`#component-update-list .card[data-component="${id}"] .component-state`);
    assert.equal(await state('moss'), 'LÄUFT');
    assert.equal(await page.isDisabled('#component-update-list .card[data-component="moss"] button'), true);
    assert.equal(await state('vocal-fx'), 'NICHT INSTALLIERT');
    assert.equal(await page.textContent('#component-update-list .card[data-component="vocal-fx"] button'), 'Installieren');
    worker.kill('SIGKILL');
    rmSync(lock, { recursive: true, force: true });
    rmSync(path.join(sfxEnv, '.zivurerored-moss-status.json'));
    await clearToasts();
    await page.waitForFunction(() => [...document.querySelectorAll('.toast-success')].some((toast) =>
      toast.textContent === 'Komponentenaktualisierung abgeschlossen. Versionen werden erneut geprüft.'), null, { timeout: 15000 });
    await page.waitForFunction(() => document.getElementById('component-updates-checked').textContent.startsWith('geprüft '), null, { timeout: 40000 });
    assert.notEqual(await state('moss'), 'LÄUFT');

    // A refused update start: the view says why. The refusal is answered here, since the server's own
    // attempt would touch the service user's home, which other suites on this machine create and remove.
    await page.route('**/api/system/updates/vocal-fx/install', (route) => route.fulfill({
      status: 503,
      json: { detail: 'Komponentenupdate kann nicht sicher gestartet werden: Der Dienstbenutzer velmarant fehlt.' },
    }));
    await clearToasts();
    await page.click('#component-update-list .card[data-component="vocal-fx"] button');
    assert.equal(await toastText('error'),
      'Komponentenupdate konnte nicht gestartet werden: Komponentenupdate kann nicht sicher gestartet werden: Der Dienstbenutzer velmarant fehlt.');

    // This build has no key to check the update channel's signatures, so the check at start-up fetches
    // nothing: the view says so and nothing can be installed.
    await page.waitForFunction(() => document.getElementById('app-update-status').textContent.includes('geprüft'));
    assert.match(await page.textContent('#app-update-status'),
      /^Diese Ausgabe enthält keinen gültigen Prüfschlüssel für den Updatekanal; Anwendungsupdates sind abgeschaltet\. · Installiert: 1\.1\.5 · geprüft \d\d\.\d\d\.\d{4}, \d\d:\d\d$/);
    assert.equal(await page.isDisabled('#app-update-install'), true);

    // ComfyUI: the installer fails, so nothing claims it installed and its log tail is shown.
    assert.equal(await page.textContent('#comfyui-state'), 'ComfyUI ist nicht installiert.');
    await page.click('#comfyui-install');
    await page.click('#app-dialog-confirm');
    await clearToasts();
    await page.waitForSelector('#comfyui-log:not([hidden])', { timeout: 15000 });
    assert.match(await page.textContent('#comfyui-log'), /ERROR: kein Speicherplatz <img src=x>/);
    assert.equal(await toastText('error'), 'ComfyUI-Installation fehlgeschlagen: Installation abgebrochen.');
    assert.equal(await page.$$eval('#view-settings img', (images) => images.length), 0);

    // The address is checked and saved; an unanswered one is saved with a warning.
    await clearToasts();
    await page.fill('#flux2-base-url', comfyuiUrl);
    await page.click('#flux2-save');
    assert.equal(await toastText(), 'Lokaler ComfyUI-Server ist erreichbar.');
    assert.equal((await apiGet('/api/system/flux2')).base_url, comfyuiUrl);
    await new Promise((resolve) => comfyui.close(resolve));
    await clearToasts();
    await page.click('#flux2-save');
    await page.waitForSelector('.toast');
    assert.equal(await page.textContent('.toast'), 'Adresse gespeichert, ComfyUI antwortet aber noch nicht.');

    const workflow = path.join(studio.scratch, 'cover-workflow.json');
    writeFileSync(workflow, JSON.stringify({
      6: { class_type: 'CLIPTextEncode', inputs: { text: '{{PROMPT}}' } }, 9: { class_type: 'SaveImage', inputs: {} },
    }));
    await page.setInputFiles('#flux2-workflow-file', workflow);
    await clearToasts();
    await page.click('#flux2-workflow-upload');
    assert.equal(await toastText(), 'Der Cover-Workflow wurde hinterlegt.');
    assert.equal((await apiGet('/api/system/flux2')).workflow_ready, true);
    assert.match(await page.textContent('#flux2-status'), / Workflow hinterlegt\.$/);
    await page.screenshot({ path: artifactPath('views-settings.png'), fullPage: true });
  } finally {
    comfyui.close();
  }
});

test('the four views have no accessibility violations in German and English, and the page logged no errors', async () => {
  const findings = [];
  for (const lang of ['de', 'en']) {
    await page.selectOption('#ui-language-app', lang);
    for (const name of ['voices', 'learning', 'settings', 'infos']) {
      await openView(name);
      await page.waitForTimeout(300);
      findings.push(...await axeFindings(`${name} (${lang})`));
      await page.screenshot({ path: artifactPath(`views-${name}-${lang}.png`), fullPage: true });
    }
  }
  assert.equal(await page.textContent('#view-settings h2'), 'ACE-Step');
  assert.equal(await page.getAttribute('#infos-manual-link', 'href'), '/static/benutzerhandbuch.pdf');
  await page.selectOption('#ui-language-app', 'de');
  assert.deepEqual(findings, []);
  assert.deepEqual(cspViolations, []);
  assert.deepEqual(pageErrors, []);
});
