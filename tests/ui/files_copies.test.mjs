// The file manager's order, selection and copies in Chromium against the real Varlo
// and two real file servers of the service (the managed PCs, on VPN addresses of the
// test's own network namespace): the order of the rows and the column headers that
// change it, selection with the mouse and the keyboard, a copy that finds names
// already there (both answers), a larger copy followed in the copies list (over a
// slowed link from the source PC), the cancel of a running copy, a folder dropped
// from the desktop, the cancel of a running upload, hiding the ended copies, and the
// way back. Each outcome is checked on disk. Screenshots
// in both colour schemes go to $VARLO_UI_SHOTS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  Portal, FileServers, Programs, startVarlo, launchBrowser, openPage, tempRoot, text, visible, until,
  PASSWORD, CODE, shootBoth, paneNames, paneRowsAre, paneRow, writeFileAt
} from './harness.mjs';

const SITES = {
  user: { email: 'camille@varlo.example', name: 'Camille Roux', role: 'tech' },
  sites: [
    { id: 1, name: 'Cabinet Martin', machines: [
      { id: 41, name: 'PC-COMPTA', kind: 'pc', vpnIp: '100.64.9.1', state: 'online', files: true },
      { id: 42, name: 'PC-DIRECTION', kind: 'pc', vpnIp: '100.64.9.2', state: 'online', files: true },
    ] },
  ],
};

const BIG = 4 << 20;  // the larger copy: about 4 s over the slowed link

let root;
let left;   // the share of PC-COMPTA
let right;  // the share of PC-DIRECTION
let portal;
let pcs;
let varlo;
let browser;
let page;
const answers = [];  // what the next dialogs answer: true/false for a confirm
const asked = [];    // the texts of the dialogs shown

const shoot = (name) => shootBoth(page, 'files', name);

const names = (side) => paneNames(page, side);

async function selected(side) {
  return page.$$eval('#pane-' + side + ' .rows .frow.item.sel', (rows) => rows.map((r) => r.dataset.name));
}

const rowsAre = (side, want, what) => paneRowsAre(page, side, want, what);

const row = (side, name) => paneRow(page, side, name);

// The entries of the copies list, newest first: label, line, bar fill in percent,
// bar classes, whether "Annuler" shows, and the error lines.
async function copies() {
  return page.$$eval('#copy-list .copy', (els) => els.map((el) => ({
    label: el.querySelector('.copy-label').textContent,
    line: el.querySelector('.copy-line').textContent,
    fill: parseFloat(el.querySelector('.bar > div').style.width) || 0,
    bar: el.querySelector('.bar').className,
    cancel: !el.querySelector('.copy-top a').hidden,
    errors: [...el.querySelectorAll('.copy-err')].map((e) => e.textContent),
  })));
}

// Waits for the newest entry of the copies list to satisfy `fn`; returns it.
async function newestCopy(fn, what, ms = 20000) {
  return until(async () => {
    const list = await copies();
    return list.length && fn(list[0]) ? list[0] : null;
  }, ms, what);
}

const write = (p, content, mtimeSeconds = 1700000000) => writeFileAt(p, content, mtimeSeconds);

// Everything below a folder, as sorted relative paths ("/" after a folder's name).
function tree(dir) {
  const out = [];
  const walk = (d, rel) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const r = rel ? rel + '/' + e.name : e.name;
      if (e.isDirectory()) {
        out.push(r + '/');
        walk(path.join(d, e.name), r);
      } else {
        out.push(r);
      }
    }
  };
  walk(dir, '');
  return out.sort();
}

