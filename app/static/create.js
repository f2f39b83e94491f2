// The creation view: the brief, references and settings of a song, the generation request with
// its refusals, task polling with progress, and the finished variants with a player. The rules
// behind the controls live in create-core.js; this module reads and writes the page.
import {
  DESCRIPTION_LIMIT, FAVOURITE_LIMIT, GPU_FAILURE_ADVICE, INSTRUMENTAL_VOICE_QUESTION, INSTRUMENT_DEFAULTS,
  EFFECT_AMOUNT_DEFAULT, LM_CONTROL_IDS, LYRICS_LIMIT, POLL_LIMIT, REFERENCE_LIMIT_BYTES, TIP_STORAGE_KEY,
  buildGenerationRequest, counterText, createStrengthMemory, downloadName, expertControlsEnabled, failureText,
  favouriteCounterText, favouriteLoadPlan, fileSummary, firstLine, generationNotes, isSoundEffectRequest,
  lmControlsEnabled, lyricsToast, modelFamily, modelNames, needsInstrumentalConfirmation, nextTipIndex,
  pollWaitMs, presetInText, referenceName, refusalOf, resultHeading, sliderReadout, sourceState, stepLimit,
  stepsAfterFamilyChange, strengthControl, successToast, taskDetail, taskProgressPercent, taskStateLabel,
  variantFacts, variantNumber, variantTitle,
} from './create-core.js?v=1.1.5';
import { CREATION_TIPS, DEFAULT_STYLE_CATEGORY, QUICK_CHIPS, STYLE_CATEGORIES } from './style-presets.js?v=1.1.5';
import { tabAfterKey } from './shell-core.js?v=1.1.5';
import {
  DELETE_QUESTION, api, appConfirm, appPrompt, setMessage, showTab, toast, viewHooks, workspaceState,
} from './ui.js?v=1.1.5';

const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((resolve) => { window.setTimeout(resolve, ms); });

const TABS = ['idea', 'lyrics', 'reference', 'sound', 'production'];
const SLIDER_IDS = ['cover-strength', 'vocal-gain', 'drums-presence', 'guitar-drive', 'bass-presence',
  'percussion-presence', 'epiano-presence', 'vocal-effect-amount', 'lm-temperature', 'lm-cfg-scale'];
const COUNTERS = [['description', DESCRIPTION_LIMIT], ['style-prompt', DESCRIPTION_LIMIT], ['lyrics', LYRICS_LIMIT]];
const GENERATE_LABEL = 'Song erstellen';
const GENERATE_BUSY_LABEL = 'Song wird vorbereitet …';

// Ids of every control the request reads; checkboxes are read as booleans.
const CONTROL_IDS = [
  'description', 'style-prompt', 'exclude', 'lyrics-theme', 'lyrics', 'song-title', 'language', 'instrumental',
  'voice-select', 'vocal-gender', 'vocal-style', 'take-select', 'library-source-select', 'source-mode',
  'cover-strength', 'keep-original-vocal', 'vocal-gain', 'drums-presence', 'guitar-drive', 'bass-presence',
  'percussion-presence', 'epiano-presence', 'vocal-effect', 'vocal-effect-amount', 'opening-style',
  'noise-reduction', 'bpm', 'key-scale', 'time-signature', 'duration', 'batch-size', 'audio-format', 'use-format',
  'thinking', 'dit-model', 'inference-steps', 'guidance-scale', 'dit-shift', 'use-adg', 'lm-temperature',
  'lm-cfg-scale', 'lm-top-k', 'lm-top-p', 'lm-repetition-penalty', 'lm-negative-prompt', 'use-cot-caption',
  'guitar-realism', 'human-performance', 'natural-sound', 'guitar-tone', 'guitar-role', 'band-feel',
  'infer-method', 'random-seed', 'seed',
];

const view = {
  mode: 'simple',
  tab: 'idea',
  category: DEFAULT_STYLE_CATEGORY,
  preset: '',
  lastSongId: '',
  defaultModel: '',
  family: null,
  stepsEdited: false,
  shiftEdited: false,
  sourceMode: 'cover',
  strength: createStrengthMemory(),
  favourites: [],
  songs: [],
  results: [],
  generating: false,
  writingLyrics: false,
  uploading: false,
  referenceFile: null,
  referencePreviewUrl: '',
  recorder: null,
};

// ---------------------------------------------------------------------------------------------
// Reading and small helpers

function readControls() {
  const values = {};
  for (const id of CONTROL_IDS) {
    const element = $(id);
    if (!element) continue;
    values[id] = element.type === 'checkbox' ? element.checked : element.value;
  }
  return values;
}

function setValue(id, value, { notify = true } = {}) {
  const element = $(id);
  element.value = String(value);
  if (notify) element.dispatchEvent(new Event('input', { bubbles: true }));
}

