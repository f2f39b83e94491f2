// Pure rules of the interface shell, run in Node without a browser.
import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import {
  ApiError, createApi, createSaveScheduler, createWorkspaceState, defaultWorkspace, engineWaitMs, healthVerdict,
  healthWaitMs, normaliseSnapshot, tabAfterKey,
} from '../../app/static/shell-core.js';
import { translateMessage, translateText } from '../../app/static/i18n.js';

// A fetch stand-in that answers from a list and records every call.
function scriptedFetch(answers) {
  const calls = [];
  const fetchImpl = async (path, init) => {
    calls.push({ path, init });
    const next = answers[Math.min(calls.length - 1, answers.length - 1)];
    if (next instanceof Error) throw next;
    return { ok: next.status >= 200 && next.status < 300, status: next.status, text: async () => next.body ?? '' };
  };
  return { fetchImpl, calls };
}

test('api repeats only GET and HEAD, with the fixed waits, and reports the last error', async () => {
  const waits = [];
  const sleep = async (ms) => { waits.push(ms); };
  const busy = { status: 503, body: '{"detail":"Belegt"}' };

  const get = scriptedFetch([busy]);
  const error = await createApi({ fetchImpl: get.fetchImpl, sleep })('/api/library').catch((e) => e);
  assert.ok(error instanceof ApiError);
  assert.deepEqual([error.message, error.status, error.path], ['Belegt', 503, '/api/library']);
  assert.equal(get.calls.length, 6, 'one request and five repeats');
  assert.deepEqual(waits, [350, 800, 1500, 2600, 4000]);
  assert.equal(get.calls[0].init.cache, 'no-store');

  const post = scriptedFetch([busy]);
  await assert.rejects(createApi({ fetchImpl: post.fetchImpl, sleep })('/api/generate', { method: 'POST', json: { a: 1 } }),
    { status: 503 });
  assert.equal(post.calls.length, 1, 'a POST is never repeated');
  assert.equal(post.calls[0].init.body, '{"a":1}');
  assert.equal(post.calls[0].init.headers['Content-Type'], 'application/json');

  const recovering = scriptedFetch([{ status: 502 }, { status: 200, body: '{"ok":true}' }]);
  assert.deepEqual(await createApi({ fetchImpl: recovering.fetchImpl, sleep })('/api/status'), { ok: true });

  const notFound = scriptedFetch([{ status: 404, body: '{"detail":"Not Found"}' }]);
  await assert.rejects(createApi({ fetchImpl: notFound.fetchImpl, sleep })('/api/x'), { status: 404, message: 'Not Found' });
  assert.equal(notFound.calls.length, 1, '404 is not a repeatable status');
});

test('api error texts and bodies that are not JSON', async () => {
  const sleep = async () => {};
  const cases = [
    [{ status: 400, body: '{"error":"kaputt"}' }, 'kaputt'],
    [{ status: 400, body: '<html>oops</html>' }, 'HTTP 400'],
    [{ status: 422, body: '{"detail":[{"msg":"zu kurz"},{"msg":"fehlt"}]}' }, 'zu kurz; fehlt'],
    [{ status: 409, body: '{"detail":"","error":"Konflikt"}' }, 'Konflikt'],
  ];
  for (const [answer, text] of cases) {
    const { fetchImpl } = scriptedFetch([answer]);
    await assert.rejects(createApi({ fetchImpl, sleep })('/api/x', { method: 'POST' }), { message: text });
  }
  const { fetchImpl } = scriptedFetch([{ status: 200, body: 'not json' }]);
  assert.deepEqual(await createApi({ fetchImpl, sleep })('/api/x'), {});
});