// The desktop's drop of `item` on the right pane, as the window hands it over: the
// browser's file-system entries, a folder's read in batches of two. `item` is
// { name, text } or { name, size } (that many zero bytes) for a file, { name, children }
// for a folder; every file dated 1700000000 s.
function dropOnRight(item) {
  return page.evaluate((item) => {
    const entry = (it) => {
      if (!it.children) {
        const file = new File([it.text ?? new Uint8Array(it.size)], it.name, { lastModified: 1700000000000 });
        return { isFile: true, isDirectory: false, name: it.name, file: (ok) => setTimeout(() => ok(file)) };
      }
      const children = it.children.map(entry);
      return {
        isFile: false, isDirectory: true, name: it.name,
        createReader: () => {
          let at = 0;
          return {
            readEntries: (ok) => setTimeout(() => {
              const batch = children.slice(at, at + 2);
              at += batch.length;
              ok(batch);
            }),
          };
        },
      };
    };
    const top = entry(item);
    const dt = {
      types: ['Files'],
      items: [{ kind: 'file', webkitGetAsEntry: () => top }],
      files: [],
      dropEffect: 'none',
    };
    const pane = document.getElementById('pane-right');
    for (const type of ['dragenter', 'dragover', 'drop']) {
      const ev = new DragEvent(type, { bubbles: true, cancelable: true });
      Object.defineProperty(ev, 'dataTransfer', { value: dt });
      pane.dispatchEvent(ev);
    }
  }, item);
}

