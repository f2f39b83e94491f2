// The learning view: training datasets, the preflight, preparation and training jobs with their
// status (polled only while the view is open and a job is active), and the finished adapters.
// Texts and rules live in learning-core.js.
import {
  NO_DATASET_TEXT, NO_FILES_TEXT, TRAINING_POLL_MS, adapterParts, controlState, datasetLabel, failureDetail, fileListText, idleText,
  jobActive, jobRequest, jobStatusText, preflightParts, uploadUnknownText,
} from './learning-core.js?v=1.1.5';
import { api, setMessage, setMessageParts, toast, viewHooks } from './ui.js?v=1.1.5';

const $ = (id) => document.getElementById(id);

const view = {
  open: false,
  workspace: null,
  job: null,
  preflight: null,
  pollTimer: null,
  // The status line's source: a preflight result stays until a job shows up.
  preflightLine: null,
};

function failure(prefix, error) {
  const detail = failureDetail(error);
  toast(`${prefix} ${detail}`, 'error', { fromServer: error.status > 0 && detail === error.message });
}

// ---------------------------------------------------------------------------------------------
// Rendering

function renderDatasets(datasets) {
  const select = $('learning-dataset-select');
  const chosen = select.value;
  // The select is not translated (dataset names are the user's); its empty choice is the page's.
  const none = new Option('', '');
  setMessage(none, 'Kein Datensatz');
  const options = [none];
  for (const dataset of datasets) options.push(new Option(datasetLabel(dataset), dataset.id));
  select.replaceChildren(...options);
  if (datasets.some((dataset) => dataset.id === chosen)) select.value = chosen;
  else if (datasets.length === 1) select.value = datasets[0].id;
  $('learning-dataset-empty').hidden = datasets.length > 0;
  $('learning-dataset-list').replaceChildren(...datasets.map((dataset) => {
    const item = document.createElement('li');
    item.className = 'card';
    item.dataset.id = dataset.id;
    item.textContent = datasetLabel(dataset);
    return item;
  }));
}

function renderAdapters(adapters) {
  $('learning-adapter-empty').hidden = adapters.length > 0;
  $('learning-adapter-list').replaceChildren(...adapters.map((adapter) => {
    const [name, variant, created] = adapterParts(adapter);
    const item = document.createElement('li');
    item.className = 'card';
    item.dataset.id = adapter.id;
    const title = document.createElement('strong');
    title.setAttribute('translate', 'no');
    title.textContent = name;
    const facts = document.createElement('span');
    facts.className = 'hint';
    facts.setAttribute('translate', 'no');
    facts.textContent = `${variant} · ${created}`;
    const load = document.createElement('button');
    load.type = 'button';
    load.className = 'button';
    load.textContent = 'In ACE-Step laden';
    load.addEventListener('click', () => loadAdapter(adapter, load));
    item.append(title, facts, load);
    return item;
  }));
}

function renderJob() {
  const job = view.job;
  const line = $('learning-status');
  if (job) setMessage(line, jobStatusText(job), { fromServer: Boolean(job.message) && !jobActive(job) });
  else if (view.preflightLine) setMessageParts(line, view.preflightLine);
  else setMessage(line, idleText(view.workspace?.engine_available === true));
  const log = $('learning-log');
  const tail = typeof job?.log_tail === 'string' ? job.log_tail : '';
  // The newest lines stay in sight as the log grows, unless the reader has scrolled up.
  const following = log.hidden || log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
  log.hidden = !tail;
  if (log.textContent !== tail) {
    log.textContent = tail;
    if (following) log.scrollTop = log.scrollHeight;
  }
  const allowed = controlState({ job, preflight: view.preflight });
  $('learning-stop').disabled = !allowed.stop;
  $('learning-preprocess').disabled = !allowed.preprocess;
  $('learning-start').disabled = !allowed.start;
  $('learning-start').classList.toggle('primary', allowed.main === 'start');
  $('learning-preflight').classList.toggle('primary', allowed.main === 'preflight');
}

