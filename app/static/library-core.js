// Rules of the library and the mixing desk without the page: search, filters, pages, the
// selection across pages, batched deletion, file names, the requests that other views start for a
// song, and the texts of the engine badges. library.js and mixer.js apply them to the page.

export const LIBRARY_PAGE_SIZE = 20;
export const BULK_DELETE_BATCH = 500;
export const PAGE_BUTTONS = 5;
export const LIBRARY_RETRY_MS = 4500;
export const CONFIG_INSTALLING_REFRESH_MS = 6000;
export const CONFIG_FAILED_REFRESH_MS = 10000;
export const REMASTER_PROMPT_LIMIT = 512;
export const DEFAULT_REMASTER_STRENGTH = 0.94;
export const COVER_STRENGTH = 0.35;
export const EFFECT_POSITION_FALLBACK_MAX = 600;
export const MIN_REPAINT_SECONDS = 3;
export const MIN_EFFECT_PROMPT = 4;

export const FILTERS = Object.freeze(['all', 'favorites', 'effects']);

export const REFUSALS = Object.freeze({
  noSong: 'Wähle zuerst einen Song aus.',
  repaintRange: 'Der Bereich muss mindestens 3 Sekunden lang sein und einen gültigen Start/Endwert haben.',
  repaintPrompt: 'Beschreibe, wie die ausgewählte Passage neu klingen soll.',
  effectPrompt: 'Beschreibe zuerst den gewünschten Soundeffekt.',
  insertChoice: 'Wähle bitte Zielsong und Soundeffekt aus.',
  albumSongs: 'Wähle mindestens einen vollständigen Song aus.',
  emptyTitle: 'Der Songtitel darf nicht leer sein.',
});

// The six example descriptions of the mixing desk, by button label.
export const EFFECT_EXAMPLES = Object.freeze([
  ['Metalltor', 'Ein schweres Metalltor fällt mit lautem Scheppern ins Schloss.'],
  ['Hundebellen', 'Ein mittelgroßer Hund bellt dreimal kurz hintereinander.'],
  ['Regen', 'Gleichmäßiger Regen prasselt auf ein Blechdach.'],
  ['Motorrad', 'Ein Motorrad startet, heult kurz auf und fährt davon.'],
  ['Glasbruch', 'Eine Glasflasche fällt auf Steinboden und zerspringt.'],
  ['Donner', 'Ein naher Donnerschlag rollt langsam aus.'],
]);

export function isEffect(song) {
  return Boolean(song) && song.kind === 'sound_effect';
}

/** Lower case with German rules (ẞ becomes ß, not ss). */
export function germanLower(text) {
  return String(text ?? '').toLocaleLowerCase('de-DE');
}

/** The search text as it is compared: trimmed and lower-cased. */
export function searchKey(query) {
  return germanLower(String(query ?? '').trim());
}

// The searched fields of a song, lower-cased once and joined by a character that no search text
// holds, so that a hit never spans two fields. Lower-casing with a locale is slow enough to matter
// for a thousand songs per keystroke; the cache is renewed when a field changes (a rename).
const SEARCH_SEPARATOR = '\u0000';
const searchTexts = new WeakMap();

function searchText(song) {
  const fields = [song.title, song.prompt, song.lyrics, song.kind].map((field) => String(field ?? ''));
  const cached = searchTexts.get(song);
  if (cached && cached.fields.every((field, index) => field === fields[index])) return cached.text;
  const text = germanLower(fields.join(SEARCH_SEPARATOR));
  searchTexts.set(song, { fields, text });
  return text;
}

/**
 * The entries of `songs` that the filter and the search keep, in list order. A search text keeps
 * entries whose title, prompt, lyrics or kind contains it.
 */
export function filterEntries(songs, { filter = 'all', query = '' } = {}) {
  const key = searchKey(query).replaceAll(SEARCH_SEPARATOR, '');
  const list = Array.isArray(songs) ? songs : [];
  return list.filter((song) => {
    if (!song || typeof song !== 'object') return false;
    if (filter === 'favorites' && (!song.favorite || isEffect(song))) return false;
    if (filter === 'effects' && !isEffect(song)) return false;
    if (!key) return true;
    return searchText(song).includes(key);
  });
}

export function counterText(count, { filter = 'all', query = '' } = {}) {
  if (searchKey(query)) return `${count} TREFFER`;
  if (filter === 'effects') return `${count} SOUNDEFFEKTE`;
  if (filter === 'favorites') return `${count} FAVORITEN`;
  return `${count} EINTRÄGE`;
}

/**
 * The page `page` of `count` entries: its bounds (`start` inclusive, `end` exclusive), whether the
 * page bar shows, its text and the numbered buttons (at most five).
 */
