// Pure rules of the system configuration view, run in Node without a browser: component rows,
// the application update texts, the cover engine's install outcome, and English for every text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  appUpdateInstallable, appUpdateNotes, appUpdateQuestion, appUpdateStatusLine, appUpdateToast, comfyuiInstallOutcome,
  comfyuiStateText, componentCheckText, componentView, engineStatusText, flux2SaveText, COMPONENTS_DONE_TEXT,
} from '../../app/static/settings-core.js';
import * as learning from '../../app/static/learning-core.js';
import * as voices from '../../app/static/voices-core.js';
import { translateMessage } from '../../app/static/i18n.js';

test('a component row shows its state and the action that fits it', () => {
  const item = (fields) => ({ installed: true, update_available: false, check_state: 'checked', can_install: true, runtime_state: 'ready', ...fields });
  const cases = [
    [item({ runtime_state: 'installing', can_install: false }), { badge: 'LÄUFT', action: 'Reparieren', enabled: false }],
    [item({ installed: false, update_available: true, runtime_state: 'not_installed' }), { badge: 'NICHT INSTALLIERT', action: 'Installieren', enabled: true }],
    [item({ update_available: true }), { badge: 'UPDATE', action: 'Aktualisieren', enabled: true }],
    [item({ check_state: 'not_checked' }), { badge: 'PRÜFUNG OFFEN', action: 'Reparieren', enabled: true }],
    [item({ check_state: 'failed' }), { badge: 'PRÜFUNG OFFEN', action: 'Reparieren', enabled: true }],
    [item({}), { badge: 'AKTUELL', action: 'Reparieren', enabled: true }],
    [item({ runtime_state: 'failed', update_available: true }), { badge: 'UPDATE', action: 'Erneut versuchen', enabled: true }],
  ];
  for (const [input, expected] of cases) assert.deepEqual(componentView(input), expected, JSON.stringify(input));
  assert.equal(componentCheckText([{ update_available: true }, { update_available: true }]), '2 Komponenten-Update(s) verfügbar.');
  assert.equal(componentCheckText([{ update_available: false }]), 'Alle geprüften Komponenten sind aktuell.');
});

test('the engine line tells a connected engine, a waiting one and an unanswered check apart', () => {
  assert.equal(engineStatusText({ status: { connected: true } }), 'Verbunden · Health OK');
  assert.equal(engineStatusText({ status: { connected: false } }), 'Warte auf ACE-Step');
  assert.equal(engineStatusText({ status: null, error: new Error('weg') }), 'Status nicht abrufbar');
});

test('application updates: status line, install only for an offered update without a pending restart, notes', () => {
  const offered = {
    detail: 'Version 1.2.0 ist verfügbar.', installed_version: '1.1.5', checked_at: '2026-03-04T09:05:07+01:00',
    available_version: '1.2.0', update_available: true, restart_required: false, release_notes: '<b>Neu</b>: Alben', pending_version: null,
  };
  assert.equal(appUpdateStatusLine(offered), 'Version 1.2.0 ist verfügbar. · Installiert: 1.1.5 · geprüft 04.03.2026, 09:05');
  assert.equal(appUpdateStatusLine({ installed_version: '1.1.5', checked_at: null }), 'Updateprüfung steht noch aus. · Installiert: 1.1.5');
  assert.equal(appUpdateInstallable(offered), true);
  assert.equal(appUpdateNotes(offered), '<b>Neu</b>: Alben');
  const staged = { ...offered, restart_required: true, pending_version: '1.2.0' };
  assert.equal(appUpdateInstallable(staged), false);
  assert.equal(appUpdateNotes(staged), 'Neustart erforderlich – Version 1.2.0 ist vorbereitet.');
  assert.equal(appUpdateInstallable({ ...offered, update_available: false }), false);
  assert.equal(appUpdateToast(offered), 'Update verfügbar: ZivurErored 1.2.0. Unter Systemkonfiguration kannst du es starten.');
});

test('ComfyUI counts as installed only when its setup state says so; otherwise the log tail is shown', () => {
  const cases = [
    [{ state: 'installing', worker_running: true }, { waiting: true }],
    [{ state: 'failed', worker_running: true }, { waiting: true }],
    [{ state: 'installed', worker_running: false }, { waiting: false, installed: true, text: 'ComfyUI wurde installiert.' }],
    [{ state: 'running', worker_running: false }, { waiting: false, installed: true, text: 'ComfyUI wurde installiert.' }],
    [{ state: 'failed', worker_running: false, detail: 'pip brach ab.', log_tail: 'ERROR: no space' },
      { waiting: false, installed: false, text: 'ComfyUI-Installation fehlgeschlagen: pip brach ab.', logTail: 'ERROR: no space' }],
    [{ state: 'not_installed', worker_running: false },
      { waiting: false, installed: false, text: 'ComfyUI-Installation fehlgeschlagen: ComfyUI-Einrichtung fehlgeschlagen.', logTail: '' }],
  ];
  for (const [setup, expected] of cases) assert.deepEqual(comfyuiInstallOutcome(setup), expected, JSON.stringify(setup));
  assert.equal(comfyuiStateText('mystery'), comfyuiStateText('not_installed'));
});

test('the views\' own texts have English versions', () => {
  const own = [
    ...['not_installed', 'installing', 'starting', 'installed', 'running', 'failed'].map(comfyuiStateText),
    ...[{ connected: true }, { connected: false }].map((status) => engineStatusText({ status })), engineStatusText({ error: new Error('x') }),
    flux2SaveText({ reachable: true }), flux2SaveText({ reachable: false }), COMPONENTS_DONE_TEXT,
    componentCheckText([{ update_available: true }]), componentCheckText([]),
    appUpdateStatusLine({ detail: 'x', installed_version: '1.1.5', checked_at: '2026-01-01T00:00:00+01:00' }),
    appUpdateNotes({ restart_required: true, pending_version: '1.2.0' }), appUpdateToast({ available_version: '1.2.0' }),
    appUpdateQuestion({ available_version: '1.2.0' }),
    comfyuiInstallOutcome({ state: 'installed' }).text,
    ...['LÄUFT', 'NICHT INSTALLIERT', 'UPDATE', 'PRÜFUNG OFFEN', 'AKTUELL', 'Installieren', 'Aktualisieren', 'Reparieren', 'Erneut versuchen'],
    ...['starting', 'running', 'stopping', 'succeeded', 'cancelled', 'failed', 'interrupted'].flatMap((status) =>
      ['model_installation', 'preprocessing', 'training'].map((stage) => learning.jobStatusText({ status, stage }))),
    learning.idleText(true), learning.idleText(false), learning.NO_DATASET_TEXT, learning.NO_FILES_TEXT,
    learning.preflightText({ ready: true, torch: { gpu_name: 'G', hip: '6' }, variants: { base: true } }),
    learning.preflightText({ ready: false, reasons: [], variants: {} }),
    learning.fileListText([{ name: 'a.wav', size: 1 }]).summary, learning.uploadUnknownText({}),
    voices.NO_RECORDING_DATA, voices.voiceCounterText(2), voices.takeCounterText(1), voices.takeCounterText(2),
    voices.deleteQuestion('voice', 'X'), voices.deleteQuestion('take', 'X'),
  ];
  const untranslated = own.filter((text) => /[äöüß]|\b(der|die|das|und|wird|nicht|gespeichert|geladen|Verfügbar|Installiert|geprüft|Aufnahme|AUFNAHME|Datei)\b/i.test(translateMessage(text, 'en')));
  assert.deepEqual(untranslated, []);
});