function fillSelect(select, entries, emptyLabel) {
  const previous = select.value;
  const options = [new Option(emptyLabel, '')];
  for (const { value, label } of entries) {
    const option = new Option(label, value);
    option.setAttribute('translate', 'no');
    options.push(option);
  }
  select.replaceChildren(...options);
  select.value = entries.some((entry) => entry.value === previous) ? previous : '';
}

function requestSave() {
  workspaceState.requestSave();
}

function updateCounters() {
  for (const [id, limit] of COUNTERS) $(`${id}-counter`).textContent = counterText($(id).value, limit);
}

function updateSliderReadouts() {
  for (const id of SLIDER_IDS) $(`${id}-value`).textContent = sliderReadout(id, $(id).value);
}

// ---------------------------------------------------------------------------------------------
// Mode, tabs and style library

function setMode(mode) {
  view.mode = mode === 'custom' ? 'custom' : 'simple';
  const simple = view.mode === 'simple';
  $('simple-panel').hidden = !simple;
  $('custom-panel').hidden = simple;
  for (const [id, active] of [['mode-simple', simple], ['mode-custom', !simple]]) {
    $(id).classList.toggle('active', active);
    $(id).setAttribute('aria-pressed', String(active));
  }
}

function setTab(tab) {
  view.tab = TABS.includes(tab) ? tab : 'idea';
  showTab('data-creator-tab', 'creator-tab', TABS, view.tab);
}

function renderCategories() {
  const buttons = STYLE_CATEGORIES.map((category) => {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'style-category';
    button.dataset.styleCategory = category.id;
    button.textContent = category.label;
    const active = category.id === view.category;
    button.classList.toggle('active', active);
    button.setAttribute('aria-pressed', String(active));
    return button;
  });
  $('style-categories').replaceChildren(...buttons);
}

function renderPresets() {
  const category = STYLE_CATEGORIES.find((entry) => entry.id === view.category) || STYLE_CATEGORIES[0];
  const buttons = category.presets.map(([name, prompt]) => {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'style-preset';
    button.dataset.stylePreset = name;
    button.setAttribute('translate', 'no');
    button.title = prompt;
    button.textContent = name;
    const selected = name === view.preset;
    button.classList.toggle('selected', selected);
    button.setAttribute('aria-pressed', String(selected));
    return button;
  });
  $('style-preset-list').replaceChildren(...buttons);
}

function setCategory(id) {
  view.category = STYLE_CATEGORIES.some((entry) => entry.id === id) ? id : DEFAULT_STYLE_CATEGORY;
  renderCategories();
  renderPresets();
}

function presetPrompt(name) {
  for (const category of STYLE_CATEGORIES) {
    const found = category.presets.find(([preset]) => preset === name);
    if (found) return found[1];
  }
  return null;
}

function selectPreset(name) {
  const prompt = presetPrompt(name);
  if (prompt === null) return;
  view.preset = name;
  setValue('style-prompt', prompt);
  setValue('description', prompt);
  renderPresets();
  toast(`${name} ausgewählt und übernommen.`, 'success', { fromServer: false });
  requestSave();
}

function onBriefEdited(event) {
  if (view.preset && !presetInText(view.preset, event.target.value)) {
    view.preset = '';
    renderPresets();
  }
}

// ---------------------------------------------------------------------------------------------
// Dependent controls

function updateLmControls() {
  const enabled = lmControlsEnabled({
    thinking: $('thinking').checked, sourceMode: $('source-mode').value,
    takeId: $('take-select').value, songId: $('library-source-select').value,
  });
  for (const id of LM_CONTROL_IDS) $(id).disabled = !enabled;
  const fixedSeed = !$('random-seed').checked;
  $('seed').disabled = !fixedSeed;
  $('seed').required = fixedSeed;
}

function updateSources(changed = '') {
  const next = sourceState({
    takeId: $('take-select').value, songId: $('library-source-select').value, sourceMode: $('source-mode').value,
    keepOriginalVocal: $('keep-original-vocal').checked, instrumental: $('instrumental').checked, changed,
  });
  $('take-select').value = next.takeId;
  $('library-source-select').value = next.songId;
  $('keep-original-vocal').checked = next.keepOriginalVocal;
  $('keep-original-vocal').disabled = !next.keepVocalEnabled;
  for (const id of ['voice-select', 'vocal-gender', 'vocal-style']) $(id).disabled = !next.voiceControlsEnabled;
  const strength = strengthControl({
    sourceMode: $('source-mode').value, voiceId: $('voice-select').value, takeId: next.takeId, songId: next.songId,
  });
  $('cover-strength-field').hidden = !strength.visible;
  $('cover-strength-label').textContent = strength.label;
  updateLmControls();
}

