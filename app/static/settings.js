// The system configuration view: engine line, paths and logs, compatibility, component updates,
// application updates and the cover engine (ComfyUI with FLUX.2). Every part loads on its own on
// each visit, so one failing route leaves the others working. Texts live in settings-core.js.
import {
  COMFYUI_DEFAULT_URL, COMFYUI_POLL_MS, COMPONENT_POLL_MS, COMPONENT_RECHECK_MS, COMPONENTS_DONE_TEXT,
  anyComponentInstalling, appUpdateInstallable, appUpdateNotes, appUpdateQuestion, appUpdateStatusParts, appUpdateToast,
  comfyuiInstallOutcome, comfyuiStateText, componentCheckText, componentView, engineStatusText, flux2SaveText, timestampText,
} from './settings-core.js?v=1.1.5';
import { failureDetail } from './learning-core.js?v=1.1.5';
import { api, appConfirm, setMessage, setMessageParts, toast, viewHooks } from './ui.js?v=1.1.5';

const $ = (id) => document.getElementById(id);

const view = {
  open: false,
  componentTimer: null,
  componentsInstalling: false,
  comfyTimer: null,
  comfyInstalling: false,
  channel: null,
};

function failure(prefix, error) {
  const detail = failureDetail(error);
  toast(`${prefix} ${detail}`, 'error', { fromServer: error.status > 0 && detail === error.message });
}

// Shows a loader's failure in its own part of the view; '' clears it.
function showPartError(id, prefix, error) {
  const line = $(id);
  if (!error) {
    line.hidden = true;
    line.textContent = '';
    return;
  }
  const detail = failureDetail(error);
  setMessage(line, `${prefix} ${detail}`, { fromServer: error.status > 0 && detail === error.message });
  line.hidden = false;
}

function element(tag, { text = '', className = '', untranslated = false } = {}) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (untranslated) node.setAttribute('translate', 'no');
  node.textContent = text;
  return node;
}

// A text the server wrote: kept as it is, except for its fixed texts in English mode.
function serverSpan(text, className = '') {
  const node = element('span', { className, untranslated: true });
  setMessage(node, text, { fromServer: true });
  return node;
}

// ---------------------------------------------------------------------------------------------
// Engine

function showEngineStatus({ status, error } = {}) {
  $('settings-engine-status').textContent = engineStatusText({ status, error });
}

async function loadEngine() {
  try {
    const config = await api('/api/config');
    $('settings-engine-url').textContent = config.ace_step_url || '–';
    showPartError('settings-config-error');
  } catch (error) {
    showPartError('settings-config-error', 'Konfiguration konnte nicht geladen werden:', error);
  }
  try {
    showEngineStatus({ status: await api('/api/status') });
  } catch (error) {
    showEngineStatus({ status: null, error });
  }
}

// ---------------------------------------------------------------------------------------------
// Paths, logs and compatibility

async function loadSystemInfo() {
  let info;
  try {
    info = await api('/api/system-info');
  } catch (error) {
    showPartError('settings-system-error', 'Systeminformationen konnten nicht geladen werden:', error);
    return;
  }
  showPartError('settings-system-error');
  const paths = {
    'settings-install-path': info.install_path, 'settings-wsl-install-path': info.wsl_install_path,
    'settings-engine-path': info.engine_path, 'settings-linux-log-path': info.linux_log_path,
    'settings-windows-log-path': info.windows_log_path,
  };
  for (const [id, value] of Object.entries(paths)) $(id).textContent = value || '–';
  $('settings-log-list').replaceChildren(...(Array.isArray(info.logs) ? info.logs : []).map((log) => {
    const item = element('li', { className: 'card' });
    item.dataset.key = log.key || '';
    item.append(element('strong', { text: log.label || log.key || '', untranslated: true }),
      element('span', { text: log.filename || '', className: 'hint', untranslated: true }));
    if (log.available && log.url) {
      const link = element('a', { text: 'TXT öffnen ↗' });
      link.href = log.url;
      link.target = '_blank';
      link.rel = 'noopener';
      item.append(link);
    } else {
      item.append(element('span', { text: 'Noch nicht vorhanden', className: 'hint' }));
    }
    return item;
  }));
  $('settings-compat-list').replaceChildren(...(Array.isArray(info.compatibility) ? info.compatibility : []).map((row) => {
    const item = element('li', { className: 'card' });
    const required = element('span', { className: 'hint' });
    required.append('Benötigt: ', serverSpan(row.required || ''));
    const available = element('span', { className: 'hint' });
    available.append('Vorhanden: ', row.available ? serverSpan(row.available) : 'Nicht erkannt');
    item.append(element('strong', { text: row.name || '', untranslated: true }), required, available,
      element('span', { text: row.ok ? 'ERKANNT' : 'PRÜFEN', className: row.ok ? 'eyebrow' : 'eyebrow warn' }));
    return item;
  }));
}

