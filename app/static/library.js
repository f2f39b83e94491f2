// The library view: every song and sound effect of the profile with search, filters and pages, the
// per-song actions, the selection across pages with its bulk deletion, and the albums. The rules
// live in library-core.js; this module reads and writes the page.
import {
  COVER_OVERRIDES, DEFAULT_REMASTER_STRENGTH, FILTERS, LIBRARY_RETRY_MS, REFUSALS, albumCounterText, albumDialogNote,
  albumPreview, albumSongIds, bulkDeleteQuestion, bulkDeleteToast, counterText, deleteInBatches, filterEntries,
  germanDate, germanDateTime, isEffect, isMissingRoute, missingRouteText, pageOf, remasterOverrides,
  selectAllState, selectedCounterText, songFileName, stemsFileName, templatePlan, toggleAllHits,
} from './library-core.js?v=1.1.5';
import { errorTextOf } from './shell-core.js?v=1.1.5';
import {
  DELETE_QUESTION, api, appConfirm, appPrompt, closeModal, setMessage, showModal, toast, viewHooks, workspaceState,
} from './ui.js?v=1.1.5';

const $ = (id) => document.getElementById(id);
const INVALID_LIST = 'Der Server hat keine gültige Bibliotheksliste zurückgegeben.';
const ALBUM_SUBMIT_LABEL = 'Album speichern';

const view = {
  songs: [],
  albums: [],
  filter: 'all',
  page: 1,
  // Ids in the order the user chose them; kept across renders, pages and filters.
  selected: new Set(),
  retryTimer: null,
  loading: null,
  albumSaving: false,
};

// The shell marks the body once the snapshot is restored; events before come from restoring.
function restoring() {
  return document.body.dataset.workspace !== 'ready';
}

function requestSave() {
  workspaceState.requestSave();
}

/** Opens another view the way its navigation entry does. */
export function openView(name) {
  document.querySelector(`.nav-item[data-view="${name}"]`)?.click();
}

function element(tag, { className = '', text = null, untranslated = false, attrs = {} } = {}) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (untranslated) node.setAttribute('translate', 'no');
  for (const [name, value] of Object.entries(attrs)) node.setAttribute(name, value);
  if (text !== null) node.textContent = text;
  return node;
}

// Writes a text of fixed words and numbers as spans, so that the page translates the words alone.
function composed(target, parts) {
  target.replaceChildren(...parts.map(([text, untranslated]) => element('span', { text, untranslated })));
}

function songById(id) {
  return view.songs.find((song) => song.id === id) || null;
}

// ---------------------------------------------------------------------------------------------
// Loading

function showConnectionNotice(text) {
  const notice = $('library-connection-notice');
  if (text) setMessage(notice, text, { fromServer: true });
  else notice.textContent = '';
  notice.hidden = !text;
  $('library-retry').hidden = !text;
}

/** Explains a failure that means the running server lacks the route; ordinary failures pass. */
async function diagnoseMissingRoute(error) {
  if (!isMissingRoute(error)) return;
  let health = null;
  try {
    health = await api('/api/health');
  } catch {
    health = null;
  }
  const line = $('library-missing-route');
  line.textContent = missingRouteText(health);
  line.hidden = false;
}

function failed(prefix, error) {
  toast(`${prefix}${error.message}`, 'error', { fromServer: true });
  diagnoseMissingRoute(error);
}

function publishSongs() {
  for (const hooks of [viewHooks.create, viewHooks.mixer]) {
    try {
      hooks.setLibrarySongs?.(view.songs);
    } catch (error) {
      console.warn('Songlisten konnten nicht aktualisiert werden:', error);
    }
  }
}

async function fetchLibrary() {
  const list = await api('/api/library');
  if (!Array.isArray(list)) throw new Error(INVALID_LIST);
  view.songs = list.filter((song) => song && typeof song === 'object' && typeof song.id === 'string');
  const present = new Set(view.songs.map((song) => song.id));
  for (const id of [...view.selected]) if (!present.has(id)) view.selected.delete(id);
  window.clearTimeout(view.retryTimer);
  view.retryTimer = null;
  showConnectionNotice('');
  $('library-missing-route').hidden = true;
  publishSongs();
  render();
  await loadAlbums();
}

