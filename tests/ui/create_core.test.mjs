// Pure rules of the creation view, run in Node without a browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import {
  GPU_FAILURE_ADVICE, REFUSALS, buildGenerationRequest, createStrengthMemory, failureText, favouriteCounterText,
  favouriteLoadPlan, generationNotes, lmControlsEnabled, modelFamily, modelNames, needsInstrumentalConfirmation,
  nextTipIndex, pollWaitMs, referenceName, refusalOf, sliderReadout, sourceState, stepsAfterFamilyChange,
  strengthControl, successToast, taskProgressPercent, variantFacts,
} from '../../app/static/create-core.js';
import { CREATION_TIPS, STYLE_CATEGORIES } from '../../app/static/style-presets.js';

// The controls as the page offers them before the user touches anything.
const DEFAULT_CONTROLS = Object.freeze({
  description: '', 'style-prompt': '', exclude: '', 'lyrics-theme': '', lyrics: '', 'song-title': '', language: 'de',
  instrumental: false, 'voice-select': '', 'vocal-gender': 'male', 'vocal-style': 'genre', 'take-select': '',
  'library-source-select': '', 'source-mode': 'cover', 'cover-strength': '0.35', 'keep-original-vocal': false,
  'vocal-gain': '0', 'drums-presence': '65', 'guitar-drive': '60', 'bass-presence': '80', 'percussion-presence': '30',
  'epiano-presence': '0', 'vocal-effect': 'none', 'vocal-effect-amount': '65', 'opening-style': 'full_power',
  'noise-reduction': 'balanced', bpm: '', 'key-scale': '', 'time-signature': '', duration: '', 'batch-size': '1',
  'audio-format': 'flac', 'use-format': false, thinking: true, 'dit-model': '', 'inference-steps': '8',
  'guidance-scale': '7', 'dit-shift': '3', 'use-adg': false, 'lm-temperature': '0.85', 'lm-cfg-scale': '3',
  'lm-top-k': '0', 'lm-top-p': '0.9', 'lm-repetition-penalty': '1', 'lm-negative-prompt': 'NO USER INPUT',
  'use-cot-caption': false, 'guitar-realism': true, 'human-performance': true, 'natural-sound': true,
  'guitar-tone': 'modern_high_gain', 'guitar-role': 'layered', 'band-feel': 'natural', 'infer-method': 'ode',
  'random-seed': true, seed: '',
});

// Every key of the generation request; the server reads each one.
const REQUEST_KEYS = [
  'mode', 'style_preset', 'title', 'description', 'prompt', 'exclude', 'lyrics', 'lyrics_theme', 'instrumental',
  'language', 'vocal_gender', 'vocal_style', 'voice_id', 'source_take_id', 'source_song_id', 'operation',
  'output_kind', 'source_mode', 'audio_cover_strength', 'opening_style', 'noise_reduction', 'keep_original_vocal',
  'vocal_gain_db', 'vocal_effect', 'vocal_effect_amount', 'drums_presence', 'guitar_drive', 'bass_presence',
  'percussion_presence', 'epiano_presence', 'bpm', 'duration', 'key_scale', 'time_signature', 'batch_size',
  'audio_format', 'use_format', 'thinking', 'guitar_realism', 'human_performance', 'natural_sound', 'guitar_tone',
  'guitar_role', 'band_feel', 'infer_method', 'lm_temperature', 'lm_cfg_scale', 'lm_top_k', 'lm_top_p',
  'lm_repetition_penalty', 'lm_negative_prompt', 'use_cot_caption', 'use_adg', 'model', 'inference_steps',
  'guidance_scale', 'shift', 'use_random_seed', 'seed',
];

const request = (changes = {}, context = { simpleMode: false }, overrides = {}) =>
  buildGenerationRequest({ ...DEFAULT_CONTROLS, ...changes }, context, overrides);