test('network failures are repeated for reads and reported with the host', async () => {
  const waits = [];
  const down = scriptedFetch([new TypeError('Failed to fetch')]);
  const api = createApi({ fetchImpl: down.fetchImpl, sleep: async (ms) => { waits.push(ms); }, host: '127.0.0.1:9999' });
  const error = await api('/api/health').catch((e) => e);
  assert.equal(down.calls.length, 6);
  assert.equal(waits.length, 5);
  assert.equal(error.status, 0);
  assert.equal(error.message,
    'Der ZivurErored-Server (127.0.0.1:9999) ist gerade nicht erreichbar. Die Verbindung wurde mehrfach geprüft.');

  const downPost = scriptedFetch([new TypeError('Failed to fetch')]);
  const noHost = createApi({ fetchImpl: downPost.fetchImpl, sleep: async () => {} });
  await assert.rejects(noHost('/api/app/quit', { method: 'POST' }), { message: /\(127\.0\.0\.1:8787\)/ });
  assert.equal(downPost.calls.length, 1);
});

test('a 401 outside the sign-in routes ends the session once and leaves the request unsettled', async () => {
  const refused = { status: 401, body: '{"detail":"Bitte melde dich mit deinem ZivurErored-Profil an."}' };
  const PENDING = Symbol('pending');
  const settled = (promise) => Promise.race([promise.then(() => 'resolved', (error) => error),
    new Promise((resolve) => { setTimeout(() => resolve(PENDING), 20); })]);
  const cases = [
    // path, method, session ended
    ['/api/status', 'GET', true],
    ['/api/library?page=2', 'GET', true],
    ['/api/profile/state', 'PUT', true],
    ['/api/auth/login', 'POST', false],
    ['/api/auth/register', 'POST', false],
    ['/api/auth/logout', 'POST', false],
  ];
  for (const [path, method, ends] of cases) {
    const ended = [];
    const { fetchImpl, calls } = scriptedFetch([refused]);
    const outcome = await settled(createApi({ fetchImpl, sleep: async () => {}, onSessionEnded: (where) => ended.push(where) })(path, { method }));
    assert.equal(calls.length, 1, `${path}: a 401 is never repeated`);
    if (ends) {
      assert.equal(outcome, PENDING, `${path}: no view gets a failure to report`);
      assert.deepEqual(ended, [path]);
    } else {
      assert.ok(outcome instanceof ApiError && outcome.status === 401, `${path}: the sign-in call reports its own 401`);
      assert.equal(outcome.message, 'Bitte melde dich mit deinem ZivurErored-Profil an.');
      assert.deepEqual(ended, []);
    }
  }
  // Without a handler (the gate's own start) a 401 is an ordinary failure.
  const { fetchImpl } = scriptedFetch([refused]);
  await assert.rejects(createApi({ fetchImpl, sleep: async () => {} })('/api/status'), { status: 401 });
});

test('the health answer decides compatibility by version and every capability flag', () => {
  const good = {
    status: 'ok', version: '1.1.5', build_id: '1.1.5-abc',
    library_api: { song_rename: true, song_rename_method: 'POST', albums: true, stems: true },
    shutdown_api: { quit_request: true, force_stop_request: true },
  };
  assert.deepEqual(healthVerdict(good), { ready: true });
  const outdated = (version, build) => `Das Backend ist veraltet oder unvollständig (${version} · ${build}). Benötigt wird ` +
    'ZivurErored 1.1.5 mit Bibliotheks- und Beenden-API. Bitte alle Studiofenster schließen und die aktuelle EXE starten.';
  const cases = [
    [{ ...good, version: '1.1.4' }, outdated('1.1.4', '1.1.5-abc')],
    [{ ...good, version: undefined, build_id: '' }, outdated('unbekannte Version', 'unbekannter Build')],
    [{ ...good, library_api: { ...good.library_api, song_rename_method: 'PATCH' } }, outdated('1.1.5', '1.1.5-abc')],
    [{ ...good, library_api: { ...good.library_api, stems: 'true' } }, outdated('1.1.5', '1.1.5-abc')],
    [{ ...good, shutdown_api: { quit_request: true } }, outdated('1.1.5', '1.1.5-abc')],
    [{ ...good, status: 'starting' }, 'Die Datenbank meldet noch keine Bereitschaft.'],
    [{}, 'Die Datenbank meldet noch keine Bereitschaft.'],
  ];
  for (const [health, reason] of cases) assert.deepEqual(healthVerdict(health), { ready: false, reason });
});