function onSourceModeChanged() {
  const mode = $('source-mode').value;
  if (mode === view.sourceMode) return;
  view.strength.remember(view.sourceMode, $('cover-strength').value);
  const remembered = view.strength.recall(mode);
  if (remembered !== null) $('cover-strength').value = String(remembered);
  view.sourceMode = mode;
  updateSliderReadouts();
  updateSources();
}

function activeModelName() {
  return $('dit-model').value || view.defaultModel;
}

function updateModelControls() {
  const family = modelFamily(activeModelName());
  if (family !== view.family) {
    const next = stepsAfterFamilyChange({
      family, steps: Number($('inference-steps').value), shift: Number($('dit-shift').value),
      stepsEdited: view.stepsEdited, shiftEdited: view.shiftEdited,
    });
    $('inference-steps').value = String(next.steps);
    $('dit-shift').value = String(next.shift);
    view.family = family;
  }
  $('inference-steps').max = String(stepLimit(family));
  const expert = expertControlsEnabled(family);
  for (const id of ['guidance-scale', 'dit-shift', 'use-adg']) $(id).disabled = !expert;
  if (!expert) $('use-adg').checked = false;
  const name = activeModelName();
  const note = $('model-note');
  const available = expert ? 'Guidance, ADG und Shift sind verfügbar.'
    : family === 'turbo' ? 'Turbo-Modell: höchstens 20 Schritte; Guidance, ADG und Shift nur bei Base- und SFT-Modellen.'
      : 'Guidance, ADG und Shift nur bei Base- und SFT-Modellen.';
  const label = document.createElement('span');
  label.textContent = 'Aktives Modell:';
  const model = document.createElement('span');
  model.setAttribute('translate', 'no');
  model.textContent = ` ${name || '–'} · `;
  const rest = document.createElement('span');
  rest.textContent = available;
  note.replaceChildren(label, model, rest);
}

/** Takes the model list of a status check. */
function setModels(models, defaultModel) {
  const names = modelNames(models, defaultModel);
  view.defaultModel = typeof defaultModel === 'string' && defaultModel ? defaultModel : (names[0] || '');
  const select = $('dit-model');
  const previous = select.value;
  const options = [new Option(view.defaultModel ? `Automatisch – ${view.defaultModel}` : 'Automatisch', '')];
  for (const name of names) {
    const option = new Option(name, name);
    option.setAttribute('translate', 'no');
    options.push(option);
  }
  select.replaceChildren(...options);
  select.value = names.includes(previous) ? previous : '';
  updateModelControls();
}

function resetInstruments() {
  for (const [id, value] of Object.entries(INSTRUMENT_DEFAULTS)) $(id).value = String(value);
  $('vocal-effect-amount').value = String(EFFECT_AMOUNT_DEFAULT);
  $('vocal-effect').value = 'none';
  updateSliderReadouts();
  requestSave();
  toast('Instrumenteinstellungen zurückgesetzt.', 'success');
}

// ---------------------------------------------------------------------------------------------
// Voices, takes, library songs and favourites

async function loadVoices() {
  const voices = await api('/api/voices');
  fillSelect($('voice-select'), (Array.isArray(voices) ? voices : []).map((voice) => ({ value: voice.id, label: voice.name })),
    'Standard-KI-Stimme');
}

async function loadTakes() {
  const takes = await api('/api/takes');
  fillSelect($('take-select'), (Array.isArray(takes) ? takes : []).map((take) => ({ value: take.id, label: take.name })),
    'Keine Aufnahme');
  updateSources();
}

async function loadLibrarySongs() {
  setLibrarySongs(await api('/api/library'));
}

/** Takes the library list as another view loaded it. */
function setLibrarySongs(songs) {
  view.songs = (Array.isArray(songs) ? songs : []).filter((song) => song && song.kind !== 'sound_effect');
  fillSelect($('library-source-select'),
    view.songs.map((song) => ({ value: song.id, label: `${song.favorite ? '★ ' : ''}${song.title || 'Ohne Titel'}` })),
    'Kein Bibliothekstitel');
  updateSources();
  showRememberedSong();
}

function renderFavourites() {
  const select = $('style-favorite-select');
  const previous = select.value;
  const empty = view.favourites.length ? 'Gespeicherten Stil laden …' : 'Noch keine eigenen Stile gespeichert';
  fillSelect(select, view.favourites.map((favourite) => ({ value: favourite.id, label: favourite.name })), empty);
  select.value = view.favourites.some((favourite) => favourite.id === previous) ? previous : '';
  $('style-favorite-delete').disabled = !select.value;
  $('style-favorite-counter').textContent = favouriteCounterText(view.favourites.length);
}