/** Loads the list again; a failure keeps the songs shown and schedules one more try. */
export function loadLibrary() {
  if (view.loading) return view.loading;
  view.loading = fetchLibrary().catch((error) => {
    const text = `Bibliothek konnte nicht geladen werden: ${error.message} Deine bereits angezeigten Songs bleiben erhalten.`;
    showConnectionNotice(text);
    diagnoseMissingRoute(error);
    if (!view.retryTimer) {
      toast(text, 'error', { fromServer: true });
      view.retryTimer = window.setTimeout(() => {
        view.retryTimer = null;
        loadLibrary();
      }, LIBRARY_RETRY_MS);
    }
  }).finally(() => {
    view.loading = null;
  });
  return view.loading;
}

function reloadFromFirstPage() {
  view.page = 1;
  requestSave();
  window.clearTimeout(view.retryTimer);
  view.retryTimer = null;
  return loadLibrary();
}

// ---------------------------------------------------------------------------------------------
// Rendering

function hits() {
  return filterEntries(view.songs, { filter: view.filter, query: $('library-search').value });
}

function actionButton(action, label, { className = 'button ghost small', attrs = {} } = {}) {
  return element('button', { className, text: label, attrs: { type: 'button', 'data-action': action, ...attrs } });
}

function songCard(song) {
  const effect = isEffect(song);
  const card = element('li', { className: `song-card${effect ? ' effect' : ''}` });
  card.dataset.songId = song.id;
  const titleId = `library-title-${song.id}`;
  const head = element('div', { className: 'song-head' });
  const select = element('input', { attrs: { type: 'checkbox', 'aria-labelledby': titleId, 'data-action': 'select' } });
  select.checked = view.selected.has(song.id);
  const heading = element('div', { className: 'song-heading' });
  const title = element('h2', { className: 'song-title' });
  title.append(element('span', { className: 'song-icon', text: effect ? '✦' : '♫', attrs: { 'aria-hidden': 'true' } }),
    element('span', { text: song.title || 'Ohne Titel', untranslated: true, attrs: { id: titleId } }));
  const meta = element('p', { className: 'song-meta' });
  meta.append(element('span', { text: effect ? 'SOUNDEFFEKT' : 'SONG' }), element('span', { text: ` · ${germanDateTime(song.created_at)}`, untranslated: true }));
  heading.append(title, meta);
  const tools = element('div', { className: 'song-tools' });
  const favourite = actionButton('favorite', song.favorite ? '★' : '☆', {
    className: `icon-button${song.favorite ? ' on' : ''}`,
    attrs: { 'aria-pressed': String(Boolean(song.favorite)), 'aria-label': 'Favorit', title: 'Favorit' },
  });
  const download = element('a', {
    className: 'icon-button', text: '↓',
    attrs: { href: song.audio_url || `/api/songs/${encodeURIComponent(song.id)}/audio`, download: songFileName(song), 'aria-label': 'Herunterladen', title: 'Herunterladen' },
  });
  tools.append(favourite, download,
    actionButton('rename', '✎', { className: 'icon-button', attrs: { 'aria-label': 'Umbenennen', title: 'Umbenennen' } }),
    actionButton('delete', '×', { className: 'icon-button', attrs: { 'aria-label': 'Löschen', title: 'Löschen' } }));
  head.append(select, heading, tools);
  // A media element costs the browser a player each, several milliseconds per card; the real
  // player takes the button's place on the first click.
  const audio = actionButton('play', '▶ Anhören', { className: 'button ghost small listen' });
  const prompt = String(song.prompt ?? '').trim();
  const description = prompt
    ? element('p', { className: 'song-prompt', text: prompt, untranslated: true })
    : element('p', { className: 'song-prompt empty', text: 'Keine Beschreibung gespeichert.' });
  const actions = element('div', { className: 'song-actions' });
  if (effect) {
    actions.append(actionButton('insert', 'In Song einfügen'));
  } else {
    actions.append(actionButton('template', 'Als Vorlage'), actionButton('cover', 'Cover'), actionButton('learn', 'Stilprofil'),
      actionButton('remaster', 'KI-Remaster'), actionButton('mix', 'Mischen'), actionButton('stems', 'Stems erzeugen'));
  }
  card.append(head, audio, description, actions);
  return card;
}