export function pageOf(count, page, size = LIBRARY_PAGE_SIZE) {
  const total = Math.max(1, Math.ceil(count / size));
  const wanted = Math.trunc(Number(page));
  const current = Math.min(Math.max(Number.isFinite(wanted) ? wanted : 1, 1), total);
  const first = Math.max(1, Math.min(total - (PAGE_BUTTONS - 1), current - 2));
  const buttons = [];
  for (let number = first; number <= Math.min(total, first + PAGE_BUTTONS - 1); number += 1) buttons.push(number);
  return {
    page: current,
    total,
    start: (current - 1) * size,
    end: Math.min(count, current * size),
    showBar: count > size,
    barText: `Seite ${current} von ${total} · ${count} Einträge`,
    buttons,
  };
}

/** How "select all hits" looks for the ids of the current hits: checked, mixed or clear. */
export function selectAllState(hitIds, selected) {
  let chosen = 0;
  for (const id of hitIds) if (selected.has(id)) chosen += 1;
  return { checked: hitIds.length > 0 && chosen === hitIds.length, mixed: chosen > 0 && chosen < hitIds.length };
}

/** Selects every hit, or clears them all when every hit is selected already. Keeps the order. */
export function toggleAllHits(hitIds, selected) {
  const next = new Set(selected);
  if (selectAllState(hitIds, selected).checked) {
    for (const id of hitIds) next.delete(id);
  } else {
    for (const id of hitIds) next.add(id);
  }
  return next;
}

export function batchesOf(ids, size = BULK_DELETE_BATCH) {
  const batches = [];
  for (let start = 0; start < ids.length; start += size) batches.push(ids.slice(start, start + size));
  return batches;
}

/**
 * Deletes `ids` in batches through `send(batch)` (resolving the server's `deleted`), in order,
 * stopping at the first failing batch. Resolves `{deleted, done, error}`: the ids of the batches
 * that completed, the number the server reported and the failure, if any.
 */
export async function deleteInBatches(ids, send, size = BULK_DELETE_BATCH) {
  let deleted = 0;
  const done = [];
  for (const batch of batchesOf(ids, size)) {
    try {
      const answer = await send(batch);
      deleted += Number.isFinite(Number(answer?.deleted)) ? Number(answer.deleted) : batch.length;
    } catch (error) {
      return { deleted, done, error };
    }
    done.push(...batch);
  }
  return { deleted, done, error: null };
}

export function bulkDeleteQuestion(count) {
  return `${count} ausgewählte ${count === 1 ? 'Produktion' : 'Produktionen'} dauerhaft aus der Bibliothek löschen?`;
}

export function bulkDeleteToast({ deleted, error }) {
  if (error) return { text: `${deleted} Songs gelöscht. Weitere Einträge blieben erhalten: ${error.message}`, type: 'error' };
  return { text: `${deleted} ${deleted === 1 ? 'Song' : 'Songs'} gelöscht.`, type: 'success' };
}

export function selectedCounterText(count) {
  return `${count} ausgewählt`;
}

/** File name of a song's stems: characters that Windows refuses become one underscore per run. */
export function stemsFileName(title) {
  return `${String(title ?? '').replace(/[\\/:*?"<>|]+/g, '_')}-Stems.zip`;
}

export function songFileName(song) {
  return `${song.title || 'Song'}.${song.audio_format || 'mp3'}`;
}

const DATE_TIME = new Intl.DateTimeFormat('de-DE', { dateStyle: 'short', timeStyle: 'short' });
const DATE = new Intl.DateTimeFormat('de-DE', { day: '2-digit', month: '2-digit', year: 'numeric' });

/** "15.12.26, 19:10" for a stored timestamp; the text itself when it is not a date. */
export function germanDateTime(stamp) {
  const date = new Date(stamp);
  if (!stamp || Number.isNaN(date.getTime())) return String(stamp ?? '');
  return DATE_TIME.format(date);
}

export function germanDate(stamp) {
  const date = new Date(stamp);
  if (!stamp || Number.isNaN(date.getTime())) return String(stamp ?? '');
  return DATE.format(date);
}

export function isInstrumentalLyrics(lyrics) {
  const text = String(lyrics ?? '').trim();
  return text === '' || text === '[inst]';
}

// A leading "<style>:" of 2 to 80 characters names the style preset.
function leadingStyle(prompt) {
  const match = /^([^:]{2,80}):/u.exec(prompt);
  return match ? match[1].trim() : '';
}

function cut(text, limit) {
  return Array.from(text).slice(0, limit).join('');
}

