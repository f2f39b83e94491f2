// Page helpers the browser tests share: the accessibility check, toast clean-up and JSON reads
// through the browser context (which carries the signed-in profile's cookie).
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { seedSongs } from './library.mjs';

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// The page's policy allows no inline scripts, so axe is evaluated through the debugging protocol,
// which the policy does not govern; the page itself runs under its real policy. Returns one line
// per violation, prefixed with `state`.
export async function axeFindings(target, state) {
  await target.evaluate(AXE_SOURCE);
  const violations = await target.evaluate(async () => {
    const results = await window.axe.run(document, { resultTypes: ['violations'] });
    return results.violations.map(({ id, impact, help, nodes }) => ({
      id, impact, help, targets: nodes.map((node) => node.target.join(' ')),
    }));
  });
  return violations.map(({ id, impact, help, targets }) => `${state}: ${id} (${impact}) ${help} → ${targets.join(', ')}`);
}

export async function clearToasts(page) {
  await page.evaluate(() => { for (const toast of document.querySelectorAll('.toast')) toast.remove(); });
}

// GET of a studio route that must answer 200; its JSON.
export async function apiGet(context, baseUrl, route) {
  const answer = await context.request.get(new URL(route, baseUrl).href);
  if (answer.status() !== 200) throw new Error(`${route} answered ${answer.status()}`);
  return answer.json();
}

// Collects the page's console errors and uncaught exceptions into `errors`; a console error that
// `expected(text, url)` accepts is left out.
export function collectPageErrors(page, errors, expected = () => false) {
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    const url = message.location().url || '';
    if (!expected(message.text(), url)) errors.push(`${message.text()} (${url})`);
  });
  page.on('pageerror', (error) => errors.push(error.message));
}

// Opens the studio at its profile gate, registers the first profile and waits for the workspace.
export async function registerFirstProfile(page, url, { username, displayName, password }) {
  await page.goto(url);
  await page.waitForSelector('body[data-gate="register"]');
  await page.fill('#auth-username', username);
  await page.fill('#auth-display-name', displayName);
  await page.fill('#auth-password', password);
  await page.click('#auth-submit');
  await page.waitForSelector('body[data-workspace="ready"]');
}

// A page of `session` (see startSession) with its errors collected into `errors`, signed in as the
// first profile `profile` ({username, displayName, password}) with `songs` in its library.
export async function firstProfilePage(session, errors, profile, songs = []) {
  const page = await session.context.newPage();
  collectPageErrors(page, errors);
  await registerFirstProfile(page, session.studio.url, profile);
  if (songs.length) seedSongs(session.studio, profile.username, songs);
  return page;
}
