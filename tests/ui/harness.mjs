// Test peers and drivers for the browser tests: a portal and a service control
// interface as real HTTP servers on loopback, stand-in programs that record how they
// were started, the real Varlo program, and Debian's Chromium through playwright-core.
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';
import { spawn, execFileSync } from 'node:child_process';
import { chromium } from 'playwright-core';

export const TOKEN = 'jeton-de-session-1';
export const PASSWORD = 'mot-de-passe';
export const CODE = '123456';

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

function send(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

async function listen(handler, port = 0) {
  const server = http.createServer(handler);
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  return server;
}

function close(server) {
  return new Promise((resolve) => {
    server.closeAllConnections?.();
    server.close(() => resolve());
  });
}

// The portal: sign-in, sites, wake, remote credentials and file sessions, with the
// requests it received.
export class Portal {
  constructor(sites) {
    this.sites = sites;
    this.reachable = true;
    this.sitesFailure = null;  // {status, error} to answer the site list with
    this.token = TOKEN;
    this.requests = [];
    this.server = null;
    // Machine ID to {url, ip, roots: [{name, path, write}]}: the machines whose file
    // sessions are handed out, with tokens signed by this portal's key.
    this.fileMachines = {};
    const pair = crypto.generateKeyPairSync('ed25519');
    this.privateKey = pair.privateKey;
    // The raw 32-byte public key: the end of its SubjectPublicKeyInfo.
    this.publicKey = pair.publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('base64');
  }

  // A file token, as the portal signs it: base64url of the claims' JSON, ".", base64url
  // of the Ed25519 signature of those bytes.
  fileToken(claims) {
    const payload = Buffer.from(JSON.stringify(claims), 'utf8');
    const sig = crypto.sign(null, payload, this.privateKey);
    return payload.toString('base64url') + '.' + sig.toString('base64url');
  }

  fileSession(id) {
    const m = this.fileMachines[id];
    if (!m) return null;
    const exp = Math.floor(Date.now() / 1000) + 3600;
    const token = this.fileToken({ ip: m.ip, user: 'camille@varlo.example', roots: m.roots, exp });
    return { url: m.url, token, roots: m.roots.map((r) => ({ name: r.name, write: !!r.write })), expiresAt: exp };
  }

  async start() {
    this.server = await listen((req, res) => this.handle(req, res));
    this.url = 'http://127.0.0.1:' + this.server.address().port;
    return this;
  }

  stop() {
    return close(this.server);
  }

  requested(method, p) {
    return this.requests.filter((r) => r.method === method && r.path === p);
  }

  async handle(req, res) {
    const body = await readBody(req);
    const p = new URL(req.url, 'http://x').pathname;
    this.requests.push({ method: req.method, path: p, body, auth: req.headers.authorization || '' });
    const signed = this.token !== '' && req.headers.authorization === 'Bearer ' + this.token;
    if (req.method === 'GET' && p === '/healthz') return send(res, this.reachable ? 200 : 503, {});
    if (req.method === 'POST' && p === '/api/v1/login') {
      const b = JSON.parse(body || '{}');
      if (b.password === PASSWORD && b.code === CODE) return send(res, 200, { token: this.token });
      return send(res, 401, { error: 'Identifiants ou code incorrects.' });
    }
    if (req.method === 'POST' && p === '/api/v1/logout') return send(res, 200, {});
    if (!signed) return send(res, 401, { error: 'Session inconnue.' });
    if (req.method === 'GET' && p === '/api/v1/sites') {
      if (this.sitesFailure) return send(res, this.sitesFailure.status, { error: this.sitesFailure.error });
      return send(res, 200, this.sites);
    }
    let m = /^\/api\/v1\/machines\/(\d+)\/(wake|remote|files)$/.exec(p);
    if (m && m[2] === 'wake' && req.method === 'POST') return send(res, 200, {});
    if (m && m[2] === 'remote' && req.method === 'GET') return send(res, 200, { id: '', password: '' });
    if (m && m[2] === 'files' && req.method === 'POST') {
      const session = this.fileSession(m[1]);
      if (session) return send(res, 200, session);
      return send(res, 403, { error: "Cette machine ne partage pas de dossier." });
    }
    return send(res, 404, { error: 'Introuvable.' });
  }
}

// The local service's control interface on its fixed port (inside the test's own
// network namespace), answering with the status the test sets.
export class Service {
  constructor(status) {
    this.status = status;
    this.afterUpdate = null;
    this.requests = [];
  }

  async start(port = 47811) {
    this.server = await listen(async (req, res) => {
      await readBody(req);
      this.requests.push({ method: req.method, path: req.url, xVarlo: req.headers['x-varlo'] || '' });
      if (req.method === 'POST' && req.url === '/update' && this.afterUpdate) this.status = this.afterUpdate;
      if ((req.method === 'GET' && req.url === '/status') ||
          (req.method === 'POST' && (req.url === '/check' || req.url === '/update'))) {
        return send(res, 200, this.status);
      }
      return send(res, 404, { error: 'introuvable' });
    }, port);
    return this;
  }

  stop() {
    return close(this.server);
  }
}

// Managed PCs: real file servers of the service (tests/ui/file_servers.cpp) on VPN
// addresses given to the loopback of the test's own network namespace, trusting the
// portal's key.
export class FileServers {
  constructor(portal, addresses) {
    this.portal = portal;
    this.addresses = addresses;
  }

  async start() {
    const bin = process.env.VARLO_UI_FILE_SERVERS;
    if (!bin) throw new Error('VARLO_UI_FILE_SERVERS is not set');
    for (const a of this.addresses) execFileSync('ip', ['addr', 'add', a + '/32', 'dev', 'lo']);
    this.child = spawn(bin, [this.portal.publicKey, ...this.addresses], { stdio: ['pipe', 'pipe', 'pipe'] });
    let err = '';
    this.child.stderr.on('data', (d) => { err += d; });
    await new Promise((resolve, reject) => {
      let out = '';
      const timer = setTimeout(() => reject(new Error('the file servers did not start: ' + err)), 15000);
      this.child.stdout.on('data', (d) => {
        out += d;
        if (out.includes('ready')) {
          clearTimeout(timer);
          resolve();
        }
      });
      this.child.on('exit', (code) => reject(new Error('the file servers ended with ' + code + ': ' + err)));
    });
    return this;
  }

  // Slows what the file server on `address` sends to about 1 MB/s, as over a slow
  // uplink, so that a copy from that PC lasts a few seconds; with `toIt`, what is sent
  // to it instead (an upload to that PC). The rest of the namespace's loopback keeps
  // its speed. fast() lifts it.
  slow(address, toIt = false) {
    const tc = (...args) => execFileSync('tc', args, { stdio: ['ignore', 'ignore', 'pipe'] });
    tc('qdisc', 'add', 'dev', 'lo', 'root', 'handle', '1:', 'htb', 'default', '10');
    tc('class', 'add', 'dev', 'lo', 'parent', '1:', 'classid', '1:10', 'htb', 'rate', '10gbit');
    tc('class', 'add', 'dev', 'lo', 'parent', '1:', 'classid', '1:20', 'htb', 'rate', '8mbit',
      'burst', '256kb', 'cburst', '256kb');
    const [host, port] = toIt ? ['dst', 'dport'] : ['src', 'sport'];
    tc('filter', 'add', 'dev', 'lo', 'parent', '1:', 'protocol', 'ip', 'prio', '1', 'u32',
      'match', 'ip', host, address + '/32', 'match', 'ip', port, '47812', '0xffff', 'flowid', '1:20');
  }

  fast() {
    execFileSync('tc', ['qdisc', 'del', 'dev', 'lo', 'root'], { stdio: ['ignore', 'ignore', 'pipe'] });
  }

  stop() {
    return new Promise((resolve) => {
      if (!this.child || this.child.exitCode !== null) return resolve();
      this.child.once('exit', () => resolve());
      this.child.stdin.end();
    });
  }
}

// A folder with stand-ins for rustdesk, netbird and xdg-open: each appends its
// arguments, one line per start, to <name>.calls.
export class Programs {
  constructor(root) {
    this.bin = path.join(root, 'bin');
    fs.mkdirSync(this.bin, { recursive: true });
  }

  install(name) {
    const file = path.join(this.bin, name);
    fs.writeFileSync(file, '#!/bin/sh\nprintf "%s\\n" "$*" >> "' + file + '.calls"\n', { mode: 0o755 });
  }

  remove(name) {
    fs.rmSync(path.join(this.bin, name), { force: true });
  }

  calls(name) {
    try {
      return fs.readFileSync(path.join(this.bin, name + '.calls'), 'utf8').split('\n').filter((l) => l);
    } catch (e) {
      return [];
    }
  }
}

// Starts the real Varlo on the portal; resolves with the start address it prints.
export async function startVarlo(root, portalURL, programs, extraArgs = []) {
  const bin = process.env.VARLO_BIN;
  if (!bin) throw new Error('VARLO_BIN is not set');
  const env = {
    PATH: programs.bin + ':/usr/bin:/bin',
    HOME: path.join(root, 'home'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    LANG: 'C.UTF-8',
  };
  fs.mkdirSync(env.HOME, { recursive: true });
  const child = spawn(bin, ['-portal', portalURL, ...extraArgs], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const address = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('Varlo printed no start address: ' + out + err)), 15000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /Varlo : (http:\/\/\S+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('exit', (code) => reject(new Error('Varlo ended with ' + code + ': ' + err)));
  });
  return {
    child,
    address,
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null) return resolve();
      child.once('exit', () => resolve());
      child.kill('SIGTERM');
    }),
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// A page in a fresh browser context of the given colour scheme, with its script
// errors collected in page.errors.
export async function openPage(browser, scheme, viewport = { width: 400, height: 680 }) {
  const context = await browser.newContext({
    viewport, colorScheme: scheme, locale: 'fr-FR', timezoneId: 'Europe/Paris',
  });
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) page.errors.push(m.text());
  });
  return page;
}

