// The screenshots of the user manual: one entry per picture, taken in table order in one browser
// session against the real studio server and the stand-in engine. An entry names its file (the
// manual's <img src="bilder/<file>">), what to do before the picture (`show`) and optionally the
// element to cut out (`clip`, else the whole window). A view that is added to the interface gets
// its picture with one more entry, usually `show: (page, studio) => studio.openView('<view>')`.

const USER = 'mia';
const PASSWORD = 'mein langes studio-passwort';
const STYLE_PROMPT = 'Dreamy indie pop, warm analog synths, intimate vocals, shimmering guitars, nostalgic atmosphere';

async function openTab(page, tab) {
  await page.click(`[data-creator-tab="${tab}"]`);
  await page.waitForSelector(`#creator-tab-${tab}:not([hidden])`);
}

export const SCREENSHOTS = [
  {
    file: 'profil-anlegen.png',
    clip: '.auth-card',
    async show(page, studio) {
      await page.goto(studio.url);
      await page.waitForSelector('body[data-gate="register"]');
      await page.fill('#auth-username', USER);
      await page.fill('#auth-display-name', 'Mia');
      await page.fill('#auth-password', PASSWORD);
    },
  },
  {
    file: 'studio-fenster.png',
    async show(page) {
      await page.click('#auth-submit');
      await page.waitForSelector('body[data-workspace="ready"]');
      await page.waitForSelector('#ai-status-pill.connected');
    },
  },
  {
    file: 'ki-status.png',
    clip: '.topbar-actions',
    async show() {},
  },
  {
    file: 'erstellen-eigener-modus.png',
    async show(page) {
      await page.click('#mode-custom');
      await page.click('[data-style-category="pop"]');
      await page.click('[data-style-preset="Dream Pop"]');
      await page.waitForSelector('.toast-success');
      await page.evaluate(() => document.querySelectorAll('.toast').forEach((toast) => toast.remove()));
      await page.fill('#song-title', 'Sommer in Blau');
    },
  },
  {
    file: 'erstellen-einfach.png',
    async show(page) {
      await page.click('#mode-simple');
      await page.fill('#description', STYLE_PROMPT);
    },
  },
  {
    file: 'erstellen-songtext.png',
    async show(page) {
      await openTab(page, 'lyrics');
      await page.fill('#lyrics', '[Verse]\nBlaue Stunden überm Fluss\nund der Sommer ist ein Kuss\n\n[Chorus]\nSommer in Blau, bleib noch hier\nSommer in Blau, tanz mit mir');
    },
  },
  { file: 'erstellen-vorlage-stimme.png', show: (page) => openTab(page, 'reference') },
  { file: 'erstellen-klang.png', show: (page) => openTab(page, 'sound') },
  { file: 'erstellen-produktion.png', show: (page) => openTab(page, 'production') },
  {
    file: 'erstellen-fertiger-song.png',
    async show(page, studio) {
      await studio.engineControl('settings', { advance: 'per_query', steps: 2 });
      await openTab(page, 'idea');
      await page.click('#generate-button');
      await page.waitForSelector('#generation-results:not([hidden])', { timeout: 60000 });
      await page.waitForFunction(() => !document.getElementById('generate-button').disabled);
      await page.evaluate(() => document.querySelectorAll('.toast').forEach((toast) => toast.remove()));
    },
  },
  { file: 'bibliothek.png', show: (page, studio) => studio.openView('library') },
  { file: 'mischpult.png', show: (page, studio) => studio.openView('mixer') },
  { file: 'meine-stimmen.png', show: (page, studio) => studio.openView('voices') },
  { file: 'lernen.png', show: (page, studio) => studio.openView('learning') },
  {
    file: 'systemkonfiguration.png',
    async show(page, studio) {
      await studio.openView('settings');
      // The paths and the compatibility rows come from the slower system information.
      await page.waitForSelector('#settings-compat-list .card', { timeout: 30000 });
    },
  },
  {
    file: 'anmeldung.png',
    clip: '.auth-card',
    async show(page) {
      await page.click('#logout-button');
      await page.waitForSelector('body[data-gate="login"]');
      await page.fill('#auth-username', USER);
    },
  },
];
