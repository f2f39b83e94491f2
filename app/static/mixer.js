// The mixing desk: a stereo mix or an AI remaster of a library song as a new version, a passage
// repaint, single sound effects with their engine status, and the insertion of an effect into a
// song. The rules live in library-core.js; this module reads and writes the page.
import {
  EFFECT_EXAMPLES, REFUSALS, configRefreshMs, effectEngineBadge, effectEngineText, effectOverrides,
  effectPositionMax, effectRefusal, isEffect, mixBody, remasterOverrides, repaintOverrides, repaintRefusal, vocalFxBadge,
} from './library-core.js?v=1.1.5';
import { openView } from './library.js?v=1.1.5';
import { tabAfterKey } from './shell-core.js?v=1.1.5';
import { api, setMessage, showTab, toast, viewHooks, workspaceState } from './ui.js?v=1.1.5';

const $ = (id) => document.getElementById(id);

const EDIT_TABS = ['mix', 'repaint'];
const EFFECT_TABS = ['generate', 'insert'];
const germanNumber = (value) => Number(value).toLocaleString('de-DE', { maximumFractionDigits: 1 });
// A gain reads as a change: a raise carries its "+".
const gain = (value) => `${Number(value) > 0 ? '+' : ''}${germanNumber(value)} dB`;
const SLIDERS = Object.freeze({
  'mix-volume': gain,
  'mix-bass': gain,
  'mix-treble': gain,
  'mix-reverb': (value) => `${germanNumber(value)} %`,
  'effect-position': (value) => `${germanNumber(value)} s`,
  'effect-gain': gain,
});

const view = {
  songs: [],
  editTab: 'mix',
  effectTab: 'generate',
  configTimer: null,
  busy: false,
  effectReady: false,
  // A song asked for before the list held it (a new version that the next load brings).
  pendingSongId: '',
};

function requestSave() {
  workspaceState.requestSave();
}

function songById(id) {
  return view.songs.find((song) => song.id === id) || null;
}

function fillSelect(select, songs, emptyLabel) {
  const previous = select.value;
  const options = [new Option(emptyLabel, '')];
  for (const song of songs) {
    const option = new Option(`${song.favorite ? '★ ' : ''}${song.title || 'Ohne Titel'}`, song.id);
    option.setAttribute('translate', 'no');
    options.push(option);
  }
  select.replaceChildren(...options);
  select.value = songs.some((song) => song.id === previous) ? previous : '';
}

function updateReadouts() {
  for (const [id, format] of Object.entries(SLIDERS)) $(`${id}-value`).textContent = format($(id).value);
}

/** Takes the library list as the library view loaded it. */
function setLibrarySongs(songs) {
  view.songs = Array.isArray(songs) ? songs : [];
  const full = view.songs.filter((song) => !isEffect(song));
  fillSelect($('mixer-song-select'), full, 'Song auswählen …');
  fillSelect($('effect-target-song'), full, 'Zielsong auswählen …');
  fillSelect($('effect-source-song'), view.songs.filter(isEffect), 'Soundeffekt auswählen …');
  if (view.pendingSongId && songById(view.pendingSongId)) {
    const id = view.pendingSongId;
    view.pendingSongId = '';
    openSong(id);
    return;
  }
  showSong();
  showTarget();
  showEffect();
}

function setPreview(audio, song) {
  if (!song) {
    audio.hidden = true;
    audio.removeAttribute('src');
    return;
  }
  const source = song.audio_url || `/api/songs/${encodeURIComponent(song.id)}/audio`;
  if (audio.getAttribute('src') !== source) audio.src = source;
  audio.hidden = false;
}

function showSong() {
  setPreview($('mixer-preview'), songById($('mixer-song-select').value));
}

function showTarget() {
  const slider = $('effect-position');
  slider.max = String(effectPositionMax(songById($('effect-target-song').value)));
  if (Number(slider.value) > Number(slider.max)) slider.value = slider.max;
  updateReadouts();
}

function showEffect() {
  const effect = songById($('effect-source-song').value);
  setPreview($('effect-preview'), effect);
  const line = $('effect-source-description');
  line.hidden = !effect;
  if (effect) {
    const text = effectEngineText(effect);
    line.textContent = text;
    line.setAttribute('translate', text === 'Keine Modellbeschreibung gespeichert.' ? 'yes' : 'no');
  }
}

function onSongChosen() {
  const id = $('mixer-song-select').value;
  showSong();
  if (id) {
    $('effect-target-song').value = id;
    showTarget();
  }
}