before(async () => {
  root = tempRoot('copies');
  left = path.join(root, 'compta');
  right = path.join(root, 'direction');
  write(path.join(left, 'Archives', 'notes.txt'), 'notes\n');
  write(path.join(left, 'projets 9', 'plan.txt'), 'plan\n');
  fs.mkdirSync(path.join(left, 'Projets 10'));
  // Sizes and times in other orders than the names.
  write(path.join(left, 'a9.txt'), 'neuf\n', 1700000500);              // 5 o
  write(path.join(left, 'A10.txt'), 'dix'.repeat(512), 1700000100);     // 1 536 o
  write(path.join(left, 'b.txt'), 'b de gauche\n', 1700000300);        // 12 o
  write(path.join(left, 'etat.txt'), 'etat de gauche\n', 1700000200);  // 15 o
  write(path.join(left, 'été.txt'), 'été\n', 1700000400);              // 6 o
  write(path.join(left, 'Zèbre.txt'), 'zèbre\n', 1700000600);          // 7 o
  write(path.join(left, 'gros.bin'), Buffer.alloc(BIG, 0x5a));
  for (const d of ['Archives', 'projets 9', 'Projets 10']) fs.utimesSync(path.join(left, d), 1700000000, 1700000000);
  write(path.join(right, 'b.txt'), 'ancien b\n');
  write(path.join(right, 'etat.txt'), 'ancien etat\n');
  fs.mkdirSync(path.join(right, 'boite'));
  write(path.join(right, 'Photos', '2024', 'd.jpg'), 'déjà là\n');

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
    asked.push(d.message());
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

const LEFT_ORDER = ['Archives', 'projets 9', 'Projets 10', 'a9.txt', 'A10.txt', 'b.txt', 'etat.txt', 'été.txt',
  'gros.bin', 'Zèbre.txt'];

test('folders first, then names in French order: numbers by value, case and accents ignored', async () => {
  await page.goto(varlo.address);
  await until(() => visible(page, '#login'), 5000, 'the sign-in view');
  await page.fill('#email', 'camille@varlo.example');
  await page.fill('#password', PASSWORD);
  await page.fill('#code', CODE);
  await page.click('#login-form button[type=submit]');
  await until(() => visible(page, '#main'), 5000, 'the list view');
  await page.goto(new URL('/files.html?m=41', varlo.address).href);
  await rowsAre('left', LEFT_ORDER, 'the left listing');
  await rowsAre('right', ['boite', 'Photos', 'b.txt', 'etat.txt'], 'the right listing');
  assert.equal(await text(page, '#user'), 'Camille Roux');
  // Each row: size for files only, French date.
  const cells = await row('left', 'A10.txt').locator('span.num').allTextContents();
  assert.equal(cells[0], '1,5 Ko');
  assert.match(cells[1], /^\d\d\/\d\d\/23 \d\d:\d\d$/);
  const folder = await row('left', 'Archives').locator('span.num').allTextContents();
  assert.equal(folder[0], '');
  assert.match(folder[1], /^\d\d\/\d\d\/\d\d \d\d:\d\d$/);
  assert.equal(await text(page, '#pane-left .pane-foot'), '3 dossier(s), 7 fichier(s)');
});

test('the column headers sort by size and by date, either way, folders still first', async () => {
  const header = (label) => page.locator('#pane-left .headrow .sort', { hasText: label });
  await header('Taille').click();
  await rowsAre('left', ['Archives', 'projets 9', 'Projets 10', 'a9.txt', 'été.txt', 'Zèbre.txt', 'b.txt', 'etat.txt',
    'A10.txt', 'gros.bin'], 'the order by size');
  assert.equal(await header('Taille').getAttribute('class'), 'sort num asc');
  await header('Taille').click();
  await rowsAre('left', ['Projets 10', 'projets 9', 'Archives', 'gros.bin', 'A10.txt', 'etat.txt', 'b.txt', 'Zèbre.txt',
    'été.txt', 'a9.txt'], 'the order by size, largest first');
  await header('Modifié').click();
  await rowsAre('left', ['Archives', 'projets 9', 'Projets 10', 'gros.bin', 'A10.txt', 'etat.txt', 'b.txt', 'été.txt',
    'a9.txt', 'Zèbre.txt'], 'the order by date');
  // The order stays through a new listing; the other pane keeps its own.
  await page.$eval('#pane-left .rows .frow.item', (r) => { r.dataset.old = '1'; });
  await page.click('#pane-left .reload');
  await until(async () => (await page.locator('#pane-left .rows .frow.item[data-old]').count()) === 0, 5000,
    'the new listing');
  await rowsAre('left', ['Archives', 'projets 9', 'Projets 10', 'gros.bin', 'A10.txt', 'etat.txt', 'b.txt', 'été.txt',
    'a9.txt', 'Zèbre.txt'], 'the order by date after a new listing');
  await rowsAre('right', ['boite', 'Photos', 'b.txt', 'etat.txt'], 'the right pane by name');
  await header('Nom').click();
  await rowsAre('left', LEFT_ORDER, 'the order by name');
  await header('Nom').click();
  await rowsAre('left', ['Projets 10', 'projets 9', 'Archives', 'Zèbre.txt', 'gros.bin', 'été.txt', 'etat.txt', 'b.txt',
    'A10.txt', 'a9.txt'], 'the order by name, backwards');
  await header('Nom').click();
  await rowsAre('left', LEFT_ORDER, 'the order by name again');
});

test('selection: click, Ctrl+click, Shift+click from the anchor, Ctrl+A, a click outside', async () => {
  const foot = () => text(page, '#pane-left .pane-foot');
  await row('left', 'a9.txt').click();
  assert.deepEqual(await selected('left'), ['a9.txt']);
  assert.equal(await foot(), '1 sélectionné · 5 o');
  // Ctrl toggles a row and makes it the anchor.
  await row('left', 'été.txt').click({ modifiers: ['Control'] });
  assert.deepEqual(await selected('left'), ['a9.txt', 'été.txt']);
  await row('left', 'a9.txt').click({ modifiers: ['Control'] });
  assert.deepEqual(await selected('left'), ['été.txt']);
  await row('left', 'a9.txt').click({ modifiers: ['Control'] });
  // Shift selects from the last Ctrl-clicked row, replacing the selection.
  await row('left', 'b.txt').click({ modifiers: ['Shift'] });
  assert.deepEqual(await selected('left'), ['a9.txt', 'A10.txt', 'b.txt']);
  await row('left', 'etat.txt').click({ modifiers: ['Shift'] });
  assert.deepEqual(await selected('left'), ['a9.txt', 'A10.txt', 'b.txt', 'etat.txt']);
  assert.equal(await foot(), '4 sélectionnés · 1,5 Ko');
  // Ctrl and Shift together add the range to the selection; the anchor stays.
  await row('left', 'été.txt').click();
  await row('left', 'Zèbre.txt').click({ modifiers: ['Control'] });
  await row('left', 'projets 9').click({ modifiers: ['Control', 'Shift'] });
  assert.deepEqual(await selected('left'), ['projets 9', 'Projets 10', 'a9.txt', 'A10.txt', 'b.txt', 'etat.txt',
    'été.txt', 'gros.bin', 'Zèbre.txt']);
  // A folder counts in the number, not in the size.
  await row('left', 'Archives').click();
  assert.equal(await foot(), '1 sélectionné');
  assert.equal(await page.isDisabled('#to-right'), false);
  assert.equal(await page.isDisabled('#to-left'), true);
  // Ctrl+A in the list selects every row.
  await page.keyboard.press('Control+a');
  assert.deepEqual(await selected('left'), LEFT_ORDER);
  assert.match(await foot(), /^10 sélectionnés · 4 Mo$/);
  // The arrow keys move the selection; Shift extends it from the anchor.
  await row('left', 'b.txt').click();
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await selected('left'), ['etat.txt']);
  await page.keyboard.press('Shift+ArrowUp');
  await page.keyboard.press('Shift+ArrowUp');
  assert.deepEqual(await selected('left'), ['A10.txt', 'b.txt', 'etat.txt']);
  // The selection of one pane leaves the other alone.
  assert.deepEqual(await selected('right'), []);
  await shoot('selected');
  // A click in the list below the rows clears the selection.
  const box = await page.locator('#pane-left .list').boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height - 6);
  assert.deepEqual(await selected('left'), []);
  assert.equal(await foot(), '3 dossier(s), 7 fichier(s)');
  assert.equal(await page.isDisabled('#to-right'), true);
});