async function loadFavourites() {
  try {
    const list = await api('/api/style-favorites');
    view.favourites = Array.isArray(list) ? list : [];
  } catch (error) {
    toast(`Gespeicherte Musikstile konnten nicht geladen werden: ${error.message}`, 'error', { fromServer: true });
  }
  renderFavourites();
}

/** Loads the favourites again and selects `selectId` (a favourite just learned from a song). */
async function reloadFavourites(selectId = '') {
  await loadFavourites();
  if (!selectId || !view.favourites.some((favourite) => favourite.id === selectId)) return;
  $('style-favorite-select').value = selectId;
  $('style-favorite-delete').disabled = false;
  requestSave();
}

/** Fills the creation view from a library song ("Als Vorlage", "Cover"): custom mode, the song as source. */
function applyTemplate(plan) {
  setMode('custom');
  setTab(plan.tab);
  $('library-source-select').value = plan.songId;
  updateSources('song');
  if ($('source-mode').value !== plan.sourceMode) {
    $('source-mode').value = plan.sourceMode;
    onSourceModeChanged();
  }
  setValue('song-title', plan.title);
  setValue('style-prompt', plan.style);
  setValue('lyrics', plan.lyrics);
  updateCounters();
  requestSave();
}

function loadFavourite() {
  const favourite = view.favourites.find((entry) => entry.id === $('style-favorite-select').value);
  $('style-favorite-delete').disabled = !favourite;
  if (!favourite) return;
  const plan = favouriteLoadPlan(favourite, {
    librarySongIds: view.songs.map((song) => song.id), sourceMode: $('source-mode').value,
  });
  setValue('style-prompt', plan.prompt);
  setValue('description', plan.prompt);
  view.preset = plan.preset;
  renderPresets();
  if (plan.sourceSongId) {
    $('library-source-select').value = plan.sourceSongId;
    updateSources('song');
  }
  if ($('source-mode').value !== plan.sourceMode) {
    $('source-mode').value = plan.sourceMode;
    onSourceModeChanged();
  }
  if (plan.tab) setTab(plan.tab);
  toast(plan.message, 'success', { fromServer: false });
  requestSave();
}

async function saveFavourite() {
  const prompt = $('style-prompt').value.trim();
  if (!prompt) {
    toast('Bitte gib zuerst deinen eigenen Musikstil ein.', 'error');
    return;
  }
  const selected = view.favourites.find((entry) => entry.id === $('style-favorite-select').value);
  if (!selected && view.favourites.length >= FAVOURITE_LIMIT) {
    toast('Du kannst höchstens fünf eigene Musikstile speichern. Lösche zuerst einen gespeicherten Stil.', 'error');
    return;
  }
  const answer = await appPrompt('Name für diesen Musikstil:', selected ? selected.name : '', {
    title: 'Musikstil speichern', label: 'Name', confirmText: 'Speichern',
  });
  if (answer === null) return;
  const name = answer.trim();
  if (!name) {
    toast('Bitte gib einen Namen für den Favoriten ein.', 'error');
    return;
  }
  const body = { name, prompt, style_preset: view.preset };
  try {
    const saved = selected
      ? await api(`/api/style-favorites/${encodeURIComponent(selected.id)}`, { method: 'PUT', json: body })
      : await api('/api/style-favorites', { method: 'POST', json: body });
    await loadFavourites();
    $('style-favorite-select').value = saved.id || '';
    $('style-favorite-delete').disabled = !$('style-favorite-select').value;
    toast(`Musikstil „${name}“ gespeichert.`, 'success', { fromServer: false });
  } catch (error) {
    toast(`Musikstil konnte nicht gespeichert werden: ${error.message}`, 'error', { fromServer: true });
  }
}

async function deleteFavourite() {
  const favourite = view.favourites.find((entry) => entry.id === $('style-favorite-select').value);
  if (!favourite) return;
  if (!(await appConfirm(`Gespeicherten Musikstil „${favourite.name}“ löschen?`, DELETE_QUESTION))) return;
  try {
    await api(`/api/style-favorites/${encodeURIComponent(favourite.id)}`, { method: 'DELETE' });
    $('style-favorite-select').value = '';
    await loadFavourites();
  } catch (error) {
    toast(`Musikstil konnte nicht gelöscht werden: ${error.message}`, 'error', { fromServer: true });
  }
}

// ---------------------------------------------------------------------------------------------
// Lyric writer

