// How long the library view takes to answer a filter change, a search keystroke and a page change
// with 1,200 entries, in headless Chromium against the real server (product tree in
// ZIVUR_PRODUCT_DIR, as `make run` builds it). Each time runs from the click or keystroke to the
// next painted frame; `idle` is the same wait without an action, the floor of the measurement.
// Prints the median and the slowest of each, and their ratio to the 100 ms that a user still
// feels as immediate.
//   ZIVUR_PRODUCT_DIR=build/product node bench/library_filter.mjs [rounds]
import { startSession } from '../tests/ui/support/studio.mjs';
import { numberedSongs, seedSongs } from '../tests/ui/support/library.mjs';

const ENTRIES = 1200;
const GOAL_MS = 100;
const rounds = Number(process.argv[2] || 15);

const session = await startSession();
try {
  const page = await session.context.newPage();
  await page.goto(session.studio.url);
  await page.waitForSelector('body[data-gate="register"]');
  await page.fill('#auth-username', 'bench');
  await page.fill('#auth-display-name', 'Bench');
  await page.fill('#auth-password', 'ein sehr langes passwort');
  await page.click('#auth-submit');
  await page.waitForSelector('body[data-workspace="ready"]');
  seedSongs(session.studio, 'bench', numberedSongs(ENTRIES, (index) => ({
    favorite: index % 3 === 0 ? 1 : 0,
    kind: index % 10 === 0 ? 'sound_effect' : 'song',
    lyrics: `[Verse]\nZeile ${index} über die Straße und zurück`,
  })));
  await page.click('.nav-item[data-view="library"]');
  await page.click('#library-refresh');
  await page.waitForFunction((count) => document.getElementById('library-counter').textContent === `${count} EINTRÄGE`, ENTRIES);

  const times = await page.evaluate(async (count) => {
    const frame = () => new Promise((resolve) => { requestAnimationFrame(() => setTimeout(resolve, 0)); });
    const timed = async (action) => {
      await frame();
      const start = performance.now();
      action();
      await frame();
      return performance.now() - start;
    };
    const filters = ['favorites', 'effects', 'all'];
    const search = document.getElementById('library-search');
    const result = { idle: [], filter: [], search: [], page: [] };
    for (let round = 0; round < count; round += 1) {
      result.idle.push(await timed(() => {}));
      for (const name of filters) {
        result.filter.push(await timed(() => document.querySelector(`[data-library-filter="${name}"]`).click()));
      }
      result.search.push(await timed(() => {
        search.value = `straße ${round % 9}`;
        search.dispatchEvent(new Event('input', { bubbles: true }));
      }));
      search.value = '';
      search.dispatchEvent(new Event('input', { bubbles: true }));
      result.page.push(await timed(() => document.querySelector(`#library-page-buttons [data-page="${2 + (round % 3)}"]`).click()));
    }
    return result;
  }, rounds);

  const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
  console.log(`library view, ${ENTRIES} entries, ${rounds} rounds, click or keystroke to the next frame`);
  for (const [name, list] of Object.entries(times)) {
    const mid = median(list);
    const worst = Math.max(...list);
    console.log(`  ${name.padEnd(6)} median ${mid.toFixed(1).padStart(6)} ms  slowest ${worst.toFixed(1).padStart(6)} ms` +
      `  ratio to ${GOAL_MS} ms: ${(mid / GOAL_MS).toFixed(2)} (slowest ${(worst / GOAL_MS).toFixed(2)})`);
  }
} finally {
  await session.stop();
}
