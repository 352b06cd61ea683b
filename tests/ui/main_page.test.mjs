// The main window page in Chromium against the real Varlo: sign-in with the VPN step,
// the machine list, its menus and keyboard use, the machine actions and the updates
// sheet. Screenshots of each view in both colour schemes go to $VARLO_UI_SHOTS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  Portal, Service, Programs, startVarlo, launchBrowser, openPage, tempRoot, text, visible, until,
  PASSWORD, CODE, shootBoth
} from './harness.mjs';

const now = Math.floor(Date.now() / 1000);
const YESTERDAY = now - 86400;
const RECENT = now - 60;

const SITES = {
  user: { email: 'camille@varlo.example', name: 'Camille Martin', role: 'tech' },
  sites: [
    {
      id: 1, name: 'Mairie de Lyon', client: 'Ville de Lyon', address: '1 place de la Comédie',
      machines: [
        { id: 7, name: 'PC-ACCUEIL', kind: 'pc', vpnIp: '100.64.1.7', lanIp: '192.168.1.20', state: 'online',
          rustdeskId: '123456789', os: 'Windows 11 Pro', mac: 'AA:BB:CC:DD:EE:01', notes: "Poste de l'accueil", files: true },
        { id: 8, name: 'SRV-SALLE', kind: 'serveur', vpnIp: '100.64.1.8', state: 'sleep', powerAt: YESTERDAY, wake: '' },
        { id: 9, name: 'NAS-ARCHIVES', kind: 'nas', lanIp: '192.168.1.30', state: 'off', powerAt: RECENT,
          wake: 'Aucun relais en ligne sur ce site' },
        { id: 10, name: 'Caméra hall', kind: 'camera', lanIp: '192.168.1.40', state: 'offline', rustdeskId: 'cam-01',
          lastSeen: RECENT },
        { id: 11, name: 'Switch baie', kind: 'reseau', lanIp: '192.168.1.2', state: 'waking', wake: '' },
        { id: 12, name: 'Projecteur', kind: 'projo', state: 'unknown' },
      ],
    },
    { id: 2, name: 'École Jules Ferry', client: 'Ville de Lyon', machines: [
      { id: 20, name: 'PC-DIRECTION', kind: 'pc', vpnIp: '100.64.2.20', state: 'online' },
    ] },
    { id: 3, name: 'Salle polyvalente', machines: [] },
  ],
};

const STATUS = {
  components: [
    { name: 'netbird', label: 'NetBird (VPN)', installed: '0.28.4', approved: '0.29.0', state: 'outdated' },
    { name: 'rustdesk', label: 'RustDesk', installed: '1.3.1', approved: '1.3.1', state: 'ok' },
    { name: 'tightvnc', label: 'TightVNC', installed: '', approved: '2.8.81', state: 'missing' },
    { name: 'varlo', label: 'Varlo', installed: '0.6.0', approved: '0.6.1', state: 'outdated' },
  ],
  busy: false, checkedAt: now - 300, source: 'cache', auto: true,
};

const BUSY = {
  ...STATUS,
  busy: true,
  components: STATUS.components.map((c) => (c.name === 'varlo' ? { ...c, state: 'updating' } : c)),
};

const paris = (opts) => new Intl.DateTimeFormat('fr-FR', { timeZone: 'Europe/Paris', ...opts });
function titleTime(seconds) {
  const d = new Date(seconds * 1000);
  const day = paris({ day: '2-digit', month: '2-digit' });
  const hm = paris({ hour: '2-digit', minute: '2-digit' }).format(d);
  return day.format(d) === day.format(new Date()) ? hm : day.format(d) + ' ' + hm;
}

let root;
let portal;
let service;
let programs;
let varlo;
let browser;
let page;

// Both colour schemes of what the page shows now.
const shoot = (name) => shootBoth(page, 'main', name);

// The toast shows `want`. The page's timers are stopped, so an earlier toast may still
// be there: wait up to 5 seconds for the text, then compare.
async function expectToast(want) {
  try {
    await until(async () => (await visible(page, '#toast')) && (await text(page, '#toast')) === want, 5000, 'the toast');
  } catch (e) {
    // compared below
  }
  assert.equal(await text(page, '#toast'), want);
}

async function openMenu(id) {
  await page.click('.row[data-machine="' + id + '"]');
  await until(() => visible(page, '#ctx'), 5000, 'the machine menu');
}

async function menuEntries() {
  return page.$$eval('#ctx .item', (items) => items.map((b) => [
    b.dataset.action, b.textContent, b.getAttribute('aria-disabled') !== 'true', b.title,
  ]));
}

