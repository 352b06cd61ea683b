// The file manager page in Chromium against the real Varlo: its start (machines that
// share folders, which machine goes in which pane), its texts, and the way back.
// Screenshots in both colour schemes go to $VARLO_UI_SHOTS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import os from 'node:os';
import {
  Portal, Programs, startVarlo, launchBrowser, openPage, tempRoot, text, visible, until, PASSWORD, CODE, shootBoth
} from './harness.mjs';

// This PC, as the portal knows it, in another letter case than its host name.
const HERE = os.hostname().toUpperCase() === os.hostname() ? os.hostname().toLowerCase() : os.hostname().toUpperCase();

const SITES = {
  user: { email: 'camille@varlo.example', name: '', role: 'tech' },
  sites: [
    { id: 1, name: 'Mairie de Lyon', machines: [
      { id: 7, name: 'PC-ACCUEIL', kind: 'pc', vpnIp: '100.64.1.7', state: 'online', files: true },
      { id: 8, name: 'SRV-SALLE', kind: 'serveur', vpnIp: '100.64.1.8', state: 'sleep', files: true },
      { id: 9, name: 'NAS-ARCHIVES', kind: 'nas', state: 'online' },
    ] },
    { id: 2, name: 'Atelier', machines: [
      { id: 30, name: HERE, kind: 'pc', vpnIp: '100.64.3.30', state: 'online', files: true },
    ] },
  ],
};

let root;
let portal;
let varlo;
let browser;
let page;

const shoot = (name) => shootBoth(page, 'files', name);

async function paneMachine(side) {
  return page.$eval('#pane-' + side + ' select.machine', (s) => s.value);
}

async function openFiles(query) {
  await page.goto(new URL('/files.html' + query, varlo.address).href);
  await until(async () => (await page.locator('#pane-left select.machine option').count()) > 1, 5000, 'the machine lists');
  await until(async () => (await paneMachine('left')) !== '0', 5000, 'the left machine');
}

before(async () => {
  root = tempRoot('files');
  portal = await new Portal(SITES).start();
  const programs = new Programs(root);
  // Started as the service starts it after updating it.
  varlo = await startVarlo(root, portal.url, programs, ['-updated']);
  browser = await launchBrowser();
  page = await openPage(browser, 'light', { width: 1120, height: 740 });
});

after(async () => {
  await browser?.close();
  await varlo?.stop();
  await portal?.stop();
});

test('signed out, the page goes back to the main page', async () => {
  await page.goto(varlo.address);
  await until(() => visible(page, '#login'), 5000, 'the sign-in view');
  assert.equal(await text(page, '#toast'), 'Varlo est à jour (version 0.6.0).');
  await page.goto(new URL('/files.html?m=7', varlo.address).href);
  await until(() => page.url().endsWith('/'), 5000, 'the main page');
  await until(() => visible(page, '#login'), 5000, 'the sign-in view');
  await page.fill('#email', 'camille@varlo.example');
  await page.fill('#password', PASSWORD);
  await page.fill('#code', CODE);
  await page.click('#login-form button[type=submit]');
  await until(() => visible(page, '#main'), 5000, 'the list view');
});

test('the main page opens the file manager on a machine that shares folders', async () => {
  await until(async () => (await page.locator('.row[data-machine="7"]').count()) === 1, 5000, 'the list');
  await page.click('.row[data-machine="7"]');
  await page.click('#ctx .item[data-action="files"]');
  await until(() => page.url().includes('/files.html?m=7'), 5000, 'the file manager');
  assert.equal(await page.title(), 'Varlo · Fichiers');
});