const CLASH = '2 élément(s) existe(nt) déjà dans le dossier de destination (b.txt, etat.txt).\n\n' +
  'OK : remplacer les fichiers existants.\nAnnuler : ne copier que ce qui manque.';

test('a copy onto names already there, answered "Annuler": only what is missing is copied', async () => {
  await row('left', 'a9.txt').click();
  await row('left', 'b.txt').click({ modifiers: ['Control'] });
  await row('left', 'etat.txt').click({ modifiers: ['Control'] });
  asked.length = 0;
  answers.push(false);
  await page.click('#to-right');
  const c = await newestCopy((e) => /terminé$/.test(e.line), 'the end of the copy');
  assert.deepEqual(asked, [CLASH]);
  assert.equal(c.label, '3 éléments · PC-COMPTA → PC-DIRECTION');
  assert.match(c.line, /^3\/3 fichiers · .* · 2 déjà présents · terminé$/);
  assert.deepEqual(c.errors, []);
  assert.equal(fs.readFileSync(path.join(right, 'a9.txt'), 'utf8'), 'neuf\n');
  assert.equal(fs.readFileSync(path.join(right, 'b.txt'), 'utf8'), 'ancien b\n');
  assert.equal(fs.readFileSync(path.join(right, 'etat.txt'), 'utf8'), 'ancien etat\n');
  await rowsAre('right', ['boite', 'Photos', 'a9.txt', 'b.txt', 'etat.txt'], 'the copied file');
});