async function closeMenus() {
  await page.keyboard.press('Escape');
  await until(async () => !(await visible(page, '#ctx')), 5000, 'the menu to close');
}

async function signIn() {
  await page.fill('#email', '  camille@varlo.example ');
  await page.fill('#password', PASSWORD);
  await page.fill('#code', '123 456');
  await page.click('#login-form button[type=submit]');
  await until(() => visible(page, '#main'), 5000, 'the list view');
  await until(async () => (await page.locator('#sites .site').count()) === 3, 5000, 'the site cards');
}

before(async () => {
  root = tempRoot('main');
  portal = await new Portal(SITES).start();
  service = await new Service(STATUS).start();
  programs = new Programs(root);
  programs.install('netbird');
  programs.install('xdg-open');
  varlo = await startVarlo(root, portal.url, programs);
  browser = await launchBrowser();
  page = await openPage(browser, 'light');
  await page.clock.install();
});

after(async () => {
  await browser?.close();
  await varlo?.stop();
  await service?.stop();
  await portal?.stop();
});

test('sign-in view: the VPN step while the portal is unreachable', async () => {
  portal.reachable = false;
  await page.goto(varlo.address);
  await until(() => visible(page, '#login'), 5000, 'the sign-in view');
  assert.equal(await page.title(), 'Varlo');
  assert.equal(await visible(page, '#menu-btn'), false);
  assert.equal(await text(page, '#portal-url'), portal.url.replace('http://', ''));
  await until(() => visible(page, '#vpn-step'), 5000, 'the VPN step');
  assert.equal(await text(page, '#vpn-step h2'), '1. Connecter ce PC au réseau Varlo');
  assert.equal(await text(page, '#vpn-step-text'),
    "Ton navigateur va s'ouvrir sur la connexion Varlo : saisis ton compte et ton code de double authentification, puis reviens ici.");
  assert.equal(await visible(page, '#vpn-step-btn'), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'email');
  await shoot('signin-vpn');

  // Without NetBird the step explains that the service installs it, and has no button.
  programs.remove('netbird');
  await page.clock.runFor(3000);
  await until(async () => (await text(page, '#vpn-step-text')).startsWith('Installation'), 5000, 'the text without NetBird');
  assert.equal(await text(page, '#vpn-step-text'), 'Installation du VPN en cours par le service Varlo, environ une minute…');
  assert.equal(await visible(page, '#vpn-step-btn'), false);

  // With NetBird back, its button starts "netbird up".
  programs.install('netbird');
  await page.clock.runFor(3000);
  await until(() => visible(page, '#vpn-step-btn'), 5000, 'the VPN button');
  await page.click('#vpn-step-btn');
  await expectToast('Connexion VPN : termine-la dans ton navigateur.');
  await until(() => programs.calls('netbird').length === 1, 5000, 'netbird to start');
  assert.match(programs.calls('netbird')[0], /^up --management-url \S+$/);

  // Once the portal answers, the step goes away at the next check.
  portal.reachable = true;
  await page.clock.runFor(3000);
  await until(async () => !(await visible(page, '#vpn-step')), 5000, 'the VPN step to hide');
});

test('sign-in: a refused code is shown and the code field is ready again', async () => {
  await page.fill('#email', 'camille@varlo.example');
  await page.fill('#password', PASSWORD);
  await page.fill('#code', '654321');
  await page.click('#login-form button[type=submit]');
  await until(() => visible(page, '#login-error'), 5000, 'the error line');
  assert.equal(await text(page, '#login-error'), 'Identifiants ou code incorrects.');
  assert.equal(await page.inputValue('#code'), '');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'code');
  assert.equal(await page.isEnabled('#login-form button[type=submit]'), true);
  await shoot('signin-error');
});

test('sign-in sends the trimmed address and the code without blanks, then lists', async () => {
  await signIn();
  const login = portal.requested('POST', '/api/v1/login').at(-1);
  const body = JSON.parse(login.body);
  assert.equal(body.email, 'camille@varlo.example');
  assert.equal(body.code, CODE);
  assert.equal(await page.inputValue('#password'), '');
  assert.equal(await visible(page, '#menu-btn'), true);
  assert.equal(await text(page, '#user-name'), 'Camille Martin');
  assert.equal(await text(page, '#net-state'), 'Connecté au réseau Varlo · 2/7 machines en ligne');
  assert.match(await text(page, '#updated'), /^Mis à jour à \d\d:\d\d:\d\d$/);
  assert.equal(await page.getAttribute('#filter', 'placeholder'), 'Rechercher une machine');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'filter');
  await until(async () => (await page.getAttribute('#power', 'class')).includes('on'), 5000, 'the power tile');
});

