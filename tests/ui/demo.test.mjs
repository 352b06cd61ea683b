// The whole system end to end, as `make run` brings it up (scripts/demo): the
// reference portal, two real varlo-service PCs on the VPN addresses, a projector and a
// wake listener on PC 1's LAN, and the real Varlo, driven in Chromium through the
// demo's loopback forwarder. Sign-in with the account's current code, both PCs online
// and the projector polled, a wake reaching the LAN, a comparison and a copy from PC 1
// to PC 2 checked on PC 2's disk, an approved update installed on PC 1; then Ctrl+C
// leaves no namespace and no folder behind.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawn, execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { launchBrowser, openPage, shotsDir, text, visible, until } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const bin = process.env.VARLO_DEMO_BIN;

let demo;
let out = '';
let info;  // what the demo printed: address, email, password, root
let browser;
let page;
const shots = shotsDir();

function portal(...args) {
  return execFileSync(path.join(bin, 'varlo-portal'), ['--data', path.join(info.root, 'portal'), ...args],
    { encoding: 'utf8' });
}

function line(name) {
  const m = new RegExp('^\\s*' + name + '\\s*:\\s*(.*)$', 'm').exec(out);
  return m ? m[1].trim() : '';
}

async function shoot(name) {
  await page.screenshot({ path: path.join(shots, 'demo-' + name + '.png'), animations: 'disabled' });
}

// Reloads the list until fn() holds (the page shows the portal's answer of the moment).
async function listUntil(fn, ms, what) {
  await until(async () => {
    if (await fn()) return true;
    await page.reload();
    await until(() => visible(page, '#main'), 5000, 'the list view');
    return false;
  }, ms, what);
}

function rowOf(name) {
  return page.locator('#sites .row', { has: page.locator('.m-name', { hasText: name }) });
}

before(async () => {
  if (!bin) throw new Error('VARLO_DEMO_BIN is not set');
  demo = spawn(path.join(here, '..', '..', 'scripts', 'demo'), ['--bin', bin], { stdio: ['ignore', 'pipe', 'pipe'] });
  let err = '';
  demo.stderr.on('data', (d) => { err += d; });
  demo.stdout.on('data', (d) => { out += d; });
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the demo did not come up: ' + out + err)), 60000);
    demo.stdout.on('data', () => {
      if (out.includes('Ctrl+C')) {
        clearTimeout(timer);
        resolve();
      }
    });
    demo.on('exit', (code) => reject(new Error('the demo ended with ' + code + ': ' + out + err)));
  });
  info = { address: line('Ouvrez'), email: line('Compte'), password: line('Mot de passe'), root: line('Dossier de la démo') };
  assert.match(info.address, /^http:\/\/127\.0\.0\.1:\d+\/start\?k=/);
  assert.ok(fs.existsSync(path.join(info.root, 'portal', 'portal.db')));
  browser = await launchBrowser();
  page = await openPage(browser, 'light', { width: 1120, height: 740 });
  page.on('dialog', (d) => d.accept());
});

after(async () => {
  await browser?.close();
  if (demo && demo.exitCode === null && demo.signalCode === null) {
    await new Promise((resolve) => {
      demo.once('exit', resolve);
      demo.kill('SIGINT');
    });
  }
});

test('sign-in with the current code; both PCs online, the projector polled', async () => {
  await page.goto(info.address);
  await until(() => visible(page, '#login'), 10000, 'the sign-in view');
  await page.fill('#email', info.email);
  await page.fill('#password', info.password);
  await page.fill('#code', portal('totp', info.email).trim());
  await page.click('#login-form button[type=submit]');
  await until(() => visible(page, '#main'), 10000, 'the list view');
  await listUntil(async () => (await page.locator('#sites .row .dot.online').count()) === 2, 90000,
    'both PCs online');
  assert.equal(await rowOf('PC-ACCUEIL').locator('.dot.online').count(), 1);
  assert.equal(await rowOf('PC-DIRECTION').locator('.dot.online').count(), 1);
  assert.equal(await text(page, '#sites .row:has(.m-name:text-is("PC-ACCUEIL")) .m-addr'), '100.64.0.1');
  // The relay polled the projector through PJLink and the portal keeps its state.
  await until(() => {
    const devices = JSON.parse(portal('admin', 'device', 'list'));
    return devices.length === 1 && devices[0].status?.online === true && devices[0].status?.power === 'on';
  }, 30000, 'the projector state');
  await shoot('list');
});

test('a wake asked from the list reaches the LAN through the relay', async () => {
  // The wake is offered once the relay is seen on the site.
  await listUntil(async () => {
    await rowOf('PC-SALLE').click();
    const ready = await visible(page, '#ctx .item[data-action="wake"]') &&
      !(await page.isDisabled('#ctx .item[data-action="wake"]'));
    if (!ready) await page.keyboard.press('Escape');
    return ready;
  }, 30000, 'the wake entry');
  await page.click('#ctx .item[data-action="wake"]');
  const lanLog = path.join(info.root, 'lan.log');
  await until(() => /réveil : 02:00:5E:00:50:30 \(port 9, de 192\.168\.50\.2\)/.test(fs.readFileSync(lanLog, 'utf8')),
    20000, 'the magic packet on the LAN');
});

