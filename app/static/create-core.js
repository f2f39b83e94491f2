// Pure rules of the creation view: how the controls depend on each other, the generation request
// and its refusals, task progress, failure texts, result facts and the texts built from answers.
// Nothing here touches the DOM, so Node's test runner imports this module directly.

export const DESCRIPTION_LIMIT = 512;
export const LYRICS_LIMIT = 12000;
export const FAVOURITE_LIMIT = 5;
export const POLL_LIMIT = 1200;
export const FIRST_POLL_MS = 1600;
export const POLL_MS = 2600;
export const FAILURE_TEXT_LIMIT = 1400;
export const REFERENCE_LIMIT_BYTES = 200 * 1024 * 1024;
export const TURBO_STEP_LIMIT = 20;
export const STEP_LIMIT = 200;
export const STYLE_REFERENCE_STRENGTH = 0.35;
export const TIP_STORAGE_KEY = 'zivurerored.creatorHelpTipIndex';

// The engine's LM controls, enabled together.
export const LM_CONTROL_IDS = Object.freeze([
  'lm-temperature', 'lm-cfg-scale', 'lm-top-k', 'lm-top-p', 'lm-repetition-penalty', 'lm-negative-prompt',
  'use-cot-caption',
]);

export const INSTRUMENT_DEFAULTS = Object.freeze({
  'drums-presence': 65, 'guitar-drive': 60, 'bass-presence': 80, 'percussion-presence': 30, 'epiano-presence': 0,
});
export const EFFECT_AMOUNT_DEFAULT = 65;

export const VOCAL_EFFECT_NAMES = Object.freeze({
  radio: 'Radio', telephone: 'Telefon', megaphone: 'Megafon', overdrive: 'Overdrive', robot: 'Roboter',
});

export const GPU_FAILURE_ADVICE = 'Die Musik-KI ist bei der Audioberechnung auf der GPU gescheitert. ' +
  'Schließe andere Anwendungen, die die Grafikkarte nutzen (Spiele, Videobearbeitung, andere KI-Programme), ' +
  'und starte ZivurErored danach neu.';
export const FAILURE_CUT_NOTE = 'Die Meldung wurde gekürzt; die vollständigen Details stehen im Protokoll von ACE-Step.';
const GPU_FAILURE_MARKS = ['generation produced nan or inf latents', 'hip out of memory', 'miopenstatusunknownerror'];

export const REFUSALS = Object.freeze({
  turboSteps: 'Das ausgewählte Turbo-Modell unterstützt höchstens 20 Generierungsschritte.',
  turboAdg: 'ADG steht nur bei Base-Modellen zur Verfügung.',
  seed: 'Bitte gib einen festen Startwert ein oder aktiviere neue Zufallswerte.',
  vocalWithoutTake: 'Bitte wähle zuerst eine Gesangsaufnahme als Songvorlage aus.',
  noDescription: 'Bitte beschreibe deinen Song.',
  noBrief: 'Bitte gib eine Beschreibung oder einen Musikstil ein.',
  twoSources: 'Bitte nur eine einzige Songvorlage auswählen.',
  referenceWithoutSource: 'Bitte wähle einen hochgeladenen Song-Ausschnitt oder einen Bibliothekstitel als Klangreferenz aus.',
  referenceWithVoice: 'Stimmenprofil und komplette Song-Klangreferenz können nicht gleichzeitig genutzt werden. Bitte wähle eine der beiden Referenzen.',
  referenceWithVocal: 'Der Originalgesang kann nicht separat beigemischt werden, wenn der Ausschnitt als globale Klangreferenz dient.',
});
export const INSTRUMENTAL_VOICE_QUESTION = 'Instrumental-Songs enthalten keinen Gesang. Die Stimmreferenz wird für diesen Song nicht verwendet. Fortfahren?';

// ---------------------------------------------------------------------------------------------
// Numbers and texts

/** Number of code points, which is what the server counts. */
export function codePointLength(text) {
  return Array.from(String(text ?? '')).length;
}

export function counterText(text, limit) {
  return `${codePointLength(text)} / ${limit}`;
}

/** A number in German notation with a fixed number of decimals. */
export function germanNumber(value, decimals = 0) {
  const number = Number(value);
  if (!Number.isFinite(number)) return '';
  return number.toFixed(decimals).replace('.', ',');
}

