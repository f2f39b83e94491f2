// German → English texts of the interface and the pure functions that apply them. The page is
// written in German; English is derived here, in the page, without a server. User content (names,
// titles, lyrics) and error details from the server are never passed through `translateText`.

// Exact phrases, compared with the trimmed text. One entry per line; views add theirs here.
export const PHRASES = Object.freeze({
  'ZivurErored – Musikproduktion': 'ZivurErored – Music Production',
  'ZivurErored Logo': 'ZivurErored logo',
  // Profile gate
  'Sprache': 'Language',
  'Willkommen zurück': 'Welcome back',
  'Melde dich an, um deine persönliche Musikbibliothek zu öffnen.': 'Sign in to open your personal music library.',
  'Profil anlegen': 'Create profile',
  'Erstelle ein lokales Profil für deine Songs, Stimmen und Musikstil-Favoriten.': 'Create a local profile for your songs, voices and style favourites.',
  'Benutzername': 'User name',
  'Anzeigename': 'Display name',
  'Passwort': 'Password',
  'Anmelden': 'Sign in',
  'Profil erstellen': 'Create profile',
  'Profil wird angelegt …': 'Creating profile …',
  'Anmeldung wird geprüft …': 'Checking sign-in …',
  'Neues Profil anlegen': 'Create a new profile',
  'Zur Anmeldung zurück': 'Back to sign-in',
  'Benutzerhandbuch (PDF)': 'User manual (PDF)',
  '3–32 Zeichen: Buchstaben, Zahlen, Punkt, Bindestrich oder Unterstrich': '3–32 characters: letters, digits, dot, hyphen or underscore',
  'Verbindung nicht verfügbar': 'Connection not available',
  'Der lokale ZivurErored-Webserver ist noch nicht erreichbar. Schließe dieses Fenster und starte ZivurErored erneut über den Windows-Launcher.': 'The local ZivurErored web server cannot be reached yet. Close this window and start ZivurErored again from the Windows launcher.',
  'Bitte gib einen Anzeigenamen ein.': 'Please enter a display name.',
  // Sidebar and top bar
  'Hauptnavigation': 'Main navigation',
  'Erstellen': 'Create',
  'Bibliothek': 'Library',
  'Meine Stimmen': 'My voices',
  'Lernen': 'Learning',
  'Mischpult': 'Mixing desk',
  'Systemkonfiguration': 'System configuration',
  'Infos': 'About',
  'Lokales Musikstudio ·': 'Local music studio ·',
  'Studio': 'Studio',
  'Verbindung prüfen': 'Check connection',
  'Verbindung wird geprüft': 'Checking connection',
  'KI wird verbunden …': 'Connecting AI …',
  'Warte auf ACE-Step …': 'Waiting for ACE-Step …',
  'Anwendung ist bereit.': 'Application is ready.',
  'KI nicht verbunden': 'AI not connected',
  'ACE-Step ist verbunden.': 'ACE-Step is connected.',
  'ACE-Step ist nicht erreichbar.': 'ACE-Step cannot be reached.',
  'Verbunden': 'Connected',
  'Verbindung wird aufgebaut …': 'Connecting …',
  'Nicht erreichbar': 'Not reachable',
  'Profil': 'Profile',
  'Profilnamen bearbeiten': 'Edit profile name',
  'Neuer Profilname:': 'New profile name:',
  'Speichern': 'Save',
  'Profilname wurde gespeichert.': 'Profile name saved.',
  'Abmelden': 'Sign out',
  'Beenden': 'Quit',
  'Schließe …': 'Closing …',
  'Der Arbeitsstand ist zu groß und wurde nicht gespeichert.': 'The workspace is too large and was not saved.',
  // Dialogs
  'Bitte bestätigen': 'Please confirm',
  'Bestätigen': 'Confirm',
  'Abbrechen': 'Cancel',
  'Eingabe': 'Input',
  'Schließen': 'Close',
});

// Fragments, replaced in order wherever they occur in a text that has no exact entry. They carry
// the fixed parts of texts that embed values (versions, paths, names), which stay as they are.
export const FRAGMENTS = Object.freeze([
  ['Die Bibliotheksdatenbank startet noch (', 'The library database is still starting ('],
  ['). Die Prüfung läuft automatisch weiter.', '). Checking continues automatically.'],
  ['Das Backend ist veraltet oder unvollständig (', 'The backend is outdated or incomplete ('],
  ['unbekannte Version', 'unknown version'],
  ['unbekannter Build', 'unknown build'],
  ['). Benötigt wird ZivurErored ', '). Required: ZivurErored '],
  [' mit Bibliotheks- und Beenden-API. Bitte alle Studiofenster schließen und die aktuelle EXE starten.',
    ' with library and quit API. Please close all studio windows and start the current EXE.'],
  ['Die Datenbank meldet noch keine Bereitschaft.', 'The database does not report readiness yet.'],
  ['Der ZivurErored-Server (', 'The ZivurErored server ('],
  [') ist gerade nicht erreichbar. Die Verbindung wurde mehrfach geprüft.', ') cannot be reached right now. The connection was checked several times.'],
]);

// English only: German beginnings of error messages; the rest of the message (usually a detail
// from the server) is kept as it is.
export const MESSAGE_PREFIXES = Object.freeze([
  ['Profil konnte nicht geändert werden:', 'Profile could not be changed:'],
  ['Upload fehlgeschlagen:', 'Upload failed:'],
  ['Profilzustand konnte nicht gespeichert werden:', 'Workspace state could not be saved:'],
]);

const SPLIT = /^(\s*)([\s\S]*?)(\s*)$/;

function withSpacing(text, convert) {
  const [, lead, core, trail] = SPLIT.exec(text);
  if (!core) return text;
  const converted = convert(core);
  return converted === null ? text : lead + converted + trail;
}

function exactOrFragments(core) {
  if (Object.prototype.hasOwnProperty.call(PHRASES, core)) return PHRASES[core];
  let result = core;
  for (const [german, english] of FRAGMENTS) {
    if (result.includes(german)) result = result.split(german).join(english);
  }
  return result;
}

/** Text of the interface in `lang`; German texts pass unchanged. Leading and trailing blanks stay. */
export function translateText(text, lang) {
  if (lang !== 'en' || typeof text !== 'string') return text;
  return withSpacing(text, exactOrFragments);
}

/**
 * A message in `lang` (toasts, dialogs, error lines). `fromServer` marks a text the server wrote:
 * only a known German beginning is replaced then, never the rest. Own messages are looked up
 * exactly, then by their beginning, then by fragments.
 */
export function translateMessage(text, lang, { fromServer = false } = {}) {
  if (lang !== 'en' || typeof text !== 'string') return text;
  return withSpacing(text, (core) => {
    if (!fromServer && Object.prototype.hasOwnProperty.call(PHRASES, core)) return PHRASES[core];
    for (const [german, english] of MESSAGE_PREFIXES) {
      if (core.startsWith(german)) return english + core.slice(german.length);
    }
    return fromServer ? null : exactOrFragments(core);
  });
}