test('the file manager compares the two shares and copies what PC 2 lacks', async () => {
  const ids = JSON.parse(portal('admin', 'machine', 'list'));
  const pc1 = ids.find((m) => m.name === 'PC-ACCUEIL').id;
  const pc2 = ids.find((m) => m.name === 'PC-DIRECTION').id;
  await page.goto(new URL('/files.html?m=' + pc1, info.address).href);
  const names = (side) => page.$$eval('#pane-' + side + ' .rows .frow.item', (rows) => rows.map((r) => r.dataset.name));
  await until(async () => (await names('left')).includes('Lisez-moi.txt'), 15000, 'the left listing');
  if (await page.$eval('#pane-right select.machine', (s) => s.value) !== String(pc2)) {
    await page.selectOption('#pane-right select.machine', String(pc2));
  }
  await until(async () => (await names('right')).includes('Comptes rendus'), 15000, 'the right listing');
  await page.click('#compare');
  await until(async () => (await text(page, '#cmp-text')).startsWith('Gauche'), 15000, 'the comparison');
  await shoot('compared');
  const marked = await page.$$eval('#pane-left .rows .frow.item.mark-only', (rows) => rows.map((r) => r.dataset.name));
  assert.deepEqual(marked.sort(), ['Planning 2025.csv', 'Présentations']);
  for (const [i, name] of marked.entries()) {
    await page.locator('#pane-left .rows .frow.item[data-name="' + name + '"]').click(i ? { modifiers: ['Control'] } : {});
  }
  await page.click('#to-right');
  await until(async () => /terminé/.test(await text(page, '#copy-list')), 30000, 'the end of the copy');
  assert.doesNotMatch(await text(page, '#copy-list'), /erreur/);
  const share2 = path.join(info.root, 'pc2', 'Partage');
  assert.equal(fs.readFileSync(path.join(share2, 'Planning 2025.csv'), 'utf8'),
    fs.readFileSync(path.join(info.root, 'pc1', 'Partage', 'Planning 2025.csv'), 'utf8'));
  assert.equal(fs.readFileSync(path.join(share2, 'Présentations', 'accueil.txt'), 'utf8'), "Diaporama de l'accueil.\n");
  await shoot('copied');
});

test('an update approved on the portal is installed on PC 1 and turns "ok"', async () => {
  const installer = path.join(info.root, 'netbird-0.31.0.exe');
  const script = fs.readFileSync(path.join(info.root, 'installers', 'netbird-0.30.0.exe'), 'utf8');
  fs.writeFileSync(installer, script.replaceAll('0.30.0', '0.31.0'));
  portal('admin', 'version', 'publish', 'netbird', '0.31.0', installer, '--base', 'https://100.64.0.100:8443');
  await page.goto(new URL('/', info.address).href);
  await until(() => visible(page, '#main'), 10000, 'the list view');
  const netbird = () => page.$$eval('#upd-list .upd-row', (rs) => rs.map((r) => [
    r.querySelector('b').textContent, r.querySelector('.pill').textContent, r.querySelector('.upd-ver').textContent,
  ]).find((r) => r[0].startsWith('NetBird')));
  // Each opening of the sheet asks the service for a check; the service reloads the
  // approved versions when its last load is more than 20 seconds old.
  let approved = false;
  for (let i = 0; i < 30 && !approved; i++) {
    if (i > 0) {
      await page.click('#upd-close');
      await new Promise((r) => setTimeout(r, 2000));
    }
    await page.click('#menu-btn');
    await page.click('#app-menu .item[data-cmd="updates"]');
    await until(() => visible(page, '#updates'), 5000, 'the updates sheet');
    await until(async () => (await netbird()) !== undefined, 10000, 'the NetBird row');
    approved = (await netbird())[2] === 'Installée : 0.30.0 · validée : 0.31.0';
  }
  assert.ok(approved, 'the new approval reaches the service');
  assert.equal((await netbird())[1], 'à mettre à jour');
  await page.click('#upd-apply');
  await until(async () => (await netbird())?.[2] === 'Installée : 0.31.0 · validée : 0.31.0', 30000, 'the installation');
  assert.equal((await netbird())[1], 'à jour');
  assert.match(fs.readFileSync(path.join(info.root, 'pc1', 'installer.log'), 'utf8'), /^NetBird 0\.31\.0 installé \(\/S\)$/m);
  await shoot('updated');
});

test('no script error on the pages', () => {
  assert.deepEqual(page.errors, []);
});

test('Ctrl+C stops everything and leaves nothing behind', async () => {
  await browser.close();
  browser = null;
  const code = await new Promise((resolve) => {
    demo.once('exit', (c, sig) => resolve(c ?? sig));
    demo.kill('SIGINT');
  });
  assert.equal(code, 130);
  assert.equal(fs.existsSync(info.root), false);
  // No process of the demo is left: nothing runs from its folder.
  const left = fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((p) => {
    try {
      return fs.readFileSync('/proc/' + p + '/cmdline', 'utf8').includes(info.root);
    } catch {
      return false;
    }
  });
  assert.deepEqual(left, []);
});