test('the list: site cards, rows, state texts and titles', async () => {
  const heads = await page.$$eval('#sites .site-head', (hs) => hs.map((h) => [
    h.querySelector('.site-name').textContent, h.querySelector('.site-count').textContent,
    h.querySelector('.dot').className, h.title,
  ]));
  assert.deepEqual(heads, [
    ['Mairie de Lyon', '1/6', 'dot online', 'Ville de Lyon · 1 place de la Comédie'],
    ['École Jules Ferry', '1/1', 'dot online', 'Ville de Lyon'],
    ['Salle polyvalente', '0/0', 'dot off', ''],
  ]);
  assert.equal(await text(page, '#sites .site:nth-child(3) .site-empty'), 'Aucune machine dans ce site.');

  const rows = await page.$$eval('#sites .row', (rs) => rs.map((r) => [
    r.dataset.machine, r.querySelector('.m-name').textContent, r.querySelector('.m-state')?.textContent ?? '',
    r.querySelector('.m-addr').textContent, r.classList.contains('dim'), r.querySelector('.dot').className, r.title,
  ]));
  assert.deepEqual(rows, [
    ['7', 'PC-ACCUEIL', '', '100.64.1.7', false, 'dot online', 'Connectée'],
    ['8', 'SRV-SALLE', 'en veille', '100.64.1.8', true, 'dot sleep',
      'En veille depuis ' + titleTime(YESTERDAY) + ' · clic pour la réveiller'],
    ['9', 'NAS-ARCHIVES', 'éteinte', '192.168.1.30', true, 'dot off', 'Éteinte depuis ' + titleTime(RECENT)],
    ['10', 'Caméra hall', '', '192.168.1.40', true, 'dot off',
      'Déconnectée · vue pour la dernière fois ' + titleTime(RECENT)],
    ['11', 'Switch baie', 'réveil…', '192.168.1.2', true, 'dot waking',
      "Réveil demandé, elle revient sur le VPN d'ici une à deux minutes"],
    ['12', 'Projecteur', '', '', false, 'dot unknown', 'Hors VPN'],
    ['20', 'PC-DIRECTION', '', '100.64.2.20', false, 'dot online', 'Connectée'],
  ]);
  assert.match(titleTime(YESTERDAY), /^\d\d\/\d\d \d\d:\d\d$/);
  await shoot('list');
});

test('the filter: addresses and site names, collapsed sites shown while it is active', async () => {
  await page.click('.site-head[data-site="1"]');
  await until(async () => (await page.locator('.site.collapsed').count()) === 1, 5000, 'the site to collapse');
  assert.deepEqual(await page.evaluate(() => localStorage.getItem('closed')), '[1]');

  await page.fill('#filter', '100.64');
  const shown = await page.$$eval('#sites .row', (rs) => rs.map((r) => r.dataset.machine));
  assert.deepEqual(shown, ['7', '8', '20']);
  assert.equal(await page.locator('.site.collapsed').count(), 0);
  assert.equal(await page.locator('#sites .site').count(), 2);

  await page.fill('#filter', 'jules');
  assert.deepEqual(await page.$$eval('#sites .row', (rs) => rs.map((r) => r.dataset.machine)), ['20']);

  await page.fill('#filter', 'zzz');
  assert.equal(await text(page, '#sites .empty'), 'Aucune machine ne correspond.');

  await page.fill('#filter', '');
  assert.equal(await page.locator('.site.collapsed').count(), 1);

  // The choice outlives a reload of the page.
  await page.reload();
  await until(async () => (await page.locator('#sites .site').count()) === 3, 5000, 'the list after reload');
  assert.equal(await page.locator('.site.collapsed').count(), 1);
  await page.click('.site-head[data-site="1"]');
  assert.equal(await page.locator('.site.collapsed').count(), 0);
});

const NO_RD = "RustDesk n'est pas installé";
const NO_VPN = "Pas d'adresse VPN";