/** The read-out of a slider. */
export function sliderReadout(id, value) {
  const number = Number(value);
  if (id === 'vocal-gain') return `${number > 0 ? '+' : ''}${germanNumber(number)} dB`;
  if (id === 'lm-temperature' || id === 'cover-strength') return germanNumber(number, 2);
  if (id === 'lm-cfg-scale') return germanNumber(number, 1);
  return `${germanNumber(number)} %`;
}

// ---------------------------------------------------------------------------------------------
// Models

function modelNameOf(entry) {
  if (typeof entry === 'string') return entry.trim();
  if (!entry || typeof entry !== 'object') return '';
  for (const key of ['id', 'name', 'model', 'model_name', 'config_path']) {
    if (typeof entry[key] === 'string' && entry[key].trim()) return entry[key].trim();
  }
  return '';
}

/** Model names from the status answer, without repeats, the default first when it was missing. */
export function modelNames(models, defaultModel) {
  const names = [];
  for (const entry of Array.isArray(models) ? models : []) {
    const name = modelNameOf(entry);
    if (name && !names.includes(name)) names.push(name);
  }
  const fallback = modelNameOf(defaultModel);
  if (fallback && !names.includes(fallback)) names.unshift(fallback);
  return names;
}

/** `turbo`, `sft`, `base`, `unknown` (no model) or `unsupported`. */
export function modelFamily(name) {
  const text = String(name ?? '').toLowerCase();
  if (!text) return 'unknown';
  if (text.includes('turbo')) return 'turbo';
  if (text.includes('sft')) return 'sft';
  if (text.includes('base')) return 'base';
  return 'unsupported';
}

export function stepLimit(family) {
  return family === 'turbo' ? TURBO_STEP_LIMIT : STEP_LIMIT;
}

/** Guidance, ADG and shift belong to the base and sft models only. */
export function expertControlsEnabled(family) {
  return family === 'base' || family === 'sft';
}

/**
 * Steps and shift after a change of the model family; fields the user edited keep their values.
 * `steps` and `shift` are the current numbers.
 */
export function stepsAfterFamilyChange({ family, steps, shift, stepsEdited = false, shiftEdited = false }) {
  const next = { steps, shift };
  if (!stepsEdited) {
    if (family === 'turbo' && Number(steps) > TURBO_STEP_LIMIT) next.steps = 8;
    if (family === 'sft' || family === 'base') next.steps = 50;
  }
  if (!shiftEdited && (family === 'sft' || family === 'base')) next.shift = 1;
  return next;
}

// ---------------------------------------------------------------------------------------------
// Dependent controls

/** A cover task: cover mode with a take or a library song as its source. */
export function isCoverTask({ sourceMode, takeId, songId }) {
  return sourceMode === 'cover' && Boolean(takeId || songId);
}

export function lmControlsEnabled({ thinking, sourceMode, takeId, songId }) {
  return Boolean(thinking) && !isCoverTask({ sourceMode, takeId, songId });
}

/** Whether the strength slider shows, and its label. */
export function strengthControl({ sourceMode, voiceId, takeId, songId }) {
  const visible = sourceMode === 'cover' || sourceMode === 'style_reference';
  let label = 'Nähe zur Songvorlage';
  if (sourceMode === 'style_reference') label = 'Klangreferenz-Einfluss';
  else if (voiceId && !takeId && !songId) label = 'Einfluss der Stimmreferenz';
  return { visible, label };
}

/** Remembers one strength per source mode; the style reference starts lower than a cover. */
export function createStrengthMemory(initial = {}) {
  const values = { cover: STYLE_REFERENCE_STRENGTH, style_reference: STYLE_REFERENCE_STRENGTH, ...initial };
  return {
    remember(mode, value) {
      if (mode in values) values[mode] = Number(value);
    },
    recall(mode) {
      return mode in values ? values[mode] : null;
    },
  };
}

/**
 * Source controls after a choice: `changed` is `take` or `song`, the one the user just picked.
 * A take and a library song exclude each other; keeping the original vocal needs a take and is
 * impossible as a global style reference.
 */