function emptyState() {
  const box = $('library-empty');
  const parts = [];
  if ($('library-search').value.trim()) {
    parts.push(element('p', { text: 'Keine Treffer für diese Suche.' }),
      element('button', { className: 'button ghost', text: 'Suche leeren', attrs: { type: 'button', 'data-action': 'clear-search' } }));
  } else if (view.filter === 'favorites') {
    parts.push(element('p', { text: 'Noch keine Favoriten' }), element('p', { className: 'hint', text: 'Markiere Songs mit ☆, um sie hier zu sammeln.' }));
  } else if (view.filter === 'effects') {
    parts.push(element('p', { text: 'Noch keine Soundeffekte' }),
      element('button', { className: 'link-button', text: 'Zum Mischpult', attrs: { type: 'button', 'data-goto': 'mixer' } }));
  } else {
    parts.push(element('p', { text: 'Deine Bibliothek ist noch leer' }),
      element('button', { className: 'link-button', text: 'Ersten Song erstellen', attrs: { type: 'button', 'data-goto': 'create' } }));
  }
  box.replaceChildren(...parts);
}

function renderSelection(hitIds) {
  const state = selectAllState(hitIds, view.selected);
  const box = document.querySelector('[data-library-select-all]');
  box.checked = state.checked;
  box.indeterminate = state.mixed;
  $('library-selected-count').textContent = selectedCounterText(view.selected.size);
  $('library-delete-selected').disabled = view.selected.size === 0;
}

function renderPager(info, count) {
  $('library-pager').hidden = !info.showBar;
  if (!info.showBar) return;
  composed($('library-page-text'), [['Seite'], [` ${info.page} `, true], ['von'], [` ${info.total} · ${count} `, true], ['Einträge']]);
  const button = (label, page, { current = false, disabled = false, aria = '' } = {}) => {
    const node = element('button', { className: `page-button${current ? ' active' : ''}`, text: label, attrs: { type: 'button', 'data-page': String(page) } });
    if (aria) node.setAttribute('aria-label', aria);
    if (current) node.setAttribute('aria-current', 'page');
    node.disabled = disabled;
    return node;
  };
  $('library-page-buttons').replaceChildren(
    button('‹', info.page - 1, { disabled: info.page <= 1, aria: 'Vorherige Seite' }),
    ...info.buttons.map((number) => button(String(number), number, { current: number === info.page })),
    button('›', info.page + 1, { disabled: info.page >= info.total, aria: 'Nächste Seite' }),
  );
  $('library-pager').dataset.count = String(count);
}

/** Draws the current page of hits, the counter, the pager and the selection state. */
export function render() {
  const list = hits();
  const query = $('library-search').value;
  // The page asked for stays as it is (a list still loading is empty); what shows is clamped.
  const info = pageOf(list.length, view.page);
  $('library-counter').textContent = counterText(list.length, { filter: view.filter, query });
  for (const button of document.querySelectorAll('[data-library-filter]')) {
    const active = button.dataset.libraryFilter === view.filter;
    button.classList.toggle('active', active);
    button.setAttribute('aria-pressed', String(active));
  }
  $('library-search-clear').hidden = !query;
  $('library-grid').replaceChildren(...list.slice(info.start, info.end).map(songCard));
  $('library-empty').hidden = list.length > 0;
  if (!list.length) emptyState();
  renderPager(info, list.length);
  renderSelection(list.map((song) => song.id));
}

// ---------------------------------------------------------------------------------------------
// Song actions

async function toggleFavourite(song) {
  const favorite = !song.favorite;
  try {
    const answer = await api(`/api/library/${encodeURIComponent(song.id)}/favorite`, { method: 'PUT', json: { favorite } });
    song.favorite = answer.favorite === true;
    render();
    publishSongs();
    toast(song.favorite ? 'Song als Favorit gespeichert.' : 'Song aus den Favoriten entfernt.', 'success');
  } catch (error) {
    failed('Favorit konnte nicht gespeichert werden: ', error);
  }
}

async function renameSong(song) {
  const answer = await appPrompt('Neuer Songtitel:', song.title, { title: 'Songtitel bearbeiten', label: 'Songtitel', confirmText: 'Speichern' });
  if (answer === null) return;
  const title = answer.trim();
  if (!title) {
    toast(REFUSALS.emptyTitle, 'error');
    return;
  }
  if (title === song.title) return;
  try {
    const updated = await api(`/api/library/${encodeURIComponent(song.id)}/rename`, { method: 'POST', json: { title } });
    Object.assign(song, updated);
    render();
    publishSongs();
    await loadAlbums();
    toast('Songtitel wurde gespeichert.', 'success');
  } catch (error) {
    failed('Songtitel konnte nicht geändert werden: ', error);
  }
}