function applyLists(answer) {
  if (Array.isArray(answer?.datasets)) renderDatasets(answer.datasets);
  if (Array.isArray(answer?.adapters)) renderAdapters(answer.adapters);
}

// ---------------------------------------------------------------------------------------------
// Loading and polling

function stopPolling() {
  window.clearTimeout(view.pollTimer);
  view.pollTimer = null;
}

function schedulePoll() {
  stopPolling();
  if (!view.open || !jobActive(view.job)) return;
  view.pollTimer = window.setTimeout(pollStatus, TRAINING_POLL_MS);
}

// The status route answers the job with its log; a server without it still reports the job
// through the workspace.
async function fetchStatus() {
  let status;
  try {
    status = await api('/api/training/status');
  } catch (error) {
    if (error.status !== 404) throw error;
    status = await api('/api/training');
    view.workspace = status;
  }
  view.job = status?.active_job && typeof status.active_job === 'object' ? status.active_job : null;
  applyLists(status);
  renderJob();
}

async function pollStatus() {
  view.pollTimer = null;
  if (!view.open) return;
  const wasActive = jobActive(view.job);
  try {
    await fetchStatus();
  } catch (error) {
    console.warn('Trainingsstatus konnte nicht abgefragt werden:', error);
  }
  if (wasActive && !jobActive(view.job) && view.open) {
    // The job has just ended: one more look picks up its final message and the new adapter.
    try {
      await fetchStatus();
    } catch (error) {
      console.warn('Trainingsstatus konnte nicht abgefragt werden:', error);
    }
    return;
  }
  schedulePoll();
}

async function enter() {
  view.open = true;
  const [workspace, status] = await Promise.allSettled([api('/api/training'), api('/api/training/status')]);
  if (!view.open) return;
  if (workspace.status === 'fulfilled') {
    view.workspace = workspace.value;
    view.job = workspace.value?.active_job && typeof workspace.value.active_job === 'object' ? workspace.value.active_job : null;
    applyLists(workspace.value);
  } else {
    failure('Trainingsbereich konnte nicht geladen werden:', workspace.reason);
  }
  if (status.status === 'fulfilled') {
    if (status.value?.active_job && typeof status.value.active_job === 'object') view.job = status.value.active_job;
    applyLists(status.value);
  } else {
    console.warn('Trainingsstatus konnte nicht abgefragt werden:', status.reason);
  }
  renderJob();
  schedulePoll();
}

function leave() {
  view.open = false;
  stopPolling();
}

// ---------------------------------------------------------------------------------------------
// Actions

async function runPreflight() {
  const button = $('learning-preflight');
  button.disabled = true;
  setMessage($('learning-status'), 'Voraussetzungen werden geprüft …');
  try {
    view.preflight = await api('/api/training/preflight', { method: 'POST' });
    view.preflightLine = preflightParts(view.preflight);
    if (!jobActive(view.job)) view.job = null;
    if (view.preflight?.note) toast(view.preflight.note, '', { fromServer: true });
  } catch (error) {
    failure('Voraussetzungen konnten nicht geprüft werden:', error);
  } finally {
    button.disabled = false;
    renderJob();
  }
}

function showChosenFiles() {
  const files = Array.from($('learning-audio-files').files || []);
  if (!files.length) {
    $('learning-file-summary').textContent = '';
    $('learning-file-list').replaceChildren();
    return;
  }
  const { summary, lines } = fileListText(files);
  $('learning-file-summary').textContent = summary;
  $('learning-file-list').replaceChildren(...lines.map((line) => {
    const item = document.createElement('li');
    item.textContent = line;
    return item;
  }));
}