async function writeLyrics() {
  if (view.writingLyrics) return;
  const brief = (view.mode === 'simple' ? $('description').value : $('style-prompt').value).trim();
  if (Array.from(brief).length < 3) {
    toast('Beschreibe zuerst deinen Song oder wähle einen Musikstil aus.', 'error');
    return;
  }
  const hadLyrics = Boolean($('lyrics').value.trim());
  const button = $('lyrics-write');
  view.writingLyrics = true;
  button.disabled = true;
  button.textContent = 'Songtext wird geschrieben …';
  $('lyrics-status').textContent = 'Die KI schreibt und prüft den Songtext. Das kann einen Moment dauern.';
  try {
    const answer = await api('/api/lyrics', {
      method: 'POST',
      json: {
        prompt: brief,
        style_preset: view.preset,
        theme: $('lyrics-theme').value.trim(),
        title: $('song-title').value.trim(),
        lyrics: $('lyrics').value,
        language: $('language').value,
        vocal_gender: $('voice-select').value ? 'reference' : $('vocal-gender').value,
        vocal_style: $('vocal-style').value,
      },
    });
    if (typeof answer.lyrics !== 'string' || !answer.lyrics.trim()) throw new Error('Die KI hat keinen Songtext zurückgegeben.');
    setValue('lyrics', answer.lyrics);
    if (!$('bpm').value && Number.isFinite(Number(answer.bpm)) && answer.bpm !== null && answer.bpm !== '') setValue('bpm', answer.bpm);
    toast(lyricsToast(answer, hadLyrics), 'success');
  } catch (error) {
    toast(`KI-Textgenerator: ${error.message}`, 'error', { fromServer: error.status > 0 });
  } finally {
    view.writingLyrics = false;
    button.disabled = false;
    button.textContent = '✧ Text mit KI schreiben';
    $('lyrics-status').textContent = '';
  }
}

// ---------------------------------------------------------------------------------------------
// Reference upload and recording

function setReferenceFile(file) {
  view.referenceFile = file || null;
  if (view.referencePreviewUrl) URL.revokeObjectURL(view.referencePreviewUrl);
  view.referencePreviewUrl = '';
  const preview = $('reference-preview');
  if (file) {
    view.referencePreviewUrl = URL.createObjectURL(file);
    preview.src = view.referencePreviewUrl;
    preview.hidden = false;
    $('reference-file-info').textContent = fileSummary(file.name, file.size);
  } else {
    preview.removeAttribute('src');
    preview.hidden = true;
    $('reference-file-info').textContent = '';
  }
  $('reference-upload').disabled = !file || view.uploading;
}

async function uploadReference() {
  const file = view.referenceFile;
  if (!file || view.uploading) return;
  if (!$('reference-consent').checked) {
    toast('Bitte bestätige, dass du diese Aufnahme verwenden darfst.', 'error');
    return;
  }
  if (file.size > REFERENCE_LIMIT_BYTES) {
    toast('Die Datei ist größer als 200 MB.', 'error');
    return;
  }
  const name = referenceName(file.name);
  const form = new FormData();
  form.append('name', name);
  form.append('consent', 'true');
  form.append('audio', file, file.name);
  view.uploading = true;
  $('reference-upload').disabled = true;
  $('reference-status').textContent = 'Referenz wird hochgeladen …';
  try {
    const take = await api('/api/takes', { method: 'POST', body: form });
    await loadTakes();
    $('take-select').value = take.id || '';
    updateSources('take');
    requestSave();
    setReferenceFile(null);
    $('reference-file').value = '';
    toast(`„${take.name || name}“ wurde gespeichert und als Song-Referenz ausgewählt.`, 'success', { fromServer: false });
  } catch (error) {
    toast(`Referenz-Upload fehlgeschlagen: ${error.message}`, 'error', { fromServer: error.status > 0 });
  } finally {
    view.uploading = false;
    $('reference-status').textContent = '';
    $('reference-upload').disabled = !view.referenceFile;
  }
}

async function toggleRecording() {
  const button = $('reference-record');
  if (view.recorder) {
    view.recorder.stop();
    return;
  }
  let stream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({ audio: true });
  } catch (error) {
    toast(`Mikrofon nicht verfügbar: ${error.message}`, 'error', { fromServer: true });
    return;
  }
  const recorder = new MediaRecorder(stream);
  const chunks = [];
  recorder.addEventListener('dataavailable', (event) => { if (event.data.size) chunks.push(event.data); });
  recorder.addEventListener('stop', () => {
    for (const track of stream.getTracks()) track.stop();
    view.recorder = null;
    button.textContent = '● Aufnahme starten';
    button.classList.remove('recording');
    const type = recorder.mimeType || 'audio/webm';
    const stamp = new Date().toISOString().slice(0, 19).replace(/[T:]/g, '-');
    setReferenceFile(new File(chunks, `Aufnahme-${stamp}.webm`, { type }));
  });
  recorder.start();
  view.recorder = recorder;
  button.textContent = '■ Aufnahme beenden';
  button.classList.add('recording');
}

