// Pure building blocks of the studio shell: the request function, the start-up waits, the
// compatibility check against the server, the workspace snapshot rules and the tab lists' key rule.
// Nothing here touches the DOM, so Node's test runner imports this module directly.

export const APP_VERSION = '1.1.5';

// Waits before the repeats of a GET or HEAD request; their number is the number of repeats.
export const RETRY_WAITS_MS = Object.freeze([350, 800, 1500, 2600, 4000]);
export const RETRY_STATUSES = Object.freeze(new Set([408, 425, 429, 500, 502, 503, 504]));
export const DEFAULT_SERVER_HOST = '127.0.0.1:8787';

export const SNAPSHOT_SCHEMA = 4;
export const SNAPSHOT_SAVE_DELAY_MS = 650;
export const TOAST_MS = 5200;
export const ENGINE_CONNECTED_WAIT_MS = 15000;
export const HEALTH_NOTICE_FROM_ATTEMPT = 8;

// Views whose section a restored snapshot may open; learning and infos always start from create.
export const RESTORABLE_VIEWS = Object.freeze(['create', 'library', 'voices', 'mixer', 'settings']);
export const LIBRARY_FILTERS = Object.freeze(['all', 'favorites', 'effects']);

/** An error of `api`: the text to show plus the HTTP status (0 without an answer) and the path. */
export class ApiError extends Error {
  constructor(message, status, path) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.path = path;
  }
}

/** The text shown when the studio server cannot be reached at all. */
export function unreachableText(host) {
  return `Der ZivurErored-Server (${host || DEFAULT_SERVER_HOST}) ist gerade nicht erreichbar. ` +
    'Die Verbindung wurde mehrfach geprüft.';
}

/** The error text of a failed answer: the body's `detail`, else its `error`, else "HTTP <status>". */
export function errorTextOf(body, status) {
  const pick = (value) => {
    if (typeof value === 'string' && value.trim()) return value;
    // A validation answer carries a list of field errors; show their messages, not "[object Object]".
    if (Array.isArray(value) && value.length) {
      const parts = value.map((item) => (item && typeof item === 'object' ? item.msg || JSON.stringify(item) : String(item)));
      return parts.join('; ');
    }
    return '';
  };
  return pick(body?.detail) || pick(body?.error) || `HTTP ${status}`;
}

// Routes whose 401 is an answer to the request itself (a wrong password), not the end of a session.
export const SIGN_IN_ROUTES = Object.freeze(new Set(['/api/auth/login', '/api/auth/register', '/api/auth/logout', '/api/auth/status']));

const sleepReal = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * Makes the request function all views use. `fetchImpl`, `sleep` and `host` are injected so that
 * tests can count requests and skip the waits. `options` are fetch options plus `json`, a value
 * sent as the JSON body. The returned `api(path, options)` resolves to the
 * parsed JSON body (an empty object when the body is not JSON) and throws an ApiError otherwise.
 * A 401 outside the sign-in routes means the session has ended (signed out in another window):
 * `onSessionEnded(path)` is called and the request never settles, so that no view reports it as
 * a failure of its own while the page returns to the profile gate.
 */
export function createApi({ fetchImpl, sleep = sleepReal, host = '', onSessionEnded = null } = {}) {
  return async function api(path, options = {}) {
    const method = String(options.method || 'GET').toUpperCase();
    const repeatable = method === 'GET' || method === 'HEAD';
    const { json, ...init } = options;
    if (json !== undefined) {
      init.body = JSON.stringify(json);
      init.headers = { 'Content-Type': 'application/json', ...(options.headers || {}) };
    }
    for (let attempt = 0; ; attempt += 1) {
      const canRepeat = repeatable && attempt < RETRY_WAITS_MS.length;
      let response;
      try {
        response = await fetchImpl(path, { ...init, method, cache: 'no-store' });
      } catch (error) {
        if (canRepeat) {
          await sleep(RETRY_WAITS_MS[attempt]);
          continue;
        }
        const failure = new ApiError(unreachableText(host), 0, path);
        failure.cause = error;
        throw failure;
      }
      let body = {};
      try {
        const text = await response.text();
        const parsed = text ? JSON.parse(text) : {};
        body = parsed !== null && typeof parsed === 'object' ? parsed : {};
      } catch {
        body = {};
      }
      if (response.ok) return body;
      if (response.status === 401 && onSessionEnded && !SIGN_IN_ROUTES.has(String(path).split('?')[0])) {
        onSessionEnded(path);
        return new Promise(() => {});
      }
      if (canRepeat && RETRY_STATUSES.has(response.status)) {
        await sleep(RETRY_WAITS_MS[attempt]);
        continue;
      }
      throw new ApiError(errorTextOf(body, response.status), response.status, path);
    }
  };
}

/**
 * Decides whether a `/api/health` answer comes from a server this interface can work with.
 * Returns `{ready: true}` or `{ready: false, reason}` with the German reason to show.
 */