async function saveDataset(event) {
  event.preventDefault();
  const files = Array.from($('learning-audio-files').files || []);
  if (!files.length) {
    toast(NO_FILES_TEXT, 'error');
    return;
  }
  const form = new FormData();
  form.append('name', $('learning-dataset-name').value.trim());
  form.append('caption', $('learning-dataset-caption').value.trim());
  form.append('genre', $('learning-dataset-genre').value.trim());
  form.append('custom_tag', $('learning-custom-tag').value.trim());
  form.append('all_instrumental', $('learning-instrumental').checked ? 'true' : 'false');
  for (const file of files) form.append('files', file, file.name);
  const button = $('learning-dataset-save');
  button.disabled = true;
  try {
    const answer = await api('/api/training/datasets', { method: 'POST', body: form });
    $('learning-audio-files').value = '';
    showChosenFiles();
    const workspace = await api('/api/training');
    view.workspace = workspace;
    applyLists(workspace);
    $('learning-dataset-select').value = answer.id;
    toast(answer.message || 'Trainingsdatensatz gespeichert.', 'success', { fromServer: Boolean(answer.message) });
  } catch (error) {
    if (error.status === 404) {
      let health = null;
      try {
        health = await api('/api/health');
      } catch {
        health = null;
      }
      toast(`Trainingsdatensatz konnte nicht gespeichert werden: ${uploadUnknownText(health)}`, 'error');
    } else {
      failure('Trainingsdatensatz konnte nicht gespeichert werden:', error);
    }
  } finally {
    button.disabled = false;
  }
}

async function startJob(kind) {
  const datasetId = $('learning-dataset-select').value;
  if (!datasetId) {
    toast(NO_DATASET_TEXT, 'error');
    return;
  }
  const body = jobRequest(kind, {
    datasetId,
    modelVariant: $('learning-model-variant').value,
    maxDuration: $('learning-max-duration').value,
    epochs: $('learning-epochs').value,
    learningRate: $('learning-rate').value,
    rank: $('learning-rank').value,
    alpha: $('learning-alpha').value,
    accumulation: $('learning-accumulation').value,
  });
  $('learning-preprocess').disabled = true;
  $('learning-start').disabled = true;
  try {
    const answer = await api(kind === 'preprocess' ? '/api/training/preprocess' : '/api/training/start', { method: 'POST', json: body });
    if (answer?.message) toast(answer.message, 'success', { fromServer: true });
    view.job = { status: answer?.status || 'running', stage: answer?.stage || (kind === 'preprocess' ? 'preprocessing' : 'training'), job_id: answer?.job_id };
    renderJob();
    await fetchStatus().catch((error) => console.warn('Trainingsstatus konnte nicht abgefragt werden:', error));
    schedulePoll();
  } catch (error) {
    failure(kind === 'preprocess' ? 'Vorbereitung konnte nicht gestartet werden:' : 'Training konnte nicht gestartet werden:', error);
    renderJob();
  }
}

async function stopJob() {
  $('learning-stop').disabled = true;
  try {
    const answer = await api('/api/training/stop', { method: 'POST' });
    if (answer?.message) toast(answer.message, 'success', { fromServer: true });
    await fetchStatus();
    schedulePoll();
  } catch (error) {
    failure('Training konnte nicht abgebrochen werden:', error);
    renderJob();
  }
}

async function loadAdapter(adapter, button) {
  button.disabled = true;
  try {
    const answer = await api(`/api/training/adapters/${encodeURIComponent(adapter.id)}/load`, { method: 'POST' });
    toast(`LoRA-Adapter „${answer?.adapter || adapter.name}“ wurde in ACE-Step geladen.`, 'success');
  } catch (error) {
    failure('LoRA-Adapter konnte nicht geladen werden:', error);
  } finally {
    button.disabled = false;
  }
}

function init() {
  $('learning-dataset-form').addEventListener('submit', saveDataset);
  $('learning-audio-files').addEventListener('change', showChosenFiles);
  $('learning-preflight').addEventListener('click', runPreflight);
  $('learning-preprocess').addEventListener('click', () => startJob('preprocess'));
  $('learning-start').addEventListener('click', () => startJob('start'));
  $('learning-stop').addEventListener('click', stopJob);
  Object.assign(viewHooks.learning, { enter, leave });
}

init();