test('the request carries every key with typed values, from a table of control states', () => {
  const plain = request({ 'style-prompt': '  Dark Techno  ', 'song-title': '   ' });
  assert.deepEqual(Object.keys(plain).sort(), [...REQUEST_KEYS].sort());
  assert.equal(plain.mode, 'custom');
  assert.equal(plain.title, 'Neuer Song');
  assert.equal(plain.prompt, 'Dark Techno');
  assert.equal(plain.bpm, null);
  assert.equal(plain.duration, null);
  assert.equal(plain.seed, null);
  assert.equal(plain.voice_id, null);
  assert.equal(plain.source_take_id, null);
  assert.equal(plain.audio_cover_strength, 0.35);
  assert.equal(plain.inference_steps, 8);
  assert.equal(plain.use_random_seed, true);
  assert.equal(plain.lm_negative_prompt, 'NO USER INPUT');

  const cases = [
    [{ bpm: '128', duration: '180', 'batch-size': '3' }, { bpm: 128, duration: 180, batch_size: 3 }],
    [{ lyrics: '  [Verse]\n  Zeile  ' }, { lyrics: '  [Verse]\n  Zeile  ' }],
    [{ 'take-select': 'take1', 'keep-original-vocal': true, 'vocal-gain': '-6' },
      { source_take_id: 'take1', keep_original_vocal: true, vocal_gain_db: -6 }],
    [{ 'random-seed': false, seed: '42' }, { use_random_seed: false, seed: 42 }],
    [{ 'dit-model': 'acestep-v15-base', 'dit-shift': '1', 'guidance-scale': '4.5' },
      { model: 'acestep-v15-base', shift: 1, guidance_scale: 4.5 }],
    [{ 'time-signature': '6', 'key-scale': 'F# Minor' }, { time_signature: '6', key_scale: 'F# Minor' }],
    [{ 'drums-presence': '100', 'epiano-presence': '35' }, { drums_presence: 100, epiano_presence: 35 }],
  ];
  for (const [changes, expected] of cases) {
    const built = request(changes);
    for (const [key, value] of Object.entries(expected)) assert.deepEqual(built[key], value, `${key} from ${JSON.stringify(changes)}`);
  }

  const simple = request({ description: ' Ballade ' }, { simpleMode: true, stylePreset: 'Pop' });
  assert.deepEqual([simple.mode, simple.style_preset, simple.description], ['simple', 'Pop', 'Ballade']);

  const effect = request({ description: 'Donner' }, { simpleMode: true },
    { operation: 'sound_effect', output_kind: 'sound_effect', effect_duration: 6 });
  assert.deepEqual([effect.operation, effect.output_kind, effect.effect_duration], ['sound_effect', 'sound_effect', 6]);
});

test('refusals come in their fixed order, each only while every earlier rule passes', () => {
  // Each row breaks its own rule and every rule after it; the row's own refusal must win.
  const rows = [
    [REFUSALS.turboSteps, { 'inference-steps': '21', 'use-adg': true, 'random-seed': false }],
    [REFUSALS.turboAdg, { 'use-adg': true, 'random-seed': false }],
    [REFUSALS.seed, { 'random-seed': false, 'keep-original-vocal': true }],
    [REFUSALS.vocalWithoutTake, { 'keep-original-vocal': true, 'style-prompt': '' }],
    [REFUSALS.noBrief, { 'take-select': 't', 'library-source-select': 's' }],
    [REFUSALS.twoSources, { 'style-prompt': 'Rock', 'take-select': 't', 'library-source-select': 's', 'source-mode': 'style_reference' }],
    [REFUSALS.referenceWithoutSource, { 'style-prompt': 'Rock', 'source-mode': 'style_reference', 'voice-select': 'v' }],
    [REFUSALS.referenceWithVoice, { 'style-prompt': 'Rock', 'source-mode': 'style_reference', 'voice-select': 'v', 'take-select': 't', 'keep-original-vocal': true }],
    [REFUSALS.referenceWithVocal, { 'style-prompt': 'Rock', 'source-mode': 'style_reference', 'take-select': 't', 'keep-original-vocal': true }],
  ];
  for (const [expected, changes] of rows) {
    assert.equal(refusalOf(request(changes), { defaultModel: 'acestep-v15-turbo' }), expected, JSON.stringify(changes));
  }
  // Simple mode needs a description; a style alone does not count there, except for sound effects.
  assert.equal(refusalOf(request({ 'style-prompt': 'Rock' }, { simpleMode: true })), REFUSALS.noDescription);
  assert.equal(refusalOf(request({ 'style-prompt': 'Rock' }, { simpleMode: true }, { output_kind: 'sound_effect' })), '');

  // The turbo limit follows the effective model: the chosen one, else the default.
  assert.equal(refusalOf(request({ 'style-prompt': 'Rock', 'inference-steps': '21' }), { defaultModel: 'acestep-v15-turbo' }), REFUSALS.turboSteps);
  assert.equal(refusalOf(request({ 'style-prompt': 'Rock', 'inference-steps': '20' }), { defaultModel: 'acestep-v15-turbo' }), '');
  assert.equal(refusalOf(request({ 'style-prompt': 'Rock', 'inference-steps': '21', 'dit-model': 'acestep-v15-base' }),
    { defaultModel: 'acestep-v15-turbo' }), '');
  assert.equal(refusalOf(request({ 'style-prompt': 'Rock', 'source-mode': 'style_reference', 'voice-select': 'v', 'take-select': 't', instrumental: true })), '');

  assert.equal(needsInstrumentalConfirmation(request({ instrumental: true, 'voice-select': 'v' })), true);
  assert.equal(needsInstrumentalConfirmation(request({ instrumental: true })), false);
});