// ---------------------------------------------------------------------------------------------
// Component updates

function renderComponents(answer) {
  const items = Array.isArray(answer?.components) ? answer.components : [];
  $('component-updates-checked').textContent = answer?.checked_at ? `geprüft ${timestampText(answer.checked_at)}` : '';
  $('component-update-list').replaceChildren(...items.map((item) => {
    const shown = componentView(item);
    const row = element('li', { className: 'card' });
    row.dataset.component = item.id || '';
    const head = element('div', { className: 'panel-head' });
    head.append(element('strong', { text: item.name || item.id || '', untranslated: true }),
      element('span', { text: shown.badge, className: 'eyebrow component-state' }));
    const versions = element('span', { className: 'hint' });
    versions.append('Installiert: ', serverSpan(item.current_version || '–'), ' · Verfügbar: ', serverSpan(item.latest_version || '–'));
    const detail = serverSpan(item.runtime_state === 'installing' || item.runtime_state === 'failed'
      ? [item.runtime_message, item.runtime_error].filter(Boolean).join(' ') : item.detail || '', 'hint');
    const button = element('button', { text: shown.action, className: 'button' });
    button.type = 'button';
    button.disabled = !shown.enabled;
    button.addEventListener('click', () => installComponent(item, button));
    row.append(head, versions, detail, button);
    return row;
  }));
  const installing = anyComponentInstalling(items);
  if (view.componentsInstalling && !installing) {
    toast(COMPONENTS_DONE_TEXT, 'success');
    window.setTimeout(() => { checkComponents({ quiet: true }); }, COMPONENT_RECHECK_MS);
  }
  view.componentsInstalling = installing;
  window.clearTimeout(view.componentTimer);
  view.componentTimer = installing && view.open ? window.setTimeout(loadComponents, COMPONENT_POLL_MS) : null;
}

async function loadComponents() {
  view.componentTimer = null;
  try {
    renderComponents(await api('/api/system/updates'));
    showPartError('component-updates-error');
  } catch (error) {
    showPartError('component-updates-error', 'Komponentenupdates konnten nicht geladen werden:', error);
  }
}

async function checkComponents({ quiet = false } = {}) {
  const button = $('component-updates-check');
  button.disabled = true;
  try {
    const answer = await api('/api/system/updates/check', { method: 'POST' });
    renderComponents(answer);
    showPartError('component-updates-error');
    if (!quiet) toast(componentCheckText(answer.components), 'success');
  } catch (error) {
    if (!quiet) failure('Updateprüfung fehlgeschlagen:', error);
  } finally {
    button.disabled = false;
  }
}

async function installComponent(item, button) {
  button.disabled = true;
  try {
    const answer = await api(`/api/system/updates/${encodeURIComponent(item.id)}/install`, { method: 'POST' });
    if (answer?.message) toast(answer.message, 'success', { fromServer: true });
    view.componentsInstalling = true;
    await loadComponents();
  } catch (error) {
    failure('Komponentenupdate konnte nicht gestartet werden:', error);
    button.disabled = false;
  }
}

// ---------------------------------------------------------------------------------------------
// Application updates

