// Page helpers the browser tests share: the accessibility check, toast clean-up and JSON reads
// through the browser context (which carries the signed-in profile's cookie).
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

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