test('start-up waits grow and are capped', () => {
  assert.deepEqual([1, 2, 8, 13, 14, 100].map(healthWaitMs), [900, 1250, 3350, 5000, 5000, 5000]);
  assert.deepEqual([1, 4, 5, 8, 9, 14, 15, 50].map(engineWaitMs), [1650, 2400, 2600, 2600, 4000, 6500, 7000, 7000]);
});

test('restoring a snapshot honours its schema and keeps values in range', () => {
  const full = {
    schema: 4, uiLanguage: 'en', view: 'mixer', styleCategory: 'rock', mixerEditTab: 'repaint', voiceTab: 'takes',
    creatorMode: 'custom', effectTab: 'insert', library: { filter: 'effects', page: 7, query: 'Sommer' },
  };
  const four = normaliseSnapshot(full).workspace;
  assert.deepEqual([four.styleCategory, four.mixerEditTab, four.voiceTab], ['rock', 'repaint', 'takes']);
  const three = normaliseSnapshot({ ...full, schema: 3 }).workspace;
  assert.deepEqual([three.styleCategory, three.mixerEditTab, three.voiceTab], ['rock', 'repaint', 'upload']);
  const two = normaliseSnapshot({ ...full, schema: 2 }).workspace;
  assert.deepEqual([two.styleCategory, two.mixerEditTab, two.voiceTab], ['pop', 'mix', 'upload']);

  const views = [['mixer', 'mixer'], ['settings', 'settings'], ['learning', ''], ['infos', ''], ['nope', ''], [undefined, '']];
  for (const [saved, restored] of views) assert.equal(normaliseSnapshot({ ...full, view: saved }).view, restored);

  const pages = [[0, 1], [-5, 1], [10001, 10000], ['12', 12], [3.9, 3], ['x', 1]];
  for (const [saved, restored] of pages) {
    assert.equal(normaliseSnapshot({ library: { page: saved } }).workspace.library.page, restored, `page ${saved}`);
  }
  assert.equal(normaliseSnapshot({ library: { filter: 'deleted' } }).workspace.library.filter, 'all');
  const query = normaliseSnapshot({ library: { query: '🎵'.repeat(400) } }).workspace.library.query;
  assert.equal(Array.from(query).length, 300, 'cut by characters, not UTF-16 units');
  assert.deepEqual(normaliseSnapshot(null).fields, {});
  assert.deepEqual(normaliseSnapshot({ fields: [1, 2] }).fields, {});
  assert.equal(normaliseSnapshot({ uiLanguage: 'fr' }).uiLanguage, '');
});

test('snapshot saves are debounced, run one at a time and wait for the snapshot to load', async () => {
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    let loaded = false;
    let running = 0;
    let maxRunning = 0;
    let saves = 0;
    let release;
    const saver = createSaveScheduler({
      enabled: () => loaded,
      save: async () => {
        saves += 1;
        running += 1;
        maxRunning = Math.max(maxRunning, running);
        await new Promise((resolve) => { release = resolve; });
        running -= 1;
      },
    });
    saver.schedule();
    mock.timers.tick(1000);
    assert.equal(saves, 0, 'nothing is saved before the snapshot was loaded');

    loaded = true;
    saver.schedule();
    mock.timers.tick(600);
    saver.schedule();
    mock.timers.tick(600);
    assert.equal(saves, 0, 'a new event restarts the wait');
    mock.timers.tick(50);
    assert.equal(saves, 1);

    saver.schedule();
    mock.timers.tick(650);
    assert.equal(saves, 1, 'a save requested while one runs waits for it');
    assert.equal(saver.state.pending, true);
    release();
    await new Promise((resolve) => setImmediate(resolve));
    mock.timers.tick(650);
    assert.equal(saves, 2);
    release();
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(maxRunning, 1);

    saver.schedule();
    assert.equal(saver.cancel(), true);
    mock.timers.tick(1000);
    assert.equal(saves, 2, 'a cancelled save never runs');
  } finally {
    mock.timers.reset();
  }
});