/** Opens a song in the desk, or an effect in the insertion tab. */
function openSong(id) {
  const song = songById(id);
  if (!song) {
    view.pendingSongId = id;
    return;
  }
  if (isEffect(song)) {
    $('effect-source-song').value = id;
    showEffect();
    setEffectTab('insert');
  } else {
    $('mixer-song-select').value = id;
    onSongChosen();
    setEditTab('mix');
  }
  requestSave();
}

function setEditTab(tab) {
  view.editTab = EDIT_TABS.includes(tab) ? tab : 'mix';
  showTab('data-mixer-tab', 'mixer-tab', EDIT_TABS, view.editTab);
}

function setEffectTab(tab) {
  view.effectTab = EFFECT_TABS.includes(tab) ? tab : 'generate';
  showTab('data-effect-tab', 'effect-tab', EFFECT_TABS, view.effectTab);
}

// ---------------------------------------------------------------------------------------------
// Rendering a new version

async function newVersion(button, request, { success, prefix }) {
  if (view.busy) return;
  view.busy = true;
  button.disabled = true;
  try {
    const song = await request();
    view.pendingSongId = song.id;
    await viewHooks.library.reload?.();
    openSong(song.id);
    toast(success, 'success');
  } catch (error) {
    toast(`${prefix}${error.message}`, 'error', { fromServer: true });
  } finally {
    view.busy = false;
    button.disabled = false;
  }
}

function renderMix() {
  const song = songById($('mixer-song-select').value);
  if (!song) {
    toast(REFUSALS.noSong, 'error');
    return;
  }
  const body = mixBody({ volume: $('mix-volume').value, bass: $('mix-bass').value, treble: $('mix-treble').value, reverb: $('mix-reverb').value });
  newVersion($('mixer-render'), () => api(`/api/songs/${encodeURIComponent(song.id)}/mix`, { method: 'POST', json: body }),
    { success: 'Neue Mix-Version wurde in der Bibliothek gespeichert.', prefix: 'Mix fehlgeschlagen: ' });
}

function insertEffect() {
  const target = $('effect-target-song').value;
  const effect = $('effect-source-song').value;
  if (!target || !effect) {
    toast(REFUSALS.insertChoice, 'error');
    return;
  }
  const body = { effect_song_id: effect, position_seconds: Number($('effect-position').value), gain_db: Number($('effect-gain').value) };
  newVersion($('effect-insert'), () => api(`/api/songs/${encodeURIComponent(target)}/insert-effect`, { method: 'POST', json: body }),
    { success: 'Soundeffekt wurde eingefügt und als neue Songversion gespeichert.', prefix: 'Soundeffekt konnte nicht eingefügt werden: ' });
}

function remasterSong() {
  const song = songById($('mixer-song-select').value);
  if (!song) {
    toast(REFUSALS.noSong, 'error');
    return;
  }
  const noiseReduction = document.getElementById('noise-reduction')?.value || 'balanced';
  openView('create');
  viewHooks.create.startGeneration?.(remasterOverrides(song, { strength: Number($('mixer-remaster-strength').value), noiseReduction }));
}

function repaint() {
  const song = songById($('mixer-song-select').value);
  const input = { songId: song?.id || '', start: $('repaint-start').value, end: $('repaint-end').value, prompt: $('repaint-prompt').value };
  const refusal = repaintRefusal(input);
  if (refusal) {
    toast(refusal, 'error');
    return;
  }
  openView('create');
  viewHooks.create.startGeneration?.(repaintOverrides(song, input));
}

async function generateEffect() {
  const prompt = $('effect-prompt').value;
  const refusal = effectRefusal(prompt);
  if (refusal) {
    toast(refusal, 'error');
    return;
  }
  // Effects started here report to the desk's own panel; the creation view keeps its own runs.
  viewHooks.mixer.effectProgress = effectProgress;
  const button = $('effect-generate');
  button.disabled = true;
  try {
    await viewHooks.create.startGeneration?.(effectOverrides({
      title: $('effect-title').value, prompt, language: $('effect-prompt-language').value, duration: $('effect-duration').value,
    }));
  } finally {
    delete viewHooks.mixer.effectProgress;
    button.disabled = !view.effectReady;
    if (!$('effect-progress').classList.contains('failed')) $('effect-progress').hidden = true;
  }
}

// The creation view reports sound-effect progress here.
const effectProgress = {
  show(percent, title, state, { detail = '', fromServer = false } = {}) {
    const panel = $('effect-progress');
    panel.hidden = false;
    panel.classList.toggle('failed', state === 'FEHLER');
    $('effect-progress-bar').value = percent;
    $('effect-progress-bar').textContent = `${percent} %`;
    $('effect-progress-percent').textContent = `${percent} %`;
    $('effect-progress-state').textContent = state;
    $('effect-progress-title').textContent = title;
    setMessage($('effect-progress-detail'), detail, { fromServer });
  },
  notes() {},
};

