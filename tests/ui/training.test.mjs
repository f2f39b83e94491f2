// Training jobs from the learning view in a real browser against the real server and the stand-in
// trainer of tests/standin_trainer, laid out as the start scripts configure it: an engine folder
// with train.py, the engine's interpreter, a checkpoint folder with the base model and the service
// user "nobody", which runs the trainer and so must reach every one of those folders. What the
// trainer does is set by the file standin-mode in the engine folder. The tests run in order on one
// studio: the first prepares and trains the dataset the second works with.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startSession, artifactPath } from './support/studio.mjs';
import { apiGet as sharedApiGet, axeFindings, clearToasts, collectPageErrors, registerFirstProfile } from './support/page.mjs';

const standinTrainer = (name) => fileURLToPath(new URL(`../standin_trainer/${name}`, import.meta.url));

// The server starts the trainer as the service user only when it runs as root.
const needsRoot = process.getuid?.() !== 0 ? 'runs the trainer as the service user, which needs root' : false;

let session;
let studio;
let engine;
let context;
let page;
let trainerRoot;
let trainer;
const pageErrors = [];

// The engine folder, its interpreter and the checkpoints, open to the service user.
function installStandinTrainer(root) {
  const engineDir = path.join(root, 'engine');
  mkdirSync(path.join(engineDir, 'acestep', 'training_v2', 'cli'), { recursive: true });
  copyFileSync(standinTrainer('train.py'), path.join(engineDir, 'train.py'));
  for (const name of ['__init__.py', 'model_downloader.py']) {
    copyFileSync(standinTrainer(`acestep/${name}`), path.join(engineDir, 'acestep', name));
  }
  for (const name of ['train_fixed.py', 'args.py']) {
    writeFileSync(path.join(engineDir, 'acestep', 'training_v2', 'cli', name), '# stand-in\n');
  }
  const python = path.join(root, 'venv', 'bin', 'python');
  mkdirSync(path.dirname(python), { recursive: true });
  copyFileSync(standinTrainer('python'), python);
  chmodSync(python, 0o755);
  const checkpoints = path.join(root, 'checkpoints');
  mkdirSync(path.join(checkpoints, 'acestep-v15-base'), { recursive: true });
  writeFileSync(path.join(checkpoints, 'acestep-v15-base', 'config.json'), '{}');
  writeFileSync(path.join(checkpoints, 'acestep-v15-base', 'model.safetensors'), 'w');
  execFileSync('chmod', ['-R', 'go+rX', root]);
  return {
    env: {
      ZIVURERORED_ENGINE_DIR: engineDir,
      ZIVURERORED_PYTHON: python,
      ZIVURERORED_CHECKPOINT_DIR: checkpoints,
      ZIVURERORED_SERVICE_USER: 'nobody',
    },
    mode: (name) => writeFileSync(path.join(engineDir, 'standin-mode'), `${name}\n`),
  };
}

before(async () => {
  if (needsRoot) return;
  trainerRoot = mkdtempSync(path.join(tmpdir(), 'zivur-ui-trainer-'));
  trainer = installStandinTrainer(trainerRoot);
  session = await startSession({ env: trainer.env });
  ({ studio, engine, context } = session);
  // The trainer reaches the studio's data folder (its datasets, job folders and logs) through the
  // studio's temporary folder.
  chmodSync(studio.scratch, 0o755);
  page = await context.newPage();
  collectPageErrors(page, pageErrors);
});

after(async () => {
  await session?.stop();
  if (trainerRoot) rmSync(trainerRoot, { recursive: true, force: true });
});

const apiGet = (route) => sharedApiGet(context, studio.url, route);

const statusText = () => page.textContent('#learning-status');

async function waitForStatus(text) {
  await page.waitForFunction((expected) => document.getElementById('learning-status').textContent === expected, text)
    .catch(async (error) => { throw new Error(`status line stayed at "${await statusText()}": ${error.message}`); });
}

async function toastText(kind = 'success') {
  await page.waitForSelector(`.toast-${kind}`);
  return page.textContent(`.toast-${kind}`);
}