async function deleteSong(song) {
  if (!(await appConfirm(`Song „${song.title}“ wirklich löschen?`, DELETE_QUESTION))) return;
  try {
    await api(`/api/library/${encodeURIComponent(song.id)}`, { method: 'DELETE' });
    view.selected.delete(song.id);
    toast('Song gelöscht.', 'success');
    await loadLibrary();
  } catch (error) {
    failed('Song konnte nicht gelöscht werden: ', error);
  }
}

async function learnStyle(song) {
  try {
    const favourite = await api(`/api/library/${encodeURIComponent(song.id)}/learn`, { method: 'POST' });
    await viewHooks.create.reloadFavourites?.(favourite.id);
    toast(`Lernprofil „${favourite.name}“ gespeichert. Beim Laden wird der Song als Klangreferenz verwendet.`, 'success', { fromServer: false });
  } catch (error) {
    failed('Aus dem Song konnte kein Lernprofil erstellt werden: ', error);
  }
}

/** Posts the stems route and saves the answer as a file; the button shows the wait. */
async function exportStems(song, button) {
  const label = button.textContent;
  button.disabled = true;
  button.textContent = 'Stems werden erzeugt …';
  try {
    const response = await fetch(`/api/library/${encodeURIComponent(song.id)}/stems`, {
      method: 'POST', credentials: 'same-origin', cache: 'no-store',
    });
    if (!response.ok) {
      let body = {};
      try {
        body = await response.json();
      } catch {
        body = {};
      }
      const error = new Error(errorTextOf(body, response.status));
      error.status = response.status;
      throw error;
    }
    const blob = await response.blob();
    const url = URL.createObjectURL(blob);
    const link = element('a', { attrs: { href: url, download: stemsFileName(song.title) } });
    link.hidden = true;
    document.body.append(link);
    link.click();
    link.remove();
    window.setTimeout(() => URL.revokeObjectURL(url), 60000);
    toast('Vier Stems wurden erstellt und heruntergeladen.', 'success');
  } catch (error) {
    failed('Stems konnten nicht erzeugt werden: ', error);
  } finally {
    if (button.isConnected) {
      button.disabled = false;
      button.textContent = label;
    }
  }
}

function useAsTemplate(song, { cover = false } = {}) {
  viewHooks.create.applyTemplate?.(templatePlan(song, { cover }));
  openView('create');
  if (cover) viewHooks.create.startGeneration?.({ ...COVER_OVERRIDES, source_song_id: song.id, source_take_id: null });
}

function remaster(song) {
  const noiseReduction = document.getElementById('noise-reduction')?.value || 'balanced';
  openView('create');
  viewHooks.create.startGeneration?.(remasterOverrides(song, { strength: DEFAULT_REMASTER_STRENGTH, noiseReduction }));
}

function onGridClick(event) {
  const target = event.target instanceof Element ? event.target.closest('[data-action]') : null;
  if (!target) return;
  const action = target.dataset.action;
  if (action === 'clear-search') {
    clearSearch();
    return;
  }
  const card = target.closest('[data-song-id]');
  const song = card ? songById(card.dataset.songId) : null;
  if (!song) return;
  switch (action) {
    case 'select':
      if (target.checked) view.selected.add(song.id);
      else view.selected.delete(song.id);
      renderSelection(hits().map((entry) => entry.id));
      break;
    case 'favorite': toggleFavourite(song); break;
    case 'rename': renameSong(song); break;
    case 'delete': deleteSong(song); break;
    case 'template': useAsTemplate(song); break;
    case 'cover': useAsTemplate(song, { cover: true }); break;
    case 'learn': learnStyle(song); break;
    case 'remaster': remaster(song); break;
    case 'mix':
      viewHooks.mixer.openSong?.(song.id);
      openView('mixer');
      break;
    case 'insert':
      viewHooks.mixer.openSong?.(song.id);
      openView('mixer');
      break;
    case 'stems': exportStems(song, target); break;
    case 'play': {
      const player = element('audio', { attrs: { controls: '', preload: 'auto' } });
      player.src = song.audio_url || `/api/songs/${encodeURIComponent(song.id)}/audio`;
      target.replaceWith(player);
      player.play().catch((error) => console.warn('Wiedergabe nicht gestartet:', error));
      break;
    }
    default: break;
  }
}

