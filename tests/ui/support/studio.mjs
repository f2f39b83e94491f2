// Starts the real studio server from the product tree in a temporary project root (its own data,
// logs and .runtime) on a system-chosen port, the stand-in engine, and a headless Debian chromium
// driven by playwright-core.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync, symlinkSync, copyFileSync, existsSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const productDir = process.env.ZIVUR_PRODUCT_DIR;
const standinEngine = fileURLToPath(new URL('../../standin_engine/standin_engine.py', import.meta.url));
const standinSfx = (name) => fileURLToPath(new URL(`../../standin_sfx/${name}`, import.meta.url));

// Resolves with the first match of `pattern` in the child's stdout, or rejects when the child ends
// or stays silent too long.
function firstMatch(child, pattern, what, log) {
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`${what} did not start:\n${out}${log()}`)), 20000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = out.match(pattern);
      if (match) {
        clearTimeout(timer);
        resolve(match);
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} exited with ${code}:\n${out}${log()}`));
    });
  });
}

function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  const ended = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  return ended;
}

// Lays out the sound-effect environment the way the distribution does, with the stand-ins of
// tests/standin_sfx: the interpreter and the ready marker in `envRoot` (outside the project root),
// the worker in the project's tools/. The worker does what the file `scenario` in `envRoot` says.
function installStandinSoundEffects(root, envRoot) {
  mkdirSync(path.join(envRoot, 'bin'), { recursive: true });
  copyFileSync(standinSfx('python.sh'), path.join(envRoot, 'bin', 'python'));
  writeFileSync(path.join(envRoot, '.zivurerored-ready-v3'), 'ready\n');
  mkdirSync(path.join(root, 'tools'));
  copyFileSync(standinSfx('sound_effect_worker.sh'), path.join(root, 'tools', 'sound_effect_worker'));
  return {
    dir: envRoot,
    scenario: (name) => writeFileSync(path.join(envRoot, 'scenario'), name),
    // Lets a gated worker past its step `name`.
    release: (name) => writeFileSync(path.join(envRoot, name), ''),
  };
}

// The command that runs `command` in a private mount namespace (needs root) in which each
// [source, target] of `mounts` is bind-mounted over its target, for example a hosts file and a CA
// bundle of the test's own. Nothing mounted there reaches the machine's namespace.
function inPrivateMountNamespace(mounts, command) {
  const binds = mounts.map((_, index) => `mount --bind "$${2 * index + 1}" "$${2 * index + 2}"`).join(' && ');
  const shift = 2 * mounts.length;
  return ['unshare', '--mount', '--propagation', 'private', '--', 'sh', '-c', `${binds} && shift ${shift} && exec "$@"`,
    'sh', ...mounts.flat(), ...command];
}

/**
 * Starts the studio server. `env` adds variables (for example ACESTEP_API_URL). The project root
 * is a temporary folder that links the product's app/ and copies its version files, so that
 * markers the server writes (.runtime) never land in the product tree. With `soundEffects` the
 * stand-in sound-effect worker is installed, and the answer's `soundEffects` controls it. With
 * `mounts` the server runs in a private mount namespace with those bind mounts (see above).
 */
export async function startStudio({ env: extraEnv = {}, soundEffects = false, mounts = [], program: serverProgram = null } = {}) {
  if (!productDir) throw new Error('ZIVUR_PRODUCT_DIR is not set');
  const scratch = mkdtempSync(path.join(tmpdir(), 'zivur-ui-'));
  const root = path.join(scratch, 'root');
  mkdirSync(root);
  symlinkSync(path.join(productDir, 'app'), path.join(root, 'app'));
  for (const name of ['VERSION.txt', 'BUILD_ID.txt']) {
    if (existsSync(path.join(productDir, name))) copyFileSync(path.join(productDir, name), path.join(root, name));
  }
  const sfx = soundEffects ? installStandinSoundEffects(root, path.join(scratch, 'sfx-env')) : null;
  const env = {
    ...process.env,
    ZIVURERORED_PROJECT_ROOT: root,
    ZIVURERORED_DATA_DIR: path.join(scratch, 'data'),
    ZIVURERORED_LOG_DIR: path.join(scratch, 'logs'),
    // An engine folder of its own: the server creates folders there (training checkpoints), which
    // must not land in the service user's home that the service suites create and remove.
    ZIVURERORED_ENGINE_DIR: path.join(scratch, 'engine'),
    TZ: 'Europe/Berlin',
    ...(sfx ? { ZIVURERORED_SFX_PYTHON: path.join(sfx.dir, 'bin', 'python') } : {}),
    ...extraEnv,
  };
  const server = [serverProgram ?? path.join(productDir, 'app/main'), 'app.main:app', '--host', '127.0.0.1', '--port', '0', '--workers', '1'];
  const [program, ...args] = mounts.length ? inPrivateMountNamespace(mounts, server) : server;
  const child = spawn(program, args, { env, cwd: root, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (chunk) => { log += chunk; });
  const [url] = await firstMatch(child, /http:\/\/127\.0\.0\.1:(\d+)\//, 'server', () => log);
  return {
    url,
    root,
    scratch,
    soundEffects: sfx,
    log: () => log,
    async stop() {
      await stopChild(child);
      rmSync(scratch, { recursive: true, force: true });
    },
  };
}

/**
 * Starts the stand-in engine on `port` (0: a free one). It also ends when this process goes away,
 * because its standard input closes.
 */
export async function startEngine({ port = 0 } = {}) {
  const child = spawn('python3', [standinEngine, '--host', '127.0.0.1', '--port', String(port), '--quiet', '--exit-with-stdin'],
    { stdio: ['pipe', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (chunk) => { log += chunk; });
  const match = await firstMatch(child, /listening on (http:\/\/127\.0\.0\.1:(\d+))/, 'stand-in engine', () => log);
  return {
    url: match[1],
    port: Number(match[2]),
    log: () => log,
    stop: () => stopChild(child),
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/lib/chromium/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'],
  });
}

// What most browser tests start with: the stand-in engine, the studio pointed at it, a browser and
// a 1280×720 context whose Content-Security-Policy complaints are collected in `cspViolations`.
// `engine` may be replaced (a test restarting it); `stop()` ends whatever is running then.
// `soundEffects` installs the stand-in sound-effect worker (see startStudio); `env` adds variables
// for the studio; `mounts` gives it a private mount namespace (see startStudio); `program` runs
// another build of the server in place of the product's app/main.
export async function startSession({ soundEffects = false, env = {}, mounts = [], program = null } = {}) {
  const engine = await startEngine();
  const studio = await startStudio({ env: { ACESTEP_API_URL: engine.url, ...env }, soundEffects, mounts, program });
  const browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  const cspViolations = [];
  context.on('console', (message) => {
    if (/Content Security Policy/i.test(message.text())) cspViolations.push(message.text());
  });
  return {
    engine, studio, browser, context, cspViolations,
    async stop() {
      await this.browser.close();
      await this.studio.stop();
      await this.engine.stop();
    },
  };
}

export function artifactPath(name) {
  const dir = process.env.ZIVUR_UI_ARTIFACTS || path.join(tmpdir(), 'zivur-ui-artifacts');
  mkdirSync(dir, { recursive: true });
  return path.join(dir, name);
}