// ---------------------------------------------------------------------------------------------
// Progress, results and the player

function showProgress(percent, title, state, { detail = '', fromServer = false } = {}) {
  const panel = $('generation-progress');
  panel.hidden = false;
  panel.classList.toggle('failed', state === 'FEHLER');
  $('generation-progress-bar').value = percent;
  $('generation-progress-bar').textContent = `${percent} %`;
  $('generation-percent').textContent = `${percent} %`;
  $('generation-state').textContent = state;
  $('generation-title').textContent = title;
  setMessage($('generation-detail'), detail, { fromServer });
  $('generation-detail').setAttribute('translate', 'no');
}

function showNotes(notes) {
  $('generation-notes').replaceChildren(...notes.map((note) => {
    const item = document.createElement('li');
    item.textContent = note;
    return item;
  }));
}

function textSpan(text, { untranslated = false, className = '' } = {}) {
  const span = document.createElement('span');
  if (className) span.className = className;
  if (untranslated) span.setAttribute('translate', 'no');
  span.textContent = text;
  return span;
}

function renderResults(songs, soundEffect) {
  view.results = songs;
  $('generation-results-title').textContent = resultHeading(songs.length, soundEffect);
  const rows = songs.map((song, index) => {
    const row = document.createElement('li');
    row.className = 'result-row';
    row.dataset.songId = song.id;
    const head = document.createElement('div');
    head.className = 'result-head';
    head.append(textSpan(variantNumber(index, songs.length), { untranslated: true, className: 'result-number' }),
      textSpan(variantTitle(song, index), { untranslated: true, className: 'result-title' }));
    const facts = document.createElement('p');
    facts.className = 'result-facts';
    variantFacts(song).forEach((fact, factIndex) => {
      if (factIndex) facts.append(textSpan(' · ', { untranslated: true }));
      facts.append(textSpan(fact));
    });
    const audio = document.createElement('audio');
    audio.controls = true;
    audio.preload = 'none';
    audio.src = song.audio_url || `/api/songs/${encodeURIComponent(song.id)}/audio`;
    audio.addEventListener('play', () => rememberSong(song.id));
    row.append(head, facts, audio);
    const meta = song.metadata && typeof song.metadata === 'object' ? song.metadata : {};
    for (const [key, label] of [['vocal_mix_error', 'Gesangsmischung:'], ['vocal_effect_error', 'Stimm-FX:'],
      ['audio_format_error', 'Audioformat:']]) {
      if (!meta[key]) continue;
      const warning = document.createElement('p');
      warning.className = 'result-warning';
      warning.append(textSpan(label), textSpan(` ${meta[key]}`, { untranslated: true }));
      row.append(warning);
    }
    const link = document.createElement('a');
    link.className = 'button ghost';
    link.href = audio.src;
    link.download = downloadName(song, index);
    link.textContent = 'Herunterladen';
    row.append(link);
    return row;
  });
  $('generation-results-list').replaceChildren(...rows);
  $('generation-results').hidden = songs.length === 0;
  renderPlayer(songs, songs[0]?.id);
}

function renderPlayer(songs, songId) {
  const playable = songs.filter((song) => song && song.id);
  const player = $('creator-player');
  if (!playable.length) {
    player.hidden = true;
    return;
  }
  const current = playable.find((song) => song.id === songId) || playable[0];
  const select = $('creator-player-variant');
  select.replaceChildren(...playable.map((song, index) => new Option(variantTitle(song, index), song.id)));
  select.value = current.id;
  $('creator-player-variant-field').hidden = playable.length < 2;
  $('creator-player-title').textContent = variantTitle(current, playable.indexOf(current));
  const audio = $('creator-player-audio');
  const source = current.audio_url || `/api/songs/${encodeURIComponent(current.id)}/audio`;
  if (audio.getAttribute('src') !== source) audio.src = source;
  player.hidden = false;
  player.dataset.songId = current.id;
  rememberSong(current.id);
}

function rememberSong(id) {
  if (!id || id === view.lastSongId) return;
  view.lastSongId = id;
  requestSave();
}

function showRememberedSong() {
  if (!view.lastSongId || !$('creator-player').hidden) return;
  const song = view.songs.find((entry) => entry.id === view.lastSongId);
  if (song) renderPlayer([song], song.id);
}

// ---------------------------------------------------------------------------------------------
// Generation

class OwnError extends Error {}

function progressTarget(soundEffect) {
  // The mixing desk shows sound effects in its own panel when it offers one.
  const own = { show: showProgress, notes: showNotes };
  return soundEffect && viewHooks.mixer.effectProgress ? viewHooks.mixer.effectProgress : own;
}