test('a change of model family sets untouched steps and shift, and leaves edited ones', () => {
  assert.deepEqual(modelNames([{ name: 'acestep-v15-turbo' }, 'acestep-v15-base', { config_path: 'x-sft' }, { id: '' }, 'acestep-v15-base'], 'dflt'),
    ['dflt', 'acestep-v15-turbo', 'acestep-v15-base', 'x-sft']);
  const families = [['ACEStep-Turbo', 'turbo'], ['v15-SFT', 'sft'], ['v15-base', 'base'], ['', 'unknown'], ['other', 'unsupported'],
    ['turbo-base', 'turbo']];
  for (const [name, family] of families) assert.equal(modelFamily(name), family, name);

  const cases = [
    [{ family: 'base', steps: 8, shift: 3 }, { steps: 50, shift: 1 }],
    [{ family: 'sft', steps: 8, shift: 3, stepsEdited: true }, { steps: 8, shift: 1 }],
    [{ family: 'base', steps: 30, shift: 2.5, shiftEdited: true }, { steps: 50, shift: 2.5 }],
    [{ family: 'turbo', steps: 50, shift: 1 }, { steps: 8, shift: 1 }],
    [{ family: 'turbo', steps: 12, shift: 3 }, { steps: 12, shift: 3 }],
    [{ family: 'turbo', steps: 50, shift: 1, stepsEdited: true }, { steps: 50, shift: 1 }],
    [{ family: 'unsupported', steps: 50, shift: 3 }, { steps: 50, shift: 3 }],
  ];
  for (const [input, expected] of cases) assert.deepEqual(stepsAfterFamilyChange(input), expected, JSON.stringify(input));
});

test('sources: a take and a library song exclude each other, and the original vocal needs a take', () => {
  const afterSong = sourceState({ takeId: 't1', songId: 's1', sourceMode: 'cover', keepOriginalVocal: true, changed: 'song' });
  assert.deepEqual(afterSong, { takeId: '', songId: 's1', keepVocalEnabled: false, keepOriginalVocal: false, voiceControlsEnabled: true });
  const afterTake = sourceState({ takeId: 't1', songId: 's1', sourceMode: 'cover', keepOriginalVocal: true, changed: 'take' });
  assert.deepEqual([afterTake.takeId, afterTake.songId, afterTake.keepVocalEnabled, afterTake.keepOriginalVocal], ['t1', '', true, true]);
  assert.equal(afterTake.voiceControlsEnabled, false, 'the kept original vocal replaces the voice settings');
  const reference = sourceState({ takeId: 't1', sourceMode: 'style_reference', keepOriginalVocal: true });
  assert.deepEqual([reference.keepVocalEnabled, reference.keepOriginalVocal], [false, false]);
  assert.equal(sourceState({ instrumental: true }).voiceControlsEnabled, false);

  const lm = [
    [{ thinking: true, sourceMode: 'cover' }, true],
    [{ thinking: false, sourceMode: 'style_reference', songId: 's' }, false],
    [{ thinking: true, sourceMode: 'cover', takeId: 't' }, false],
    [{ thinking: true, sourceMode: 'cover', songId: 's' }, false],
    [{ thinking: true, sourceMode: 'complete', songId: 's' }, true],
    [{ thinking: true, sourceMode: 'style_reference', takeId: 't' }, true],
  ];
  for (const [input, enabled] of lm) assert.equal(lmControlsEnabled(input), enabled, JSON.stringify(input));

  const labels = [
    [{ sourceMode: 'cover' }, true, 'Nähe zur Songvorlage'],
    [{ sourceMode: 'cover', voiceId: 'v' }, true, 'Einfluss der Stimmreferenz'],
    [{ sourceMode: 'cover', voiceId: 'v', takeId: 't' }, true, 'Nähe zur Songvorlage'],
    [{ sourceMode: 'style_reference', songId: 's' }, true, 'Klangreferenz-Einfluss'],
    [{ sourceMode: 'complete', takeId: 't' }, false, 'Nähe zur Songvorlage'],
  ];
  for (const [input, visible, label] of labels) assert.deepEqual(strengthControl(input), { visible, label }, JSON.stringify(input));

  const memory = createStrengthMemory();
  memory.remember('cover', '0.8');
  assert.equal(memory.recall('style_reference'), 0.35);
  memory.remember('style_reference', 0.5);
  assert.deepEqual([memory.recall('cover'), memory.recall('style_reference'), memory.recall('complete')], [0.8, 0.5, null]);
});