test('start: the machine lists, the wanted machine on the left and this PC on the right', async () => {
  await openFiles('?m=7');
  const options = await page.$$eval('#pane-left select.machine option', (os) => os.map((o) => [o.value, o.textContent]));
  assert.deepEqual(options, [
    ['0', 'Choisir une machine…'],
    ['7', 'PC-ACCUEIL · Mairie de Lyon'],
    ['8', 'SRV-SALLE · Mairie de Lyon (hors ligne)'],
    ['30', HERE + ' · Atelier'],
  ]);
  assert.equal(await paneMachine('left'), '7');
  assert.equal(await paneMachine('right'), '30');
  assert.equal(await text(page, '#user'), 'camille@varlo.example');
  assert.equal(await text(page, '.hint'),
    "Glisse des fichiers d'un volet à l'autre, ou depuis l'Explorateur Windows. Clic droit pour renommer ou supprimer.");
  assert.equal(await text(page, '#cmp-text'), 'Compare le contenu des deux dossiers ouverts, sous-dossiers compris.');
  assert.equal(await page.getAttribute('#back', 'title'), 'Revenir aux machines');
  assert.equal(await page.getAttribute('#to-right', 'title'), 'Copier la sélection de gauche vers le dossier de droite');
  assert.equal(await page.getAttribute('#to-left', 'title'), 'Copier la sélection de droite vers le dossier de gauche');
  assert.equal(await page.getAttribute('#pane-left .up', 'title'), 'Dossier parent (Retour arrière)');
  for (const id of ['#to-right', '#to-left', '#compare', '#miss-left', '#miss-right']) {
    assert.equal(await page.isDisabled(id), true, id + ' without open folders');
  }
  // Opening a pane that the file servers cannot serve ends on a message in the pane.
  await until(async () => {
    const msg = await text(page, '#pane-left .pane-msg');
    return msg && msg !== 'Connexion au PC…';
  }, 10000, 'the left pane to give up');
  assert.equal(await page.$eval('#pane-left .pane-msg', (m) => m.classList.contains('bad')), true);
  await shoot('start');
});

test('start: this PC wanted on the left puts the first other machine on the right', async () => {
  await openFiles('?m=30');
  assert.equal(await paneMachine('left'), '30');
  assert.equal(await paneMachine('right'), '7');
  await openFiles('?m=abc');
  assert.equal(await paneMachine('left'), '7');
  assert.equal(await paneMachine('right'), '30');
});

test('choosing no machine empties the pane', async () => {
  await page.selectOption('#pane-right select.machine', '0');
  await until(async () => (await text(page, '#pane-right .pane-msg')) === 'Choisis une machine.', 5000, 'the message');
  assert.equal(await page.$eval('#pane-right select.root', (s) => s.options.length), 0);
  assert.equal(await page.isDisabled('#pane-right .reload'), true);
  assert.equal(await page.isDisabled('#pane-right .up'), true);
});

test('back to the machines', async () => {
  await page.click('#back');
  await until(() => page.url().endsWith('/'), 5000, 'the main page');
  await until(() => visible(page, '#main'), 5000, 'the list view');
});

test('without a machine that shares folders the error line says where to declare them', async () => {
  for (const s of SITES.sites) for (const m of s.machines) delete m.files;
  await page.goto(new URL('/files.html', varlo.address).href);
  await until(() => visible(page, '#error'), 5000, 'the error line');
  assert.equal(await text(page, '#error'),
    "Aucune machine ne partage de dossier. Sur le portail, ouvre la fiche d'un PC et remplis « Dossiers partagés ».");
  for (const side of ['left', 'right']) {
    assert.deepEqual(await page.$$eval('#pane-' + side + ' select.machine option', (os) => os.map((o) => o.textContent)),
      ['Choisir une machine…']);
  }
  await shoot('no-machine');
});

test('the shared formats and the name rule, in the page served by Varlo', async () => {
  const got = await page.evaluate(async () => {
    const c = await import('/common.js');
    const sizes = [0, 512, 1023, 1024, 1536, 10 * 1024 - 1, 15 * 1024 * 1024, 1.25 * 1024 ** 3, 3 * 1024 ** 5]
      .map((n) => c.fmtSize(n));
    const names = ['ok.txt', 'a b', '', '.', '..', 'fin.', 'fin ', 'a:b', 'a/b', 'a\\b', 'a*b', 'a?b', 'a"b', 'a<b',
      'a>b', 'a|b', 'x'.repeat(255), 'x'.repeat(256), '.cache'].map((n) => c.validName(n));
    const at = Date.UTC(2024, 0, 2, 8, 5) ;
    return { sizes, names, date: c.fmtDateTime(at) };
  });
  const nb = '\u202f';
  assert.deepEqual(got.sizes, ['0 o', '512 o', '1' + nb + '023 o', '1 Ko', '1,5 Ko', '10 Ko', '15 Mo', '1,3 Go',
    '3' + nb + '072 To']);
  assert.deepEqual(got.names, [true, true, false, false, false, false, false, false, false, false, false, false,
    false, false, false, false, true, false, true]);
  assert.equal(got.date, '02/01/24 09:05');
});

test('no script error on the page', () => {
  assert.deepEqual(page.errors, []);
});