export function sourceState({ takeId, songId, sourceMode, keepOriginalVocal, instrumental, changed = '' }) {
  let take = takeId || '';
  let song = songId || '';
  if (changed === 'take' && take) song = '';
  if (changed === 'song' && song) take = '';
  const keepVocalEnabled = Boolean(take) && !song && sourceMode !== 'style_reference';
  const keepVocal = keepVocalEnabled && Boolean(keepOriginalVocal);
  return {
    takeId: take,
    songId: song,
    keepVocalEnabled,
    keepOriginalVocal: keepVocal,
    voiceControlsEnabled: !instrumental && !keepVocal,
  };
}

// ---------------------------------------------------------------------------------------------
// The generation request

const trimmed = (value) => String(value ?? '').trim();
const numberOrNull = (value) => {
  const text = trimmed(value);
  if (!text) return null;
  const number = Number(text);
  return Number.isFinite(number) ? number : null;
};
const numberOr = (value, fallback) => {
  const number = numberOrNull(value);
  return number === null ? fallback : number;
};
const idOrNull = (value) => (trimmed(value) ? trimmed(value) : null);

/**
 * The body of POST /api/generate from the controls' values (keyed by element id; checkboxes as
 * booleans), the visible panel and the selected preset; `overrides` replace and add keys.
 */
export function buildGenerationRequest(controls, { simpleMode, stylePreset = '' } = {}, overrides = {}) {
  const c = controls;
  const request = {
    mode: simpleMode ? 'simple' : 'custom',
    style_preset: stylePreset || '',
    title: trimmed(c['song-title']) || 'Neuer Song',
    description: trimmed(c.description),
    prompt: trimmed(c['style-prompt']),
    exclude: trimmed(c.exclude),
    lyrics: String(c.lyrics ?? ''),
    lyrics_theme: trimmed(c['lyrics-theme']),
    instrumental: Boolean(c.instrumental),
    language: c.language || 'de',
    vocal_gender: c['vocal-gender'] || 'male',
    vocal_style: c['vocal-style'] || 'genre',
    voice_id: idOrNull(c['voice-select']),
    source_take_id: idOrNull(c['take-select']),
    source_song_id: idOrNull(c['library-source-select']),
    operation: 'generate',
    output_kind: 'song',
    source_mode: c['source-mode'] || 'cover',
    audio_cover_strength: numberOr(c['cover-strength'], STYLE_REFERENCE_STRENGTH),
    opening_style: c['opening-style'] || 'full_power',
    noise_reduction: c['noise-reduction'] || 'balanced',
    keep_original_vocal: Boolean(c['keep-original-vocal']),
    vocal_gain_db: numberOr(c['vocal-gain'], 0),
    vocal_effect: c['vocal-effect'] || 'none',
    vocal_effect_amount: numberOr(c['vocal-effect-amount'], EFFECT_AMOUNT_DEFAULT),
    drums_presence: numberOr(c['drums-presence'], INSTRUMENT_DEFAULTS['drums-presence']),
    guitar_drive: numberOr(c['guitar-drive'], INSTRUMENT_DEFAULTS['guitar-drive']),
    bass_presence: numberOr(c['bass-presence'], INSTRUMENT_DEFAULTS['bass-presence']),
    percussion_presence: numberOr(c['percussion-presence'], INSTRUMENT_DEFAULTS['percussion-presence']),
    epiano_presence: numberOr(c['epiano-presence'], INSTRUMENT_DEFAULTS['epiano-presence']),
    bpm: numberOrNull(c.bpm),
    duration: numberOrNull(c.duration),
    key_scale: String(c['key-scale'] ?? ''),
    time_signature: String(c['time-signature'] ?? ''),
    batch_size: Math.min(Math.max(Math.trunc(numberOr(c['batch-size'], 1)), 1), 4),
    audio_format: c['audio-format'] || 'flac',
    use_format: Boolean(c['use-format']),
    thinking: Boolean(c.thinking),
    guitar_realism: Boolean(c['guitar-realism']),
    human_performance: Boolean(c['human-performance']),
    natural_sound: Boolean(c['natural-sound']),
    guitar_tone: c['guitar-tone'] || 'modern_high_gain',
    guitar_role: c['guitar-role'] || 'layered',
    band_feel: c['band-feel'] || 'natural',
    infer_method: c['infer-method'] || 'ode',
    lm_temperature: numberOr(c['lm-temperature'], 0.85),
    lm_cfg_scale: numberOr(c['lm-cfg-scale'], 3),
    lm_top_k: numberOr(c['lm-top-k'], 0),
    lm_top_p: numberOr(c['lm-top-p'], 0.9),
    lm_repetition_penalty: numberOr(c['lm-repetition-penalty'], 1),
    lm_negative_prompt: String(c['lm-negative-prompt'] ?? ''),
    use_cot_caption: Boolean(c['use-cot-caption']),
    use_adg: Boolean(c['use-adg']),
    model: String(c['dit-model'] ?? ''),
    inference_steps: numberOr(c['inference-steps'], 8),
    guidance_scale: numberOr(c['guidance-scale'], 7),
    shift: numberOr(c['dit-shift'], 3),
    use_random_seed: Boolean(c['random-seed']),
    seed: numberOrNull(c.seed),
  };
  return { ...request, ...overrides };
}

