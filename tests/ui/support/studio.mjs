// Starts the real studio server from the product tree with a temporary data folder and a
// system-chosen port, and a headless Debian chromium driven by playwright-core.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const productDir = process.env.ZIVUR_PRODUCT_DIR;

export async function startStudio() {
  if (!productDir) throw new Error('ZIVUR_PRODUCT_DIR is not set');
  const scratch = mkdtempSync(path.join(tmpdir(), 'zivur-ui-'));
  const env = {
    ...process.env,
    ZIVURERORED_PROJECT_ROOT: productDir,
    ZIVURERORED_DATA_DIR: path.join(scratch, 'data'),
    ZIVURERORED_LOG_DIR: path.join(scratch, 'logs'),
    TZ: 'Europe/Berlin',
  };
  const child = spawn(path.join(productDir, 'app/main'),
    ['app.main:app', '--host', '127.0.0.1', '--port', '0', '--workers', '1'],
    { env, cwd: productDir, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (chunk) => { log += chunk; });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`server did not start:\n${out}${log}`)), 20000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = out.match(/http:\/\/127\.0\.0\.1:(\d+)\//);
      if (match) { clearTimeout(timer); resolve(match[0]); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`server exited with ${code}:\n${out}${log}`)); });
  });
  return {
    url,
    scratch,
    log: () => log,
    async stop() {
      child.kill('SIGTERM');
      await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
      rmSync(scratch, { recursive: true, force: true });
    },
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

export function artifactPath(name) {
  const dir = process.env.ZIVUR_UI_ARTIFACTS || path.join(tmpdir(), 'zivur-ui-artifacts');
  mkdirSync(dir, { recursive: true });
  return path.join(dir, name);
}