// Whether stop, prepare and start are usable.
async function controls() {
  return {
    stop: await page.isEnabled('#learning-stop'),
    preprocess: await page.isEnabled('#learning-preprocess'),
    start: await page.isEnabled('#learning-start'),
  };
}
const IDLE = { stop: false, preprocess: true, start: true };
const BUSY = { stop: true, preprocess: false, start: false };

// Records every text the status line shows from now on, so that a state the job passes quickly
// is still seen.
async function recordStatusLine() {
  await page.evaluate(() => {
    const line = document.getElementById('learning-status');
    window.statusHistory = [line.textContent];
    window.statusObserver?.disconnect();
    window.statusObserver = new MutationObserver(() => {
      if (window.statusHistory.at(-1) !== line.textContent) window.statusHistory.push(line.textContent);
    });
    window.statusObserver.observe(line, { childList: true, characterData: true, subtree: true });
  });
}

const statusHistory = () => page.evaluate(() => window.statusHistory);

// Where the job log is scrolled: its offset and whether its last line is in sight.
const logScroll = () => page.$eval('#learning-log', (log) => ({
  top: log.scrollTop, atEnd: log.scrollTop + log.clientHeight >= log.scrollHeight - 4,
}));

// The whole view without toasts, in a window tall enough that the sticky top bar stays on top.
async function screenshot(name) {
  await clearToasts(page);
  await page.setViewportSize({ width: 1280, height: 1200 });
  await page.screenshot({ path: artifactPath(name), fullPage: true });
  await page.setViewportSize({ width: 1280, height: 720 });
}

function wavFixture(folder, name, seconds) {
  const file = path.join(folder, name);
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `sine=frequency=330:duration=${seconds}`, '-ac', '1', '-ar', '22050', file]);
  return file;
}

test('a dataset is uploaded, checked, prepared and trained, and its adapter loads into the engine', { skip: needsRoot }, async () => {
  trainer.mode('complete');
  await registerFirstProfile(page, studio.url, { username: 'lina', displayName: 'Lina', password: 'ein wirklich langes passwort' });
  await page.click('.nav-item[data-view="learning"]');
  await page.waitForSelector('#view-learning.active');
  await waitForStatus('Trainingsskript gefunden. Bitte Voraussetzungen prüfen.');

  const folder = path.join(trainerRoot, 'upload');
  mkdirSync(folder);
  await page.setInputFiles('#learning-audio-files', [wavFixture(folder, 'dunst-a.wav', 1), wavFixture(folder, 'dunst-b.wav', 2)]);
  await page.fill('#learning-dataset-name', 'Dunst');
  await clearToasts(page);
  await page.click('#learning-dataset-save');
  assert.equal(await toastText(), '2 Audiodatei(en) wurden als Trainingsdatensatz gespeichert.');
  const [dataset] = (await apiGet('/api/training')).datasets;
  assert.equal(await page.inputValue('#learning-dataset-select'), dataset.id);

  await page.click('#learning-preflight');
  await waitForStatus('Trainingsumgebung bereit. GPU: Radeon RX 7900 XTX. ROCm/HIP 6.2.41133. Verfügbare Checkpoints: BASE.');
  assert.deepEqual(await controls(), IDLE);

  // Preparation: the running text, then the trainer's result; the dataset counts as prepared.
  await recordStatusLine();
  await page.click('#learning-preprocess');
  await waitForStatus('Vorverarbeitung abgeschlossen: 2 Tensor-Datei(en).');
  assert.deepEqual((await statusHistory()).slice(-2), ['Audiodaten werden vorbereitet …', 'Vorverarbeitung abgeschlossen: 2 Tensor-Datei(en).']);
  assert.match(await page.textContent('#learning-log'), /\[Pass 2 OK\] 002_[0-9a-f]+\.wav\nPreprocessing complete: 2\/2 processed, 0 failed/);
  await page.waitForFunction(() => document.querySelector('#learning-dataset-list .card')?.textContent === 'Dunst (2) · vorbereitet');
  assert.deepEqual(await controls(), IDLE);

  // Training with the view's settings; the log shows its epochs and the adapter appears.
  await page.fill('#learning-epochs', '3');
  await page.selectOption('#learning-rank', '16');
  await page.fill('#learning-alpha', '32');
  await recordStatusLine();
  await page.click('#learning-start');
  await waitForStatus('LoRA-Training abgeschlossen. Der Adapter liegt im Ordner final.');
  assert.deepEqual((await statusHistory()).slice(-2), ['LoRA-Training läuft …', 'LoRA-Training abgeschlossen. Der Adapter liegt im Ordner final.']);
  const log = await page.textContent('#learning-log');
  assert.match(log, /"--epochs", "3"/);
  assert.match(log, /"--rank", "16", "--alpha", "32"/);
  assert.match(log, /Epoch 3\/3 loss=0\.3333\nTraining complete\./);
  assert.equal((await logScroll()).atEnd, true, 'the log shows its last lines');
  assert.deepEqual(await controls(), IDLE);

  const job = (await apiGet('/api/training/status')).active_job;
  await page.waitForSelector('#learning-adapter-list .card');
  assert.equal(await page.textContent('#learning-adapter-list .card strong'), `ZivurErored-${dataset.id.slice(0, 8)}-base`);
  assert.match(await page.textContent('#learning-adapter-list .card .hint'), /^BASE · \d{4}-\d\d-\d\dT/);
  await screenshot('training-finished.png');

  // The engine has made a song since its start, so its model is loaded and takes the adapter.
  await fetch(`${engine.url}/__standin/settings`, { method: 'POST', body: JSON.stringify({ model: 'loaded' }) });
  await clearToasts(page);
  await page.click('#learning-adapter-list .card button');
  assert.equal(await toastText(), `LoRA-Adapter „ZivurErored-${dataset.id.slice(0, 8)}-base“ wurde in ACE-Step geladen.`);
  const records = await (await fetch(`${engine.url}/__standin/requests`)).json();
  const load = records.filter((record) => record.path === '/v1/lora/load');
  assert.equal(load.length, 1);
  const { profile } = await apiGet('/api/auth/status');
  const key = createHash('sha256').update(String(profile.id)).digest('hex').slice(0, 20);
  assert.deepEqual(load[0].json, {
    adapter_name: `ZivurErored-${dataset.id.slice(0, 8)}-base`,
    lora_path: path.join(realpathSync(studio.scratch), 'data', 'training', 'profiles', key, 'jobs', job.job_id, 'output', 'Dunst', 'final'),
  });
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(session.cspViolations, []);
});

