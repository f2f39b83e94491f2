// The built user manual: the PDF carries every chapter in its table of contents and its body, every
// picture the source shows was taken and printed, and the studio serves the PDF behind each link of
// the interface that points to it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startStudio } from '../ui/support/studio.mjs';

const manualDir = process.env.ZIVUR_MANUAL_DIR;
const productDir = process.env.ZIVUR_PRODUCT_DIR;
const source = fileURLToPath(new URL('../../docs/Benutzerhandbuch/benutzerhandbuch.html', import.meta.url));
const pdf = path.join(manualDir ?? '', 'benutzerhandbuch.pdf');

const CHAPTERS = [
  'Erster Start und Einrichtung',
  'Das Studiofenster und Beenden',
  'Profile',
  'Einen Song erstellen',
  'Einfacher Modus',
  'Eigener Modus und Stilbibliothek',
  'Songtext',
  'Eigene Stimme und Vorlagen',
  'Soundeffekte',
  'Die Bibliothek',
  'Alben und Cover',
  'Das Mischpult',
  'Stimmen und Gesangsaufnahmen',
  'Stil-Adapter trainieren',
  'Systemkonfiguration',
  'Updates',
  'Diagnose und Protokolldateien',
  'Fehlerbehebung',
];

// pdftotext keeps the lines of the page; a heading is a line of its own, in the table of contents
// after its number, in the body after the same number printed by the style sheet.
function pdfLines() {
  return execFileSync('pdftotext', ['-layout', pdf, '-'], { encoding: 'utf8' })
    .split('\n').map((line) => line.trim().replace(/\s+/g, ' '));
}

test('the printed manual lists every chapter in its contents and prints it in its body', () => {
  const lines = pdfLines();
  for (const title of CHAPTERS) {
    const numbered = lines.filter((line) => new RegExp(`^\\d+(\\.\\d+)? ${title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`).test(line));
    assert.ok(numbered.length >= 2, `"${title}" appears ${numbered.length} time(s) as a numbered heading line`);
  }
  const pages = Number(execFileSync('pdfinfo', [pdf], { encoding: 'utf8' }).match(/^Pages:\s+(\d+)/m)[1]);
  assert.ok(lines.includes(`ZivurErored – Benutzerhandbuch Seite ${pages} von ${pages}`), 'the last page carries its number in the footer');
});

test('every picture of the manual was taken and printed, and no picture is taken for nothing', () => {
  const referenced = [...new Set([...readFileSync(source, 'utf8').matchAll(/<img[^>]*\ssrc="([^"]+)"/g)].map((match) => match[1]))];
  assert.ok(referenced.length > 0);
  for (const image of referenced) {
    const file = path.join(manualDir, image);
    assert.ok(existsSync(file), `${image} is missing in ${manualDir}`);
    assert.deepEqual([...readFileSync(file).subarray(0, 4)], [0x89, 0x50, 0x4e, 0x47], `${image} is a PNG`);
  }
  const taken = readdirSync(path.join(manualDir, 'bilder')).map((name) => `bilder/${name}`);
  assert.deepEqual(taken.sort(), [...referenced].sort());
  // pdfimages lists one row per placed image (plus a header of two lines).
  const placed = execFileSync('pdfimages', ['-list', pdf], { encoding: 'utf8' }).trim().split('\n').length - 2;
  assert.ok(placed >= referenced.length, `${placed} images in the PDF for ${referenced.length} pictures`);
});

test('the studio serves the manual behind every link of the interface', async () => {
  const studio = await startStudio();
  try {
    const page = await (await fetch(studio.url)).text();
    const links = [...new Set([...page.matchAll(/href="([^"]*benutzerhandbuch[^"]*)"/g)].map((match) => match[1]))];
    assert.deepEqual(links, ['/static/benutzerhandbuch.pdf']);
    const built = readFileSync(pdf);
    assert.ok(existsSync(path.join(productDir, 'app/static/benutzerhandbuch.pdf')));
    for (const link of links) {
      const answer = await fetch(new URL(link, studio.url));
      assert.equal(answer.status, 200, link);
      assert.equal(answer.headers.get('content-type'), 'application/pdf');
      assert.ok(Buffer.from(await answer.arrayBuffer()).equals(built), 'the served file is the built manual');
    }
  } finally {
    await studio.stop();
  }
});