function renderChannel(channel) {
  view.channel = channel;
  setMessageParts($('app-update-status'), appUpdateStatusParts(channel));
  $('app-update-install').disabled = !appUpdateInstallable(channel);
  const notes = appUpdateNotes(channel);
  $('app-update-notes').textContent = notes;
  $('app-update-notes').hidden = !notes;
}

async function loadChannel() {
  try {
    renderChannel(await api('/api/system/app-updates'));
  } catch (error) {
    view.channel = null;
    $('app-update-install').disabled = true;
    $('app-update-notes').textContent = '';
    $('app-update-notes').hidden = true;
    const detail = failureDetail(error);
    setMessage($('app-update-status'), `Anwendungsupdates konnten nicht geladen werden: ${detail}`,
      { fromServer: error.status > 0 && detail === error.message });
  }
}

async function checkChannel() {
  const button = $('app-update-check');
  button.disabled = true;
  try {
    const channel = await api('/api/system/app-updates/check', { method: 'POST' });
    renderChannel(channel);
    if (channel.update_available && !channel.restart_required) toast(appUpdateToast(channel), 'success');
  } catch (error) {
    failure('Updateprüfung fehlgeschlagen:', error);
  } finally {
    button.disabled = false;
  }
}

// Once per studio start: a newer version is announced; a channel that cannot be reached stays
// quiet here (its state is shown in this view).
async function silentChannelCheck() {
  try {
    const channel = await api('/api/system/app-updates/check', { method: 'POST' });
    renderChannel(channel);
    if (channel.update_available && !channel.restart_required) toast(appUpdateToast(channel), 'success');
  } catch (error) {
    console.warn('Stille Updateprüfung fehlgeschlagen:', error);
  }
}

async function installChannel() {
  if (!view.channel || !appUpdateInstallable(view.channel)) return;
  if (!await appConfirm(appUpdateQuestion(view.channel), { title: 'Anwendungsupdate', confirmText: 'Installieren' })) return;
  const button = $('app-update-install');
  button.disabled = true;
  setMessage($('app-update-status'), 'Update wird heruntergeladen und geprüft …');
  try {
    const answer = await api('/api/system/app-updates/install', { method: 'POST' });
    if (answer?.message) toast(answer.message, 'success', { fromServer: true });
  } catch (error) {
    failure('Anwendungsupdate fehlgeschlagen:', error);
  }
  await loadChannel();
}

// ---------------------------------------------------------------------------------------------
// Cover engine

function renderComfyui(setup) {
  $('comfyui-state').textContent = comfyuiStateText(setup?.state);
  setMessage($('comfyui-detail'), setup?.detail || '', { fromServer: true });
  $('comfyui-install').disabled = setup?.installed === true || setup?.worker_running === true;
  $('comfyui-start').disabled = setup?.installed !== true || setup?.running === true;
  if (setup?.running && setup.base_url) $('flux2-base-url').value = setup.base_url;
}

function showComfyuiLog(text) {
  $('comfyui-log').textContent = text || '';
  $('comfyui-log').hidden = !text;
}

async function loadComfyui() {
  window.clearTimeout(view.comfyTimer);
  view.comfyTimer = null;
  let setup;
  try {
    setup = await api('/api/system/comfyui/setup');
  } catch (error) {
    $('comfyui-state').textContent = '';
    setMessage($('comfyui-detail'), `ComfyUI-Status konnte nicht geladen werden: ${failureDetail(error)}`, { fromServer: true });
    return;
  }
  renderComfyui(setup);
  if (!view.comfyInstalling) return;
  const outcome = comfyuiInstallOutcome(setup);
  if (outcome.waiting) {
    if (view.open) view.comfyTimer = window.setTimeout(loadComfyui, COMFYUI_POLL_MS);
    return;
  }
  view.comfyInstalling = false;
  if (outcome.installed) {
    showComfyuiLog('');
    toast(outcome.text, 'success');
  } else {
    showComfyuiLog(outcome.logTail);
    toast(outcome.text, 'error', { fromServer: true });
  }
}

