// The application update channel in a real browser against the real server and the HTTPS stand-in
// update server (tests/standin_update_server): the silent check at studio start announces a newer
// version, the system configuration shows its notes as text, and after a confirmation the package
// is downloaded, checked and installed into the studio's project root.
//
// The studio's channel address is fixed, so the studio runs in a private mount namespace whose
// /etc/hosts maps the channel's host name to the stand-in on loopback and whose system CA bundle is
// a throw-away CA. That needs root; without it the tests are skipped with the reason.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, lstatSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startSession, artifactPath } from './support/studio.mjs';
import { axeFindings, clearToasts, collectPageErrors, registerFirstProfile } from './support/page.mjs';

const CHANNEL_HOST = 'updates.zivurerored.invalid';
// A loopback address of its own, so the stand-in's port 443 meets no other local service.
const CHANNEL_ADDRESS = '127.0.0.77';
const standinServer = fileURLToPath(new URL('../standin_update_server/standin_update_server.py', import.meta.url));

// Markup that must stay text, and long enough to scroll in its box.
const RELEASE_NOTES = ['<img src=x onerror="document.body.dataset.hacked=1">Neu: Alben mit Covern',
  ...Array.from({ length: 30 }, (_, index) => `- Verbesserung ${index + 1}`)].join('\n');

const needsRoot = process.getuid?.() !== 0 ? 'needs root for a private mount namespace' : false;

let session;
let page;
let channel;
let site;
let installed;
let offered;
const pageErrors = [];

function run(program, args) {
  execFileSync(program, args, { stdio: ['ignore', 'ignore', 'pipe'] });
}

// A throw-away CA and a certificate for the channel's host name, signed by it.
function issueCertificates(dir) {
  const file = (name) => path.join(dir, name);
  writeFileSync(file('server.ext'), `subjectAltName=DNS:${CHANNEL_HOST}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n`);
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  run('openssl', ['req', '-x509', ...ec, '-days', '2', '-subj', '/CN=Throw-away update test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign',
    '-keyout', file('ca.key'), '-out', file('ca.pem')]);
  run('openssl', ['req', ...ec, '-subj', `/CN=${CHANNEL_HOST}`, '-keyout', file('server.key'), '-out', file('server.csr')]);
  run('openssl', ['x509', '-req', '-days', '2', '-in', file('server.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'),
    '-CAcreateserial', '-extfile', file('server.ext'), '-out', file('server.pem')]);
}

// A release package as the maker builds it: everything in one folder "ZivurErored-<version>".
function writeReleasePackage(file, version) {
  const top = `ZivurErored-${version}/`;
  const launcher = `MZ launcher ${version}`.padEnd(4096, '\u0090');
  const entries = [
    [`${top}app/main`, `#!/bin/sh\necho studio ${version}\n`, 0o755],
    [`${top}app/static/index.html`, `<!doctype html><title>${version}</title>\n`, 0o644],
    [`${top}tools/start_wsl.sh`, '#!/bin/bash\n', 0o755],
    [`${top}embedded_payload/app/main`, '#!/bin/sh\n', 0o755],
    [`${top}embedded_payload/BUILD_ID.txt`, `${version}-release\n`, 0o644],
    [`${top}VERSION.txt`, `${version}\n`, 0o644],
    [`${top}BUILD_ID.txt`, `${version}-release\n`, 0o644],
    [`${top}APP_DEPENDENCIES_UPDATE_PENDING`, '', 0o644],
    [`${top}ZivurErored.exe`, launcher, 0o644],
  ];
  // Python's zipfile keeps the Unix modes in the entries' external attributes.
  const script = [
    'import json, sys, zipfile',
    'with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as archive:',
    '    for name, text, mode in json.load(sys.stdin):',
    '        info = zipfile.ZipInfo(name, (2026, 12, 1, 12, 0, 0))',
    '        info.external_attr = (0o100000 | mode) << 16',
    '        archive.writestr(info, text.encode("latin-1"))',
  ].join('\n');
  execFileSync('python3', ['-c', script, file], { input: JSON.stringify(entries) });
  return readFileSync(file);
}