// ---------------------------------------------------------------------------------------------
// Selection and bulk deletion

function toggleAll() {
  view.selected = toggleAllHits(hits().map((song) => song.id), view.selected);
  render();
}

async function deleteSelected() {
  const ids = [...view.selected];
  if (!ids.length) return;
  if (!(await appConfirm(bulkDeleteQuestion(ids.length), DELETE_QUESTION))) return;
  const button = $('library-delete-selected');
  button.disabled = true;
  const result = await deleteInBatches(ids, (batch) => api('/api/library/bulk-delete', { method: 'POST', json: { song_ids: batch } }));
  for (const id of result.done) view.selected.delete(id);
  await loadLibrary();
  render();
  if (result.error && !result.done.length) {
    failed('Auswahl konnte nicht gelöscht werden: ', result.error);
    return;
  }
  const message = bulkDeleteToast(result);
  toast(message.text, message.type, { fromServer: Boolean(result.error) });
  if (result.error) diagnoseMissingRoute(result.error);
}

// ---------------------------------------------------------------------------------------------
// Albums

async function loadAlbums() {
  try {
    const list = await api('/api/albums');
    view.albums = Array.isArray(list) ? list : [];
  } catch (error) {
    failed('Alben konnten nicht geladen werden: ', error);
  }
  renderAlbums();
}

function albumCard(album) {
  const card = element('li', { className: 'album-card' });
  card.dataset.albumId = album.id;
  const cover = element('div', { className: 'album-cover' });
  if (album.cover_url) {
    cover.append(element('img', { attrs: { src: album.cover_url, alt: 'Albumcover', width: '96', height: '96' } }));
  } else {
    cover.append(element('span', { className: 'song-icon', text: '♫', attrs: { 'aria-hidden': 'true' } }), element('span', { className: 'hint', text: 'Kein Cover (optional)' }));
  }
  const preview = albumPreview(album);
  const body = element('div', { className: 'album-body' });
  body.append(element('h3', { className: 'song-title', text: album.title, untranslated: true }));
  const facts = element('p', { className: 'song-meta' });
  composed(facts, [[`${preview.count} Titel`], [` · ${germanDate(album.created_at)}`, true]]);
  body.append(facts);
  const titles = element('ol', { className: 'album-titles', untranslated: true });
  titles.append(...preview.titles.map((title) => element('li', { text: title })));
  body.append(titles);
  if (preview.more) {
    const more = element('p', { className: 'hint' });
    composed(more, [[`+ ${preview.more} `, true], ['weitere']]);
    body.append(more);
  }
  body.append(element('button', { className: 'button danger small', text: 'Album löschen', attrs: { type: 'button', 'data-album-action': 'delete' } }));
  card.append(cover, body);
  return card;
}

function renderAlbums() {
  const [count, word] = albumCounterText(view.albums.length).split(' ');
  composed($('album-counter'), [[`${count} `, true], [word]]);
  $('album-grid').replaceChildren(...view.albums.map(albumCard));
  $('album-empty').hidden = view.albums.length > 0;
}

async function deleteAlbum(album) {
  if (!(await appConfirm(`Album „${album.title}“ löschen? Die enthaltenen Songs bleiben in deiner Bibliothek erhalten.`, DELETE_QUESTION))) return;
  try {
    await api(`/api/albums/${encodeURIComponent(album.id)}`, { method: 'DELETE' });
    toast('Album wurde gelöscht. Die Songs bleiben erhalten.', 'success');
  } catch (error) {
    failed('Album konnte nicht gelöscht werden: ', error);
  }
  await loadAlbums();
}

let albumDialogIds = [];
let albumDialogFocus = null;

function openAlbumDialog() {
  albumDialogIds = albumSongIds(view.selected, view.songs);
  if (!albumDialogIds.length) {
    toast(REFUSALS.albumSongs, 'error');
    return;
  }
  albumDialogFocus = document.activeElement;
  $('album-dialog-note').textContent = albumDialogNote(albumDialogIds.length);
  $('album-title').value = '';
  $('album-cover').checked = false;
  $('album-cover-prompt').value = '';
  $('album-cover-prompt').disabled = true;
  if (!showModal($('album-dialog'), closeAlbumDialog)) return;
  $('album-title').focus();
}

function closeAlbumDialog() {
  if (view.albumSaving) return;
  closeModal($('album-dialog'));
  if (albumDialogFocus && typeof albumDialogFocus.focus === 'function') albumDialogFocus.focus();
}

