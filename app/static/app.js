// Entry of the studio interface: the profile gate, the shell around the views, the start-up loops
// and the per-profile workspace snapshot. Views live in their own modules and plug in through
// `viewHooks` (ui.js).
import {
  ENGINE_CONNECTED_WAIT_MS, HEALTH_NOTICE_FROM_ATTEMPT, SNAPSHOT_SCHEMA,
  createSaveScheduler, defaultWorkspace, engineWaitMs, engineWaitingLabel, healthNoticeText,
  healthVerdict, healthWaitMs, normaliseSnapshot, profileLabel,
} from './shell-core.js?v=1.1.5';
import {
  api, appConfirm, appPrompt, observeLanguage, onSessionEnded, setMessage, setPageLanguage, storeLanguage, storedLanguage,
  toast, viewHooks, workspaceState,
} from './ui.js?v=1.1.5';
import './create.js?v=1.1.5';
import './voices.js?v=1.1.5';
import './learning.js?v=1.1.5';
import './settings.js?v=1.1.5';
import './library.js?v=1.1.5';
import './mixer.js?v=1.1.5';

const VIEW_LABELS = Object.freeze({
  create: 'Erstellen',
  library: 'Bibliothek',
  voices: 'Meine Stimmen',
  learning: 'Lernen',
  mixer: 'Mischpult',
  settings: 'Systemkonfiguration',
  infos: 'Infos',
});

// Fields that the snapshot leaves alone: the language has its own key, and restoring the select
// would count as a choice made in this window.
const UNSAVED_FIELD_IDS = new Set(['ui-language-app']);
const UNSAVED_INPUT_TYPES = new Set(['file', 'password', 'button', 'submit', 'hidden', 'reset', 'image']);

// Browsers refuse keep-alive request bodies above 64 KiB (counted in bytes); a larger snapshot is
// sent as an ordinary request.
const KEEPALIVE_BODY_BYTES = 60000;
// The server keeps at most 512,000 bytes of workspace per profile and refuses a larger one with
// 413; the stored workspace then stays as it was.
const WORKSPACE_TOO_LARGE_TEXT = 'Der Arbeitsstand ist zu groß und wurde nicht gespeichert.';
// How long signing out and quitting wait for the last snapshot save before they go on.
const LEAVE_SAVE_WAIT_MS = 1800;
// A sign-out in another window ends this window's session too. The page asks for its session this
// often (and whenever the window comes back into view), so that it returns to the gate even while
// no view sends requests; any request that meets a 401 returns it at once.
const SESSION_CHECK_MS = 5000;
const SESSION_ENDED_KEY = 'zivurerored.sessionEnded';
const SESSION_ENDED_TEXT = 'Deine Sitzung wurde beendet, zum Beispiel durch eine Abmeldung in einem anderen Fenster. Bitte melde dich erneut an.';

// German labels of the gate's button, idle and while its request runs. The page translates them
// on screen, so a label read back from the button may be English and is never written back.
const AUTH_SUBMIT_LABELS = Object.freeze({
  login: { idle: 'Anmelden', busy: 'Anmeldung wird geprüft …' },
  register: { idle: 'Profil erstellen', busy: 'Profil wird angelegt …' },
});

const state = {
  currentView: 'create',
  uiLanguage: 'de',
  uiLanguageSelectedThisSession: false,
  authMode: 'login',
  authSetupRequired: false,
  studioInitialized: false,
  profileStateLoaded: false,
  profileStateRestoring: false,
  // Values of the views' snapshot keys as last restored; views report newer ones through
  // `workspaceState` (ui.js).
  workspace: defaultWorkspace(),
  profile: null,
  leaving: false,
  // The user has been told that the workspace is too large; told again only after a save that
  // got through, so that every further edit does not add a notice.
  workspaceTooLargeShown: false,
};

const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((resolve) => { window.setTimeout(resolve, ms); });

// ---------------------------------------------------------------------------------------------
// Workspace snapshot

