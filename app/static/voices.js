// The voices view: microphone recording (converted to WAV in the page), the upload form, and the
// lists of voice profiles and song templates (takes). Pure rules live in voices-core.js.
import {
  NO_RECORDING_DATA, RECORDING_SLICE_MS, VOICE_TABS, containerExtension, deleteQuestion, elapsedText, encodeWav,
  microphoneConstraints, microphoneOptions, recordingFileName, recordingType, savedRecordingName,
  takeCounterText, voiceCounterText,
} from './voices-core.js?v=1.1.5';
import { tabAfterKey } from './shell-core.js?v=1.1.5';
import { DELETE_QUESTION, api, appConfirm, showTab, toast, viewHooks, workspaceState } from './ui.js?v=1.1.5';

const $ = (id) => document.getElementById(id);

const view = {
  tab: 'upload',
  // Recording state: recorder and stream while recording, the finished file and its preview URL.
  recorder: null,
  stream: null,
  chunks: [],
  recording: null,
  previewUrl: '',
  startedAt: 0,
  timer: null,
  saving: false,
};

// ---------------------------------------------------------------------------------------------
// Tabs

function setTab(tab, { focus = false } = {}) {
  view.tab = VOICE_TABS.includes(tab) ? tab : 'upload';
  showTab('data-voice-tab', 'voice-tab', VOICE_TABS, view.tab);
  if (focus) document.querySelector(`[data-voice-tab="${view.tab}"]`).focus();
}

function onTabKey(event) {
  const next = tabAfterKey(VOICE_TABS, view.tab, event.key);
  if (!next) return;
  event.preventDefault();
  setTab(next, { focus: true });
  workspaceState.requestSave();
}

// ---------------------------------------------------------------------------------------------
// Lists

function card(entry, kind) {
  const item = document.createElement('li');
  item.className = 'card';
  item.dataset.id = entry.id;
  const title = document.createElement('strong');
  title.setAttribute('translate', 'no');
  title.textContent = entry.name || '';
  const original = document.createElement('span');
  original.className = 'hint';
  original.setAttribute('translate', 'no');
  original.textContent = entry.original_name || '';
  const audio = document.createElement('audio');
  audio.controls = true;
  audio.preload = 'none';
  audio.src = entry.preview_url || '';
  audio.setAttribute('aria-label', entry.name || 'Aufnahme');
  const actions = document.createElement('div');
  actions.className = 'row';
  if (kind === 'take') {
    const choose = document.createElement('button');
    choose.type = 'button';
    choose.className = 'button';
    choose.textContent = 'Als Referenz wählen';
    choose.addEventListener('click', () => chooseTakeAsReference(entry));
    actions.append(choose);
  }
  const remove = document.createElement('button');
  remove.type = 'button';
  remove.className = 'button ghost';
  remove.textContent = 'Entfernen';
  remove.addEventListener('click', () => removeEntry(entry, kind));
  actions.append(remove);
  item.append(title, original, audio, actions);
  return item;
}

async function loadVoices() {
  try {
    const voices = await api('/api/voices');
    const list = Array.isArray(voices) ? voices : [];
    $('voice-list').replaceChildren(...list.map((voice) => card(voice, 'voice')));
    $('voice-count').textContent = voiceCounterText(list.length);
  } catch (error) {
    toast(`Stimmen konnten nicht geladen werden: ${error.message}`, 'error', { fromServer: error.status > 0 });
  }
}

async function loadTakes() {
  try {
    const takes = await api('/api/takes');
    const list = Array.isArray(takes) ? takes : [];
    $('take-list').replaceChildren(...list.map((take) => card(take, 'take')));
    $('take-count').textContent = takeCounterText(list.length);
  } catch (error) {
    toast(`Gesangsaufnahmen konnten nicht geladen werden: ${error.message}`, 'error', { fromServer: error.status > 0 });
  }
}

async function removeEntry(entry, kind) {
  if (!await appConfirm(deleteQuestion(kind, entry.name), { ...DELETE_QUESTION, confirmText: 'Entfernen' })) return;
  try {
    await api(`/api/${kind === 'voice' ? 'voices' : 'takes'}/${encodeURIComponent(entry.id)}`, { method: 'DELETE' });
    await (kind === 'voice' ? loadVoices() : loadTakes());
  } catch (error) {
    toast(`Löschen fehlgeschlagen: ${error.message}`, 'error', { fromServer: error.status > 0 });
  }
}