async function submitAlbum(event) {
  event.preventDefault();
  if (view.albumSaving) return;
  const title = $('album-title').value.trim();
  $('album-title').setCustomValidity(title ? '' : 'Bitte gib einen Albumtitel ein.');
  if (!$('album-form').reportValidity()) return;
  const withCover = $('album-cover').checked;
  const button = $('album-submit');
  view.albumSaving = true;
  button.disabled = true;
  let album;
  try {
    album = await api('/api/albums', { method: 'POST', json: { title, song_ids: albumDialogIds } });
  } catch (error) {
    view.albumSaving = false;
    button.disabled = false;
    failed('Album konnte nicht erstellt werden: ', error);
    return;
  }
  let coverError = null;
  if (withCover) {
    button.textContent = 'Lokales Flux.2-Cover wird erstellt …';
    try {
      await api(`/api/albums/${encodeURIComponent(album.id)}/cover/generate`, { method: 'POST', json: { prompt: $('album-cover-prompt').value.trim() } });
    } catch (error) {
      coverError = error;
    }
  }
  for (const id of albumDialogIds) view.selected.delete(id);
  view.albumSaving = false;
  button.disabled = false;
  button.textContent = ALBUM_SUBMIT_LABEL;
  closeAlbumDialog();
  render();
  await loadAlbums();
  if (coverError) toast(`Album gespeichert. Das optionale Cover konnte nicht erstellt werden: ${coverError.message}`, 'error', { fromServer: true });
  else toast('Album wurde erstellt und gespeichert.', 'success');
}

// ---------------------------------------------------------------------------------------------
// Wiring

function clearSearch() {
  $('library-search').value = '';
  view.page = 1;
  render();
  requestSave();
  $('library-search').focus();
}

function wire() {
  $('library-refresh').addEventListener('click', reloadFromFirstPage);
  $('library-retry').addEventListener('click', reloadFromFirstPage);
  $('library-search').addEventListener('input', () => {
    if (!restoring()) view.page = 1;
    render();
  });
  $('library-search-clear').addEventListener('click', clearSearch);
  for (const button of document.querySelectorAll('[data-library-filter]')) {
    button.addEventListener('click', () => {
      view.filter = FILTERS.includes(button.dataset.libraryFilter) ? button.dataset.libraryFilter : 'all';
      view.page = 1;
      render();
      requestSave();
    });
  }
  $('library-page-buttons').addEventListener('click', (event) => {
    const button = event.target instanceof Element ? event.target.closest('[data-page]') : null;
    if (!button || button.disabled) return;
    view.page = Number(button.dataset.page);
    render();
    requestSave();
    $('view-library').scrollIntoView({ block: 'start' });
  });
  // The box toggles itself first; the render then shows what the selection really is.
  document.querySelector('[data-library-select-all]').addEventListener('click', toggleAll);
  $('library-grid').addEventListener('click', onGridClick);
  $('library-empty').addEventListener('click', onGridClick);
  $('library-delete-selected').addEventListener('click', deleteSelected);
  $('album-create').addEventListener('click', openAlbumDialog);
  $('album-grid').addEventListener('click', (event) => {
    const button = event.target instanceof Element ? event.target.closest('[data-album-action]') : null;
    const card = button?.closest('[data-album-id]');
    const album = card ? view.albums.find((entry) => entry.id === card.dataset.albumId) : null;
    if (album) deleteAlbum(album);
  });
  $('album-form').addEventListener('submit', submitAlbum);
  $('album-cancel').addEventListener('click', closeAlbumDialog);
  $('album-dialog-close').addEventListener('click', closeAlbumDialog);
  $('album-cover').addEventListener('change', () => { $('album-cover-prompt').disabled = !$('album-cover').checked; });
  $('album-title').addEventListener('input', () => $('album-title').setCustomValidity(''));

  workspaceState.provide('library', {
    save: () => ({ library: { filter: view.filter, page: view.page, query: $('library-search').value } }),
    restore: (workspace) => {
      view.filter = workspace.library.filter;
      view.page = workspace.library.page;
      $('library-search').value = workspace.library.query;
      render();
    },
  });

  Object.assign(viewHooks.library, {
    enter: loadLibrary,
    startupLoad: loadLibrary,
    reload: loadLibrary,
  });
}

wire();
render();