function nextMinor(version) {
  const [major, minor] = version.split('.').map(Number);
  return `${major}.${minor + 1}.0`;
}

async function startChannel(dir) {
  const child = spawn('python3', [standinServer, '--host', CHANNEL_ADDRESS, '--port', '443', '--exit-with-stdin',
    '--cert', path.join(dir, 'server.pem'), '--key', path.join(dir, 'server.key'), '--dir', site],
  { stdio: ['pipe', 'pipe', 'pipe'] });
  let output = '';
  await new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => { output += chunk; if (output.includes('listening on')) resolve(); });
    child.stderr.on('data', (chunk) => { output += chunk; });
    child.once('exit', (code) => reject(new Error(`the stand-in update server ended with ${code}:\n${output}`)));
  });
  return child;
}

const requested = () => (existsSync(path.join(site, 'requests.log')) ? readFileSync(path.join(site, 'requests.log'), 'utf8').trim().split('\n') : []);

before(async () => {
  if (needsRoot) return;
  const pki = mkdtempSync(path.join(tmpdir(), 'zivur-ui-channel-'));
  site = path.join(pki, 'site');
  execFileSync('mkdir', [site]);
  issueCertificates(pki);
  writeFileSync(path.join(pki, 'hosts'), `${readFileSync('/etc/hosts', 'utf8')}\n${CHANNEL_ADDRESS} ${CHANNEL_HOST}\n`);

  installed = readFileSync(path.join(process.env.ZIVUR_PRODUCT_DIR, 'VERSION.txt'), 'utf8').trim();
  offered = nextMinor(installed);
  const zip = writeReleasePackage(path.join(site, 'package.zip'), offered);
  writeFileSync(path.join(site, 'stable.json'), JSON.stringify({
    product: 'ZivurErored', channel: 'stable', version: offered,
    package_url: `https://${CHANNEL_HOST}/releases/ZivurErored-${offered}.zip`,
    sha256: createHash('sha256').update(zip).digest('hex'), size_bytes: zip.length,
    release_notes: RELEASE_NOTES, expires_at: new Date(Date.now() + 86400000).toISOString().replace(/\.\d+Z$/, 'Z'),
  }));
  // Signed as the maker signs a release, with the key that the test build of the studio trusts.
  run(process.env.ZIVUR_SIGN_TOOL, ['--key', process.env.ZIVUR_TEST_CHANNEL_KEY, path.join(site, 'stable.json')]);
  writeFileSync(path.join(site, 'routes.json'), JSON.stringify({
    '/stable.json': { file: 'stable.json' }, '/stable.json.sig': { file: 'stable.json.sig' },
    [`/releases/ZivurErored-${offered}.zip`]: { file: 'package.zip' },
  }));
  channel = await startChannel(pki);
  channel.folder = pki;

  session = await startSession({
    program: process.env.ZIVUR_TEST_CHANNEL_SERVER,
    mounts: [[path.join(pki, 'hosts'), '/etc/hosts'], [path.join(pki, 'ca.pem'), '/etc/ssl/certs/ca-certificates.crt']],
  });
  page = await session.context.newPage();
  collectPageErrors(page, pageErrors);
});

after(async () => {
  await session?.stop();
  channel?.kill();
  if (channel?.folder) rmSync(channel.folder, { recursive: true, force: true });
});

async function openSettings() {
  await page.click('.nav-item[data-view="settings"]');
  await page.waitForSelector('#view-settings.active');
}

