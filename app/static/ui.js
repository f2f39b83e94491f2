// DOM services shared by the shell and every view: the request function, notifications, the one
// modal dialog, the language binding of the page and the registry through which views plug into
// start-up and navigation.
import { ApiError, TOAST_MS, createApi, createWorkspaceState } from './shell-core.js?v=1.1.5';
import { translateMessage, translateText } from './i18n.js?v=1.1.5';

export const LANGUAGE_STORAGE_KEY = 'zivurerored.uiLanguage';
export const GERMAN_TITLE = 'ZivurErored – Musikproduktion';

let sessionEndedHandler = null;

/** Sets what happens when a request finds the session ended (see `createApi`). */
export function onSessionEnded(handler) {
  sessionEndedHandler = handler;
}

export const api = createApi({
  fetchImpl: (path, init) => fetch(path, { credentials: 'same-origin', ...init }),
  host: window.location.host,
  onSessionEnded: (path) => sessionEndedHandler?.(path),
});

/**
 * Hooks of the views, filled by the view modules: `enter()` when the view opens, `leave()` when it
 * closes, `startupLoad()` during the studio start-up (may fail), `background()` after it, and
 * named extras such as `create.showTip()` or `create.setModels(models, defaultModel)`.
 */
export const viewHooks = {
  create: {}, library: {}, voices: {}, learning: {}, mixer: {}, settings: {}, infos: {},
};

/**
 * Where views keep state beside their fields in the per-profile workspace snapshot (tabs, filters,
 * pages, search texts): `workspaceState.provide(view, {save, restore})` and
 * `workspaceState.requestSave()`; see `createWorkspaceState` for the rules.
 */
export const workspaceState = createWorkspaceState({
  onError: (view, error) => console.warn(`Zustand der Ansicht ${view} konnte nicht übernommen werden:`, error),
});

// ---------------------------------------------------------------------------------------------
// Language

const language = { current: 'de' };
export function currentLanguage() {
  return language.current;
}

const SKIP_SELECTOR = '[translate="no"], [data-i18n-skip], script, style, textarea, title';
// A text field's content is the user's, but its placeholder and title are the page's.
const ATTRIBUTE_SKIP_SELECTOR = '[translate="no"], [data-i18n-skip], script, style, title';
const TRANSLATED_ATTRIBUTES = ['placeholder', 'title', 'aria-label', 'aria-description', 'alt'];

// What the page last wrote into a node, beside the German original it came from. A node whose
// content differs from what was written was changed by a script since and holds a new original.
// So scripts always write German texts: a text read back from the page may be its translation,
// and written back it would become an original that no language switch changes any more.
const textRecords = new WeakMap();
const attributeRecords = new WeakMap();

function skipped(element) {
  return !element || element.closest(SKIP_SELECTOR) !== null;
}

function translateTextNode(node) {
  if (skipped(node.parentElement)) return;
  let record = textRecords.get(node);
  if (!record || record.written !== node.data) {
    if (language.current === 'de' && !record) return;
    record = { original: node.data, written: node.data };
    textRecords.set(node, record);
  }
  const next = translateText(record.original, language.current);
  record.written = next;
  if (node.data !== next) node.data = next;
}

function translateAttribute(element, name) {
  if (name === 'value' && !element.hasAttribute('data-i18n-value')) return;
  if (!element.hasAttribute(name) || element.closest(ATTRIBUTE_SKIP_SELECTOR) !== null) return;
  let records = attributeRecords.get(element);
  if (!records) {
    records = new Map();
    attributeRecords.set(element, records);
  }
  const currentValue = element.getAttribute(name);
  let record = records.get(name);
  if (!record || record.written !== currentValue) {
    record = { original: currentValue, written: currentValue };
    records.set(name, record);
  }
  const next = translateText(record.original, language.current);
  record.written = next;
  if (currentValue !== next) element.setAttribute(name, next);
  if (name === 'value' && element.value !== next && 'value' in element) element.value = next;
}

function translateElement(element) {
  for (const name of TRANSLATED_ATTRIBUTES) translateAttribute(element, name);
  if (element.hasAttribute('data-i18n-value')) translateAttribute(element, 'value');
}

/** Brings every text and attribute below `root` into the current language. */
export function translateTree(root) {
  if (root.nodeType === Node.TEXT_NODE) {
    translateTextNode(root);
    return;
  }
  if (root.nodeType !== Node.ELEMENT_NODE) return;
  if (skipped(root)) return;
  translateElement(root);
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT, {
    acceptNode(node) {
      if (node.nodeType === Node.ELEMENT_NODE) {
        if (node.matches('textarea')) translateElement(node);
        return node.matches(SKIP_SELECTOR) ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_ACCEPT;
      }
      return NodeFilter.FILTER_ACCEPT;
    },
  });
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.nodeType === Node.TEXT_NODE) translateTextNode(node);
    else translateElement(node);
  }
}