// ---------------------------------------------------------------------------------------------
// Engine status

async function loadConfig() {
  window.clearTimeout(view.configTimer);
  view.configTimer = null;
  let config = null;
  try {
    config = await api('/api/config');
  } catch (error) {
    console.warn('Konfiguration konnte nicht geladen werden:', error);
    config = null;
  }
  const effect = effectEngineBadge(config);
  const badge = $('effect-engine-status');
  badge.textContent = effect.text;
  badge.className = `status-pill ${effect.ready ? 'connected' : effect.state === 'installing' ? 'pending' : 'offline'}`;
  const detail = $('effect-engine-detail');
  setMessage(detail, effect.ready ? '' : effect.detail.join('\n'), { fromServer: true });
  detail.hidden = effect.ready || !effect.detail.length;
  view.effectReady = effect.ready;
  if (!viewHooks.mixer.effectProgress) $('effect-generate').disabled = !effect.ready;
  const vocal = vocalFxBadge(config);
  const vocalBadge = $('vocal-fx-status');
  if (vocalBadge) {
    vocalBadge.textContent = vocal.text;
    vocalBadge.dataset.state = vocal.state;
  }
  const wait = configRefreshMs(config);
  if (wait) view.configTimer = window.setTimeout(loadConfig, wait);
}

// ---------------------------------------------------------------------------------------------
// Wiring

function onTabKey(event, tabs, current, set, attribute) {
  const next = tabAfterKey(tabs, current(), event.key);
  if (!next) return;
  event.preventDefault();
  set(next);
  document.querySelector(`[${attribute}="${next}"]`).focus();
  requestSave();
}

function wire() {
  const section = $('view-mixer');
  section.addEventListener('input', (event) => {
    if (Object.prototype.hasOwnProperty.call(SLIDERS, event.target.id)) updateReadouts();
  });
  section.addEventListener('change', (event) => {
    switch (event.target.id) {
      case 'mixer-song-select': onSongChosen(); break;
      case 'effect-target-song': showTarget(); break;
      case 'effect-source-song': showEffect(); break;
      default: break;
    }
  });
  for (const button of document.querySelectorAll('[data-mixer-tab]')) {
    button.addEventListener('click', () => { setEditTab(button.dataset.mixerTab); requestSave(); });
    button.addEventListener('keydown', (event) => onTabKey(event, EDIT_TABS, () => view.editTab, setEditTab, 'data-mixer-tab'));
  }
  for (const button of document.querySelectorAll('[data-effect-tab]')) {
    button.addEventListener('click', () => { setEffectTab(button.dataset.effectTab); requestSave(); });
    button.addEventListener('keydown', (event) => onTabKey(event, EFFECT_TABS, () => view.effectTab, setEffectTab, 'data-effect-tab'));
  }
  const examples = EFFECT_EXAMPLES.map(([label], index) => {
    const chip = document.createElement('button');
    chip.type = 'button';
    chip.className = 'chip';
    chip.dataset.effectExample = String(index);
    chip.textContent = label;
    return chip;
  });
  $('effect-examples').replaceChildren(...examples);
  $('effect-examples').addEventListener('click', (event) => {
    const chip = event.target instanceof Element ? event.target.closest('[data-effect-example]') : null;
    if (!chip) return;
    const [, text] = EFFECT_EXAMPLES[Number(chip.dataset.effectExample)];
    $('effect-prompt').value = text;
    $('effect-prompt').dispatchEvent(new Event('input', { bubbles: true }));
  });
  $('mixer-render').addEventListener('click', renderMix);
  $('mixer-remaster').addEventListener('click', remasterSong);
  $('repaint-run').addEventListener('click', repaint);
  $('effect-generate').addEventListener('click', generateEffect);
  $('effect-insert').addEventListener('click', insertEffect);

  workspaceState.provide('mixer', {
    save: () => ({ effectTab: view.effectTab, mixerEditTab: view.editTab }),
    restore: (workspace) => {
      setEditTab(workspace.mixerEditTab);
      setEffectTab(workspace.effectTab);
    },
  });

  Object.assign(viewHooks.mixer, {
    setLibrarySongs,
    openSong,
    enter: () => viewHooks.library.reload?.(),
    startupLoad: loadConfig,
  });
}

wire();
setEditTab('mix');
setEffectTab('generate');
updateReadouts();
