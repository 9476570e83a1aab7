// Shared by the page tests: a real `zelto serve` on a configuration folder
// of the test's own, Debian's Chromium driven by Playwright, screenshots kept
// in the build tree, and fixtures made by outside tools, cached in the build
// tree under a digest of the code that builds them.
//
// CTest passes the places: ZELTO_BIN (the zelto program), ZELTO_BUILD (this
// build tree's folder for page-test output), ZELTO_GUI_DIR (zelto-gui, which
// holds the npm lockfile's node_modules).
import { spawn, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const GUI_DIR = process.env.ZELTO_GUI_DIR || path.resolve(here, '../..');
export const WEB_DIR = path.join(GUI_DIR, 'web');
export const BUILD = process.env.ZELTO_BUILD || path.join(os.tmpdir(), 'zelto-page-tests');
export const ZELTO_BIN = process.env.ZELTO_BIN || 'zelto';
// Debian's Chromium built headless (the same engine, without the desktop
// browser around it): the full browser in headless mode keeps drawing frames
// while a page waits, about a third of a core for each open page, which the
// page tests' long waits multiplied into a large share of a run's CPU.
export const CHROMIUM = process.env.ZELTO_CHROMIUM || '/usr/bin/chromium-headless-shell';

const require = createRequire(path.join(GUI_DIR, 'package.json'));
export const { chromium } = require('playwright-core');

/** Text that would become markup if anything put it into the page unescaped. */
export const HOSTILE = ['<img src=x onerror=window.__pwned=1>', '"><svg onload=window.__pwned=1>'];

// The folders tempDir made, removed when the test file's process ends (files
// copied out of a scanned disk, tens of megabytes a run, would otherwise pile
// up in the temporary folder).
const madeDirs = [];
process.on('exit', () => {
  for (const dir of madeDirs) {
    try {
      fs.rmSync(dir, { recursive: true, force: true });
    } catch {
      // Left behind, not a failure: a file another user's program wrote there.
    }
  }
});

/** A new empty folder under the system's temporary folder, gone at exit. */
export function tempDir(prefix = 'zelto-ui-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  madeDirs.push(dir);
  return dir;
}

/**
 * Starts `zelto serve` with its own configuration folder (settings given as
 * text are written there first). Answers {url, origin, token, configDir,
 * stop}.
 */
/**
 * The first line a server program prints (its address); its error output
 * in the failure when it prints none within `ms` or ends first.
 */
export function firstLine(child, name, ms) {
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`${name} printed no address: ${err}`)), ms);
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        resolve(out.slice(0, nl).trim());
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${name} ended (${code}): ${err}`));
    });
  });
}

/**
 * Ends a server, then removes its folder: the server may still write there
 * while it ends (its settings, a session saved on the way out), and removing
 * the folder under it fails (ENOTEMPTY). Resolves once both are done; a
 * server that does not end on SIGTERM within 30 s is killed.
 */
export function stopAndRemove(child, dir) {
  const ended =
    child.exitCode !== null || child.signalCode !== null ? Promise.resolve() : new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const kill = setTimeout(() => child.kill('SIGKILL'), 30000);
  return ended.then(() => {
    clearTimeout(kill);
    fs.rmSync(dir, { recursive: true, force: true, maxRetries: 3 });
  });
}

export async function startServe({ settingsText, env = {} } = {}) {
  const configDir = tempDir('zelto-ui-config-');
  if (settingsText !== undefined) fs.writeFileSync(path.join(configDir, 'settings.json'), settingsText);
  const child = spawn(ZELTO_BIN, ['serve'], {
    env: { ...process.env, ZELTO_CONFIG_DIR: configDir, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const url = await firstLine(child, 'zelto serve', 120000);
  const u = new URL(url);
  return {
    url,
    origin: u.origin,
    token: u.searchParams.get('token'),
    configDir,
    settingsPath: path.join(configDir, 'settings.json'),
    stop: () => stopAndRemove(child, configDir),
  };
}

/** Debian's headless Chromium. */
export function launch() {
  return chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu'] });
}

/**
 * A page of a fresh context that records every core request it sends:
 * page.rpcLog is a list of {method, params, token}.
 */
export async function openPage(browser, contextOptions = {}) {
  const context = await browser.newContext({ locale: 'pt-BR', ...contextOptions });
  const page = await context.newPage();
  page.rpcLog = [];
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  page.on('request', (req) => {
    const m = /\/rpc\/([^/?]*)$/.exec(new URL(req.url()).pathname);
    if (!m || req.method() !== 'POST') return;
    let params = null;
    try {
      params = JSON.parse(req.postData() || 'null');
    } catch (e) {
      params = req.postData();
    }
    page.rpcLog.push({ method: m[1], params, token: req.headers()['x-zelto-token'] });
  });
  return page;
}

/** Waits until start-up has run its course (settings and language included). */
export async function started(page) {
  await page.evaluate(async () => {
    await (await import('/app.js')).startup;
  });
}

/** Where screenshots go; answers the file's path. */
// Waits until `ok()` (sync or async) holds, checking every 20 ms, for at most
// `ms` (generous: a loaded machine is slow); answers whether it came. Tests
// wait on the event they check, never for a fixed time.
export async function until(ok, ms = 120000) {
  for (const end = Date.now() + ms; Date.now() < end; ) {
    if (await ok()) return true;
    await new Promise((r) => setTimeout(r, 20));
  }
  return Boolean(await ok());
}

export function shotPath(name) {
  const dir = path.join(BUILD, 'screenshots');
  fs.mkdirSync(dir, { recursive: true });
  return path.join(dir, name);
}

// ---- Fixtures made by outside tools ----

function fixtureDir() {
  const dir = path.join(BUILD, 'fixtures');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

/**
 * A fixture built once by build(dir, out) and cached under a digest of the
 * builder's own source, so that changing the recipe makes it again.
 */
export function cachedFixture(name, build) {
  const key = createHash('sha256').update(name + '\n' + build.toString()).digest('hex').slice(0, 16);
  const ext = path.extname(name);
  const target = path.join(fixtureDir(), path.basename(name, ext) + '-' + key + ext);
  if (fs.existsSync(target)) return target;
  const dir = fs.mkdtempSync(path.join(fixtureDir(), '.tmp-'));
  try {
    const out = path.join(dir, name);
    build(dir, out);
    if (!fs.existsSync(out)) throw new Error('fixture builder made nothing: ' + name);
    // Page-test files run at once may build the same fixture: the first one
    // made stays, so that no test sees the file it is reading swapped for
    // another build under the same name. A file is linked (a link never
    // replaces); a folder is renamed, which fails onto a folder that holds
    // something.
    try {
      if (fs.statSync(out).isDirectory()) fs.renameSync(out, target);
      else fs.linkSync(out, target);
    } catch (e) {
      if (!['EEXIST', 'ENOTEMPTY'].includes(e.code)) throw e;
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  return target;
}

const run = (cmd, args, opts = {}) => execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...opts });

/**
 * An NTFS image whose volume label, folders and file names are the hostile
 * texts: every screen that shows names from a disk is checked against it.
 * mkntfs formats, ntfs-3g (FUSE, as root) writes the names.
 */
export function hostileNtfs() {
  return cachedFixture('hostile-ntfs.img', (dir, out) => {
    const [a, b] = HOSTILE;
    fs.writeFileSync(out, Buffer.alloc(0));
    fs.truncateSync(out, 16 * 1024 * 1024);
    run('mkntfs', ['-F', '-Q', '-q', '-L', a, out]);
    const mnt = path.join(dir, 'mnt');
    fs.mkdirSync(mnt);
    run('ntfs-3g', [out, mnt]);
    try {
      fs.mkdirSync(path.join(mnt, a));
      fs.mkdirSync(path.join(mnt, b));
      fs.writeFileSync(path.join(mnt, a, b + '.txt'), 'hostile name\n');
      fs.writeFileSync(path.join(mnt, b, a + '.jpg'), Buffer.from(hostileJpegBytes()));
      fs.writeFileSync(path.join(mnt, 'Pasta'), 'a file named like an interface word\n');
    } finally {
      run('umount', [mnt]);
    }
  });
}

function hostileJpegBytes() {
  return fs.readFileSync(hostileJpeg());
}

/**
 * A small JPEG whose EXIF Make, Model and Artist hold the hostile texts
 * (cjpeg encodes a picture made here, exiftool writes the tags).
 */
export function hostileJpeg() {
  return cachedFixture('hostile-exif.jpg', (dir, out) => {
    const w = 64;
    const h = 48;
    const header = Buffer.from(`P6\n${w} ${h}\n255\n`);
    const pixels = Buffer.alloc(w * h * 3);
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        const i = (y * w + x) * 3;
        pixels[i] = (x * 4) & 255;
        pixels[i + 1] = (y * 5) & 255;
        pixels[i + 2] = 128;
      }
    }
    const ppm = path.join(dir, 'in.ppm');
    fs.writeFileSync(ppm, Buffer.concat([header, pixels]));
    fs.writeFileSync(out, run('cjpeg', ['-quality', '85', ppm]));
    const [a, b] = HOSTILE;
    run('exiftool', ['-q', '-overwrite_original', `-Make=${a}`, `-Model=${b}`, `-Artist=${a}${b}`, out]);
  });
}

// ---- Texts the translation never reached ----

// Every interface text a screen shows, in document order: text nodes and the
// five translated attributes outside the regions kept out of translation
// (evidence, code, values). Run in the page.
function screenTexts(selector) {
  const skip = '.xp-cap, .xp-lnm, .db-table, .pv-zip, .hit, pre, code, .mono, .xp-ititle b, dd, textarea, input, script, style, .disk-text';
  const attrs = ['placeholder', 'title', 'aria-label', 'alt', 'data-empty'];
  const out = [];
  for (const root of document.querySelectorAll(selector)) {
    const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT);
    for (let n = walk.currentNode; n; n = walk.nextNode()) {
      if (n.nodeType === 3) {
        if (n.data.trim() && !n.parentElement.closest(skip)) out.push(n.data.trim());
        continue;
      }
      // An input field keeps its value, but its placeholder is the interface's.
      const field = n.localName === 'input' && !(n.parentElement && n.parentElement.closest(skip));
      if (n.closest(skip) && !field) continue;
      for (const a of attrs) if ((n.getAttribute(a) || '').trim()) out.push(`[${a}] ${n.getAttribute(a).trim()}`);
    }
  }
  return out;
}

// Words that read the same in both languages: names of formats and kinds of
// disk, units, the product's name.
const SAME_IN_BOTH = /(?<![\p{L}])(Zeltó|Auto|HD|SSD|NVMe|USB|NTFS|FAT12|FAT16|FAT32|exFAT|ext2\/3\/4|APFS|HFS\+|BitLocker|LUKS|btrfs|SMART|ID|B|KB|MB|GB|TB|°C|h|v)(?![\p{L}])/gu;

/**
 * The texts of one screen drawn twice, in Portuguese and in English (by
 * `draw(lang)`, which also waits for the screen to settle): every text that
 * stays the same in English and holds a word of a language is one that the
 * translation never reached.
 */
export async function untranslated(page, selector, draw) {
  const shown = {};
  for (const lang of ['pt', 'en']) {
    await page.evaluate(async (l) => (await import('/i18n.js')).setLang(l), lang);
    await draw(lang);
    shown[lang] = await page.evaluate(`(${screenTexts.toString()})(${JSON.stringify(selector)})`);
  }
  await page.evaluate(async () => (await import('/i18n.js')).setLang('pt'));
  if (shown.en.length !== shown.pt.length) throw new Error('the screen drew differently in English: ' + JSON.stringify(shown));
  const words = (t) => /\p{L}/u.test(t.replace(/^\[[a-z-]+\] /, '').replace(SAME_IN_BOTH, ''));
  return [...new Set(shown.pt.filter((t, i) => t === shown.en[i] && words(t)))];
}