/** Generation overrides of an AI remaster of `song`. */
export function remasterOverrides(song, { strength = DEFAULT_REMASTER_STRENGTH, noiseReduction = 'balanced' } = {}) {
  const prompt = cut(String(song.prompt ?? '').trim() || 'Faithful remaster of the selected original song', REMASTER_PROMPT_LIMIT);
  return {
    mode: 'custom',
    title: `${song.title} – Remaster`,
    prompt,
    description: prompt,
    style_preset: leadingStyle(prompt),
    lyrics: String(song.lyrics ?? ''),
    instrumental: isInstrumentalLyrics(song.lyrics),
    operation: 'remaster',
    output_kind: 'song',
    source_mode: 'cover',
    source_song_id: song.id,
    source_take_id: null,
    audio_cover_strength: Number(strength),
    opening_style: 'preserve',
    noise_reduction: noiseReduction,
    keep_original_vocal: false,
    voice_id: null,
    vocal_effect: 'none',
    vocal_effect_amount: 0,
    use_format: false,
    batch_size: 1,
  };
}

/** What "Als Vorlage" and "Cover" put into the creation view. */
export function templatePlan(song, { cover = false } = {}) {
  return {
    tab: cover ? 'idea' : 'reference',
    songId: song.id,
    sourceMode: 'cover',
    title: `${song.title} – ${cover ? 'Cover' : 'neue Version'}`,
    style: String(song.prompt ?? '').trim() || 'Eigene Neuinterpretation der ausgewählten Songvorlage',
    lyrics: String(song.lyrics ?? ''),
  };
}

export const COVER_OVERRIDES = Object.freeze({
  operation: 'cover', source_mode: 'cover', audio_cover_strength: COVER_STRENGTH, instrumental: false, batch_size: 1,
});

/** The refusal of a repaint, or '' when it may start. */
export function repaintRefusal({ songId, start, end, prompt }) {
  if (!songId) return REFUSALS.noSong;
  const from = Number(start);
  const to = Number(end);
  if (String(start).trim() === '' || String(end).trim() === '' || !Number.isFinite(from) || !Number.isFinite(to) ||
      from < 0 || to - from < MIN_REPAINT_SECONDS) return REFUSALS.repaintRange;
  if (!String(prompt ?? '').trim()) return REFUSALS.repaintPrompt;
  return '';
}

export function repaintOverrides(song, { start, end, prompt }) {
  const text = String(prompt).trim();
  return {
    mode: 'custom',
    operation: 'repaint',
    source_mode: 'repaint',
    source_song_id: song.id,
    source_take_id: null,
    repainting_start: Number(start),
    repainting_end: Number(end),
    prompt: text,
    description: text,
    title: `${song.title} – Repaint`,
    instrumental: true,
    voice_id: null,
    keep_original_vocal: false,
    batch_size: 1,
  };
}

export function effectRefusal(prompt) {
  return Array.from(String(prompt ?? '').trim()).length < MIN_EFFECT_PROMPT ? REFUSALS.effectPrompt : '';
}

export function effectOverrides({ title, prompt, language = 'auto', duration = 5 }) {
  return {
    mode: 'custom',
    title: String(title ?? '').trim() || 'Soundeffekt',
    prompt: String(prompt).trim(),
    description: '',
    lyrics: '',
    instrumental: true,
    keep_original_vocal: false,
    operation: 'sound_effect',
    output_kind: 'sound_effect',
    effect_duration: Number(duration),
    effect_prompt_language: language,
    duration: null,
    source_song_id: null,
    source_take_id: null,
    voice_id: null,
    batch_size: 1,
    use_random_seed: true,
  };
}

/** The insertion slider's maximum: the song's length in whole seconds, 600 without one. */
export function effectPositionMax(song) {
  const duration = Number(song?.metadata?.duration);
  return Number.isFinite(duration) && duration > 0 ? Math.ceil(duration) : EFFECT_POSITION_FALLBACK_MAX;
}

export function mixBody({ volume = 0, bass = 0, treble = 0, reverb = 0 }) {
  return { volume_db: Number(volume), bass_db: Number(bass), treble_db: Number(treble), reverb: Number(reverb) / 100 };
}

export function effectEngineText(song) {
  const meta = song?.metadata && typeof song.metadata === 'object' ? song.metadata : {};
  const english = typeof meta.prompt_english === 'string' ? meta.prompt_english.trim() : '';
  return english || String(song?.prompt ?? '').trim() || 'Keine Modellbeschreibung gespeichert.';
}

const EFFECT_PHASES = Object.freeze({
  starting: 'STARTET', start: 'STARTET', download: 'QUELLPAKET WIRD GELADEN', environment: 'PYTHON-UMGEBUNG',
  dependencies: 'ABHÄNGIGKEITEN', gpu_check: 'GPU-PRÜFUNG', translation_model: 'ÜBERSETZUNGSMODELL', validation: 'ABSCHLUSSPRÜFUNG',
});

function phaseCaps(phase, fallback) {
  const text = String(phase ?? '').trim();
  return text ? text.replace(/_/g, ' ').toLocaleUpperCase('de-DE') : fallback;
}

