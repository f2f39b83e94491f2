// The shell's layout in long views and narrow windows: the navigation stays in view at the bottom
// of a long view, the top bar hides what scrolls under it, the creation view's side column stays
// below the bar, and at 420 px no view scrolls sideways or has accessibility findings, in German
// and English.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSession, artifactPath } from './support/studio.mjs';
import { axeFindings, registerFirstProfile } from './support/page.mjs';

const VIEWS = ['create', 'library', 'voices', 'learning', 'mixer', 'settings', 'infos'];

let session;

before(async () => {
  session = await startSession();
  const page = await session.context.newPage();
  await registerFirstProfile(page, session.studio.url, { username: 'ida', displayName: 'Ida', password: 'ein langes passwort' });
  await page.close();
});

after(async () => {
  await session?.stop();
});

async function openPage(viewport) {
  const context = await session.browser.newContext({ viewport, storageState: await session.context.storageState() });
  const page = await context.newPage();
  await page.goto(session.studio.url);
  await page.waitForSelector('body[data-workspace="ready"]');
  return { context, page };
}

async function openView(page, view) {
  await page.click(`.nav-item[data-view="${view}"]`);
  await page.waitForSelector(`#view-${view}.active`);
}

test('at the bottom of a long view the navigation is still in view, and the top bar hides what passes under it', async () => {
  const { context, page } = await openPage({ width: 1280, height: 800 });
  try {
    await openView(page, 'settings');
    const height = await page.evaluate(() => document.documentElement.scrollHeight);
    assert.ok(height > 1600, `Systemkonfiguration is a long view (${height} px)`);
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await page.waitForFunction(() => window.scrollY > 0);
    for (const view of VIEWS) {
      const box = await page.locator(`.nav-item[data-view="${view}"]`).boundingBox();
      assert.ok(box.y >= 0 && box.y + box.height <= 800, `${view} is in view at ${box.y}`);
    }
    assert.equal(await page.$eval('.topbar', (bar) => getComputedStyle(bar).backgroundColor), 'rgb(16, 17, 22)', 'the bar is opaque');
    await page.screenshot({ path: artifactPath('layout-settings-bottom.png') });

    // The side column of the creation view stays below the bar while the page scrolls.
    await page.setViewportSize({ width: 1280, height: 420 });
    await openView(page, 'create');
    await page.evaluate(() => window.scrollTo(0, 300));
    await page.waitForFunction(() => window.scrollY > 0);
    const bar = await page.locator('.topbar').boundingBox();
    const side = await page.locator('.create-side').boundingBox();
    assert.ok(side.y >= bar.y + bar.height, `the side column starts at ${side.y}, below the bar ending at ${bar.y + bar.height}`);
    await page.screenshot({ path: artifactPath('layout-create-scrolled.png') });
  } finally {
    await context.close();
  }
});

test('at 420 px no view scrolls sideways or has accessibility findings, in German and English', async () => {
  const { context, page } = await openPage({ width: 420, height: 800 });
  const wide = [];
  const findings = [];
  try {
    for (const lang of ['de', 'en']) {
      await page.selectOption('#ui-language-app', lang);
      for (const view of VIEWS) {
        await openView(page, view);
        const widths = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
        if (widths[0] > widths[1]) wide.push(`${view} (${lang}): ${widths[0]} px in ${widths[1]} px`);
        findings.push(...await axeFindings(page, `${view} at 420 px (${lang})`));
        await page.screenshot({ path: artifactPath(`layout-420-${view}-${lang}.png`), fullPage: true });
      }
    }
    await page.selectOption('#ui-language-app', 'de');
  } finally {
    await context.close();
  }
  assert.deepEqual(wide, []);
  assert.deepEqual(findings, []);
});

test('the interface is set in the shipped DM Sans and DM Mono, served by the studio itself', async () => {
  const { context, page } = await openPage({ width: 1280, height: 800 });
  const fontRequests = [];
  page.on('request', (request) => { if (request.resourceType() === 'font') fontRequests.push(request.url()); });
  try {
    await page.reload();
    await page.waitForSelector('body[data-workspace="ready"]');
    const fonts = await page.evaluate(async () => {
      await document.fonts.ready;
      const loaded = [...document.fonts].filter((face) => face.status === 'loaded').map((face) => `${face.family} ${face.weight}`);
      return { loaded, body: getComputedStyle(document.body).fontFamily, sans: document.fonts.check('15px "DM Sans"'), mono: document.fonts.check('12px "DM Mono"') };
    });
    assert.ok(fonts.body.startsWith('"DM Sans"'), fonts.body);
    assert.ok(fonts.loaded.includes('"DM Sans" 400') || fonts.loaded.includes('DM Sans 400'), fonts.loaded.join(', '));
    assert.ok(fonts.loaded.some((face) => face.includes('DM Mono')), fonts.loaded.join(', '));
    assert.deepEqual([fonts.sans, fonts.mono], [true, true]);
    assert.ok(fontRequests.length > 0 && fontRequests.every((url) => url.startsWith(`${session.studio.url}static/fonts/`)), fontRequests.join(', '));
  } finally {
    await context.close();
  }
});