test('the same copy answered "OK": the files there are replaced', async () => {
  const before = (await copies()).length;
  asked.length = 0;
  answers.push(true);
  await page.click('#to-right');
  const c = await until(async () => {
    const list = await copies();
    return list.length === before + 1 && /terminé$/.test(list[0].line) ? list[0] : null;
  }, 20000, 'the end of the second copy');
  assert.deepEqual(asked, ['3 élément(s) existe(nt) déjà dans le dossier de destination (a9.txt, b.txt, etat.txt).\n\n' +
    'OK : remplacer les fichiers existants.\nAnnuler : ne copier que ce qui manque.']);
  assert.match(c.line, /^3\/3 fichiers · 32 o \/ 32 o · terminé$/);
  assert.equal(fs.readFileSync(path.join(right, 'b.txt'), 'utf8'), 'b de gauche\n');
  assert.equal(fs.readFileSync(path.join(right, 'etat.txt'), 'utf8'), 'etat de gauche\n');
  assert.equal(fs.statSync(path.join(right, 'b.txt')).mtimeMs, 1700000300000);
  assert.equal(await text(page, '#toast'), 'Copie terminée : 3 éléments · PC-COMPTA → PC-DIRECTION');
});

test('a larger copy shows its progress in the copies list, then "terminé"', async () => {
  pcs.slow('100.64.9.1');
  try {
    await row('left', 'gros.bin').click();
    await page.click('#to-right');
    // In flight: part of the bytes, the file's name, "Annuler", a bar part-filled.
    const running = await newestCopy((e) => e.label.startsWith('gros.bin') && e.cancel && e.fill > 0 && e.fill < 100,
      'the copy in progress');
    assert.equal(running.label, 'gros.bin · PC-COMPTA → PC-DIRECTION');
    assert.match(running.line, /^0\/1 fichier · [\d,\u202f ]+ (o|Ko|Mo) \/ 4 Mo · gros\.bin$/);
    assert.doesNotMatch(running.bar, /done|error/);
    await shoot('copying');
    const done = await newestCopy((e) => e.label.startsWith('gros.bin') && /terminé$/.test(e.line),
      'the end of the larger copy', 30000);
    assert.equal(done.line, '1/1 fichier · 4 Mo / 4 Mo · terminé');
    assert.equal(done.fill, 100);
    assert.match(done.bar, /\bdone\b/);
    assert.equal(done.cancel, false);
  } finally {
    pcs.fast();
  }
  assert.ok(fs.readFileSync(path.join(right, 'gros.bin')).equals(Buffer.alloc(BIG, 0x5a)));
  await rowsAre('right', ['boite', 'Photos', 'a9.txt', 'b.txt', 'etat.txt', 'gros.bin'], 'the larger file');
});

test('a running copy cancelled: "annulé", and nothing partial on the destination', async () => {
  await row('right', 'boite').dblclick();
  await until(async () => (await text(page, '#pane-right .crumbs')).includes('boite'), 5000, 'the folder');
  pcs.slow('100.64.9.1');
  try {
    await row('left', 'gros.bin').click();
    await page.click('#to-right');
    await newestCopy((e) => e.label.startsWith('gros.bin') && e.cancel && e.fill > 0, 'the copy in progress');
    await page.locator('#copy-list .copy').first().locator('.copy-top a', { hasText: 'Annuler' }).click();
    const c = await newestCopy((e) => / · annulé$/.test(e.line), 'the cancelled copy');
    assert.match(c.line, /^0\/1 fichier · .* · annulé$/);
    assert.equal(c.cancel, false);
    assert.deepEqual(c.errors, []);
  } finally {
    pcs.fast();
  }
  assert.deepEqual(tree(path.join(right, 'boite')), []);
  assert.equal(await text(page, '#pane-right .pane-msg'), 'Dossier vide.');
  await shoot('cancelled');
  await page.click('#pane-right .up');
  await rowsAre('right', ['boite', 'Photos', 'a9.txt', 'b.txt', 'etat.txt', 'gros.bin'], 'the top level');
});