function detailLines(status) {
  if (!status || typeof status !== 'object') return [];
  const lines = [];
  for (const key of ['message', 'error']) if (typeof status[key] === 'string' && status[key].trim()) lines.push(status[key].trim());
  const tail = Array.isArray(status.log_tail) ? status.log_tail.filter((line) => typeof line === 'string') : [];
  return lines.concat(tail.slice(-3));
}

/** Badge of the sound-effect engine from the configuration (`null`: the fetch failed). */
export function effectEngineBadge(config) {
  if (!config) return { text: 'MOSS · STATUS NICHT ERREICHBAR', state: 'unknown', ready: false, detail: [] };
  const status = config.sound_effect_engine_status;
  if (config.sound_effect_engine_ready === true) return { text: 'MOSS · BEREIT', state: 'ready', ready: true, detail: [] };
  const detail = detailLines(status);
  if (config.sound_effect_engine_installing === true) {
    const phase = String(status?.phase ?? '');
    const label = EFFECT_PHASES[phase] || phaseCaps(phase, 'WIRD EINGERICHTET');
    return { text: `MOSS · ${label}`, state: 'installing', ready: false, detail };
  }
  if (config.sound_effect_engine_failed === true) return { text: 'MOSS · EINRICHTUNG FEHLGESCHLAGEN', state: 'failed', ready: false, detail };
  return { text: 'MOSS · NICHT EINGERICHTET', state: 'missing', ready: false, detail };
}

export function vocalFxBadge(config) {
  if (!config) return { text: 'KI-VOCAL-FX · STATUS UNBEKANNT', state: 'unknown' };
  if (config.vocal_effect_processor_ready === true) return { text: 'KI-VOCAL-FX · BEREIT', state: 'ready' };
  if (config.vocal_effect_processor_installing === true) {
    return { text: `KI-VOCAL-FX · ${phaseCaps(config.vocal_effect_processor_status?.phase, 'WIRD EINGERICHTET')}`, state: 'installing' };
  }
  if (config.vocal_effect_processor_failed === true) return { text: 'KI-VOCAL-FX · FEHLER', state: 'failed' };
  return { text: 'KI-VOCAL-FX · NICHT EINGERICHTET', state: 'missing' };
}

/** When the configuration is fetched again: after a failure, while installing, or never (0). */
export function configRefreshMs(config) {
  if (!config) return CONFIG_FAILED_REFRESH_MS;
  if (config.sound_effect_engine_installing === true || config.vocal_effect_processor_installing === true) return CONFIG_INSTALLING_REFRESH_MS;
  return 0;
}

/** Whether a failed library call means that the running server lacks the route. */
export function isMissingRoute(error) {
  const status = error?.status;
  const message = String(error?.message ?? '');
  if (status === 404) return message === 'Not Found';
  if (status === 405) return true;
  if (status === 403) return /\b(GET|POST|PUT|PATCH|DELETE)\b/.test(message);
  return false;
}

/** The explanation of a missing route from the server's health answer (`null`: not reachable). */
export function missingRouteText(health) {
  if (!health || typeof health !== 'object') {
    return 'Der laufende Server bietet die benötigte Bibliotheksschnittstelle nicht an. ' +
      'Bitte schließe das Studio vollständig und starte ZivurErored 1.1.5 erneut.';
  }
  const api = health.library_api && typeof health.library_api === 'object' ? health.library_api : {};
  const offered = [['song_rename', 'Umbenennen'], ['albums', 'Alben'], ['stems', 'Stems']]
    .map(([key, label]) => `${label}: ${api[key] === true ? 'ja' : 'nein'}`).join(', ');
  return `Der laufende Server bietet die benötigte Bibliotheksschnittstelle nicht an (Version ${health.version || 'unbekannt'}, ` +
    `Build ${health.build_id || 'unbekannt'}; ${offered}).`;
}

export function albumCounterText(count) {
  return `${count} ${count === 1 ? 'Album' : 'Alben'}`;
}

export function albumDialogNote(count) {
  return `${count} Song(s) werden in der Reihenfolge deiner Auswahl übernommen. Soundeffekte werden ausgeschlossen.`;
}

/** The first four titles of an album and how many more there are. */
export function albumPreview(album) {
  const songs = Array.isArray(album?.songs) ? album.songs : [];
  const count = Number.isFinite(album?.songs_count) ? album.songs_count : songs.length;
  return { titles: songs.slice(0, 4).map((song) => String(song.title ?? '')), more: Math.max(0, count - 4), count };
}

/** The selected ids that may go into an album, in selection order. */
export function albumSongIds(selected, songs) {
  const songsById = new Map(songs.map((song) => [song.id, song]));
  return [...selected].filter((id) => songsById.has(id) && !isEffect(songsById.get(id)));
}