// machine id → entries [action, label, enabled, tooltip] without and with RustDesk.
const MENUS = [
  [7, false, [
    ['control', 'Prendre le contrôle', false, NO_RD],
    ['files', 'Transférer des fichiers', true, ''],
    ['rdp', 'Bureau à distance Windows', true, ''],
    ['copy', "Copier l'adresse VPN", true, ''],
  ]],
  [8, false, [
    ['wake', 'Réveiller (Wake-on-LAN)', true, ''],
    ['control', 'Prendre le contrôle', false, NO_RD],
    ['files', 'Transférer des fichiers (RustDesk)', false, NO_RD],
    ['rdp', 'Bureau à distance Windows', true, ''],
    ['shares', 'Ouvrir les dossiers partagés', true, ''],
    ['web', 'Ouvrir sa page web', true, ''],
    ['copy', "Copier l'adresse VPN", true, ''],
  ]],
  [9, false, [
    ['wake', 'Démarrer (Wake-on-LAN)', false, 'Aucun relais en ligne sur ce site'],
    ['shares', 'Ouvrir les dossiers partagés', false, NO_VPN],
    ['web', 'Ouvrir DSM (page web)', true, ''],
    ['copy', "Copier l'adresse VPN", false, NO_VPN],
  ]],
  [10, false, [
    ['control', 'Prendre le contrôle', false, NO_RD],
    ['files', 'Transférer des fichiers (RustDesk)', false, NO_RD],
    ['web', 'Ouvrir sa page web', true, ''],
    ['copy', "Copier l'adresse VPN", false, NO_VPN],
  ]],
  [11, false, [
    ['wake', 'Réveiller (Wake-on-LAN)', true, ''],
    ['web', 'Ouvrir sa page web', true, ''],
    ['copy', "Copier l'adresse VPN", false, NO_VPN],
  ]],
  [12, false, [
    ['web', 'Ouvrir sa page web', false, 'Aucune adresse'],
    ['copy', "Copier l'adresse VPN", false, NO_VPN],
  ]],
  [20, false, [
    ['control', 'Prendre le contrôle', false, NO_RD],
    ['files', 'Transférer des fichiers (RustDesk)', false, NO_RD],
    ['rdp', 'Bureau à distance Windows', true, ''],
    ['copy', "Copier l'adresse VPN", true, ''],
  ]],
  [8, true, [
    ['wake', 'Réveiller (Wake-on-LAN)', true, ''],
    ['control', 'Prendre le contrôle', true, ''],
    ['files', 'Transférer des fichiers (RustDesk)', true, ''],
    ['rdp', 'Bureau à distance Windows', true, ''],
    ['shares', 'Ouvrir les dossiers partagés', true, ''],
    ['web', 'Ouvrir sa page web', true, ''],
    ['copy', "Copier l'adresse VPN", true, ''],
  ]],
  [10, true, [
    ['control', 'Prendre le contrôle', true, ''],
    ['files', 'Transférer des fichiers (RustDesk)', true, ''],
    ['web', 'Ouvrir sa page web', true, ''],
    ['copy', "Copier l'adresse VPN", false, NO_VPN],
  ]],
];

test('the machine menu: entries by kind, state and RustDesk', async () => {
  for (const rustdesk of [false, true]) {
    if (rustdesk) {
      programs.install('rustdesk');
      await page.reload();
      await until(async () => (await page.locator('#sites .row').count()) === 7, 5000, 'the list');
    }
    for (const [id, withRustdesk, want] of MENUS) {
      if (withRustdesk !== rustdesk) continue;
      await openMenu(id);
      assert.deepEqual(await menuEntries(), want, 'menu of machine ' + id + (rustdesk ? ' with RustDesk' : ''));
      if (id === 7) {
        assert.equal(await text(page, '#ctx .menu-title'), 'PC-ACCUEIL');
        const details = await page.$$eval('#ctx .detail', (ds) => ds.map((d) => d.textContent));
        assert.deepEqual(details, ['VPN : 100.64.1.7', 'Réseau local : 192.168.1.20', 'RustDesk : 123456789',
          'MAC : AA:BB:CC:DD:EE:01', 'Système : Windows 11 Pro']);
        assert.equal(await text(page, '#ctx .notes'), "Poste de l'accueil");
        if (!rustdesk) await shoot('menu');
      }
      if (id === 12) assert.equal(await page.locator('#ctx .details').count(), 0);
      await closeMenus();
    }
  }
});

