// Pure logic of the learning view: the texts of the preflight and of a training job, which
// controls a job state allows, the dataset and adapter labels and the file list of an upload.

export const TRAINING_POLL_MS = 2000;
export const ACTIVE_JOB_STATES = Object.freeze(['starting', 'running', 'stopping']);
export const NO_DATASET_TEXT = 'Bitte wähle zuerst einen Trainingsdatensatz aus.';
export const NO_FILES_TEXT = 'Bitte wähle mindestens eine Audiodatei aus.';

const ENDED_TEXTS = Object.freeze({
  succeeded: 'Training abgeschlossen.',
  cancelled: 'Lernvorgang abgebrochen.',
  failed: 'Training fehlgeschlagen. Protokoll prüfen.',
  interrupted: 'Training wurde unterbrochen.',
});

export function jobActive(job) {
  return Boolean(job && ACTIVE_JOB_STATES.includes(job.status));
}

/** The line that describes `job`; '' without a job. */
export function jobStatusText(job) {
  if (!job || typeof job !== 'object') return '';
  const stage = job.stage;
  switch (job.status) {
    case 'starting':
      return stage === 'model_installation' ? 'SFT-Modell wird vorbereitet …' : 'Job wird gestartet …';
    case 'running':
      if (stage === 'model_installation') return 'SFT-Modell wird automatisch heruntergeladen …';
      if (stage === 'preprocessing') return 'Audiodaten werden vorbereitet …';
      return 'LoRA-Training läuft …';
    case 'stopping':
      return 'Lernvorgang wird beendet …';
    default: {
      const message = typeof job.message === 'string' ? job.message.trim() : '';
      return message || ENDED_TEXTS[job.status] || '';
    }
  }
}

/** The line shown before any job or preflight, from the workspace's `engine_available`. */
export function idleText(engineAvailable) {
  return engineAvailable
    ? 'Trainingsskript gefunden. Bitte Voraussetzungen prüfen.'
    : 'ACE-Step-Trainingsskript ist nicht installiert.';
}

/** The preflight report as one line. */
/**
 * The line a preflight result gives, as parts `[text, fromServer]`: the page's own words and what
 * the server reported (its reasons, the GPU name, versions), which are translated differently.
 */
export function preflightParts(report) {
  const ready = report?.ready === true;
  const parts = [[ready ? 'Trainingsumgebung bereit.' : 'Trainingsumgebung noch nicht bereit.', false]];
  if (!ready && Array.isArray(report?.reasons)) {
    for (const reason of report.reasons.map(String).filter((text) => text.trim())) parts.push([` ${reason}`, true]);
  }
  const torch = report?.torch && typeof report.torch === 'object' ? report.torch : {};
  if (torch.gpu_name) parts.push([` GPU: ${torch.gpu_name}.`, true]);
  if (ready && torch.hip) parts.push([` ROCm/HIP ${torch.hip}.`, true]);
  if (report?.variants && typeof report.variants === 'object') {
    const present = Object.entries(report.variants).filter(([, ok]) => ok === true).map(([name]) => name.toUpperCase());
    parts.push([' Verfügbare Checkpoints: ', false]);
    parts.push(present.length ? [present.join(', '), true] : ['keine', false]);
    parts.push(['.', true]);
  }
  return parts;
}

/** The preflight line as one German text. */
export function preflightText(report) {
  return preflightParts(report).map(([text]) => text).join('');
}

/**
 * Which controls are usable: stopping only while a job is active; preparing and training neither
 * then nor after a preflight that reported not ready.
 */
export function controlState({ job, preflight }) {
  const active = jobActive(job);
  const blocked = active || (preflight ? preflight.ready !== true : false);
  // The highlighted next step: the check until one has reported ready, then the start.
  const main = active ? null : (preflight?.ready === true ? 'start' : 'preflight');
  return { stop: active, preprocess: !blocked, start: !blocked, main };
}

export function datasetLabel(dataset) {
  const count = Number.isFinite(dataset?.sample_count) ? dataset.sample_count : 0;
  return `${dataset?.name || dataset?.id || ''} (${count})${dataset?.prepared ? ' · vorbereitet' : ''}`;
}

/** Name, variant in capitals and creation time of an adapter, as separate parts. */
export function adapterParts(adapter) {
  return [String(adapter?.name || adapter?.id || ''), String(adapter?.model_variant || 'unknown').toUpperCase(), String(adapter?.created_at || '')];
}

/** A file size: MB with one decimal from 1 MB up, else KB rounded up (German decimal comma). */
export function sizeText(bytes) {
  const mb = bytes / (1024 * 1024);
  if (mb >= 1) return `${mb.toFixed(1).replace('.', ',')} MB`;
  return `${Math.ceil(bytes / 1024)} KB`;
}

/** The summary and the per-file lines of the chosen files (`{name, size}`). */
export function fileListText(files) {
  const list = Array.from(files || []);
  const total = list.reduce((sum, file) => sum + (file.size || 0), 0);
  return {
    summary: `${list.length} Datei(en) ausgewählt · ${sizeText(total)}`,
    lines: list.map((file) => `${file.name} · ${sizeText(file.size || 0)}`),
  };
}

/** What a 404 of the dataset upload means: the running server predates it. */
export function uploadUnknownText(health) {
  const version = health?.version || 'unbekannte Version';
  const build = health?.build_id || health?.build || 'unbekannter Build';
  return `Der laufende Server kennt den Trainings-Upload nicht (${version}, ${build}). Bitte ZivurErored neu starten.`;
}

/** The body of a preprocessing or training start from the view's values. */
export function jobRequest(kind, values) {
  const base = { dataset_id: values.datasetId, model_variant: values.modelVariant };
  if (kind === 'preprocess') return { ...base, max_duration: Number(values.maxDuration) };
  return {
    ...base,
    epochs: Number(values.epochs),
    learning_rate: Number(values.learningRate),
    rank: Number(values.rank),
    alpha: Number(values.alpha),
    gradient_accumulation: Number(values.accumulation),
  };
}

export const ROUTE_MISSING_TEXT = 'Der laufende Server bietet diese Funktion noch nicht an.';

/**
 * The detail of a failed request for the user. The server's answer to a path it does not know is
 * the English "Not Found": a server older than this page, said plainly in German. A 404 with its
 * own German detail (a missing dataset) stays as it is.
 */
export function failureDetail(error) {
  if (error?.status === 404 && error?.message === 'Not Found') return ROUTE_MISSING_TEXT;
  return String(error?.message ?? error ?? '');
}