async function chooseTakeAsReference(take) {
  document.querySelector('.nav-item[data-view="create"]').click();
  // The creation view reloads its takes on entering; a second load makes sure the new take is there.
  await viewHooks.create.enter?.();
  // The take's choices (sound reference, cover, continuation) sit on the source tab.
  document.querySelector('[data-creator-tab="reference"]')?.click();
  const select = $('take-select');
  select.value = take.id;
  select.dispatchEvent(new Event('change', { bubbles: true }));
  toast(`„${take.name}“ ist als Referenz ausgewählt. Wähle darunter Klangreferenz, Cover oder Fortsetzen.`, 'success');
}

// ---------------------------------------------------------------------------------------------
// Upload form

async function submitVoiceForm(event) {
  event.preventDefault();
  const file = $('voice-file').files[0];
  if (!file) {
    toast('Bitte wähle eine Audioaufnahme aus.', 'error');
    return;
  }
  if (!$('voice-consent').checked) {
    toast('Bitte bestätige die Nutzungsberechtigung.', 'error');
    return;
  }
  const form = new FormData();
  form.append('name', $('voice-name').value.trim() || 'Meine Stimme');
  form.append('consent', 'true');
  form.append('audio', file, file.name);
  $('voice-submit').disabled = true;
  try {
    await api('/api/voices', { method: 'POST', body: form });
    $('voice-file').value = '';
    toast('Dein Stimmenprofil wurde gespeichert.', 'success');
    await Promise.allSettled([loadVoices(), viewHooks.create.startupLoad?.()]);
  } catch (error) {
    toast(`Upload fehlgeschlagen: ${error.message}`, 'error', { fromServer: error.status > 0 });
  } finally {
    $('voice-submit').disabled = false;
  }
}

// ---------------------------------------------------------------------------------------------
// Recording

function setIndicator(text) {
  $('recording-indicator').textContent = text;
}

function showRecordingControls() {
  const recording = Boolean(view.recorder);
  const ready = Boolean(view.recording);
  $('recording-toggle').textContent = recording ? '■ Aufnahme stoppen' : '● Aufnahme starten';
  $('recording-toggle').classList.toggle('recording', recording);
  for (const id of ['recording-save-voice', 'recording-save-take', 'recording-discard']) $(id).disabled = !ready || view.saving;
  $('recording-preview').hidden = !ready;
}

function releaseStream() {
  for (const track of view.stream?.getTracks() || []) track.stop();
  view.stream = null;
  window.clearInterval(view.timer);
  view.timer = null;
}

function resetRecording({ keepIndicator = false } = {}) {
  releaseStream();
  view.recorder = null;
  view.chunks = [];
  view.recording = null;
  if (view.previewUrl) URL.revokeObjectURL(view.previewUrl);
  view.previewUrl = '';
  $('recording-preview').removeAttribute('src');
  $('recording-time').textContent = '00:00';
  if (!keepIndicator) setIndicator('BEREIT');
  showRecordingControls();
}

async function refreshMicrophones() {
  const select = $('microphone-select');
  const chosen = select.value;
  let devices = [];
  try {
    devices = await navigator.mediaDevices.enumerateDevices();
  } catch {
    devices = [];
  }
  const options = microphoneOptions(devices).map(({ value, label }) => new Option(label, value));
  select.replaceChildren(...options);
  if (options.some((option) => option.value === chosen)) select.value = chosen;
}

async function decodeToWav(blob) {
  const Context = window.AudioContext || window.webkitAudioContext;
  const context = new Context();
  try {
    const decoded = await context.decodeAudioData(await blob.arrayBuffer());
    const channels = [];
    for (let index = 0; index < Math.min(decoded.numberOfChannels, 2); index += 1) channels.push(decoded.getChannelData(index));
    return new Blob([encodeWav(channels, decoded.sampleRate)], { type: 'audio/wav' });
  } finally {
    context.close().catch(() => {});
  }
}