// Elements whose whole text is a message (toasts, dialog texts, error lines), with the German
// text and whether it came from the server. They are marked translate="no" for the observer and
// re-rendered here when the language changes.
const messageRecords = new WeakMap();
const messageElements = new Set();

/** Shows `text` in `element` in the current language; `fromServer` keeps server details intact. */
export function setMessage(element, text, { fromServer = false } = {}) {
  const value = text == null ? '' : String(text);
  messageRecords.set(element, { text: value, fromServer });
  messageElements.add(element);
  element.textContent = translateMessage(value, language.current, { fromServer });
}

/**
 * Shows a message made of parts `[text, fromServer]` in `element`: the page's own words beside
 * what the server reported, each translated by its own rule.
 */
export function setMessageParts(element, parts) {
  messageRecords.set(element, { parts });
  messageElements.add(element);
  element.textContent = messageText({ parts });
}

function messageText(record) {
  if (record.parts) {
    return record.parts.map(([text, fromServer]) => translateMessage(String(text), language.current, { fromServer })).join('');
  }
  return translateMessage(record.text, language.current, { fromServer: record.fromServer });
}

function refreshMessages() {
  for (const element of messageElements) {
    const record = messageRecords.get(element);
    if (!record || !element.isConnected) {
      messageElements.delete(element);
      continue;
    }
    element.textContent = messageText(record);
  }
}

let observer = null;

/** Keeps texts that scripts add or change later in the current language. */
export function observeLanguage() {
  if (observer) return;
  observer = new MutationObserver((records) => {
    if (language.current === 'de') {
      // German is what the page is written in; only nodes the page translated earlier need a look.
      for (const record of records) {
        if (record.type === 'characterData') textRecords.delete(record.target);
      }
      return;
    }
    for (const record of records) {
      if (record.type === 'childList') {
        for (const node of record.addedNodes) translateTree(node);
      } else if (record.type === 'characterData') {
        translateTextNode(record.target);
      } else if (record.type === 'attributes') {
        translateAttribute(record.target, record.attributeName);
      }
    }
  });
  observer.observe(document.body, {
    subtree: true,
    childList: true,
    characterData: true,
    attributes: true,
    attributeFilter: [...TRANSLATED_ATTRIBUTES, 'value'],
  });
}

/** Sets the window's language: texts, `lang`, title and both language selects. */
export function setPageLanguage(lang) {
  language.current = lang === 'en' ? 'en' : 'de';
  document.documentElement.lang = language.current;
  document.title = translateText(GERMAN_TITLE, language.current);
  for (const select of document.querySelectorAll('#ui-language-auth, #ui-language-app')) select.value = language.current;
  // Texts translated earlier go back to their originals through their records.
  translateTree(document.body);
  refreshMessages();
}

export function storedLanguage() {
  try {
    return window.localStorage.getItem(LANGUAGE_STORAGE_KEY) === 'en' ? 'en' : 'de';
  } catch {
    return 'de';
  }
}

export function storeLanguage(lang) {
  try {
    window.localStorage.setItem(LANGUAGE_STORAGE_KEY, lang);
  } catch {
    // A window without storage keeps the language for this page only.
  }
}

// ---------------------------------------------------------------------------------------------
// Notifications

/**
 * Shows a message for a few seconds. `type` is '', 'success' or 'error'. An ApiError from the
 * server is shown as the server wrote it (only a known German beginning is translated).
 */
export function toast(message, type = '', { fromServer } = {}) {
  const region = document.getElementById('toast-region');
  const item = document.createElement('div');
  item.className = `toast${type ? ` toast-${type}` : ''}`;
  item.setAttribute('translate', 'no');
  item.setAttribute('role', type === 'error' ? 'alert' : 'status');
  const serverText = fromServer ?? (message instanceof ApiError && message.status > 0);
  setMessage(item, message instanceof Error ? message.message : message, { fromServer: serverText });
  region.append(item);
  window.setTimeout(() => {
    item.remove();
    messageElements.delete(item);
  }, TOAST_MS);
  return item;
}

// ---------------------------------------------------------------------------------------------
// Dialogs

// The one open modal dialog: native <dialog> elements opened with showModal(), so the page behind
// is inert (no focus, no clicks, hidden from assistive technology) while it is open. `dismiss`
// cancels it; a dialog that opens while another is open dismisses that one first, so two are
// never stacked.
let openModal = null;

const FOCUSABLE = 'button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])';

function focusableIn(dialog) {
  return Array.from(dialog.querySelectorAll(FOCUSABLE))
    .filter((element) => !element.disabled && element.getClientRects().length > 0);
}

// Tab and Shift+Tab wrap around inside the dialog instead of leaving the document for the
// browser's own controls.
function keepTabInside(event) {
  if (event.key !== 'Tab') return;
  const dialog = event.currentTarget;
  const elements = focusableIn(dialog);
  if (!elements.length) return;
  const first = elements[0];
  const last = elements[elements.length - 1];
  const inside = dialog.contains(document.activeElement);
  if (event.shiftKey && (document.activeElement === first || !inside)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (document.activeElement === last || !inside)) {
    event.preventDefault();
    first.focus();
  }
}