test('a folder dropped from the desktop: sub-folders first, then its files, one already there', async () => {
  asked.length = 0;
  answers.push(false);
  await dropOnRight({ name: 'Photos', children: [
    { name: 'index.txt', text: 'sommaire\n' },
    { name: '2023', children: [{ name: 'a.jpg', text: 'image a' }, { name: 'b.jpg', text: 'image b' }] },
    { name: '2024', children: [{ name: 'c.jpg', text: 'image c' }, { name: 'd.jpg', text: 'nouvelle image d' }] },
  ] });
  const c = await newestCopy((e) => /terminé/.test(e.line), 'the end of the upload');
  assert.deepEqual(asked, ['1 élément(s) existe(nt) déjà sur PC-DIRECTION (Photos).\n\n' +
    'OK : remplacer les fichiers existants.\nAnnuler : n\'envoyer que ce qui manque.']);
  assert.equal(c.label, 'Photos · ce PC → PC-DIRECTION');
  assert.match(c.line, /^5\/5 fichiers · 46 o \/ 46 o · 1 déjà présent · terminé$/);
  assert.deepEqual(c.errors, []);
  assert.deepEqual(tree(path.join(right, 'Photos')),
    ['2023/', '2023/a.jpg', '2023/b.jpg', '2024/', '2024/c.jpg', '2024/d.jpg', 'index.txt']);
  assert.equal(fs.readFileSync(path.join(right, 'Photos', '2023', 'b.jpg'), 'utf8'), 'image b');
  assert.equal(fs.readFileSync(path.join(right, 'Photos', '2024', 'd.jpg'), 'utf8'), 'déjà là\n');
  assert.equal(fs.statSync(path.join(right, 'Photos', 'index.txt')).mtimeMs, 1700000000000);
  await shoot('dropped-folder');
});

test('a running upload cancelled: "annulé", and nothing partial on the PC', async () => {
  const before = tree(right);
  pcs.slow('100.64.9.2', true);
  try {
    await dropOnRight({ name: 'video.bin', size: 4 * BIG });
    const running = await newestCopy((e) => e.label.startsWith('video.bin') && e.cancel && e.fill > 0,
      'the upload in progress');
    assert.equal(running.label, 'video.bin · ce PC → PC-DIRECTION');
    await page.locator('#copy-list .copy').first().locator('.copy-top a', { hasText: 'Annuler' }).click();
    const c = await newestCopy((e) => e.label.startsWith('video.bin') && / · annulé$/.test(e.line),
      'the cancelled upload');
    assert.equal(c.cancel, false);
    assert.deepEqual(c.errors, []);
  } finally {
    pcs.fast();
  }
  // The file server drops the cut upload's temporary file once the relay's end arrives.
  await until(() => JSON.stringify(tree(right)) === JSON.stringify(before), 15000,
    'the share as before the upload');
  await rowsAre('right', ['boite', 'Photos', 'a9.txt', 'b.txt', 'etat.txt', 'gros.bin'], 'no uploaded row');
});

test('"Masquer les copies terminées" empties the list of ended copies; a new one shows', async () => {
  assert.ok((await copies()).length >= 5, 'the session\'s copies are listed');
  await page.click('#hide-done');
  await until(async () => (await copies()).length === 0, 5000, 'an empty copies list');
  // The list stays empty across its refreshes, and a new copy appears alone.
  await row('left', 'a9.txt').click();
  answers.push(true);
  await page.click('#to-right');
  const c = await newestCopy((e) => e.label.startsWith('a9.txt') && /terminé$/.test(e.line), 'the new copy');
  assert.equal(c.line, '1/1 fichier · 5 o / 5 o · terminé');
  assert.equal((await copies()).length, 1);
});

test('back to the machines after the copies', async () => {
  const before = portal.requests.length;
  await page.click('#back');
  await until(() => page.url().endsWith('/'), 5000, 'the main page');
  await until(() => visible(page, '#main'), 5000, 'the list view');
  await until(async () => (await page.locator('.row[data-machine="41"]').count()) === 1, 5000, 'the machine list');
  assert.ok(portal.requests.slice(before).some((r) => r.path === '/api/v1/sites'));
});

test('no script error on the page', () => {
  assert.deepEqual(page.errors, []);
});