test('keyboard: Enter and Space open the menu on its first enabled entry, Escape closes it', async () => {
  programs.remove('rustdesk');
  await page.reload();
  await until(async () => (await page.locator('#sites .row').count()) === 7, 5000, 'the list');
  await page.focus('.row[data-machine="7"]');
  await page.keyboard.press('Enter');
  await until(() => visible(page, '#ctx'), 5000, 'the menu');
  // "Prendre le contrôle" is disabled without RustDesk: the focus skips it.
  assert.equal(await page.evaluate(() => document.activeElement.dataset.action), 'files');
  const row = await page.locator('.row[data-machine="7"]').boundingBox();
  const menu = await page.locator('#ctx').boundingBox();
  assert.ok(Math.abs(menu.x - (row.x + 24)) < 1 && Math.abs(menu.y - (row.y + row.height)) < 1, 'placed under the row');
  assert.equal(await page.locator('.row.active').count(), 1);
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.action), 'rdp');
  await page.keyboard.press('Escape');
  await until(async () => !(await visible(page, '#ctx')), 5000, 'the menu to close');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.machine), '7');
  assert.equal(await page.locator('.row.active').count(), 0);

  await page.keyboard.press('ArrowDown');
  await page.keyboard.press(' ');
  await until(() => visible(page, '#ctx'), 5000, 'the menu');
  assert.equal(await text(page, '#ctx .menu-title'), 'SRV-SALLE');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.action), 'wake');

  // A click elsewhere closes it as well.
  await page.mouse.click(200, 660);
  await until(async () => !(await visible(page, '#ctx')), 5000, 'the menu to close');
});

test('actions: wake, remote control, web page, copy of the address', async () => {
  programs.install('rustdesk');
  await page.reload();
  await until(async () => (await page.locator('#sites .row').count()) === 7, 5000, 'the list');
  const listed = portal.requested('GET', '/api/v1/sites').length;
  await openMenu(8);
  await page.click('#ctx .item[data-action="wake"]');
  await expectToast("Réveil demandé : compte une à deux minutes avant qu'elle revienne sur le VPN.");
  assert.equal(portal.requested('POST', '/api/v1/machines/8/wake').length, 1);
  await page.clock.runFor(1500);
  await until(() => portal.requested('GET', '/api/v1/sites').length > listed, 5000, 'the list again');

  await openMenu(7);
  await page.click('#ctx .item[data-action="control"]');
  await expectToast('RustDesk se lance…');
  await until(() => programs.calls('rustdesk').length === 1, 5000, 'rustdesk to start');
  assert.equal(programs.calls('rustdesk')[0], '--connect 123456789');

  await openMenu(11);
  await page.click('#ctx .item[data-action="web"]');
  await expectToast('Ouverture dans le navigateur…');
  await until(() => programs.calls('xdg-open').length === 1, 5000, 'the browser to open');
  assert.equal(programs.calls('xdg-open')[0], 'http://192.168.1.2');

  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(varlo.address).origin });
  await openMenu(7);
  await page.click('#ctx .item[data-action="copy"]');
  await expectToast('Adresse copiée : 100.64.1.7');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '100.64.1.7');

  // A disabled entry does nothing.
  await openMenu(12);
  assert.equal(await page.isDisabled('#ctx .item[data-action="web"]'), true);
  await page.click('#ctx .item[data-action="web"]', { force: true });
  assert.equal(await visible(page, '#ctx'), true);
  await closeMenus();
});

test('the updates sheet: banner, states, installation and the self-update notice', async () => {
  assert.equal(await text(page, '#upd-banner'), 'Mises à jour disponibles : NetBird, TightVNC, Varlo');
  await page.click('#upd-banner');
  await until(() => visible(page, '#updates'), 5000, 'the sheet');
  await until(async () => (await page.locator('#upd-list .upd-row').count()) === 4, 5000, 'the rows');
  const rows = await page.$$eval('#upd-list .upd-row', (rs) => rs.map((r) => [
    r.querySelector('b').textContent, r.querySelector('.pill').textContent, r.querySelector('.upd-ver').textContent,
  ]));
  assert.deepEqual(rows, [
    ['NetBird (VPN)', 'à mettre à jour', 'Installée : 0.28.4 · validée : 0.29.0'],
    ['RustDesk', 'à jour', 'Installée : 1.3.1 · validée : 1.3.1'],
    ['TightVNC', 'à installer', 'Installée : – · validée : 2.8.81'],
    ['Varlo', 'à mettre à jour', 'Installée : 0.6.0 · validée : 0.6.1'],
  ]);
  assert.equal(await text(page, '#upd-meta'),
    'Vérifié à ' + paris({ hour: '2-digit', minute: '2-digit' }).format(new Date(STATUS.checkedAt * 1000)) +
    ' · source : dernière liste connue · mises à jour automatiques');
  assert.equal(await text(page, '#upd-apply'), 'Mettre à jour');
  assert.ok(service.requests.some((r) => r.method === 'POST' && r.path === '/check' && r.xVarlo === '1'));
  await shoot('updates');

  service.afterUpdate = BUSY;
  await page.click('#upd-apply');
  await until(() => visible(page, '#self-update'), 5000, 'the self-update notice');
  await until(async () => (await text(page, '#upd-apply')) === 'Installation en cours…', 5000, 'the busy button');
  assert.equal(await page.isDisabled('#upd-apply'), true);
  assert.equal(await text(page, '#self-update h2'), 'Mise à jour de Varlo en cours');
  await shoot('self-update');

  // The service goes away while it installs: the next look shows its error, the notice stays.
  await service.stop();
  await page.clock.runFor(3000);
  await until(() => visible(page, '#upd-error'), 5000, 'the error line');
  assert.equal(await text(page, '#upd-error'), 'Le service Varlo ne répond pas. Il est installé avec l\'installeur Varlo.');
  assert.equal(await page.isDisabled('#upd-apply'), true);
  assert.equal(await visible(page, '#upd-banner'), false);
  assert.equal(await visible(page, '#self-update'), true);
});