/** Follows a task until it ends; resolves with the finished task. */
export async function pollTask(taskId, { soundEffect = false, progress = progressTarget(soundEffect) } = {}) {
  for (let poll = 1; poll <= POLL_LIMIT; poll += 1) {
    await sleep(pollWaitMs(poll));
    const task = await api(`/api/tasks/${encodeURIComponent(taskId)}`);
    if (task.status === 'succeeded') return task;
    if (task.status === 'failed') {
      if (typeof task.error === 'string' && task.error.trim()) throw new Error(task.error);
      throw new OwnError('Die Generierung ist fehlgeschlagen.');
    }
    const percent = taskProgressPercent(task, poll, { soundEffect });
    const title = soundEffect ? 'Soundeffekt wird erzeugt …' : 'Song wird erzeugt …';
    progress.show(percent, title, taskStateLabel(task), { detail: taskDetail(task) });
  }
  throw new OwnError('Zeitlimit erreicht. Prüfe den ACE-Step-Server und dessen Auftragsstatus.');
}

async function finishTask(task, soundEffect) {
  const songs = Array.isArray(task.songs) ? task.songs : [];
  $('generation-progress').hidden = true;
  renderResults(songs, soundEffect);
  await Promise.allSettled([loadLibrarySongs(), Promise.resolve().then(() => viewHooks.library.reload?.())]);
  if (soundEffect && songs[0]) viewHooks.mixer.openSong?.(songs[0].id);
  const message = successToast(songs, soundEffect);
  toast(message.text, message.type);
}

/**
 * Builds the request from the controls, applies `overrides`, refuses what cannot work, sends it
 * and follows the task. Other views call it with their overrides (cover, remaster, sound effect).
 */
export async function startGeneration(overrides = {}) {
  if (view.generating) return;
  const request = buildGenerationRequest(readControls(), { simpleMode: view.mode === 'simple', stylePreset: view.preset }, overrides);
  const refusal = refusalOf(request, { defaultModel: view.defaultModel });
  if (refusal) {
    toast(refusal, 'error');
    return;
  }
  if (needsInstrumentalConfirmation(request) && !(await appConfirm(INSTRUMENTAL_VOICE_QUESTION))) return;
  if (view.generating) return;
  const soundEffect = isSoundEffectRequest(request);
  const progress = progressTarget(soundEffect);
  const button = $('generate-button');
  view.generating = true;
  button.disabled = true;
  button.textContent = GENERATE_BUSY_LABEL;
  $('generation-results').hidden = true;
  progress.notes([]);
  progress.show(3, 'Verbindung zur Musik-KI …', 'AUFTRAG WIRD GESTARTET');
  try {
    const answer = await api('/api/generate', { method: 'POST', json: request });
    progress.show(soundEffect ? 5 : 10, soundEffect ? 'Soundeffekt wird erzeugt …' : 'Song wird erzeugt …', 'IN WARTESCHLANGE',
      { detail: 'Dein Auftrag wartet auf die GPU.' });
    progress.notes(generationNotes(answer, request));
    const task = await pollTask(answer.task_id, { soundEffect, progress });
    await finishTask(task, soundEffect);
  } catch (error) {
    const own = error instanceof OwnError;
    const text = failureText(error.message);
    const fromServer = !own && text !== GPU_FAILURE_ADVICE;
    progress.show(0, 'Generierung fehlgeschlagen', 'FEHLER', { detail: text, fromServer });
    toast(firstLine(text), 'error', { fromServer });
  } finally {
    view.generating = false;
    button.disabled = false;
    button.textContent = GENERATE_LABEL;
  }
}

// ---------------------------------------------------------------------------------------------
// Tips

function showTip() {
  let previous = -1;
  try {
    previous = Number.parseInt(window.localStorage.getItem(TIP_STORAGE_KEY) ?? '-1', 10);
  } catch {
    previous = -1;
  }
  const index = nextTipIndex(previous, CREATION_TIPS.length);
  try {
    window.localStorage.setItem(TIP_STORAGE_KEY, String(index));
  } catch {
    // Without storage a repeat across visits is possible; nothing else changes.
  }
  const [title, text] = CREATION_TIPS[index];
  $('creator-tip-title').textContent = title;
  $('creator-tip-text').textContent = text;
  $('creator-tip').dataset.tipIndex = String(index);
}

// ---------------------------------------------------------------------------------------------
// Wiring

// The shell marks the body once the snapshot is restored; events before come from restoring.
function restoring() {
  return document.body.dataset.workspace !== 'ready';
}

