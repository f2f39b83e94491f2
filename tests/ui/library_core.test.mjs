// The library's rules without a page: search and filters, pages, the selection across pages,
// batched deletion, file names and the requests that the library starts for a song.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  REFUSALS, albumPreview, albumSongIds, configRefreshMs, counterText, deleteInBatches, effectEngineBadge,
  effectPositionMax, filterEntries, isMissingRoute, mixBody, pageOf, remasterOverrides, repaintRefusal,
  selectAllState, stemsFileName, toggleAllHits, vocalFxBadge,
} from '../../app/static/library-core.js';

const song = (index, extra = {}) => ({ id: `s${index}`, title: `Song ${index}`, prompt: '', lyrics: '', kind: 'song', favorite: false, ...extra });

test('41 entries make three pages; the third holds one entry and offers the buttons 1, 2, 3', () => {
  const cases = [
    { count: 41, page: 3, want: { page: 3, total: 3, start: 40, end: 41, showBar: true, buttons: [1, 2, 3] } },
    { count: 41, page: 99, want: { page: 3, total: 3, start: 40, end: 41, showBar: true, buttons: [1, 2, 3] } },
    { count: 20, page: 2, want: { page: 1, total: 1, start: 0, end: 20, showBar: false, buttons: [1] } },
    { count: 0, page: 0, want: { page: 1, total: 1, start: 0, end: 0, showBar: false, buttons: [1] } },
    { count: 200, page: 1, want: { page: 1, total: 10, start: 0, end: 20, showBar: true, buttons: [1, 2, 3, 4, 5] } },
    { count: 200, page: 6, want: { page: 6, total: 10, start: 100, end: 120, showBar: true, buttons: [4, 5, 6, 7, 8] } },
    { count: 200, page: 10, want: { page: 10, total: 10, start: 180, end: 200, showBar: true, buttons: [6, 7, 8, 9, 10] } },
  ];
  for (const { count, page, want } of cases) {
    const { barText, ...rest } = pageOf(count, page);
    assert.deepEqual(rest, want, `${count} entries, page ${page}`);
  }
  assert.equal(pageOf(41, 3).barText, 'Seite 3 von 3 · 41 Einträge');
});

test('search lower-cases with German rules over title, prompt, lyrics and kind, inside the chosen filter', () => {
  const songs = [
    song(1, { title: 'STRAẞE der Nacht' }),
    song(2, { prompt: 'Düstere ÜBERGÄNGE', favorite: true }),
    song(3, { lyrics: '[Verse]\nIch gehe die Straße entlang', favorite: true }),
    song(4, { title: 'Tür', kind: 'sound_effect', favorite: true }),
  ];
  const ids = (options) => filterEntries(songs, options).map((entry) => entry.id);
  assert.deepEqual(ids({ query: '  straße ' }), ['s1', 's3']);
  assert.deepEqual(ids({ query: 'übergänge' }), ['s2']);
  assert.deepEqual(ids({ query: 'sound_effect' }), ['s4']);
  assert.deepEqual(ids({ filter: 'favorites' }), ['s2', 's3'], 'a favourite effect is no favourite song');
  assert.deepEqual(ids({ filter: 'effects' }), ['s4']);
  assert.deepEqual(ids({ filter: 'favorites', query: 'straße' }), ['s3']);
  songs[0].title = 'Morgenrot';
  assert.deepEqual(ids({ query: 'straße' }), ['s3'], 'a renamed song is searched by its new title');
  assert.deepEqual(ids({ query: 'morgen' }), ['s1']);
  assert.equal(counterText(2, { query: ' x ' }), '2 TREFFER');
  assert.equal(counterText(1, { filter: 'effects' }), '1 SOUNDEFFEKTE');
  assert.equal(counterText(3, { filter: 'favorites', query: '  ' }), '3 FAVORITEN');
  assert.equal(counterText(4, {}), '4 EINTRÄGE');
});

test('a filter change brings a later page back to the first', () => {
  const songs = Array.from({ length: 41 }, (_, index) => song(index, { favorite: index % 2 === 0 }));
  // The view keeps its page across renders; what a filter change does is render page 1 again.
  const favourites = filterEntries(songs, { filter: 'favorites' });
  assert.equal(favourites.length, 21);
  assert.deepEqual(pageOf(favourites.length, 1).buttons, [1, 2]);
  assert.equal(pageOf(favourites.length, 3).page, 2, 'a page beyond the end is clamped, never empty');
});

test('select all covers every hit across pages, shows a mixed state and clears only the hits', () => {
  const hits = ['a', 'b', 'c'];
  assert.deepEqual(selectAllState(hits, new Set()), { checked: false, mixed: false });
  assert.deepEqual(selectAllState(hits, new Set(['b', 'x'])), { checked: false, mixed: true });
  const all = toggleAllHits(hits, new Set(['x', 'b']));
  assert.deepEqual([...all], ['x', 'b', 'a', 'c']);
  assert.deepEqual(selectAllState(hits, all), { checked: true, mixed: false });
  assert.deepEqual([...toggleAllHits(hits, all)], ['x'], 'selected entries outside the hits stay selected');
  assert.deepEqual(selectAllState([], new Set(['x'])), { checked: false, mixed: false });
});