test('task progress maps fractions and percents into 10..98 and falls back on the poll count', () => {
  const cases = [
    [{ progress: 0.5 }, 3, {}, 50],
    [{ progress: 1 }, 3, {}, 98],
    [{}, 90, {}, 35],
    [{ progress: null }, 0, {}, 25],
    [{ progress: 'viel' }, 2000, {}, 88],
    [{ progress: 0 }, 3, {}, 10],
    [{ progress: 42 }, 3, {}, 42],
    [{ progress: 250 }, 3, {}, 98],
    [{ progress: { percent: 64 } }, 3, {}, 64],
    [{ progress: { value: 0.25 } }, 3, {}, 25],
    [{ progress: 0.01 }, 3, { soundEffect: true }, 2],
    [{ progress: 0.01 }, 3, {}, 10],
  ];
  for (const [task, polls, options, expected] of cases) {
    assert.equal(taskProgressPercent(task, polls, options), expected, `${JSON.stringify(task)} after ${polls} polls`);
  }
  assert.deepEqual([pollWaitMs(1), pollWaitMs(2), pollWaitMs(1200)], [1600, 2600, 2600]);
});

test('failure texts: GPU failures become advice, long texts are cut by characters with a note', () => {
  for (const message of ['RuntimeError: HIP out of memory. Tried to allocate', 'generation produced nan or inf LATENTS',
    'x miopenStatusUnknownError y']) {
    assert.equal(failureText(message), GPU_FAILURE_ADVICE, message);
  }
  assert.equal(failureText('Kurz und klar.'), 'Kurz und klar.');
  const long = 'ä'.repeat(1400);
  assert.equal(failureText(long), long, 'exactly 1400 characters stay whole');
  const cut = failureText(`${long}öö`).split('\n');
  assert.equal(cut[0], long);
  assert.match(cut[1], /gekürzt/);
});

test('results: facts, headings and the toast after a task', () => {
  const song = {
    audio_format: 'flac',
    metadata: {
      bpm: 120, keyscale: 'A Minor', original_vocal_mixed: true, vocal_effect: 'robot', vocal_effect_applied: true,
      noise_reduction: { method: 'ffmpeg_afftdn', level: 'strong', applied: true },
    },
  };
  assert.deepEqual(variantFacts(song), ['120 BPM', 'A Minor', 'Originalgesang beigemischt', 'Stimm-FX: Roboter', 'Rauschminderung stark', 'FLAC']);
  assert.deepEqual(variantFacts({ metadata: { key_scale: 'C Major', noise_reduction_error: 'x', vocal_mix_error: 'y' } }),
    ['C Major', 'Gesangsmischung nicht möglich', 'Rauschminderung fehlgeschlagen – Original behalten', 'MP3']);
  assert.deepEqual(variantFacts({ audio_format: 'wav', metadata: { noise_reduction: { level: 'off', applied: false } } }), ['WAV']);
  // A song the studio could not encode in the chosen format says so beside its real format.
  assert.deepEqual(variantFacts({ audio_format: 'flac', metadata: { audio_format_error: 'x' } }), ['Verlustfrei als FLAC gespeichert', 'FLAC']);

  assert.deepEqual(successToast([{}], false), { type: 'success', text: '1 Song erfolgreich gespeichert.' });
  assert.deepEqual(successToast([], false).text, '1 Song erfolgreich gespeichert.');
  assert.deepEqual(successToast([{}, {}], false).text, '2 Songs erfolgreich gespeichert.');
  assert.equal(successToast([{}, {}], true).text, '2 Soundeffekte gespeichert. Du findest sie in der Bibliothek unter Soundeffekte.');
  assert.equal(successToast([{ metadata: { vocal_mix_error: 'a' } }, { metadata: { vocal_mix_error: 'b', vocal_effect_error: 'c' } }], false).text,
    'Song gespeichert, aber 2 Originalgesang-Mischung(en) fehlgeschlagen und 1 KI-Stimm-Effekt(e) nicht angewendet. Details stehen direkt beim Ergebnis.');

  const notes = generationNotes({ source_audio_used: true, source_mode: 'complete', original_vocal_mix_requested: true },
    { vocal_effect: 'telephone', vocal_effect_amount: 40 });
  assert.deepEqual(notes, ['Deine Gesangsaufnahme wird fortgesetzt', 'Dein Originalgesang wird nach der Instrumental-Generierung beigemischt',
    'Stimmverzerrer Telefon wird auf deine Gesangsspur angewendet']);
  assert.deepEqual(generationNotes({ style_reference_used: true, source_audio_used: true }, { vocal_effect: 'radio', vocal_effect_amount: 0 }),
    ['Song-Ausschnitt steuert Instrumentenklang, Spielweise, Gesang und Produktion']);
  // The source named by what it is: a recording of the user, or a song of the library (a remaster).
  const sources = [
    [{ source_take_id: 't1' }, 'cover', 'Deine Gesangsaufnahme dient als Cover-Vorlage'],
    [{ source_take_id: 't1' }, 'complete', 'Deine Gesangsaufnahme wird fortgesetzt'],
    [{ source_song_id: 's1' }, 'cover', 'Dein Bibliothekssong dient als Vorlage'],
    [{ source_song_id: 's1' }, 'complete', 'Dein Bibliothekssong wird fortgesetzt'],
  ];
  for (const [request, mode, note] of sources) {
    assert.deepEqual(generationNotes({ source_audio_used: true, source_mode: mode }, request), [note], JSON.stringify(request));
  }
});