function collectFields() {
  const fields = {};
  const shell = $('app-shell');
  for (const element of shell.querySelectorAll('input[id], select[id], textarea[id]')) {
    if (UNSAVED_FIELD_IDS.has(element.id)) continue;
    const tag = element.tagName.toLowerCase();
    const type = String(element.type || '').toLowerCase();
    if (tag === 'input' && UNSAVED_INPUT_TYPES.has(type)) continue;
    if (type === 'checkbox' || type === 'radio') {
      fields[element.id] = { type, checked: element.checked };
    } else if (tag === 'select' && element.multiple) {
      fields[element.id] = { type: 'select-multiple', value: Array.from(element.selectedOptions, (option) => option.value) };
    } else {
      fields[element.id] = { type: tag, value: String(element.value) };
    }
  }
  return fields;
}

function buildSnapshot() {
  const workspace = workspaceState.collect(state.workspace);
  return {
    schema: SNAPSHOT_SCHEMA,
    uiLanguage: state.uiLanguage,
    fields: collectFields(),
    view: state.currentView,
    creatorTab: workspace.creatorTab || 'idea',
    creatorMode: workspace.creatorMode,
    styleCategory: workspace.styleCategory || 'pop',
    stylePreset: workspace.stylePreset,
    effectTab: workspace.effectTab,
    mixerEditTab: workspace.mixerEditTab,
    voiceTab: workspace.voiceTab,
    library: { ...workspace.library },
    creatorLastSongId: workspace.creatorLastSongId,
  };
}

function saveSnapshot({ keepalive = false } = {}) {
  const body = JSON.stringify({ state: buildSnapshot() });
  const fits = new TextEncoder().encode(body).length <= KEEPALIVE_BODY_BYTES;
  return api('/api/profile/state', {
    method: 'PUT', body, headers: { 'Content-Type': 'application/json' }, keepalive: keepalive && fits,
  }).then((answer) => {
    state.workspaceTooLargeShown = false;
    return answer;
  });
}

function reportSnapshotSaveError(error) {
  console.warn('Profilzustand konnte nicht gespeichert werden:', error);
  // Other failures are passing (the server is restarting, the window closes); this one repeats
  // with every edit until the user removes something, so the user has to know.
  if (error?.status === 413 && !state.workspaceTooLargeShown) {
    state.workspaceTooLargeShown = true;
    toast(WORKSPACE_TOO_LARGE_TEXT, 'error');
  }
}

const snapshotSaver = createSaveScheduler({
  save: () => saveSnapshot(),
  enabled: () => state.profileStateLoaded && !state.profileStateRestoring && !state.leaving,
  onError: reportSnapshotSaveError,
});

function scheduleSnapshotSave() {
  snapshotSaver.schedule();
}

function restoreField(element, saved) {
  if (!saved || typeof saved !== 'object') return false;
  const tag = element.tagName.toLowerCase();
  const type = String(element.type || '').toLowerCase();
  if (tag === 'input' && UNSAVED_INPUT_TYPES.has(type)) return false;
  if (type === 'checkbox' || type === 'radio') {
    element.checked = Boolean(saved.checked);
  } else if (tag === 'select' && element.multiple) {
    const values = Array.isArray(saved.value) ? saved.value.map(String) : [];
    for (const option of element.options) option.selected = values.includes(option.value);
  } else if (tag === 'select') {
    const value = String(saved.value ?? '');
    if (!Array.from(element.options).some((option) => option.value === value)) return false;
    element.value = value;
  } else {
    element.value = String(saved.value ?? '');
  }
  return true;
}

function restoreSnapshot(raw) {
  const snapshot = normaliseSnapshot(raw);
  state.profileStateRestoring = true;
  try {
    if (!state.uiLanguageSelectedThisSession && snapshot.uiLanguage && snapshot.uiLanguage !== state.uiLanguage) {
      applyLanguage(snapshot.uiLanguage, { store: false });
    }
    const shell = $('app-shell');
    for (const [id, saved] of Object.entries(snapshot.fields)) {
      const element = document.getElementById(id);
      if (!element || !shell.contains(element) || UNSAVED_FIELD_IDS.has(id)) continue;
      if (!element.matches('input, select, textarea')) continue;
      if (!restoreField(element, saved)) continue;
      element.dispatchEvent(new Event('input', { bubbles: true }));
      element.dispatchEvent(new Event('change', { bubbles: true }));
    }
    state.workspace = snapshot.workspace;
    workspaceState.restore(snapshot.workspace);
    if (snapshot.view) navigate(snapshot.view);
  } finally {
    state.profileStateRestoring = false;
  }
}