test('application menu: refresh after the session ended, then sign out', async () => {
  await page.reload();
  await until(() => visible(page, '#main'), 5000, 'the list view');
  await page.click('#menu-btn');
  const cmds = await page.$$eval('#app-menu .item', (is) => is.map((i) => [i.dataset.cmd, i.textContent, i.title]));
  assert.deepEqual(cmds, [
    ['refresh', 'Actualiser', ''], ['portal', 'Ouvrir le portail', ''], ['updates', 'Mises à jour', ''],
    ['logout', 'Se déconnecter', ''],
    ['quit', 'Quitter Varlo', "Ferme Varlo complètement. La croix de la fenêtre le range à côté de l'horloge."],
  ]);
  await shoot('app-menu');
  await page.click('#app-menu .item[data-cmd="portal"]');
  await until(() => programs.calls('xdg-open').length === 2, 5000, 'the portal to open');
  assert.equal(programs.calls('xdg-open')[1], portal.url);

  // A listing refused by the portal keeps the list, greys the tile and offers the VPN.
  portal.sitesFailure = { status: 500, error: 'Base des sites indisponible.' };
  await page.click('#menu-btn');
  await page.click('#app-menu .item[data-cmd="refresh"]');
  await until(async () => (await text(page, '#net-state')) === 'Base des sites indisponible.', 5000, 'the network line');
  assert.equal((await page.getAttribute('#power', 'class')).includes('on'), false);
  assert.equal(await page.locator('#sites .row').count(), 7);
  assert.equal(await visible(page, '#vpn-btn'), true);
  await shoot('list-error');
  await page.click('#vpn-btn');
  await expectToast('NetBird ouvre la page de connexion dans ton navigateur…');
  await until(() => programs.calls('netbird').length === 2, 5000, 'netbird to start');
  portal.sitesFailure = null;
  await page.click('#menu-btn');
  await page.click('#app-menu .item[data-cmd="refresh"]');
  await until(async () => (await page.getAttribute('#power', 'class')).includes('on'), 5000, 'the power tile');
  assert.equal(await visible(page, '#vpn-btn'), false);

  const token = portal.token;
  portal.token = 'autre-jeton';
  await page.click('#menu-btn');
  await page.click('#app-menu .item[data-cmd="refresh"]');
  await until(() => visible(page, '#login'), 5000, 'the sign-in view');
  assert.equal(await text(page, '#login-error'), 'Session expirée, reconnecte-toi.');
  assert.equal(await visible(page, '#menu-btn'), false);

  portal.token = token;
  await signIn();
  await page.click('#menu-btn');
  await page.click('#app-menu .item[data-cmd="logout"]');
  await until(() => visible(page, '#login'), 5000, 'the sign-in view');
  assert.equal(await visible(page, '#login-error'), false);
  assert.equal(portal.requested('POST', '/api/v1/logout').length, 1);
});

test('no script error on the page', () => {
  assert.deepEqual(page.errors, []);
});

test('quit ends the program', async () => {
  if (!(await visible(page, '#main'))) await signIn();
  await page.click('#menu-btn');
  await page.click('#app-menu .item[data-cmd="quit"]');
  await until(() => varlo.child.exitCode !== null || varlo.child.signalCode !== null, 10000, 'Varlo to end');
});