export function healthVerdict(health, expectedVersion = APP_VERSION) {
  if (!health || health.status !== 'ok') {
    return { ready: false, reason: 'Die Datenbank meldet noch keine Bereitschaft.' };
  }
  const library = health.library_api || {};
  const shutdown = health.shutdown_api || {};
  const compatible = health.version === expectedVersion &&
    library.song_rename === true && library.song_rename_method === 'POST' &&
    library.albums === true && library.stems === true &&
    shutdown.quit_request === true && shutdown.force_stop_request === true;
  if (compatible) return { ready: true };
  const version = typeof health.version === 'string' && health.version ? health.version : 'unbekannte Version';
  const build = typeof health.build_id === 'string' && health.build_id ? health.build_id : 'unbekannter Build';
  return {
    ready: false,
    reason: `Das Backend ist veraltet oder unvollständig (${version} · ${build}). Benötigt wird ZivurErored ` +
      `${expectedVersion} mit Bibliotheks- und Beenden-API. Bitte alle Studiofenster schließen und die aktuelle EXE starten.`,
  };
}

/** The library notice shown while the local server is not ready. */
export function healthNoticeText(reason) {
  return `Die Bibliotheksdatenbank startet noch (${reason}). Die Prüfung läuft automatisch weiter.`;
}

/** Wait before health attempt n+1, after attempt n (n ≥ 1). */
export function healthWaitMs(attempt) {
  return Math.min(900 + 350 * (attempt - 1), 5000);
}

/** Wait of the engine loop after its n-th failure in a row (n ≥ 1). */
export function engineWaitMs(failures) {
  if (failures <= 8) return 1400 + Math.min(250 * failures, 1200);
  return Math.min(3500 + 500 * (failures - 8), 7000);
}

/** Label of the engine pill while the loop waits for the engine. */
export function engineWaitingLabel(failures) {
  return failures > 8 ? 'Warte auf ACE-Step …' : 'KI wird verbunden …';
}

/** Name shown for a profile in the top bar. */
export function profileLabel(profile) {
  return (profile && (profile.display_name || profile.username)) || 'Profil';
}

function firstCodePoints(text, count) {
  return Array.from(text).slice(0, count).join('');
}

/** Workspace values the views keep in the snapshot beside their fields, with their defaults. */
export function defaultWorkspace() {
  return {
    creatorTab: 'idea',
    creatorMode: 'simple',
    styleCategory: 'pop',
    stylePreset: '',
    effectTab: 'generate',
    mixerEditTab: 'mix',
    voiceTab: 'upload',
    library: { filter: 'all', page: 1, query: '' },
    creatorLastSongId: '',
  };
}

/**
 * Reads a stored snapshot into the values to restore: older schemas lose the keys they did not
 * have yet, unknown values fall back to defaults, and numbers and texts are kept in range.
 * `view` is the view to open, or '' to stay on the creation view.
 */
export function normaliseSnapshot(raw) {
  const snapshot = raw && typeof raw === 'object' && !Array.isArray(raw) ? raw : {};
  const schema = Number.isFinite(snapshot.schema) ? snapshot.schema : 0;
  const text = (value, fallback) => (typeof value === 'string' && value ? value : fallback);
  const oneOf = (value, allowed, fallback) => (allowed.includes(value) ? value : fallback);
  const defaults = defaultWorkspace();
  const library = snapshot.library && typeof snapshot.library === 'object' ? snapshot.library : {};
  const page = Math.trunc(Number(library.page));
  return {
    uiLanguage: snapshot.uiLanguage === 'en' || snapshot.uiLanguage === 'de' ? snapshot.uiLanguage : '',
    fields: snapshot.fields && typeof snapshot.fields === 'object' && !Array.isArray(snapshot.fields) ? snapshot.fields : {},
    view: oneOf(snapshot.view, RESTORABLE_VIEWS, ''),
    workspace: {
      creatorTab: text(snapshot.creatorTab, defaults.creatorTab),
      creatorMode: oneOf(snapshot.creatorMode, ['simple', 'custom'], defaults.creatorMode),
      styleCategory: schema >= 3 ? text(snapshot.styleCategory, defaults.styleCategory) : defaults.styleCategory,
      stylePreset: typeof snapshot.stylePreset === 'string' ? snapshot.stylePreset : '',
      effectTab: oneOf(snapshot.effectTab, ['generate', 'insert'], defaults.effectTab),
      mixerEditTab: schema >= 3 ? oneOf(snapshot.mixerEditTab, ['mix', 'repaint'], defaults.mixerEditTab) : defaults.mixerEditTab,
      voiceTab: schema >= 4 ? oneOf(snapshot.voiceTab, ['upload', 'voices', 'takes'], defaults.voiceTab) : defaults.voiceTab,
      library: {
        filter: oneOf(library.filter, LIBRARY_FILTERS, 'all'),
        page: Number.isFinite(page) ? Math.min(Math.max(page, 1), 10000) : 1,
        query: typeof library.query === 'string' ? firstCodePoints(library.query, 300) : '',
      },
      creatorLastSongId: typeof snapshot.creatorLastSongId === 'string' ? snapshot.creatorLastSongId : '',
    },
  };
}