test('1,200 selected entries go out as 500, 500 and 200; a failing second batch keeps the last 700', async () => {
  const ids = Array.from({ length: 1200 }, (_, index) => `id${index}`);
  const sent = [];
  const all = await deleteInBatches(ids, async (batch) => { sent.push(batch); return { deleted: batch.length }; });
  assert.deepEqual(sent.map((batch) => batch.length), [500, 500, 200]);
  assert.deepEqual(sent.flat(), ids, 'in selection order');
  assert.equal(all.deleted, 1200);
  assert.equal(all.error, null);

  const calls = [];
  const failing = await deleteInBatches(ids, async (batch) => {
    calls.push(batch.length);
    if (calls.length === 2) throw new Error('Datenbank gesperrt');
    return { deleted: batch.length };
  });
  assert.deepEqual(calls, [500, 500], 'no batch after the failing one');
  assert.equal(failing.deleted, 500);
  assert.equal(failing.error.message, 'Datenbank gesperrt');
  const kept = ids.filter((id) => !new Set(failing.done).has(id));
  assert.deepEqual(kept, ids.slice(500));
  assert.equal(kept.length, 700);
});

test('the stems file name replaces each run of characters that Windows refuses with one underscore', () => {
  const cases = [
    ['AC/DC Cover', 'AC_DC Cover-Stems.zip'],
    ['a//b\\\\c', 'a_b_c-Stems.zip'],
    ['Mein Song: Teil 2?*', 'Mein Song_ Teil 2_-Stems.zip'],
    ['<"Lied">|', '_Lied_-Stems.zip'],
    ['Grüße – ★', 'Grüße – ★-Stems.zip'],
  ];
  for (const [title, name] of cases) assert.equal(stemsFileName(title), name, title);
});

test('a remaster keeps the song as source, counts "[inst]" and empty lyrics as instrumental and cuts the prompt', () => {
  const base = { id: 'x1', title: 'Nebel', prompt: 'Melodic Death Metal: twin leads', lyrics: '[inst]' };
  const inst = remasterOverrides(base, { strength: 0.88, noiseReduction: 'light' });
  assert.deepEqual({
    instrumental: inst.instrumental, style: inst.style_preset, title: inst.title, operation: inst.operation, mode: inst.source_mode,
    song: inst.source_song_id, strength: inst.audio_cover_strength, opening: inst.opening_style, noise: inst.noise_reduction,
    voice: inst.voice_id, vocal: inst.keep_original_vocal, effect: [inst.vocal_effect, inst.vocal_effect_amount], format: inst.use_format, batch: inst.batch_size,
  }, {
    instrumental: true, style: 'Melodic Death Metal', title: 'Nebel – Remaster', operation: 'remaster', mode: 'cover',
    song: 'x1', strength: 0.88, opening: 'preserve', noise: 'light', voice: null, vocal: false, effect: ['none', 0], format: false, batch: 1,
  });
  assert.equal(remasterOverrides({ ...base, lyrics: '  ' }).instrumental, true);
  assert.equal(remasterOverrides({ ...base, lyrics: '[Verse]\n[inst]' }).instrumental, false);
  assert.equal(remasterOverrides({ ...base, lyrics: '[Verse]\nHallo' }).audio_cover_strength, 0.94);
  const long = remasterOverrides({ ...base, prompt: `${'ä'.repeat(600)}` });
  assert.equal(Array.from(long.prompt).length, 512);
  assert.equal(long.style_preset, '');
  assert.equal(remasterOverrides({ ...base, prompt: '' }).prompt, 'Faithful remaster of the selected original song');
  assert.equal(remasterOverrides({ ...base, prompt: 'X: only one letter' }).style_preset, '');
});

test('repaint and mixing desk inputs: refusals, the reverb share and the insertion maximum', () => {
  const ok = { songId: 's', start: 0, end: 3, prompt: 'heller' };
  const cases = [
    [ok, ''],
    [{ ...ok, songId: '' }, REFUSALS.noSong],
    [{ ...ok, end: 2.5 }, REFUSALS.repaintRange],
    [{ ...ok, start: -1 }, REFUSALS.repaintRange],
    [{ ...ok, start: '' }, REFUSALS.repaintRange],
    [{ ...ok, prompt: '   ' }, REFUSALS.repaintPrompt],
  ];
  for (const [input, refusal] of cases) assert.equal(repaintRefusal(input), refusal, JSON.stringify(input));
  assert.deepEqual(mixBody({ volume: '-1.5', bass: '3', treble: '0', reverb: '35' }), { volume_db: -1.5, bass_db: 3, treble_db: 0, reverb: 0.35 });
  assert.equal(effectPositionMax({ metadata: { duration: 12.3 } }), 13);
  assert.equal(effectPositionMax({ metadata: {} }), 600);
  assert.equal(effectPositionMax(null), 600);
});