export function isSoundEffectRequest(request) {
  return request.output_kind === 'sound_effect' || request.operation === 'sound_effect';
}

/** The first reason to refuse the request, or '' when it may be sent. */
export function refusalOf(request, { defaultModel = '' } = {}) {
  const family = modelFamily(request.model || defaultModel);
  const soundEffect = isSoundEffectRequest(request);
  const hasSource = Boolean(request.source_take_id || request.source_song_id);
  const reference = request.source_mode === 'style_reference';
  if (family === 'turbo' && Number(request.inference_steps) > TURBO_STEP_LIMIT) return REFUSALS.turboSteps;
  if (family === 'turbo' && request.use_adg) return REFUSALS.turboAdg;
  if (!request.use_random_seed && (request.seed === null || request.seed === undefined)) return REFUSALS.seed;
  if (request.keep_original_vocal && !request.source_take_id) return REFUSALS.vocalWithoutTake;
  if (request.mode === 'simple' && !request.description && !soundEffect) return REFUSALS.noDescription;
  if (!request.description && !request.prompt) return REFUSALS.noBrief;
  if (request.source_take_id && request.source_song_id) return REFUSALS.twoSources;
  if (reference && !hasSource) return REFUSALS.referenceWithoutSource;
  if (reference && request.voice_id && !request.instrumental) return REFUSALS.referenceWithVoice;
  if (reference && request.keep_original_vocal) return REFUSALS.referenceWithVocal;
  return '';
}

/** An instrumental song cannot use a voice profile; the user is asked first. */
export function needsInstrumentalConfirmation(request) {
  return Boolean(request.instrumental && request.voice_id);
}

/** The notes shown under the progress once the server accepted the request. */
export function generationNotes(answer, request) {
  const notes = [];
  const a = answer || {};
  if (a.voice_reference_used) notes.push('Stimmprofil als Klangreferenz aktiv');
  if (a.style_reference_used) {
    notes.push('Song-Ausschnitt steuert Instrumentenklang, Spielweise, Gesang und Produktion');
  } else if (a.source_audio_used) {
    // The source is a library song (a remaster, a cover of an own song) or a recording of the user.
    const fromLibrary = Boolean(request?.source_song_id);
    if (a.source_mode === 'complete') notes.push(fromLibrary ? 'Dein Bibliothekssong wird fortgesetzt' : 'Deine Gesangsaufnahme wird fortgesetzt');
    else notes.push(fromLibrary ? 'Dein Bibliothekssong dient als Vorlage' : 'Deine Gesangsaufnahme dient als Cover-Vorlage');
  }
  if (a.original_vocal_mix_requested) notes.push('Dein Originalgesang wird nach der Instrumental-Generierung beigemischt');
  const effect = request?.vocal_effect;
  if (effect && effect !== 'none' && Number(request.vocal_effect_amount) > 0) {
    const name = VOCAL_EFFECT_NAMES[effect] || effect;
    notes.push(a.original_vocal_mix_requested
      ? `Stimmverzerrer ${name} wird auf deine Gesangsspur angewendet`
      : `KI-Stimme wird nach dem Rendern isoliert und mit ${name} bearbeitet`);
  }
  return notes;
}