/**
 * Debounced, single-flight saving. `schedule()` (re)starts the wait; when it ends, `save()` runs
 * unless one is running, in which case one more save is scheduled after it. `enabled()` gates
 * everything (nothing is saved before the snapshot was loaded or while it is restored).
 * `flush(saveNow)` saves at once instead of waiting, after a running save, so that an older
 * snapshot cannot arrive after it.
 */
export function createSaveScheduler({ save, enabled, delayMs = SNAPSHOT_SAVE_DELAY_MS, timers = globalThis, onError = () => {} }) {
  const state = { timer: null, inFlight: false, pending: false };
  let running = Promise.resolve();
  async function runSave(saveNow) {
    state.inFlight = true;
    try {
      await saveNow();
    } catch (error) {
      onError(error);
    } finally {
      state.inFlight = false;
    }
  }
  async function run() {
    state.timer = null;
    if (!enabled()) return;
    if (state.inFlight) {
      state.pending = true;
      return;
    }
    running = runSave(save);
    await running;
    if (state.pending) {
      state.pending = false;
      schedule();
    }
  }
  /** Saves now with `saveNow` (default: the usual save); resolves when that save has ended. */
  async function flush(saveNow = save) {
    if (!enabled()) return;
    cancel();
    state.pending = false;
    while (state.inFlight) await running;
    running = runSave(saveNow);
    await running;
  }
  function schedule() {
    if (!enabled()) return;
    if (state.timer !== null) timers.clearTimeout(state.timer);
    state.timer = timers.setTimeout(run, delayMs);
  }
  /** Drops a waiting save; true when one was waiting. */
  function cancel() {
    if (state.timer === null) return false;
    timers.clearTimeout(state.timer);
    state.timer = null;
    return true;
  }
  return { schedule, cancel, flush, state };
}

/**
 * The views' share of the workspace snapshot, for state that lives outside their fields with an
 * id (those the shell saves and restores by itself): the active tab, a filter, a page, a search
 * text. A view registers one provider and asks for a save when such state changed:
 *
 *   workspaceState.provide('library', {
 *     save: () => ({ library: { filter, page, query } }),
 *     restore: (workspace) => showFilter(workspace.library.filter),
 *   });
 *   workspaceState.requestSave();
 *
 * `save()` is read at every snapshot save and returns the snapshot keys the view owns; only keys
 * of `defaultWorkspace()` are taken, so the shell's own keys (language, view, fields) stay its own,
 * and what a view does not report keeps its last restored value. `restore(workspace)` gets every
 * workspace key, checked and with defaults filled in, once the saved snapshot is loaded (before
 * the saved view opens; all defaults when nothing was saved), or at registration when that has
 * happened already. A new key needs its default in `defaultWorkspace()` and its check in
 * `normaliseSnapshot()`.
 */
export function createWorkspaceState({ onError = () => {} } = {}) {
  const providers = new Map();
  let restored = null;
  let saveRequested = () => {};
  const attempt = (view, action) => {
    try {
      return action();
    } catch (error) {
      onError(view, error);
      return undefined;
    }
  };
  const giveBack = (view, provider) => {
    if (provider.restore) attempt(view, () => provider.restore(structuredClone(restored)));
  };
  return {
    /** Registers the provider of `view`, replacing an earlier one. */
    provide(view, { save, restore } = {}) {
      const provider = { save, restore };
      providers.set(view, provider);
      if (restored) giveBack(view, provider);
    },
    /** Schedules a snapshot save, as a field change does. */
    requestSave() {
      saveRequested();
    },
    // The shell's side: how a save is scheduled, what goes into a snapshot, what comes back.
    connect(scheduleSave) {
      saveRequested = scheduleSave;
    },
    collect(base) {
      const workspace = { ...base };
      for (const [view, provider] of providers) {
        const values = provider.save ? attempt(view, () => provider.save()) : undefined;
        if (!values || typeof values !== 'object') continue;
        for (const key of Object.keys(base)) {
          if (Object.prototype.hasOwnProperty.call(values, key)) workspace[key] = values[key];
        }
      }
      return workspace;
    },
    restore(workspace) {
      restored = structuredClone(workspace);
      for (const [view, provider] of providers) giveBack(view, provider);
    },
  };
}

/** The tab a key press on the tab list moves to, or null for other keys. */
export function tabAfterKey(tabs, current, key) {
  const index = Math.max(0, tabs.indexOf(current));
  if (key === 'ArrowRight') return tabs[(index + 1) % tabs.length];
  if (key === 'ArrowLeft') return tabs[(index - 1 + tabs.length) % tabs.length];
  if (key === 'Home') return tabs[0];
  if (key === 'End') return tabs[tabs.length - 1];
  return null;
}
