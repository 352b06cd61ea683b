// The file manager's folder actions in Chromium against the real Varlo and two real
// file servers of the service (the managed PCs, on VPN addresses of the test's own
// network namespace): both panes listed, a new folder, a rename, a deletion, the
// comparison with its marks, a copy from one PC to the other and an upload dropped on
// a pane, each checked on disk. Screenshots in both colour schemes go to $VARLO_UI_SHOTS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  Portal, FileServers, Programs, startVarlo, launchBrowser, openPage, tempRoot, text, visible, until,
  PASSWORD, CODE, shootBoth, paneNames, paneRowsAre, paneRow, writeFileAt
} from './harness.mjs';

const SITES = {
  user: { email: 'camille@varlo.example', name: '', role: 'tech' },
  sites: [
    { id: 1, name: 'Cabinet Martin', machines: [
      { id: 41, name: 'PC-COMPTA', kind: 'pc', vpnIp: '100.64.9.1', state: 'online', files: true },
      { id: 42, name: 'PC-DIRECTION', kind: 'pc', vpnIp: '100.64.9.2', state: 'online', files: true },
    ] },
  ],
};

let root;
let left;   // the share of PC-COMPTA
let right;  // the share of PC-DIRECTION
let portal;
let pcs;
let varlo;
let browser;
let page;
const answers = [];  // what the next dialogs answer: a text for a prompt, true/false for a confirm

const shoot = (name) => shootBoth(page, 'files', name);

const names = (side) => paneNames(page, side);

const rowsAre = (side, want, what) => paneRowsAre(page, side, want, what);

const row = (side, name) => paneRow(page, side, name);

async function menu(side, name, label) {
  await row(side, name).click({ button: 'right' });
  await until(() => visible(page, '#row-menu'), 5000, 'the row menu');
  await page.locator('#row-menu .item', { hasText: label }).click();
}

const write = writeFileAt;

before(async () => {
  root = tempRoot('actions');
  left = path.join(root, 'compta');
  right = path.join(root, 'direction');
  write(path.join(left, 'bilan.txt'), 'bilan 2024\n', 1700000000);
  write(path.join(left, 'commun.txt'), 'version de gauche\n', 1700000000);
  write(path.join(left, 'factures', 'f1.txt'), 'facture 1\n', 1700000000);
  write(path.join(right, 'commun.txt'), 'version de droite, plus longue\n', 1700000000);
  write(path.join(right, 'vieux.txt'), 'à renommer\n', 1700000000);
  write(path.join(right, 'jetable.txt'), 'à supprimer\n', 1700000000);

  portal = await new Portal(SITES).start();
  portal.fileMachines = {
    41: { url: 'http://100.64.9.1:47812', ip: '100.64.9.1', roots: [{ name: 'Documents', path: left, write: true }] },
    42: { url: 'http://100.64.9.2:47812', ip: '100.64.9.2', roots: [{ name: 'Documents', path: right, write: true }] },
  };
  pcs = await new FileServers(portal, ['100.64.9.1', '100.64.9.2']).start();
  varlo = await startVarlo(root, portal.url, new Programs(root));
  browser = await launchBrowser();
  page = await openPage(browser, 'light', { width: 1120, height: 740 });
  page.on('dialog', (d) => {
    const a = answers.shift();
    if (d.type() === 'confirm') return a === false ? d.dismiss() : d.accept();
    return a === undefined ? d.dismiss() : d.accept(a);
  });
});

