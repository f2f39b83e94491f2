// Pure rules of the learning view, run in Node without a browser: job and preflight texts, which
// controls a state allows, labels, the file list and the job requests.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  controlState, datasetLabel, fileListText, idleText, jobActive, jobRequest, jobStatusText, preflightText, sizeText,
} from '../../app/static/learning-core.js';

test('every job state and stage has its line; ended jobs prefer their own message', () => {
  const cases = [
    [{ status: 'starting', stage: 'model_installation' }, 'SFT-Modell wird vorbereitet …'],
    [{ status: 'starting', stage: 'preprocessing' }, 'Job wird gestartet …'],
    [{ status: 'running', stage: 'model_installation' }, 'SFT-Modell wird automatisch heruntergeladen …'],
    [{ status: 'running', stage: 'preprocessing' }, 'Audiodaten werden vorbereitet …'],
    [{ status: 'running', stage: 'training', message: 'ignored while running' }, 'LoRA-Training läuft …'],
    [{ status: 'stopping', stage: 'training' }, 'Lernvorgang wird beendet …'],
    [{ status: 'succeeded' }, 'Training abgeschlossen.'],
    [{ status: 'cancelled', message: '  ' }, 'Lernvorgang abgebrochen.'],
    [{ status: 'failed' }, 'Training fehlgeschlagen. Protokoll prüfen.'],
    [{ status: 'interrupted' }, 'Training wurde unterbrochen.'],
    [{ status: 'failed', message: 'Trainer endete mit Exitcode 3.' }, 'Trainer endete mit Exitcode 3.'],
    [null, ''],
  ];
  for (const [job, expected] of cases) assert.equal(jobStatusText(job), expected, JSON.stringify(job));
});

test('only starting, running and stopping jobs count as active and block preparation and start', () => {
  const notReady = { ready: false, reasons: ['x'] };
  const cases = [
    [{ job: { status: 'running' }, preflight: null }, { stop: true, preprocess: false, start: false, main: null }],
    [{ job: { status: 'stopping' }, preflight: { ready: true } }, { stop: true, preprocess: false, start: false, main: null }],
    // Start stays usable before any check, but the check is the highlighted step until one reports ready.
    [{ job: { status: 'succeeded' }, preflight: null }, { stop: false, preprocess: true, start: true, main: 'preflight' }],
    [{ job: null, preflight: notReady }, { stop: false, preprocess: false, start: false, main: 'preflight' }],
    [{ job: { status: 'failed' }, preflight: { ready: true } }, { stop: false, preprocess: true, start: true, main: 'start' }],
  ];
  for (const [input, expected] of cases) assert.deepEqual(controlState(input), expected, JSON.stringify(input));
  assert.deepEqual(['starting', 'running', 'stopping', 'interrupted', 'cancelled'].map((status) => jobActive({ status })),
    [true, true, true, false, false]);
});

test('the preflight line names reasons, GPU, HIP only when ready, and the installed checkpoints', () => {
  const cases = [
    [{ ready: true, reasons: [], torch: { gpu_name: 'Radeon RX 7900', hip: '6.2' }, variants: { base: true, sft: false, turbo: true } },
      'Trainingsumgebung bereit. GPU: Radeon RX 7900. ROCm/HIP 6.2. Verfügbare Checkpoints: BASE, TURBO.'],
    [{ ready: false, reasons: ['Checkpoint-Ordner fehlt: /c.', 'Fehlende Trainingspakete: PEFT'], torch: { hip: '6.2', gpu_name: '' },
      variants: { base: false, sft: false, turbo: false } },
    'Trainingsumgebung noch nicht bereit. Checkpoint-Ordner fehlt: /c. Fehlende Trainingspakete: PEFT Verfügbare Checkpoints: keine.'],
    [{ ready: false, reasons: [], torch: {} }, 'Trainingsumgebung noch nicht bereit.'],
  ];
  for (const [report, expected] of cases) assert.equal(preflightText(report), expected);
  assert.equal(idleText(true), 'Trainingsskript gefunden. Bitte Voraussetzungen prüfen.');
  assert.equal(idleText(false), 'ACE-Step-Trainingsskript ist nicht installiert.');
});

test('datasets show their sample count and readiness; sizes are MB from 1 MB up, else KB rounded up', () => {
  assert.equal(datasetLabel({ id: 'a', name: 'Mein Musikstil', sample_count: 3, prepared: false }), 'Mein Musikstil (3)');
  assert.equal(datasetLabel({ id: 'b', name: 'Chor', sample_count: 12, prepared: true }), 'Chor (12) · vorbereitet');
  const sizes = [[1, '1 KB'], [1024, '1 KB'], [1025, '2 KB'], [1024 * 1024 - 1, '1024 KB'], [1024 * 1024, '1,0 MB'], [5.25 * 1024 * 1024, '5,3 MB']];
  for (const [bytes, text] of sizes) assert.equal(sizeText(bytes), text, String(bytes));
  assert.deepEqual(fileListText([{ name: 'a.wav', size: 2048 }, { name: 'b.flac', size: 3 * 1024 * 1024 }]), {
    summary: '2 Datei(en) ausgewählt · 3,0 MB', lines: ['a.wav · 2 KB', 'b.flac · 3,0 MB'],
  });
});

test('preparation and training send their own fields as numbers', () => {
  const values = {
    datasetId: '0123456789abcdef', modelVariant: 'turbo', maxDuration: '120', epochs: '5', learningRate: '0.0002',
    rank: '64', alpha: '128', accumulation: '2',
  };
  assert.deepEqual(jobRequest('preprocess', values), { dataset_id: '0123456789abcdef', model_variant: 'turbo', max_duration: 120 });
  assert.deepEqual(jobRequest('start', values), {
    dataset_id: '0123456789abcdef', model_variant: 'turbo', epochs: 5, learning_rate: 0.0002, rank: 64, alpha: 128, gradient_accumulation: 2,
  });
});