// ---------------------------------------------------------------------------------------------
// Language

function applyLanguage(lang, { store = false } = {}) {
  state.uiLanguage = lang === 'en' ? 'en' : 'de';
  if (store) storeLanguage(state.uiLanguage);
  setPageLanguage(state.uiLanguage);
  scheduleSnapshotSave();
}

function onLanguageChosen(event) {
  state.uiLanguageSelectedThisSession = true;
  applyLanguage(event.target.value, { store: true });
}

// ---------------------------------------------------------------------------------------------
// Navigation

function navigate(view) {
  if (!Object.prototype.hasOwnProperty.call(VIEW_LABELS, view)) return;
  const previous = state.currentView;
  for (const section of document.querySelectorAll('.view')) {
    section.classList.toggle('active', section.id === `view-${view}`);
  }
  for (const button of document.querySelectorAll('.nav-item[data-view]')) {
    const active = button.dataset.view === view;
    button.classList.toggle('active', active);
    if (active) button.setAttribute('aria-current', 'page');
    else button.removeAttribute('aria-current');
  }
  $('breadcrumb-label').textContent = VIEW_LABELS[view];
  state.currentView = view;
  if (previous !== view) viewHooks[previous]?.leave?.();
  // Each view loads what it shows on entering; a failing load reports itself in its view.
  Promise.resolve()
    .then(() => viewHooks[view]?.enter?.())
    .catch((error) => console.warn(`Ansicht ${view} konnte nicht geladen werden:`, error));
  scheduleSnapshotSave();
}

// ---------------------------------------------------------------------------------------------
// Engine indicator

function setEnginePill(look, label) {
  const pill = $('ai-status-pill');
  pill.classList.remove('connected', 'offline', 'pending', 'checking');
  pill.classList.add(look);
  $('ai-status-label').textContent = label;
}

/**
 * Asks the server for the engine connection and shows the answer. `pending` is the start-up
 * mode (a missing engine is expected, so the pill never turns offline); `quiet` keeps the label
 * until the answer arrives. Resolves `{connected, error}`.
 */
async function checkStatus({ pending = false, quiet = false } = {}) {
  if (!quiet) setEnginePill(pending ? 'pending' : 'checking', pending ? 'KI wird verbunden …' : 'Verbindung wird geprüft');
  let status = null;
  let error = null;
  try {
    status = await api('/api/status');
  } catch (failure) {
    error = failure;
  }
  const connected = Boolean(status && status.connected === true);
  if (status) viewHooks.create.setModels?.(Array.isArray(status.models) ? status.models : [], status.default_model ?? null);
  if (connected) setEnginePill('connected', 'Anwendung ist bereit.');
  else if (pending) setEnginePill('pending', 'KI wird verbunden …');
  else setEnginePill('offline', 'KI nicht verbunden');
  if (state.currentView === 'settings') viewHooks.settings.showEngineStatus?.({ status, error, pending });
  return { connected, error };
}

async function connectAiAtStartup() {
  let failures = 0;
  let succeededOnce = false;
  for (;;) {
    const { connected } = await checkStatus({ pending: true, quiet: succeededOnce });
    if (connected) {
      succeededOnce = true;
      failures = 0;
      await sleep(ENGINE_CONNECTED_WAIT_MS);
      continue;
    }
    failures += 1;
    setEnginePill('pending', engineWaitingLabel(failures));
    await sleep(engineWaitMs(failures));
  }
}

async function refreshEngineStatus() {
  const { connected, error } = await checkStatus();
  if (connected) toast('ACE-Step ist verbunden.', 'success');
  else if (error) toast(error, 'error');
  else toast('ACE-Step ist nicht erreichbar.', 'error');
}

