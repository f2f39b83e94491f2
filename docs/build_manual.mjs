// Builds the user manual: starts the given studio server binary with the given interface folder and
// the stand-in engine, takes the screenshots of manual_screenshots.mjs, copies the HTML source of
// Benutzerhandbuch/ beside them, fills its table of contents and prints it to
// <out>/benutzerhandbuch.pdf with headless Chromium.
//
//   node build_manual.mjs --server <app/main> --static <app/static> --version <VERSION.txt>
//                         [--build-id <BUILD_ID.txt>] --out <folder>
import { copyFileSync, cpSync, mkdirSync, renameSync, rmSync, symlinkSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';
import { SCREENSHOTS } from './manual_screenshots.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const { values: args } = parseArgs({
  options: {
    server: { type: 'string' },
    static: { type: 'string' },
    version: { type: 'string' },
    'build-id': { type: 'string' },
    out: { type: 'string' },
  },
});
for (const name of ['server', 'static', 'version', 'out']) {
  if (!args[name]) throw new Error(`--${name} is missing`);
}
const out = path.resolve(args.out);

// The studio helpers start the server from a product tree; a small one made of links to the built
// binary and the interface source does, so the manual never waits for the assembled product.
function lay_out_tree() {
  const tree = path.join(out, 'tree');
  rmSync(tree, { recursive: true, force: true });
  mkdirSync(path.join(tree, 'app'), { recursive: true });
  symlinkSync(path.resolve(args.server), path.join(tree, 'app', 'main'));
  symlinkSync(path.resolve(args.static), path.join(tree, 'app', 'static'));
  copyFileSync(args.version, path.join(tree, 'VERSION.txt'));
  if (args['build-id']) copyFileSync(args['build-id'], path.join(tree, 'BUILD_ID.txt'));
  return tree;
}

async function take_screenshots(studioModule, images) {
  const session = await studioModule.startSession();
  try {
    const page = await session.context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    const studio = {
      url: session.studio.url,
      async engineControl(name, body) {
        const answer = await fetch(`${session.engine.url}/__standin/${name}`, {
          method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
        });
        if (answer.status !== 200) throw new Error(`stand-in control ${name}: ${answer.status}`);
      },
      async openView(view) {
        await page.click(`[data-view="${view}"]`);
        await page.waitForSelector(`#view-${view}.active`);
      },
    };
    for (const shot of SCREENSHOTS) {
      await shot.show(page, studio);
      // Transitions and the toast fade settle before the picture.
      await page.waitForTimeout(300);
      const target = shot.clip ? page.locator(shot.clip) : page;
      await target.screenshot({ path: path.join(images, shot.file) });
    }
  } finally {
    await session.stop();
  }
}

async function print_pdf(browser, html, pdf) {
  const page = await browser.newPage();
  await page.goto(pathToFileURL(html).href, { waitUntil: 'load' });
  // The table of contents lists every chapter and section heading with an anchor, numbered as the
  // style sheet numbers the headings.
  await page.evaluate(() => {
    const list = document.getElementById('inhalt-liste');
    let chapter = 0;
    let section = 0;
    for (const heading of document.querySelectorAll('main h2[id], main h3[id]')) {
      const item = document.createElement('li');
      let number;
      if (heading.tagName === 'H2') {
        chapter += 1;
        section = 0;
        number = `${chapter}`;
        item.className = 'kapitel';
      } else {
        section += 1;
        number = `${chapter}.${section}`;
        item.className = 'abschnitt';
      }
      const link = document.createElement('a');
      link.href = `#${heading.id}`;
      link.textContent = `${number} ${heading.textContent}`;
      item.append(link);
      list.append(item);
    }
  });
  const missing = await page.evaluate(() => [...document.images].filter((image) => !image.naturalWidth).map((image) => image.getAttribute('src')));
  if (missing.length) throw new Error(`images missing: ${missing.join(', ')}`);
  const partial = `${pdf}.part`;
  await page.pdf({
    path: partial,
    format: 'A4',
    printBackground: true,
    displayHeaderFooter: true,
    headerTemplate: '<span></span>',
    footerTemplate: '<div style="width:100%;font-size:8px;color:#666;padding:0 18mm;display:flex;justify-content:space-between;font-family:sans-serif">'
      + '<span>ZivurErored – Benutzerhandbuch</span><span>Seite <span class="pageNumber"></span> von <span class="totalPages"></span></span></div>',
    margin: { top: '18mm', bottom: '20mm', left: '18mm', right: '18mm' },
  });
  renameSync(partial, pdf);
}

mkdirSync(out, { recursive: true });
const images = path.join(out, 'bilder');
rmSync(images, { recursive: true, force: true });
mkdirSync(images);
process.env.ZIVUR_PRODUCT_DIR = lay_out_tree();
const studioModule = await import(pathToFileURL(path.join(here, '..', 'tests', 'ui', 'support', 'studio.mjs')).href);
await take_screenshots(studioModule, images);
cpSync(path.join(here, 'Benutzerhandbuch'), out, { recursive: true });
const browser = await studioModule.launchBrowser();
try {
  await print_pdf(browser, path.join(out, 'benutzerhandbuch.html'), path.join(out, 'benutzerhandbuch.pdf'));
} finally {
  await browser.close();
}