test('a running job stops as cancelled from the view, a failing one says so with its log', { skip: needsRoot }, async () => {
  trainer.mode('until-sigterm');
  await page.click('#learning-preprocess');
  await page.waitForFunction(() => document.getElementById('learning-log').textContent.includes('Schritt ...'));
  assert.equal(await statusText(), 'Audiodaten werden vorbereitet …');
  assert.deepEqual(await controls(), BUSY);
  assert.deepEqual(await axeFindings(page, 'running'), []);
  await screenshot('training-running.png');
  // The growing log follows its newest lines until the reader scrolls up; then it stays put.
  const followed = await page.textContent('#learning-log');
  await page.waitForFunction((before) => document.getElementById('learning-log').textContent !== before, followed);
  const following = await logScroll();
  assert.ok(following.atEnd && following.top > 0, JSON.stringify(following));
  await page.$eval('#learning-log', (log) => { log.scrollTop = 0; });
  const read = await page.textContent('#learning-log');
  await page.waitForFunction((before) => document.getElementById('learning-log').textContent !== before, read);
  assert.equal((await logScroll()).top, 0);

  await clearToasts(page);
  await page.click('#learning-stop');
  assert.equal(await toastText(), 'Der Trainingsprozess wurde zum Beenden aufgefordert.');
  await waitForStatus('Der Lernvorgang wurde auf Wunsch beendet. Bereits geladene Modell-Dateien bleiben erhalten.');
  assert.deepEqual(await controls(), IDLE);
  assert.equal((await apiGet('/api/training/status')).active_job.status, 'cancelled');

  trainer.mode('exit-1');
  await page.click('#learning-start');
  await waitForStatus('Lernprozess mit Exitcode 1 beendet. Protokoll prüfen.');
  assert.match(await page.textContent('#learning-log'), /RuntimeError: HIP error: invalid device function/);
  assert.deepEqual(await controls(), IDLE);
  // The earlier adapter stays listed.
  assert.equal(await page.locator('#learning-adapter-list .card').count(), 1);
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(session.cspViolations, []);
});