async function finishRecording(recorder) {
  releaseStream();
  view.recorder = null;
  setIndicator('WIRD AUFBEREITET');
  showRecordingControls();
  const type = recorder.mimeType || 'audio/webm';
  const recorded = new Blob(view.chunks, { type });
  view.chunks = [];
  if (!recorded.size) {
    resetRecording();
    toast(`Aufnahme fehlgeschlagen: ${NO_RECORDING_DATA}`, 'error');
    return;
  }
  const name = $('recording-name').value;
  let file;
  try {
    file = new File([await decodeToWav(recorded)], recordingFileName(name, 'wav'), { type: 'audio/wav' });
  } catch (error) {
    console.warn('Aufnahme konnte nicht in WAV umgewandelt werden:', error);
    file = new File([recorded], recordingFileName(name, containerExtension(type)), { type });
  }
  view.recording = file;
  view.previewUrl = URL.createObjectURL(file);
  $('recording-preview').src = view.previewUrl;
  setIndicator('AUFNAHME BEREIT');
  showRecordingControls();
  toast('Aufnahme ist bereit. Du kannst sie anhören und in beiden Bereichen speichern.', 'success');
}

async function toggleRecording() {
  if (view.recorder) {
    if (view.recorder.state !== 'inactive') view.recorder.stop();
    return;
  }
  if (!navigator.mediaDevices?.getUserMedia || typeof window.MediaRecorder !== 'function') {
    toast('Dein Browser unterstützt keine direkte Mikrofonaufnahme. Bitte nutze Edge oder Chrome.', 'error');
    return;
  }
  resetRecording();
  try {
    view.stream = await navigator.mediaDevices.getUserMedia(microphoneConstraints($('microphone-select').value));
    await refreshMicrophones();
    const type = recordingType((candidate) => window.MediaRecorder.isTypeSupported(candidate));
    const recorder = new MediaRecorder(view.stream, type ? { mimeType: type } : undefined);
    recorder.addEventListener('dataavailable', (event) => { if (event.data?.size) view.chunks.push(event.data); });
    recorder.addEventListener('stop', () => { finishRecording(recorder); });
    recorder.start(RECORDING_SLICE_MS);
    view.recorder = recorder;
    view.startedAt = Date.now();
    view.timer = window.setInterval(() => { $('recording-time').textContent = elapsedText(Date.now() - view.startedAt); }, RECORDING_SLICE_MS);
    setIndicator('● AUFNAHME LÄUFT');
    showRecordingControls();
  } catch (error) {
    resetRecording();
    toast(`Mikrofon konnte nicht gestartet werden: ${error.message}`, 'error', { fromServer: true });
  }
}

async function saveRecording(role) {
  if (!view.recording) return;
  if (!$('recording-consent').checked) {
    toast('Bitte bestätige die Nutzungsberechtigung.', 'error');
    return;
  }
  const form = new FormData();
  form.append('name', savedRecordingName($('recording-name').value, role));
  form.append('consent', 'true');
  form.append('audio', view.recording, view.recording.name);
  view.saving = true;
  showRecordingControls();
  try {
    await api(role === 'voice' ? '/api/voices' : '/api/takes', { method: 'POST', body: form });
    if (role === 'voice') {
      toast('Dein Stimmenprofil wurde gespeichert.', 'success');
      await loadVoices();
    } else {
      toast('Deine Gesangsaufnahme wurde als Songvorlage gespeichert.', 'success');
      await loadTakes();
    }
    viewHooks.create.startupLoad?.();
  } catch (error) {
    toast(`Upload fehlgeschlagen: ${error.message}`, 'error', { fromServer: error.status > 0 });
  } finally {
    view.saving = false;
    showRecordingControls();
  }
}

// ---------------------------------------------------------------------------------------------
// Wiring

function init() {
  for (const button of document.querySelectorAll('[data-voice-tab]')) {
    button.addEventListener('click', () => {
      setTab(button.dataset.voiceTab);
      workspaceState.requestSave();
    });
    button.addEventListener('keydown', onTabKey);
  }
  $('voice-form').addEventListener('submit', submitVoiceForm);
  $('recording-toggle').addEventListener('click', toggleRecording);
  $('recording-save-voice').addEventListener('click', () => saveRecording('voice'));
  $('recording-save-take').addEventListener('click', () => saveRecording('take'));
  $('recording-discard').addEventListener('click', () => resetRecording());
  workspaceState.provide('voices', {
    save: () => ({ voiceTab: view.tab }),
    restore: (workspace) => setTab(workspace.voiceTab),
  });
  Object.assign(viewHooks.voices, {
    enter: () => Promise.allSettled([loadVoices(), loadTakes()]),
  });
  setTab('upload');
  showRecordingControls();
}

init();