export function shotsDir() {
  const dir = process.env.VARLO_UI_SHOTS || path.join(os.tmpdir(), 'varlo-ui-shots');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

export function tempRoot(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'varlo-' + name + '-'));
}

export async function text(page, selector) {
  return (await page.locator(selector).first().textContent()) ?? '';
}

export async function visible(page, selector) {
  return page.locator(selector).first().isVisible();
}

// Waits until fn() returns a truthy value, checking every 50 ms, at most `ms`.
export async function until(fn, ms = 5000, what = 'condition') {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Screenshots of the page in both colour schemes, named PREFIX-NAME-SCHEME.png in the
// shots folder; the page is left in the light scheme.
export async function shootBoth(page, prefix, name) {
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.screenshot({ path: path.join(shotsDir(), prefix + '-' + name + '-' + scheme + '.png'), animations: 'disabled' });
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

// The file manager's panes: the names of a pane's rows, waiting for them, one row.
export async function paneNames(page, side) {
  return page.$$eval('#pane-' + side + ' .rows .frow.item', (rows) => rows.map((r) => r.dataset.name));
}

export async function paneRowsAre(page, side, want, what) {
  await until(async () => JSON.stringify(await paneNames(page, side)) === JSON.stringify(want), 8000,
    what + ' (' + side + ': ' + JSON.stringify(await paneNames(page, side)) + ')');
}

export function paneRow(page, side, name) {
  return page.locator('#pane-' + side + ' .rows .frow.item[data-name="' + name + '"]');
}

// Writes a file with its folders; with a modification time in seconds when given.
export function writeFileAt(p, content, mtimeSeconds) {
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, content);
  if (mtimeSeconds) fs.utimesSync(p, mtimeSeconds, mtimeSeconds);
}