function onFieldInput(event) {
  const { id } = event.target;
  if (COUNTERS.some(([counterId]) => counterId === id)) updateCounters();
  if (SLIDER_IDS.includes(id)) updateSliderReadouts();
  if (id === 'description' || id === 'style-prompt') onBriefEdited(event);
  // A value that the snapshot restores counts as edited when it differs from the page's default.
  if (id === 'inference-steps' || id === 'dit-shift') {
    const edited = !restoring() || event.target.value !== event.target.defaultValue;
    if (id === 'inference-steps') view.stepsEdited = edited;
    else view.shiftEdited = edited;
  }
}

function onFieldChange(event) {
  switch (event.target.id) {
    case 'take-select': updateSources('take'); break;
    case 'library-source-select': updateSources('song'); break;
    case 'source-mode': onSourceModeChanged(); break;
    case 'keep-original-vocal': case 'instrumental': case 'voice-select': updateSources(); break;
    case 'thinking': case 'random-seed': updateLmControls(); break;
    case 'dit-model': updateModelControls(); break;
    case 'style-favorite-select':
      // The snapshot restores the select without the user asking for the favourite again.
      if (restoring()) $('style-favorite-delete').disabled = !event.target.value;
      else loadFavourite();
      break;
    case 'reference-file': setReferenceFile(event.target.files?.[0]); break;
    case 'creator-player-variant': {
      const songs = view.results.length ? view.results : view.songs;
      renderPlayer(songs.length ? songs : [], event.target.value);
      break;
    }
    default: break;
  }
}

function onTabKey(event) {
  const next = tabAfterKey(TABS, view.tab, event.key);
  if (!next) return;
  event.preventDefault();
  setTab(next);
  $(`creator-tab-button-${next}`).focus();
  requestSave();
}

function wire() {
  const section = $('view-create');
  section.addEventListener('input', onFieldInput);
  section.addEventListener('change', onFieldChange);
  $('mode-simple').addEventListener('click', () => { setMode('simple'); requestSave(); });
  $('mode-custom').addEventListener('click', () => { setMode('custom'); requestSave(); });
  for (const button of document.querySelectorAll('[data-creator-tab]')) {
    button.addEventListener('click', () => { setTab(button.dataset.creatorTab); requestSave(); });
    button.addEventListener('keydown', onTabKey);
  }
  $('style-categories').addEventListener('click', (event) => {
    const button = event.target.closest('[data-style-category]');
    if (!button) return;
    setCategory(button.dataset.styleCategory);
    requestSave();
  });
  $('style-preset-list').addEventListener('click', (event) => {
    const button = event.target.closest('[data-style-preset]');
    if (button) selectPreset(button.dataset.stylePreset);
  });
  for (const chip of document.querySelectorAll('[data-quick-chip]')) {
    chip.addEventListener('click', () => {
      const [, prompt] = QUICK_CHIPS[Number(chip.dataset.quickChip)];
      setValue(view.mode === 'simple' ? 'description' : 'style-prompt', prompt);
      requestSave();
    });
  }
  $('style-favorite-save').addEventListener('click', saveFavourite);
  $('style-favorite-delete').addEventListener('click', deleteFavourite);
  $('instrument-reset').addEventListener('click', resetInstruments);
  $('lyrics-write').addEventListener('click', writeLyrics);
  $('reference-upload').addEventListener('click', uploadReference);
  $('reference-record').addEventListener('click', () => {
    toggleRecording().catch((error) => toast(`Aufnahme fehlgeschlagen: ${error.message}`, 'error', { fromServer: true }));
  });
  $('generate-button').addEventListener('click', () => { startGeneration(); });
  $('creator-player-audio').addEventListener('play', () => rememberSong($('creator-player').dataset.songId));

  workspaceState.provide('create', {
    save: () => ({
      creatorTab: view.tab, creatorMode: view.mode, styleCategory: view.category, stylePreset: view.preset,
      creatorLastSongId: view.lastSongId,
    }),
    restore: (workspace) => {
      setMode(workspace.creatorMode);
      setTab(workspace.creatorTab);
      view.preset = presetPrompt(workspace.stylePreset) === null ? '' : workspace.stylePreset;
      setCategory(workspace.styleCategory);
      view.lastSongId = workspace.creatorLastSongId || '';
      showRememberedSong();
    },
  });

  Object.assign(viewHooks.create, {
    isGenerating: () => view.generating,
    showTip,
    setModels,
    startGeneration,
    pollTask,
    setLibrarySongs,
    applyTemplate,
    reloadFavourites,
    enter: () => {
      showTip();
      return loadTakes();
    },
    startupLoad: () => Promise.allSettled([loadVoices(), loadTakes(), loadLibrarySongs(), loadFavourites()]),
  });
}

function init() {
  wire();
  setMode('simple');
  setTab('idea');
  setCategory(DEFAULT_STYLE_CATEGORY);
  renderFavourites();
  updateCounters();
  updateSliderReadouts();
  updateSources();
  updateModelControls();
}

init();