async function installComfyui() {
  if (!await appConfirm('ComfyUI jetzt in eine eigene Umgebung installieren? Das lädt mehrere Gigabyte und kann lange dauern.',
    { title: 'ComfyUI installieren', confirmText: 'Installieren' })) return;
  $('comfyui-install').disabled = true;
  try {
    const setup = await api('/api/system/comfyui/install', { method: 'POST' });
    if (setup?.message) toast(setup.message, '', { fromServer: true });
    renderComfyui(setup);
    view.comfyInstalling = !setup?.message;
    if (view.comfyInstalling) view.comfyTimer = window.setTimeout(loadComfyui, COMFYUI_POLL_MS);
  } catch (error) {
    failure('ComfyUI-Installation konnte nicht gestartet werden:', error);
    await loadComfyui();
  }
}

async function startComfyui() {
  $('comfyui-start').disabled = true;
  try {
    const setup = await api('/api/system/comfyui/start', { method: 'POST' });
    if (setup?.message) toast(setup.message, '', { fromServer: true });
    renderComfyui(setup);
  } catch (error) {
    failure('ComfyUI konnte nicht gestartet werden:', error);
    await loadComfyui();
  }
}

function renderFlux2(status) {
  const parts = [status?.detail || '', status?.workflow_ready ? 'Workflow hinterlegt.' : 'Noch kein Workflow hinterlegt.'];
  setMessage($('flux2-status'), parts.filter(Boolean).join(' · '), { fromServer: true });
}

async function loadFlux2() {
  try {
    const status = await api('/api/system/flux2');
    if (status.base_url) $('flux2-base-url').value = status.base_url;
    renderFlux2(status);
  } catch (error) {
    setMessage($('flux2-status'), `Cover-Einstellungen konnten nicht geladen werden: ${failureDetail(error)}`, { fromServer: true });
  }
}

async function saveFlux2() {
  const button = $('flux2-save');
  button.disabled = true;
  try {
    const status = await api('/api/system/flux2', { method: 'PUT', json: { base_url: $('flux2-base-url').value.trim() || COMFYUI_DEFAULT_URL } });
    renderFlux2(status);
    toast(flux2SaveText(status), status.reachable ? 'success' : '');
  } catch (error) {
    failure('Adresse konnte nicht gespeichert werden:', error);
  } finally {
    button.disabled = false;
  }
}

async function uploadWorkflow() {
  const file = $('flux2-workflow-file').files[0];
  if (!file) {
    toast('Bitte eine ComfyUI-API-Workflowdatei im JSON-Format auswählen.', 'error');
    return;
  }
  const form = new FormData();
  form.append('file', file, file.name);
  const button = $('flux2-workflow-upload');
  button.disabled = true;
  try {
    renderFlux2(await api('/api/system/flux2/workflow', { method: 'POST', body: form }));
    $('flux2-workflow-file').value = '';
    toast('Der Cover-Workflow wurde hinterlegt.', 'success');
  } catch (error) {
    failure('Workflow konnte nicht hinterlegt werden:', error);
  } finally {
    button.disabled = false;
  }
}

// ---------------------------------------------------------------------------------------------
// Wiring

function enter() {
  view.open = true;
  return Promise.allSettled([loadEngine(), loadSystemInfo(), loadComponents(), loadChannel(), loadComfyui(), loadFlux2()]);
}

function leave() {
  view.open = false;
  window.clearTimeout(view.componentTimer);
  view.componentTimer = null;
  window.clearTimeout(view.comfyTimer);
  view.comfyTimer = null;
}

function init() {
  $('component-updates-check').addEventListener('click', () => checkComponents());
  $('app-update-check').addEventListener('click', checkChannel);
  $('app-update-install').addEventListener('click', installChannel);
  $('comfyui-install').addEventListener('click', installComfyui);
  $('comfyui-start').addEventListener('click', startComfyui);
  $('flux2-save').addEventListener('click', saveFlux2);
  $('flux2-workflow-upload').addEventListener('click', uploadWorkflow);
  Object.assign(viewHooks.settings, { enter, leave, showEngineStatus, background: silentChannelCheck });
}

init();