/**
 * Opens `dialog` modally. `dismiss()` is called for Escape and when another dialog takes over;
 * it decides whether and how the dialog closes (through `closeModal`). Toasts move into the open
 * dialog so that they are shown above its backdrop and stay readable to assistive technology.
 */
export function showModal(dialog, dismiss) {
  if (openModal && openModal.dialog !== dialog) openModal.dismiss();
  if (openModal && openModal.dialog !== dialog) return false;
  openModal?.controller.abort();
  const controller = new AbortController();
  openModal = { dialog, dismiss, controller };
  dialog.addEventListener('cancel', (event) => {
    event.preventDefault();
    dismiss();
  }, { signal: controller.signal });
  dialog.addEventListener('keydown', keepTabInside, { signal: controller.signal });
  if (!dialog.open) dialog.showModal();
  dialog.append(document.getElementById('toast-region'));
  return true;
}

/** Closes `dialog` opened by `showModal`; the toasts go back to the page. */
export function closeModal(dialog) {
  if (openModal?.dialog === dialog) {
    openModal.controller.abort();
    openModal = null;
  }
  const region = document.getElementById('toast-region');
  if (dialog.contains(region)) document.body.append(region);
  if (dialog.open) dialog.close();
}

let activeDialog = null;

/** Options of `appConfirm` for a question whose confirmation deletes something. */
export const DELETE_QUESTION = Object.freeze({ danger: true, confirmText: 'Löschen' });

function openDialog(kind, message, value, options = {}) {
  const $ = (id) => document.getElementById(id);
  const dialog = $('app-dialog');
  if (activeDialog) activeDialog.finish(false);
  const input = $('app-dialog-input');
  const inputField = $('app-dialog-input-field');
  const confirmButton = $('app-dialog-confirm');
  const cancelButton = $('app-dialog-cancel');
  const previousFocus = document.activeElement;
  // A question whose answer destroys something shows a red button and starts on "Abbrechen", so
  // that a hasty Enter or Space keeps what is there.
  const danger = kind === 'confirm' && options.danger === true;
  setMessage($('app-dialog-title'), options.title || (kind === 'prompt' ? 'Eingabe' : 'Bitte bestätigen'));
  setMessage($('app-dialog-message'), message || '');
  setMessage($('app-dialog-input-label'), options.label || '');
  setMessage(confirmButton, options.confirmText || 'Bestätigen');
  setMessage(cancelButton, options.cancelText || 'Abbrechen');
  confirmButton.classList.toggle('primary', !danger);
  confirmButton.classList.toggle('destructive', danger);
  inputField.hidden = kind !== 'prompt';
  input.value = kind === 'prompt' ? String(value ?? '').slice(0, 200) : '';
  return new Promise((resolve) => {
    const controller = new AbortController();
    const finish = (confirmed) => {
      if (activeDialog?.finish !== finish) return;
      controller.abort();
      activeDialog = null;
      closeModal(dialog);
      if (kind === 'prompt') resolve(confirmed ? input.value.slice(0, 200) : null);
      else resolve(Boolean(confirmed));
      if (previousFocus && previousFocus.isConnected && typeof previousFocus.focus === 'function') previousFocus.focus();
    };
    activeDialog = { finish };
    if (!showModal(dialog, () => finish(false))) {
      finish(false);
      return;
    }
    const signal = controller.signal;
    confirmButton.addEventListener('click', () => finish(true), { signal });
    cancelButton.addEventListener('click', () => finish(false), { signal });
    $('app-dialog-close').addEventListener('click', () => finish(false), { signal });
    dialog.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && !event.isComposing && event.target.tagName !== 'BUTTON') {
        event.preventDefault();
        finish(true);
      }
    }, { signal });
    if (kind === 'prompt') {
      input.focus();
      input.select();
    } else if (danger) {
      cancelButton.focus();
    } else {
      confirmButton.focus();
    }
  });
}

/**
 * Shows tab `active` of a tab list whose buttons carry `attribute` with their tab's name and whose
 * panels have the ids `<prefix>-<name>`: only the active button is selected and in the tab order.
 */
export function showTab(attribute, prefix, tabs, active) {
  for (const button of document.querySelectorAll(`[${attribute}]`)) {
    const on = button.getAttribute(attribute) === active;
    button.classList.toggle('active', on);
    button.setAttribute('aria-selected', String(on));
    button.tabIndex = on ? 0 : -1;
  }
  for (const name of tabs) document.getElementById(`${prefix}-${name}`).hidden = name !== active;
}

/**
 * Asks a question; resolves true when confirmed, false otherwise. `options.danger` marks a
 * question whose confirmation destroys something.
 */
export function appConfirm(message, options) {
  return openDialog('confirm', message, '', options);
}

/** Asks for a text of at most 200 characters; resolves the text, or null when cancelled. */
export function appPrompt(message, value = '', options) {
  return openDialog('prompt', message, value, options);
}