test('engine badges follow the configuration and ask again while installing or unreachable', () => {
  const cases = [
    [{ sound_effect_engine_ready: true }, 'MOSS · BEREIT', 0],
    [{ sound_effect_engine_installing: true, sound_effect_engine_status: { phase: 'gpu_check' } }, 'MOSS · GPU-PRÜFUNG', 6000],
    [{ sound_effect_engine_installing: true, sound_effect_engine_status: { phase: 'model_copy' } }, 'MOSS · MODEL COPY', 6000],
    [{ sound_effect_engine_failed: true }, 'MOSS · EINRICHTUNG FEHLGESCHLAGEN', 0],
    [{}, 'MOSS · NICHT EINGERICHTET', 0],
    [null, 'MOSS · STATUS NICHT ERREICHBAR', 10000],
  ];
  for (const [config, text, wait] of cases) {
    assert.equal(effectEngineBadge(config).text, text);
    assert.equal(configRefreshMs(config), wait, text);
  }
  const failed = effectEngineBadge({ sound_effect_engine_failed: true, sound_effect_engine_status: { message: 'm', error: 'e', log_tail: ['1', '2', '3', '4'] } });
  assert.deepEqual(failed.detail, ['m', 'e', '2', '3', '4']);
  assert.equal(vocalFxBadge({ vocal_effect_processor_installing: true, vocal_effect_processor_status: { phase: 'torch_install' } }).text, 'KI-VOCAL-FX · TORCH INSTALL');
  assert.equal(vocalFxBadge({ vocal_effect_processor_installing: true }).text, 'KI-VOCAL-FX · WIRD EINGERICHTET');
  assert.equal(vocalFxBadge(null).text, 'KI-VOCAL-FX · STATUS UNBEKANNT');
  assert.equal(configRefreshMs({ vocal_effect_processor_installing: true }), 6000);
});

test('a missing route is told apart from an ordinary failure', () => {
  const cases = [
    [{ status: 404, message: 'Not Found' }, true],
    [{ status: 404, message: 'Song nicht gefunden.' }, false],
    [{ status: 405, message: 'Method Not Allowed' }, true],
    [{ status: 403, message: 'Method POST not allowed' }, true],
    [{ status: 403, message: 'Anmeldung erforderlich.' }, false],
    [{ status: 500, message: 'Not Found' }, false],
  ];
  for (const [error, missing] of cases) assert.equal(isMissingRoute(error), missing, JSON.stringify(error));
});

test('albums take the selected songs without effects in selection order and preview four titles', () => {
  const songs = [song(1), song(2, { kind: 'sound_effect' }), song(3)];
  assert.deepEqual(albumSongIds(new Set(['s3', 's2', 'gone', 's1']), songs), ['s3', 's1']);
  const album = { songs_count: 6, songs: Array.from({ length: 6 }, (_, index) => ({ title: `T${index}` })) };
  assert.deepEqual(albumPreview(album), { titles: ['T0', 'T1', 'T2', 'T3'], more: 2, count: 6 });
});

test('the library\'s own texts have English versions, fixed ones exactly and composed ones by their parts', async () => {
  const { translateMessage } = await import('../../app/static/i18n.js');
  const { EFFECT_EXAMPLES, albumDialogNote, bulkDeleteQuestion, bulkDeleteToast, selectedCounterText } = await import('../../app/static/library-core.js');
  const own = [
    ...Object.values(REFUSALS), ...EFFECT_EXAMPLES.map(([label]) => label),
    counterText(3, { query: 'x' }), counterText(3, { filter: 'effects' }), counterText(3, { filter: 'favorites' }), counterText(3, {}),
    selectedCounterText(4), albumDialogNote(2), bulkDeleteQuestion(1), bulkDeleteQuestion(7),
    bulkDeleteToast({ deleted: 1, error: null }).text, bulkDeleteToast({ deleted: 3, error: null }).text,
    ...[{ sound_effect_engine_ready: true }, { sound_effect_engine_failed: true }, {}, null,
      ...['starting', 'download', 'environment', 'dependencies', 'gpu_check', 'translation_model', 'validation']
        .map((phase) => ({ sound_effect_engine_installing: true, sound_effect_engine_status: { phase } }))].map((config) => effectEngineBadge(config).text),
    ...[{ vocal_effect_processor_ready: true }, { vocal_effect_processor_failed: true }, {}, null, { vocal_effect_processor_installing: true }]
      .map((config) => vocalFxBadge(config).text),
  ];
  const untranslated = own.filter((text) => /[äöüß]|\b(der|die|das|und|wird|nicht|gespeichert|gelöscht|TREFFER|EINTRÄGE|BEREIT|FEHLER)\b/i.test(translateMessage(text, 'en')));
  assert.deepEqual(untranslated, []);
});