// ---------------------------------------------------------------------------------------------
// Local server readiness

async function waitForLocalStudioApi() {
  const notice = $('library-connection-notice');
  for (let attempt = 1; ; attempt += 1) {
    let verdict;
    try {
      verdict = healthVerdict(await api('/api/health'));
    } catch (error) {
      verdict = { ready: false, reason: error.message };
    }
    if (verdict.ready) {
      notice.hidden = true;
      notice.textContent = '';
      return;
    }
    if (attempt >= HEALTH_NOTICE_FROM_ATTEMPT) {
      notice.textContent = healthNoticeText(verdict.reason);
      notice.hidden = false;
    }
    await sleep(healthWaitMs(attempt));
  }
}

// ---------------------------------------------------------------------------------------------
// Studio start-up

async function startStudio() {
  try {
    viewHooks.create.showTip?.();
  } catch (error) {
    console.warn('Tipp konnte nicht gezeigt werden:', error);
  }
  connectAiAtStartup();
  await waitForLocalStudioApi();
  let snapshot = {};
  try {
    const answer = await api('/api/profile/state');
    if (answer.state && typeof answer.state === 'object') snapshot = answer.state;
  } catch (error) {
    console.warn('Profilzustand konnte nicht geladen werden:', error);
  }
  await Promise.allSettled(Object.values(viewHooks).map((hooks) => Promise.resolve().then(() => hooks.startupLoad?.())));
  restoreSnapshot(snapshot);
  state.profileStateLoaded = true;
  document.body.dataset.workspace = 'ready';
  scheduleSnapshotSave();
  for (const hooks of Object.values(viewHooks)) {
    Promise.resolve().then(() => hooks.background?.()).catch((error) => console.warn(error));
  }
}

function activateProfile(profile) {
  state.profile = profile;
  $('profile-name').textContent = profileLabel(profile);
  $('auth-gate').hidden = true;
  $('app-shell').hidden = false;
  document.body.classList.remove('gate-open');
  // The page no longer shows a gate; a stale mark would claim it does until the next load.
  delete document.body.dataset.gate;
  if (!state.studioInitialized) {
    state.studioInitialized = true;
    watchSession();
    startStudio().catch((error) => console.error(error));
  }
}

// ---------------------------------------------------------------------------------------------
// An ended session

// Back to the gate through a fresh load: it stops every loop and poll of the views, and the gate
// shows the one notice that says why.
function returnToGate() {
  if (state.leaving) return;
  state.leaving = true;
  snapshotSaver.cancel();
  try {
    window.sessionStorage.setItem(SESSION_ENDED_KEY, '1');
  } catch {
    // Without storage the gate opens without its notice.
  }
  window.location.reload();
}

async function checkSession() {
  if (state.leaving) return;
  try {
    const status = await api('/api/auth/status');
    if (status.authenticated !== true) returnToGate();
  } catch {
    // An unreachable server is the engine indicator's and the views' business, not a sign-out.
  }
}

function watchSession() {
  window.setInterval(checkSession, SESSION_CHECK_MS);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') checkSession();
  });
  window.addEventListener('focus', checkSession);
}

