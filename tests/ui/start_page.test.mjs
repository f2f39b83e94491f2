// The studio answers its start page in a real browser.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStudio, launchBrowser, artifactPath } from './support/studio.mjs';

let studio;
let browser;

before(async () => {
  studio = await startStudio();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await studio?.stop();
});

test('the start page names the product', async () => {
  const page = await browser.newPage();
  const response = await page.goto(studio.url);
  assert.equal(response.status(), 200);
  assert.equal(await page.title(), 'ZivurErored');
  assert.match(await page.locator('h1').innerText(), /ZivurErored/);
  await page.screenshot({ path: artifactPath('start-page.png') });
});