test('a flushed save runs at once, after a running one, and replaces the waiting one', async () => {
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    const order = [];
    let release;
    const saver = createSaveScheduler({
      enabled: () => true,
      save: async () => {
        order.push('debounced');
        await new Promise((resolve) => { release = resolve; });
        order.push('debounced answered');
      },
    });
    saver.schedule();
    mock.timers.tick(650);
    saver.schedule();
    const flushed = saver.flush(async () => { order.push('final'); });
    await new Promise((resolve) => setImmediate(resolve));
    assert.deepEqual(order, ['debounced'], 'the final save waits for the running one');
    release();
    await flushed;
    assert.deepEqual(order, ['debounced', 'debounced answered', 'final']);
    mock.timers.tick(5000);
    assert.deepEqual(order.length, 3, 'the waiting save was dropped');

    const disabled = createSaveScheduler({ enabled: () => false, save: async () => { order.push('never'); } });
    await disabled.flush();
    assert.equal(order.includes('never'), false);
  } finally {
    mock.timers.reset();
  }
});

test('views report their own snapshot keys and get the restored workspace back', () => {
  const errors = [];
  const views = createWorkspaceState({ onError: (view) => errors.push(view) });
  let saves = 0;
  views.connect(() => { saves += 1; });
  const restoredTo = [];
  let tab = 'lyrics';
  views.provide('create', {
    save: () => ({ creatorTab: tab, uiLanguage: 'en', fields: { x: 1 }, invented: true }),
    restore: (workspace) => {
      restoredTo.push(structuredClone(workspace));
      workspace.library.page = 99;
    },
  });
  views.provide('broken', { save: () => { throw new Error('kaputt'); }, restore: () => { throw new Error('kaputt'); } });

  const base = { ...defaultWorkspace(), library: { filter: 'effects', page: 2, query: 'Nacht' } };
  const collected = views.collect(base);
  assert.deepEqual(collected, { ...base, creatorTab: 'lyrics' }, 'only workspace keys; what no view reports stays');
  assert.deepEqual(errors, ['broken'], 'one failing view does not cost the others their state');

  views.restore(base);
  assert.deepEqual(restoredTo, [base]);
  assert.equal(base.library.page, 2, 'a view gets its own copy');
  const late = [];
  views.provide('library', { restore: (workspace) => late.push(workspace.library.filter) });
  assert.deepEqual(late, ['effects'], 'a view registered after the restore gets it at once');

  tab = 'structure';
  views.requestSave();
  assert.equal(saves, 1);
  assert.equal(views.collect(base).creatorTab, 'structure');
});

test('translation keeps user and server text and switches only known texts', () => {
  const cases = [
    ['Bibliothek', 'Library'],
    ['  Abmelden\n', '  Sign out\n'],
    ['Ein eigener Songtitel', 'Ein eigener Songtitel'],
    ['Die Bibliotheksdatenbank startet noch (Die Datenbank meldet noch keine Bereitschaft.). Die Prüfung läuft automatisch weiter.',
      'The library database is still starting (The database does not report readiness yet.). Checking continues automatically.'],
  ];
  for (const [german, english] of cases) {
    assert.equal(translateText(german, 'en'), english);
    assert.equal(translateText(german, 'de'), german);
  }
  assert.equal(translateMessage('Profil konnte nicht geändert werden: Der Profilname darf nicht leer sein.', 'en', { fromServer: true }),
    'Profile could not be changed: Der Profilname darf nicht leer sein.');
  assert.equal(translateMessage('Bibliothek', 'en', { fromServer: true }), 'Bibliothek', 'server text is never looked up');
  assert.equal(translateMessage('ACE-Step ist verbunden.', 'en'), 'ACE-Step is connected.');
});

test('arrow keys move cyclically through the tabs, Home and End jump, other keys do nothing', () => {
  const cases = [
    ['upload', 'ArrowRight', 'voices'], ['takes', 'ArrowRight', 'upload'], ['upload', 'ArrowLeft', 'takes'],
    ['voices', 'Home', 'upload'], ['upload', 'End', 'takes'], ['voices', 'Enter', null],
  ];
  for (const [from, key, to] of cases) assert.equal(tabAfterKey(['upload', 'voices', 'takes'], from, key), to, `${from} ${key}`);
});