test('favourites: a learned style whose song is gone loads as a plain style and leaves the reference mode', () => {
  const learned = { id: 'f', name: 'Lernprofil – Nacht', prompt: 'melodic death metal, harmonized leads', style_preset: 'Death Metal', source_song_id: 's1' };
  const gone = favouriteLoadPlan(learned, { librarySongIds: ['s2'], sourceMode: 'style_reference' });
  assert.deepEqual([gone.sourceSongId, gone.sourceMode, gone.tab, gone.preset], [null, 'cover', null, 'Death Metal']);
  assert.equal(gone.message, 'Musikstil „Lernprofil – Nacht“ geladen.');
  assert.equal(favouriteLoadPlan(learned, { librarySongIds: [], sourceMode: 'complete' }).sourceMode, 'complete');

  const present = favouriteLoadPlan(learned, { librarySongIds: ['s1'], sourceMode: 'cover' });
  assert.deepEqual([present.sourceSongId, present.sourceMode, present.tab], ['s1', 'style_reference', 'reference']);
  assert.equal(favouriteLoadPlan({ ...learned, style_preset: 'Black Metal' }).preset, '', 'a preset the prompt does not name is dropped');

  assert.equal(favouriteCounterText(0), '0 / 5 gespeichert · maximal fünf eigene Stile');
  assert.equal(favouriteCounterText(7), '7 ältere Stile gespeichert · bitte auf maximal fünf reduzieren');
});

test('small texts: slider read-outs in German notation, reference names, tips without repeats', () => {
  const readouts = [['vocal-gain', '3', '+3 dB'], ['vocal-gain', '-6', '-6 dB'], ['vocal-gain', '0', '0 dB'],
    ['lm-temperature', '0.85', '0,85'], ['cover-strength', '0.4', '0,40'], ['lm-cfg-scale', '3', '3,0'], ['drums-presence', '65', '65 %']];
  for (const [id, value, text] of readouts) assert.equal(sliderReadout(id, value), text, `${id} ${value}`);

  assert.equal(referenceName('Mein Lied.final.mp3'), 'Mein Lied.final');
  assert.equal(referenceName('.wav'), 'Song-Referenz');
  assert.equal(referenceName(`${'ü'.repeat(80)}.wav`), 'ü'.repeat(76));

  // A random source that keeps drawing the previous tip.
  let calls = 0;
  const stuck = () => (calls++ === 0 ? 5 / 18 : 0.99);
  const next = nextTipIndex(5, 18, stuck);
  assert.notEqual(next, 5);
  for (let previous = 0; previous < 18; previous += 1) {
    for (const r of [0, 0.5, 0.999]) assert.notEqual(nextTipIndex(previous, 18, () => (previous + r) / 18), previous);
  }
  assert.equal(nextTipIndex(0, 1), 0);
  assert.equal(CREATION_TIPS.length, 18);
  assert.equal(CREATION_TIPS[0][0], 'Beschreibe den Klang');
});