// ---------------------------------------------------------------------------------------------
// Task polling

/** The wait before poll number `poll` (1-based). */
export function pollWaitMs(poll) {
  return poll <= 1 ? FIRST_POLL_MS : POLL_MS;
}

function progressNumber(value) {
  if (typeof value === 'number') return value;
  if (value && typeof value === 'object') {
    for (const key of ['percent', 'progress', 'value']) {
      if (typeof value[key] === 'number') return value[key];
    }
  }
  return NaN;
}

/** Percent shown for an open task after `polls` polls. */
export function taskProgressPercent(task, polls, { soundEffect = false } = {}) {
  let value = progressNumber(task?.progress);
  if (!Number.isFinite(value)) return Math.min(88, 25 + Math.floor(polls / 9));
  if (value > 0 && value <= 1) value *= 100;
  return Math.round(Math.min(Math.max(value, soundEffect ? 2 : 10), 98));
}

export function taskStateLabel(task) {
  return task?.status === 'queued' ? 'IN WARTESCHLANGE' : 'IN BEARBEITUNG';
}

export function taskDetail(task) {
  if (typeof task?.message === 'string' && task.message.trim()) return task.message;
  return task?.status === 'queued' ? 'Dein Auftrag wartet auf die GPU.' : 'Die Musik-KI arbeitet an deinem Auftrag …';
}

/** The text shown for a failure: GPU failures as advice, very long texts cut. */
export function failureText(message) {
  const text = String(message ?? '');
  const lower = text.toLowerCase();
  if (GPU_FAILURE_MARKS.some((mark) => lower.includes(mark))) return GPU_FAILURE_ADVICE;
  const points = Array.from(text);
  if (points.length > FAILURE_TEXT_LIMIT) return `${points.slice(0, FAILURE_TEXT_LIMIT).join('')}\n${FAILURE_CUT_NOTE}`;
  return text;
}

export function firstLine(text) {
  return String(text ?? '').split('\n')[0];
}

// ---------------------------------------------------------------------------------------------
// Results

const metadataOf = (song) => (song && song.metadata && typeof song.metadata === 'object' ? song.metadata : {});

export function resultHeading(count, soundEffect) {
  if (soundEffect) return count > 1 ? `${count} Soundeffekte` : 'Dein neuer Soundeffekt';
  return count > 1 ? `${count} Songvarianten` : 'Dein neuer Song';
}

export function songFormat(song) {
  const format = typeof song?.audio_format === 'string' && song.audio_format ? song.audio_format : 'mp3';
  return format.toLowerCase();
}

const NOISE_LEVEL_TEXTS = { light: 'Rauschminderung leicht', balanced: 'Rauschminderung ausgewogen', strong: 'Rauschminderung stark' };

/** The facts of a variant row, in order. */
export function variantFacts(song) {
  const meta = metadataOf(song);
  const facts = [];
  const bpm = meta.bpm ?? song?.bpm;
  if (bpm !== undefined && bpm !== null && bpm !== '') facts.push(`${bpm} BPM`);
  const key = meta.keyscale || meta.key_scale;
  if (key) facts.push(String(key));
  if (meta.original_vocal_mixed) facts.push('Originalgesang beigemischt');
  if (meta.vocal_effect && meta.vocal_effect !== 'none' && meta.vocal_effect_applied) facts.push(`Stimm-FX: ${VOCAL_EFFECT_NAMES[meta.vocal_effect] || meta.vocal_effect}`);
  if (meta.vocal_mix_error) facts.push('Gesangsmischung nicht möglich');
  if (meta.vocal_effect_error) facts.push('Stimm-FX nicht angewendet');
  if (meta.noise_reduction_error) {
    facts.push('Rauschminderung fehlgeschlagen – Original behalten');
  } else if (meta.noise_reduction && typeof meta.noise_reduction === 'object' && meta.noise_reduction.applied) {
    facts.push(NOISE_LEVEL_TEXTS[meta.noise_reduction.level] || 'Rauschminderung aktiv');
  }
  if (meta.audio_format_error) facts.push('Verlustfrei als FLAC gespeichert');
  facts.push(songFormat(song).toUpperCase());
  return facts;
}