test('the studio announces a newer version at start and shows its notes as text', { skip: needsRoot }, async () => {
  await registerFirstProfile(page, session.studio.url, { username: 'jonas', displayName: 'Jonas', password: 'ein wirklich langes passwort' });
  await page.waitForSelector('.toast-success');
  assert.equal(await page.textContent('.toast-success'),
    `Update verfügbar: ZivurErored ${offered}. Unter Systemkonfiguration kannst du es starten.`);
  assert.deepEqual(requested(), ['/stable.json', '/stable.json.sig'], 'one check, nothing downloaded yet');

  await openSettings();
  await page.waitForFunction(() => document.getElementById('app-update-status').textContent.includes('geprüft'));
  assert.match(await page.textContent('#app-update-status'),
    new RegExp(`^Version ${offered.replaceAll('.', '\\.')} ist verfügbar\\. · Installiert: ${installed.replaceAll('.', '\\.')} · geprüft \\d\\d\\.\\d\\d\\.\\d{4}, \\d\\d:\\d\\d$`));
  assert.equal(await page.textContent('#app-update-notes'), RELEASE_NOTES);
  assert.equal(await page.$$eval('#app-update-notes img', (images) => images.length), 0);
  assert.equal(await page.isEnabled('#app-update-install'), true);
  assert.deepEqual(await axeFindings(page, 'settings with an offered update'), []);
  await page.screenshot({ path: artifactPath('app-update-offered.png'), fullPage: true });
});

test('after a confirmation the package is installed and a restart is asked for', { skip: needsRoot }, async () => {
  const root = session.studio.root;
  await page.click('#app-update-install');
  assert.equal(await page.textContent('#app-dialog-message'),
    `ZivurErored ${offered} jetzt herunterladen und installieren? Danach ist ein Neustart erforderlich.`);
  await page.click('#app-dialog-cancel');
  assert.deepEqual(requested(), ['/stable.json', '/stable.json.sig'], 'a cancelled installation downloads nothing');

  await page.click('#app-update-install');
  await clearToasts(page);
  await page.click('#app-dialog-confirm');
  await page.waitForSelector('.toast-success', { timeout: 30000 });
  assert.equal(await page.textContent('.toast-success'),
    `ZivurErored ${offered} wurde vorbereitet. Bitte ZivurErored neu starten, um die Aktualisierung zu aktivieren.`);
  await page.waitForFunction(() => document.getElementById('app-update-notes').textContent.startsWith('Neustart'));
  assert.equal(await page.textContent('#app-update-notes'), `Neustart erforderlich – Version ${offered} ist vorbereitet.`);
  assert.equal(await page.isDisabled('#app-update-install'), true);
  assert.equal(await page.evaluate(() => document.body.dataset.hacked), undefined);

  // The project root holds the new program files, the staged launcher and the dependency marker;
  // the old app folder (here a link to the product tree) lies in the backup.
  assert.equal(readFileSync(path.join(root, 'VERSION.txt'), 'utf8'), `${offered}\n`);
  assert.equal(readFileSync(path.join(root, 'app', 'main'), 'utf8'), `#!/bin/sh\necho studio ${offered}\n`);
  assert.equal(readFileSync(path.join(root, 'zivurerored.exe.update.version'), 'utf8'), offered);
  assert.ok(readFileSync(path.join(root, 'zivurerored.exe.update')).subarray(0, 2).equals(Buffer.from('MZ')));
  assert.ok(existsSync(path.join(root, 'APP_DEPENDENCIES_UPDATE_PENDING')));
  const backups = readdirSync(path.join(root, '.runtime', 'app-update', 'backups'));
  assert.equal(backups.length, 1);
  assert.match(backups[0], new RegExp(`^${installed.replaceAll('.', '\\.')}-\\d{8}-\\d{6}$`));
  assert.ok(lstatSync(path.join(root, '.runtime', 'app-update', 'backups', backups[0], 'app')).isSymbolicLink());
  await page.screenshot({ path: artifactPath('app-update-installed.png'), fullPage: true });

  // The next check reports the installed version as current.
  await page.click('#app-update-check');
  await page.waitForFunction(() => document.getElementById('app-update-status').textContent.startsWith('Du verwendest'));
  assert.match(await page.textContent('#app-update-status'), new RegExp(`^Du verwendest bereits die aktuelle Version ${offered.replaceAll('.', '\\.')}\\. · Installiert: ${offered.replaceAll('.', '\\.')} · `));
  assert.equal(await page.isDisabled('#app-update-install'), true);
  assert.deepEqual(requested(), ['/stable.json', '/stable.json.sig', `/releases/ZivurErored-${offered}.zip`,
    '/stable.json', '/stable.json.sig']);
  assert.deepEqual(session.cspViolations, []);
  assert.deepEqual(pageErrors, []);
});