// The keys of the server's style catalogue, normalised as the server does: case folded, every
// character that is not a letter or digit becomes a blank, blanks collapsed.
function catalogueKeys() {
  const source = readFileSync(new URL('../../server/style/catalogue_data.cpp', import.meta.url), 'utf8');
  const table = source.slice(source.indexOf('STYLE_SIGNATURES'));
  return new Set(Array.from(table.matchAll(/^\s*\{"([^"]+)",/gm), (match) => match[1]));
}
const normalise = (name) => name.toLowerCase().replace(/[^\p{L}\p{N}]+/gu, ' ').trim();

test('the style library has its nine categories and 108 presets, each resolved by the server catalogue', () => {
  assert.deepEqual(STYLE_CATEGORIES.map((category) => [category.id, category.presets.length]), [
    ['metal', 24], ['rock', 12], ['pop', 12], ['hiphop', 11], ['electronic', 14], ['jazz', 8], ['folk', 10], ['cinematic', 9], ['world', 8],
  ]);
  const keys = catalogueKeys();
  assert.ok(keys.size > 100, 'the catalogue table was found');
  const names = STYLE_CATEGORIES.flatMap((category) => category.presets.map(([name]) => name));
  assert.equal(new Set(names).size, 108);
  assert.deepEqual(names.filter((name) => !keys.has(normalise(name))), [], 'preset names the catalogue does not know');
  for (const category of STYLE_CATEGORIES) {
    for (const [name, prompt] of category.presets) {
      // A selected preset stays selected while its text names it; the quoted Drum & Bass sentence
      // spells the genre out.
      if (name !== 'Drum & Bass') assert.ok(prompt.toLowerCase().includes(name.toLowerCase()), `${name}: ${prompt}`);
      assert.doesNotMatch(prompt, /[äöüß]/i, `${name} is sent to the engine in English`);
    }
  }
});

test('the view\'s own texts have English versions, fixed ones exactly and composed ones by their parts', async () => {
  const { translateMessage } = await import('../../app/static/i18n.js');
  const { FAILURE_CUT_NOTE, INSTRUMENTAL_VOICE_QUESTION, resultHeading, taskDetail, taskStateLabel } = await import('../../app/static/create-core.js');
  const own = [
    ...Object.values(REFUSALS), GPU_FAILURE_ADVICE, INSTRUMENTAL_VOICE_QUESTION, FAILURE_CUT_NOTE,
    ...CREATION_TIPS.flat(),
    ...STYLE_CATEGORIES.map((category) => category.label).filter((label) => /[äöü]|Elektronisch|Klassik/.test(label)),
    taskStateLabel({ status: 'queued' }), taskStateLabel({ status: 'running' }), taskDetail({ status: 'queued' }), taskDetail({}),
    resultHeading(1, false), resultHeading(1, true), resultHeading(3, false), resultHeading(2, true),
    ...variantFacts({ metadata: { original_vocal_mixed: true, vocal_effect: 'megaphone', vocal_effect_applied: true, vocal_mix_error: 'x', vocal_effect_error: 'y',
      noise_reduction: { level: 'light', applied: true } } }).slice(0, -1),
    ...generationNotes({ voice_reference_used: true, style_reference_used: true, original_vocal_mix_requested: true }, { vocal_effect: 'robot', vocal_effect_amount: 50 }),
    ...generationNotes({ source_audio_used: true, source_mode: 'cover' }, { vocal_effect: 'radio', vocal_effect_amount: 50 }),
    successToast([{}], false).text, successToast([{}, {}], true).text, successToast([{}], true).text,
    successToast([{ metadata: { vocal_mix_error: 'a', vocal_effect_error: 'b' } }], false).text,
    favouriteCounterText(3), favouriteCounterText(6),
    favouriteLoadPlan({ name: 'Nebel', prompt: 'x' }).message,
    favouriteLoadPlan({ name: 'Nebel', prompt: 'x', source_song_id: 's' }, { librarySongIds: ['s'] }).message,
  ];
  const untranslated = own.filter((text) => /[äöüß]|\b(der|die|das|und|wird|nicht|gespeichert|geladen)\b/i.test(translateMessage(text, 'en')));
  assert.deepEqual(untranslated, []);
});