export function variantTitle(song, index) {
  return typeof song?.title === 'string' && song.title.trim() ? song.title : `Version ${index + 1}`;
}

export function variantNumber(index, count) {
  return count > 1 ? String(index + 1).padStart(2, '0') : '♫';
}

export function downloadName(song, index) {
  return `${variantTitle(song, index)}.${songFormat(song)}`;
}

/** The toast after a finished task. */
export function successToast(songs, soundEffect) {
  const list = Array.isArray(songs) ? songs : [];
  const mixErrors = list.filter((song) => metadataOf(song).vocal_mix_error).length;
  const effectErrors = list.filter((song) => metadataOf(song).vocal_effect_error).length;
  if (mixErrors || effectErrors) {
    const notes = [];
    if (mixErrors) notes.push(`${mixErrors} Originalgesang-Mischung(en) fehlgeschlagen`);
    if (effectErrors) notes.push(`${effectErrors} KI-Stimm-Effekt(e) nicht angewendet`);
    return { type: 'error', text: `Song gespeichert, aber ${notes.join(' und ')}. Details stehen direkt beim Ergebnis.` };
  }
  const count = Math.max(1, list.length);
  if (soundEffect) {
    return {
      type: 'success',
      text: `${count} ${count === 1 ? 'Soundeffekt' : 'Soundeffekte'} gespeichert. Du findest sie in der Bibliothek unter Soundeffekte.`,
    };
  }
  return { type: 'success', text: `${count} ${count === 1 ? 'Song' : 'Songs'} erfolgreich gespeichert.` };
}

// ---------------------------------------------------------------------------------------------
// Style favourites

export function favouriteCounterText(count) {
  if (count > FAVOURITE_LIMIT) return `${count} ältere Stile gespeichert · bitte auf maximal fünf reduzieren`;
  return `${count} / ${FAVOURITE_LIMIT} gespeichert · maximal fünf eigene Stile`;
}

export function presetInText(preset, ...texts) {
  if (!preset) return false;
  const needle = preset.toLowerCase();
  return texts.some((text) => String(text ?? '').toLowerCase().includes(needle));
}

/**
 * What loading a favourite does. `librarySongIds` are the songs still in the library; a learned
 * favourite whose song is gone loads as a plain style.
 */
export function favouriteLoadPlan(favourite, { librarySongIds = [], sourceMode = 'cover' } = {}) {
  const prompt = String(favourite?.prompt ?? '');
  const preset = presetInText(favourite?.style_preset, prompt) ? favourite.style_preset : '';
  const songId = favourite?.source_song_id;
  if (songId && librarySongIds.includes(songId)) {
    return {
      prompt, preset, sourceSongId: songId, sourceMode: 'style_reference', tab: 'reference',
      message: `Lernprofil „${favourite.name}“ geladen – Originalsong ist als Klangreferenz ausgewählt.`,
    };
  }
  return {
    prompt, preset, sourceSongId: null,
    sourceMode: sourceMode === 'style_reference' ? 'cover' : sourceMode,
    tab: null,
    message: `Musikstil „${favourite?.name ?? ''}“ geladen.`,
  };
}

// ---------------------------------------------------------------------------------------------
// Lyrics, reference upload, tips

export function lyricsToast(answer, hadLyrics) {
  if (answer?.action === 'refined' || hadLyrics) return 'Songtext wurde überarbeitet und auf Sinn, Verlauf und Sprache geprüft.';
  return 'Neuer Songtext wurde als Geschichte geschrieben und in zwei Prüfschritten kontrolliert.';
}

/** The take name of an uploaded file: its name without extension, at most 76 characters. */
export function referenceName(fileName) {
  const base = String(fileName ?? '').replace(/\.[^./\\]*$/, '').trim();
  const cut = Array.from(base).slice(0, 76).join('').trim();
  return cut || 'Song-Referenz';
}

export function fileSummary(name, bytes) {
  return `${name} · ${germanNumber(bytes / (1024 * 1024), 1)} MB`;
}

/** The next tip: never the previous one when there are several. */
export function nextTipIndex(previous, count, random = Math.random) {
  if (count <= 1) return 0;
  let index = Math.floor(random() * count) % count;
  if (index === previous) index = (index + 1 + Math.floor(random() * (count - 1))) % count;
  return index;
}
