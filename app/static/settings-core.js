// Pure logic of the system configuration view: the engine line, component update rows, the
// application update texts and the cover engine's setup states.

export const COMPONENT_POLL_MS = 4500;
export const COMPONENT_RECHECK_MS = 900;
export const COMFYUI_POLL_MS = 5000;
export const COMFYUI_DEFAULT_URL = 'http://127.0.0.1:8188';
export const COMPONENTS_DONE_TEXT = 'Komponentenaktualisierung abgeschlossen. Versionen werden erneut geprüft.';

/** The engine line from the shell's status check: `{status, error}`. */
export function engineStatusText({ status, error } = {}) {
  if (status && status.connected === true) return 'Verbunden · Health OK';
  if (!status && error) return 'Status nicht abrufbar';
  return 'Warte auf ACE-Step';
}

/**
 * How one component of the update list is shown: its state badge, the button's label and whether
 * the button may be used. A running worker wins over everything else; a failed worker offers a
 * new attempt whatever the version check said.
 */
export function componentView(item) {
  const runtime = item?.runtime_state;
  let badge;
  if (runtime === 'installing') badge = 'LÄUFT';
  else if (!item?.installed) badge = 'NICHT INSTALLIERT';
  else if (item.update_available) badge = 'UPDATE';
  else if (item.check_state !== 'checked') badge = 'PRÜFUNG OFFEN';
  else badge = 'AKTUELL';
  let action;
  if (runtime === 'failed') action = 'Erneut versuchen';
  else if (!item?.installed) action = 'Installieren';
  else if (item.update_available) action = 'Aktualisieren';
  else action = 'Reparieren';
  return { badge, action, enabled: runtime !== 'installing' && item?.can_install !== false };
}

export function anyComponentInstalling(items) {
  return (items || []).some((item) => item?.runtime_state === 'installing');
}

/** The notice after "Updates suchen". */
export function componentCheckText(items) {
  const count = (items || []).filter((item) => item?.update_available === true).length;
  return count ? `${count} Komponenten-Update(s) verfügbar.` : 'Alle geprüften Komponenten sind aktuell.';
}

/** A server timestamp ("2026-03-04T09:05:00+01:00") as "04.03.2026, 09:05"; other texts as they are. */
export function timestampText(iso) {
  const match = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})/.exec(String(iso ?? ''));
  if (!match) return String(iso ?? '');
  const [, year, month, day, hour, minute] = match;
  return `${day}.${month}.${year}, ${hour}:${minute}`;
}

/** The status line of the application update channel. */
export function appUpdateStatusLine(channel) {
  return appUpdateStatusParts(channel).map(([text]) => text).join('');
}

/** The same line as parts `[text, fromServer]`: the channel's detail is the server's text. */
export function appUpdateStatusParts(channel) {
  const parts = [channel?.detail ? [channel.detail, true] : ['Updateprüfung steht noch aus.', false],
    [' · ', true], ['Installiert:', false], [` ${channel?.installed_version || '–'}`, true]];
  if (channel?.checked_at) parts.push([' · ', true], ['geprüft', false], [` ${timestampText(channel.checked_at)}`, true]);
  return parts;
}

/** Installing needs an offered update and no installation waiting for its restart. */
export function appUpdateInstallable(channel) {
  return channel?.update_available === true && channel?.restart_required !== true;
}

/** What the notes field shows: the restart notice once an update is staged, else the release notes. */
export function appUpdateNotes(channel) {
  if (channel?.restart_required === true && channel?.pending_version) {
    return `Neustart erforderlich – Version ${channel.pending_version} ist vorbereitet.`;
  }
  return typeof channel?.release_notes === 'string' ? channel.release_notes : '';
}

export function appUpdateToast(channel) {
  return `Update verfügbar: ZivurErored ${channel?.available_version}. Unter Systemkonfiguration kannst du es starten.`;
}

export function appUpdateQuestion(channel) {
  return `ZivurErored ${channel?.available_version} jetzt herunterladen und installieren? Danach ist ein Neustart erforderlich.`;
}

const COMFYUI_STATE_TEXTS = Object.freeze({
  not_installed: 'ComfyUI ist nicht installiert.',
  installing: 'ComfyUI wird installiert …',
  starting: 'ComfyUI wird gestartet …',
  installed: 'ComfyUI ist installiert, aber nicht gestartet.',
  running: 'ComfyUI läuft.',
  failed: 'ComfyUI-Einrichtung fehlgeschlagen.',
});

export function comfyuiStateText(state) {
  return COMFYUI_STATE_TEXTS[state] || COMFYUI_STATE_TEXTS.not_installed;
}

/**
 * The outcome of an installation once the setup state is known: `waiting` while the worker runs;
 * afterwards success only when the state says installed or running, else a failure that carries
 * the installer's log tail.
 */
export function comfyuiInstallOutcome(setup) {
  if (setup?.worker_running === true || setup?.state === 'installing' || setup?.state === 'starting') return { waiting: true };
  if (setup?.state === 'installed' || setup?.state === 'running') return { waiting: false, installed: true, text: 'ComfyUI wurde installiert.' };
  const detail = setup?.detail ? String(setup.detail) : 'ComfyUI-Einrichtung fehlgeschlagen.';
  return { waiting: false, installed: false, text: `ComfyUI-Installation fehlgeschlagen: ${detail}`, logTail: String(setup?.log_tail || '') };
}

export function flux2SaveText(status) {
  return status?.reachable === true
    ? 'Lokaler ComfyUI-Server ist erreichbar.'
    : 'Adresse gespeichert, ComfyUI antwortet aber noch nicht.';
}