after(async () => {
  await browser?.close();
  await varlo?.stop();
  await pcs?.stop();
  await portal?.stop();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test('signed in, the file manager lists both PCs', async () => {
  await page.goto(varlo.address);
  await until(() => visible(page, '#login'), 5000, 'the sign-in view');
  await page.fill('#email', 'camille@varlo.example');
  await page.fill('#password', PASSWORD);
  await page.fill('#code', CODE);
  await page.click('#login-form button[type=submit]');
  await until(() => visible(page, '#main'), 5000, 'the list view');
  await page.goto(new URL('/files.html?m=41', varlo.address).href);
  await rowsAre('left', ['factures', 'bilan.txt', 'commun.txt'], 'the left listing');
  await rowsAre('right', ['commun.txt', 'jetable.txt', 'vieux.txt'], 'the right listing');
  assert.equal(await page.$eval('#pane-left select.machine', (s) => s.value), '41');
  assert.equal(await page.$eval('#pane-right select.machine', (s) => s.value), '42');
  // The portal was asked for one session per machine.
  assert.ok(portal.requested('POST', '/api/v1/machines/41/files').length >= 1);
  assert.ok(portal.requested('POST', '/api/v1/machines/42/files').length >= 1);
});

test('a new folder', async () => {
  answers.push('Archives');
  await page.click('#pane-right .mkdir');
  await rowsAre('right', ['Archives', 'commun.txt', 'jetable.txt', 'vieux.txt'], 'the new folder');
  assert.equal(fs.statSync(path.join(right, 'Archives')).isDirectory(), true);
});

test('a rename from the row menu', async () => {
  answers.push('nouveau.txt');
  await menu('right', 'vieux.txt', 'Renommer');
  await rowsAre('right', ['Archives', 'commun.txt', 'jetable.txt', 'nouveau.txt'], 'the renamed file');
  assert.equal(fs.readFileSync(path.join(right, 'nouveau.txt'), 'utf8'), 'à renommer\n');
  assert.equal(fs.existsSync(path.join(right, 'vieux.txt')), false);
});

test('a deletion, confirmed', async () => {
  answers.push(false);
  await menu('right', 'jetable.txt', 'Supprimer');
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(fs.existsSync(path.join(right, 'jetable.txt')), true, 'kept when the question is refused');
  answers.push(true);
  await menu('right', 'jetable.txt', 'Supprimer');
  await rowsAre('right', ['Archives', 'commun.txt', 'nouveau.txt'], 'the deleted file');
  assert.equal(fs.existsSync(path.join(right, 'jetable.txt')), false);
});

test('the comparison marks what is missing and what differs', async () => {
  await page.click('#compare');
  await until(async () => {
    const t = await text(page, '#cmp-text');
    return t.startsWith('Gauche');
  }, 10000, 'the comparison');
  const marks = async (side) => page.$$eval('#pane-' + side + ' .rows .frow.item', (rows) => rows.map((r) =>
    [r.dataset.name, r.classList.contains('mark-only') ? 'only' : r.classList.contains('mark-diff') ? 'diff' : '']));
  assert.deepEqual(await marks('left'), [['factures', 'only'], ['bilan.txt', 'only'], ['commun.txt', 'diff']]);
  assert.deepEqual(await marks('right'), [['Archives', 'only'], ['commun.txt', 'diff'], ['nouveau.txt', 'only']]);
  assert.match(await text(page, '#cmp-text'), /^Gauche : 2 fichiers manquants en face/);
  assert.equal(await page.isDisabled('#miss-right'), false);
  await shoot('compared');
});

test('a copy from one PC to the other ends "terminé" with the bytes on disk', async () => {
  await row('left', 'factures').click();
  await row('left', 'bilan.txt').click({ modifiers: ['Control'] });
  await page.click('#to-right');
  await until(() => visible(page, '#copies'), 5000, 'the copies');
  await until(async () => /terminé/.test(await text(page, '#copy-list')), 15000, 'the end of the copy');
  assert.doesNotMatch(await text(page, '#copy-list'), /erreur/);
  assert.equal(fs.readFileSync(path.join(right, 'bilan.txt'), 'utf8'), 'bilan 2024\n');
  assert.equal(fs.readFileSync(path.join(right, 'factures', 'f1.txt'), 'utf8'), 'facture 1\n');
  await rowsAre('right', ['Archives', 'factures', 'bilan.txt', 'commun.txt', 'nouveau.txt'], 'the copied entries');
  await shoot('copied');
});

test('an upload dropped on a pane', async () => {
  const content = 'déposé depuis le bureau\n'.repeat(5000);
  const dt = await page.evaluateHandle((c) => {
    const d = new DataTransfer();
    d.items.add(new File([c], 'depot.txt', { type: 'text/plain', lastModified: 1700000000000 }));
    return d;
  }, content);
  await page.dispatchEvent('#pane-left', 'dragenter', { dataTransfer: dt });
  await page.dispatchEvent('#pane-left', 'dragover', { dataTransfer: dt });
  await page.dispatchEvent('#pane-left', 'drop', { dataTransfer: dt });
  await until(() => fs.existsSync(path.join(left, 'depot.txt')), 10000, 'the uploaded file');
  await until(async () => (await names('left')).includes('depot.txt'), 8000, 'the uploaded row');
  assert.equal(fs.readFileSync(path.join(left, 'depot.txt'), 'utf8'), content);
  assert.deepEqual(fs.readdirSync(left).sort(), ['bilan.txt', 'commun.txt', 'depot.txt', 'factures']);
  await shoot('uploaded');
});

test('no script error on the page', () => {
  assert.deepEqual(page.errors, []);
});