// True once: the page was reloaded because its session had ended.
function takeSessionEndedMark() {
  try {
    const marked = window.sessionStorage.getItem(SESSION_ENDED_KEY) === '1';
    window.sessionStorage.removeItem(SESSION_ENDED_KEY);
    return marked;
  } catch {
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Profile gate

function showGateError(text, options) {
  const line = $('auth-error');
  if (text) setMessage(line, text, options);
  else line.textContent = '';
  line.hidden = !text;
}

function setAuthMode(mode) {
  state.authMode = mode === 'register' ? 'register' : 'login';
  const register = state.authMode === 'register';
  $('auth-title').textContent = register ? 'Profil anlegen' : 'Willkommen zurück';
  $('auth-text').textContent = register
    ? 'Erstelle ein lokales Profil für deine Songs, Stimmen und Musikstil-Favoriten.'
    : 'Melde dich an, um deine persönliche Musikbibliothek zu öffnen.';
  $('auth-submit').textContent = AUTH_SUBMIT_LABELS[state.authMode].idle;
  $('auth-mode-switch').textContent = register ? 'Zur Anmeldung zurück' : 'Neues Profil anlegen';
  $('auth-mode-switch').hidden = state.authSetupRequired;
  $('auth-display-name-field').hidden = !register;
  $('auth-display-name').required = register;
  const password = $('auth-password');
  password.minLength = register ? 12 : 1;
  password.autocomplete = register ? 'new-password' : 'current-password';
  showGateError('');
}

async function submitAuth(event) {
  event.preventDefault();
  const form = $('auth-form');
  const register = state.authMode === 'register';
  const displayName = $('auth-display-name').value.trim();
  $('auth-display-name').setCustomValidity(register && !displayName ? 'Bitte gib einen Anzeigenamen ein.' : '');
  if (!form.reportValidity()) return;
  const button = $('auth-submit');
  button.disabled = true;
  button.textContent = AUTH_SUBMIT_LABELS[state.authMode].busy;
  showGateError('');
  const body = { username: $('auth-username').value.trim(), password: $('auth-password').value };
  if (register) body.display_name = displayName;
  try {
    const answer = await api(register ? '/api/auth/register' : '/api/auth/login', { method: 'POST', json: body });
    $('auth-password').value = '';
    activateProfile(answer.profile);
  } catch (error) {
    showGateError(error.message, { fromServer: error.status > 0 });
  } finally {
    button.disabled = false;
    button.textContent = AUTH_SUBMIT_LABELS[state.authMode].idle;
  }
}

function showGateUnavailable(error) {
  $('auth-title').textContent = 'Verbindung nicht verfügbar';
  $('auth-text').textContent = 'Der lokale ZivurErored-Webserver ist noch nicht erreichbar. ' +
    'Schließe dieses Fenster und starte ZivurErored erneut über den Windows-Launcher.';
  showGateError(error.message, { fromServer: error.status > 0 });
  $('auth-submit').disabled = true;
  $('auth-mode-switch').hidden = true;
}

// ---------------------------------------------------------------------------------------------
// Top-bar actions

async function renameProfile() {
  const current = state.profile ? profileLabel(state.profile) : '';
  const answer = await appPrompt('Neuer Profilname:', current, {
    title: 'Profilnamen bearbeiten', label: 'Anzeigename', confirmText: 'Speichern',
  });
  const name = typeof answer === 'string' ? answer.trim() : '';
  if (!name) return;
  try {
    const profile = await api('/api/profile', { method: 'PUT', json: { display_name: name } });
    state.profile = { ...state.profile, ...profile };
    $('profile-name').textContent = profileLabel(state.profile);
    toast('Profilname wurde gespeichert.', 'success');
  } catch (error) {
    toast(`Profil konnte nicht geändert werden: ${error.message}`, 'error', { fromServer: true });
  }
}

async function logout() {
  // A second click must not send the sign-out ahead of the first click's save.
  if (state.leaving) return;
  // The last edits are saved while the session still exists; after the sign-out the server would
  // refuse them. A save that does not answer in time goes on without the page (keep-alive).
  const saved = snapshotSaver.flush(() => saveSnapshot({ keepalive: true }));
  state.leaving = true;
  await Promise.race([saved, sleep(LEAVE_SAVE_WAIT_MS)]);
  try {
    await api('/api/auth/logout', { method: 'POST' });
  } catch (error) {
    console.warn('Abmelden fehlgeschlagen:', error);
  }
  window.location.reload();
}

function leaveWindow() {
  // The launcher finds the app window by its title; an empty page without it counts as closed.
  document.title = '';
  window.location.replace('about:blank');
}

const QUIT_WHILE_GENERATING_QUESTION = 'Gerade entsteht ein Song oder Soundeffekt. Beenden bricht die Generierung ab; ' +
  'das Ergebnis geht verloren. Trotzdem beenden?';

async function quitApplication() {
  const button = $('quit-button');
  if (button.disabled) return;
  // Quitting stops the engine as well: a running generation is lost, so the user decides.
  if (viewHooks.create.isGenerating?.() && !(await appConfirm(QUIT_WHILE_GENERATING_QUESTION,
    { title: 'ZivurErored beenden', confirmText: 'Beenden', danger: true }))) return;
  button.disabled = true;
  button.textContent = 'Schließe …';
  document.body.classList.add('quitting');
  // The last edits reach the server before the launcher is asked to stop everything. A save that
  // does not answer in time goes on without the page (keep-alive) and does not hold the window.
  const saved = snapshotSaver.flush(() => saveSnapshot({ keepalive: true }));
  state.leaving = true;
  await Promise.race([saved, sleep(LEAVE_SAVE_WAIT_MS)]);
  const answered = fetch('/api/app/quit', {
    method: 'POST', body: '', credentials: 'same-origin', keepalive: true, cache: 'no-store',
  }).then((response) => (response.ok ? 'confirmed' : 'failed'), () => 'failed');
  const outcome = await Promise.race([answered, sleep(1800).then(() => 'silent')]);
  if (outcome === 'confirmed') await sleep(250);
  leaveWindow();
}

// ---------------------------------------------------------------------------------------------
// Wiring

function finalSave() {
  if (state.leaving || !state.profileStateLoaded) return;
  snapshotSaver.cancel();
  // A snapshot too large for keep-alive may be cut off with the page; the debounced saves keep
  // the stored one current anyway.
  saveSnapshot({ keepalive: true }).catch(() => {});
}

// Sticky parts of the views stay below the top bar, whose height changes when its actions wrap.
function followTopbarHeight() {
  const topbar = document.querySelector('.topbar');
  if (!topbar || typeof ResizeObserver !== 'function') return;
  new ResizeObserver(() => {
    document.documentElement.style.setProperty('--topbar-height', `${Math.ceil(topbar.getBoundingClientRect().height)}px`);
  }).observe(topbar);
}

function wire() {
  followTopbarHeight();
  workspaceState.connect(scheduleSnapshotSave);
  onSessionEnded(returnToGate);
  $('auth-form').addEventListener('submit', submitAuth);
  $('auth-mode-switch').addEventListener('click', () => setAuthMode(state.authMode === 'register' ? 'login' : 'register'));
  $('ui-language-auth').addEventListener('change', onLanguageChosen);
  $('ui-language-app').addEventListener('change', onLanguageChosen);
  $('ai-status-refresh').addEventListener('click', refreshEngineStatus);
  $('profile-button').addEventListener('click', renameProfile);
  $('logout-button').addEventListener('click', logout);
  $('quit-button').addEventListener('click', quitApplication);
  for (const button of document.querySelectorAll('.nav-item[data-view]')) {
    button.addEventListener('click', () => navigate(button.dataset.view));
  }
  document.addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target.closest('[data-goto]') : null;
    if (target) navigate(target.dataset.goto);
  });
  const onFieldEvent = (event) => {
    const target = event.target;
    if (!(target instanceof Element) || !target.id || !$('app-shell').contains(target)) return;
    if (target.type === 'file' || target.type === 'password') return;
    scheduleSnapshotSave();
  };
  document.addEventListener('input', onFieldEvent);
  document.addEventListener('change', onFieldEvent);
  window.addEventListener('pagehide', finalSave);
}

async function boot() {
  wire();
  observeLanguage();
  state.uiLanguage = storedLanguage();
  setPageLanguage(state.uiLanguage);
  setAuthMode('login');
  const sessionEnded = takeSessionEndedMark();
  let status;
  try {
    status = await api('/api/auth/status');
  } catch (error) {
    showGateUnavailable(error);
    return;
  }
  if (status.authenticated && status.profile) {
    activateProfile(status.profile);
    return;
  }
  state.authSetupRequired = status.setup_required === true;
  setAuthMode(state.authSetupRequired ? 'register' : 'login');
  if (sessionEnded && !state.authSetupRequired) showGateError(SESSION_ENDED_TEXT);
  document.body.dataset.gate = state.authMode;
  $('auth-username').focus();
}

boot();
