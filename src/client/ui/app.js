// Main window: sign-in, the machine list with its menus, the updates sheet.
import {
  api, toast, toastError, setToastTimes, fmtWhen, fmtHM, fmtHMS, h, $, icon, hasIcon,
  placeMenu, menuKeys,
} from './common.js';

const REFRESH_MS = 15000;
const UPDATES_MS = 10 * 60 * 1000;
const BUSY_MS = 3000;
const REACH_MS = 3000;

setToastTimes(3000, 6000);

let state = { rustdesk: false, portal: '' };
let data = null;
let listTimer = 0;
let updatesTimer = 0;
let busyTimer = 0;
let reachTimer = 0;
let listGen = 0;        // bumped when the list view is left; late answers are dropped
let updStatus = null;   // last status shown in the updates sheet
let ctxMachine = null;  // machine whose menu is open

// ---------------------------------------------------------------- start

async function start() {
  $('menu-btn').append(icon('dots'));
  $('power').append(icon('power'));
  wire();
  try {
    state = await api('/api/state');
  } catch (e) {
    toastError(e);
    return;
  }
  $('portal-url').textContent = String(state.portal || '').replace(/^https?:\/\//, '');
  if (state.loggedIn) startList();
  else showLogin('');
  if (state.updated) toast('Varlo est à jour (version ' + state.version + ').');
}

function showView(name) {
  $('login').hidden = name !== 'login';
  $('main').hidden = name !== 'main';
  $('menu-btn').hidden = name !== 'main';
  if (name !== 'main') closeMenus();
}

// ---------------------------------------------------------------- sign-in

function showLogin(message) {
  clearInterval(listTimer);
  listTimer = 0;
  listGen++;
  data = null;
  showView('login');
  reachCheck();
  const err = $('login-error');
  err.textContent = message || '';
  err.hidden = !message;
  $('email').focus();
}

async function submitLogin(ev) {
  ev.preventDefault();
  const form = $('login-form');
  const btn = form.querySelector('button[type=submit]');
  const err = $('login-error');
  err.hidden = true;
  btn.disabled = true;
  try {
    await api('/api/login', {
      email: $('email').value.trim(),
      password: $('password').value,
      code: $('code').value.replace(/\s+/g, ''),
    });
    $('password').value = '';
    $('code').value = '';
    startList();
  } catch (e) {
    err.textContent = e.message;
    err.hidden = false;
    $('code').value = '';
    $('code').focus();
  } finally {
    btn.disabled = false;
  }
}

async function reachCheck() {
  clearTimeout(reachTimer);
  reachTimer = 0;
  if ($('login').hidden) return;
  let r;
  try {
    r = await api('/api/reach');
  } catch (e) {
    r = { reachable: true, netbird: true };
  }
  if ($('login').hidden) return;
  const step = $('vpn-step');
  if (r.reachable) {
    step.hidden = true;
    const err = $('login-error');
    if (err.textContent.startsWith('Portail injoignable')) err.hidden = true;
    return;
  }
  step.hidden = false;
  if (r.netbird) {
    $('vpn-step-btn').hidden = false;
    $('vpn-step-text').textContent = "Ton navigateur va s'ouvrir sur la connexion Varlo : saisis ton compte et ton code de double authentification, puis reviens ici.";
  } else {
    $('vpn-step-btn').hidden = true;
    $('vpn-step-text').textContent = 'Installation du VPN en cours par le service Varlo, environ une minute…';
  }
  clearTimeout(reachTimer);
  reachTimer = setTimeout(reachCheck, REACH_MS);
}

async function vpnAction(okText, btn) {
  if (btn) btn.disabled = true;
  try {
    await api('/api/action', { action: 'vpn' });
    toast(okText);
  } catch (e) {
    toastError(e);
  } finally {
    if (btn) btn.disabled = false;
  }
}

// ---------------------------------------------------------------- list

function startList() {
  clearTimeout(reachTimer);
  reachTimer = 0;
  showView('main');
  // Ready to type a machine's name, unless the technician is already somewhere.
  if (!document.activeElement || document.activeElement === document.body ||
      $('login').contains(document.activeElement)) {
    $('filter').focus();
  }
  refresh();
  loadUpdates(true);
  clearInterval(listTimer);
  clearInterval(updatesTimer);
  listTimer = setInterval(refresh, REFRESH_MS);
  updatesTimer = setInterval(() => loadUpdates(true), UPDATES_MS);
}

async function refresh() {
  const gen = listGen;
  let answer;
  try {
    answer = await api('/api/sites');
  } catch (e) {
    if (gen !== listGen) return;
    if (e.status === 401) {
      showLogin(e.message);
      return;
    }
    $('power').classList.remove('on');
    $('net-state').textContent = e.message;
    $('net-state').classList.add('bad');
    $('vpn-btn').hidden = !(state.netbird && e.status === 502);
    return;
  }
  if (gen !== listGen) return;
  data = answer;
  $('power').classList.add('on');
  $('net-state').classList.remove('bad');
  $('vpn-btn').hidden = true;
  render();
}

function readClosed() {
  try {
    const v = JSON.parse(localStorage.getItem('closed') || '[]');
    return Array.isArray(v) ? v : [];
  } catch (e) {
    return [];
  }
}

function writeClosed(list) {
  try {
    localStorage.setItem('closed', JSON.stringify(list));
  } catch (e) {
    // storage refused: the choice lasts until the next render only
  }
}

function sitesOf(d) {
  return d && Array.isArray(d.sites) ? d.sites : [];
}

function machinesOf(site) {
  return Array.isArray(site.machines) ? site.machines : [];
}

function render() {
  if (!data) return;
  const user = data.user || {};
  $('user-name').textContent = user.name || user.email || '';
  let online = 0;
  let all = 0;
  for (const s of sitesOf(data)) {
    for (const m of machinesOf(s)) {
      all++;
      if (m.state === 'online') online++;
    }
  }
  $('net-state').textContent = 'Connecté au réseau Varlo · ' + online + '/' + all + ' machine' +
    (all > 1 ? 's' : '') + ' en ligne';
  $('updated').textContent = 'Mis à jour à ' + fmtHMS(new Date());

  const filter = $('filter').value.trim().toLowerCase();
  const closed = readClosed();
  const box = $('sites');
  const focusedId = document.activeElement && document.activeElement.dataset
    ? document.activeElement.dataset.machine : undefined;
  const focusedSite = document.activeElement && document.activeElement.dataset
    ? document.activeElement.dataset.site : undefined;
  const frag = document.createDocumentFragment();
  let shown = 0;
  for (const site of sitesOf(data)) {
    const machines = machinesOf(site);
    const siteName = String(site.name || '');
    const matching = filter
      ? machines.filter((m) => matches(m, siteName, filter))
      : machines;
    if (filter && !matching.length) continue;
    shown++;
    frag.append(siteCard(site, machines, matching, !filter && closed.includes(site.id)));
  }
  if (!shown) {
    frag.append(h('p.empty', {
      text: filter ? 'Aucune machine ne correspond.'
        : 'Aucun site pour ce compte. Les sites et machines se déclarent sur le portail.',
    }));
  }
  box.replaceChildren(frag);
  if (focusedId !== undefined) {
    const row = box.querySelector('.row[data-machine="' + cssEscape(focusedId) + '"]');
    if (row) row.focus();
  } else if (focusedSite !== undefined) {
    const head = box.querySelector('.site-head[data-site="' + cssEscape(focusedSite) + '"]');
    if (head) head.focus();
  }
  if (ctxMachine && !$('ctx').hidden) {
    const row = box.querySelector('.row[data-machine="' + cssEscape(String(ctxMachine.id)) + '"]');
    if (row) row.classList.add('active');
  }
}

function cssEscape(s) {
  return window.CSS && CSS.escape ? CSS.escape(s) : String(s).replace(/["\\]/g, '\\$&');
}

function matches(m, siteName, filter) {
  for (const v of [m.name, m.vpnIp, m.lanIp, siteName]) {
    if (v && String(v).toLowerCase().includes(filter)) return true;
  }
  return false;
}

function siteCard(site, machines, matching, collapsed) {
  const online = machines.filter((m) => m.state === 'online').length;
  const tip = [site.client, site.address].filter((v) => v).join(' · ');
  const head = h('button.site-head', {
    type: 'button', title: tip || undefined, 'aria-expanded': String(!collapsed),
    'data-site': String(site.id),
  },
  h('span.dot.' + (online ? 'online' : 'off')),
  h('span.site-name', { text: site.name || '' }),
  h('span.site-count', { text: online + '/' + machines.length }),
  icon('chevron', 'chev'));
  head.addEventListener('click', () => toggleSite(site.id));
  const card = h('section.site' + (collapsed ? '.collapsed' : ''), null, head);
  if (!collapsed) {
    const body = h('div.site-body');
    if (!machines.length) body.append(h('p.site-empty', { text: 'Aucune machine dans ce site.' }));
    for (const m of matching) body.append(machineRow(m));
    card.append(body);
  }
  return card;
}

function toggleSite(id) {
  let closed = readClosed();
  if (closed.includes(id)) closed = closed.filter((c) => c !== id);
  else closed.push(id);
  writeClosed(closed);
  render();
}

const STATE_TEXT = { sleep: 'en veille', off: 'éteinte', waking: 'réveil…' };
const DIMMED = ['offline', 'sleep', 'off', 'waking'];

function dotClass(st) {
  if (st === 'online' || st === 'sleep' || st === 'waking' || st === 'unknown') return st;
  return 'off';
}

function machineRow(m) {
  const st = String(m.state || '');
  const kind = hasIcon(m.kind) && KINDS.includes(m.kind) ? m.kind : 'autre';
  const row = h('div.row' + (DIMMED.includes(st) ? '.dim' : ''), {
    tabindex: '0', role: 'button', 'aria-haspopup': 'menu', title: stateTitle(m),
    'data-machine': String(m.id),
  },
  h('span.dot.' + dotClass(st)),
  icon(kind, 'kind'),
  h('span.m-name', { text: m.name || '' }),
  STATE_TEXT[st] ? h('span.m-state' + (st === 'off' ? '.grey' : ''), { text: STATE_TEXT[st] }) : null,
  h('span.m-addr', { text: m.vpnIp || m.lanIp || '' }));
  row.addEventListener('click', (e) => openCtx(m, row, e.clientX, e.clientY));
  row.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    openCtx(m, row, e.clientX, e.clientY);
  });
  row.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      const r = row.getBoundingClientRect();
      openCtx(m, row, r.left + 24, r.bottom, true);
    }
  });
  return row;
}

const KINDS = ['pc', 'camera', 'serveur', 'nas', 'reseau', 'autre'];

function stateTitle(m) {
  switch (m.state) {
    case 'online':
      return 'Connectée';
    case 'sleep':
      return 'En veille' + (m.powerAt ? ' depuis ' + fmtWhen(m.powerAt) : '') +
        (m.wake === '' ? ' · clic pour la réveiller' : '');
    case 'off':
      return 'Éteinte' + (m.powerAt ? ' depuis ' + fmtWhen(m.powerAt) : '') +
        (m.wake === '' ? ' · clic pour la démarrer' : '');
    case 'waking':
      return "Réveil demandé, elle revient sur le VPN d'ici une à deux minutes";
    case 'offline':
      return 'Déconnectée' + (m.lastSeen ? ' · vue pour la dernière fois ' + fmtWhen(m.lastSeen) : '');
    default:
      return 'Hors VPN';
  }
}

// ---------------------------------------------------------------- machine menu

// The entries of a machine's menu: [action, label, enabled, tooltip when disabled].
function menuEntries(m, rustdesk) {
  const kind = m.kind;
  const pcLike = kind === 'pc' || kind === 'serveur' || !!m.rustdeskId;
  const target = !!(m.rustdeskId || m.vpnIp);
  const rdReason = !rustdesk ? "RustDesk n'est pas installé" : 'Ni ID RustDesk ni adresse VPN';
  const rdOk = rustdesk && target;
  const out = [];
  if (m.wake !== undefined && m.wake !== null && m.state !== 'online') {
    out.push(['wake', m.state === 'off' ? 'Démarrer (Wake-on-LAN)' : 'Réveiller (Wake-on-LAN)',
      m.wake === '', String(m.wake)]);
  }
  if (pcLike) out.push(['control', 'Prendre le contrôle', rdOk, rdReason]);
  if (m.files === true) out.push(['files', 'Transférer des fichiers', true, '']);
  else if (pcLike) out.push(['files', 'Transférer des fichiers (RustDesk)', rdOk, rdReason]);
  if (kind === 'pc' || kind === 'serveur') out.push(['rdp', 'Bureau à distance Windows', !!m.vpnIp, "Pas d'adresse VPN"]);
  if (kind === 'nas' || kind === 'serveur') out.push(['shares', 'Ouvrir les dossiers partagés', !!m.vpnIp, "Pas d'adresse VPN"]);
  if (kind !== 'pc' || m.webUrl) {
    out.push(['web', kind === 'nas' ? 'Ouvrir DSM (page web)' : 'Ouvrir sa page web',
      !!(m.webUrl || m.vpnIp || m.lanIp), 'Aucune adresse']);
  }
  out.push(['copy', "Copier l'adresse VPN", !!m.vpnIp, "Pas d'adresse VPN"]);
  return out;
}

function openCtx(m, row, x, y, fromKeyboard) {
  closeMenus();
  ctxMachine = m;
  row.classList.add('active');
  const menu = $('ctx');
  const items = [h('div.menu-title', { text: m.name || '' })];
  for (const [action, label, enabled, tip] of menuEntries(m, !!state.rustdesk)) {
    const b = h('button.item', {
      type: 'button', role: 'menuitem', tabindex: '-1', 'data-action': action,
      'aria-disabled': enabled ? undefined : 'true', title: enabled ? undefined : tip,
    }, icon(action), h('span', { text: label }));
    b.addEventListener('click', () => {
      if (b.getAttribute('aria-disabled') === 'true') return;
      doAction(action, m);
    });
    items.push(b);
  }
  const details = [];
  for (const [label, key] of [['VPN', 'vpnIp'], ['Réseau local', 'lanIp'], ['RustDesk', 'rustdeskId'],
    ['MAC', 'mac'], ['Système', 'os']]) {
    if (m[key]) details.push(h('div.detail', null, label + ' : ', h('span.mono', { text: m[key] })));
  }
  if (m.notes) details.push(h('div.notes', { text: m.notes }));
  if (details.length) {
    items.push(h('div.sep', { role: 'separator' }));
    items.push(h('div.details', null, ...details));
  }
  menu.replaceChildren(...items);
  placeMenu(menu, x, y);
  if (fromKeyboard) {
    const first = menu.querySelector('.item:not([aria-disabled="true"])');
    if (first) first.focus();
    else menu.focus();
  }
}

function closeMenus() {
  const ctx = $('ctx');
  const wasOpen = !ctx.hidden;
  ctx.hidden = true;
  $('app-menu').hidden = true;
  $('menu-btn').setAttribute('aria-expanded', 'false');
  for (const r of document.querySelectorAll('.row.active')) r.classList.remove('active');
  const m = ctxMachine;
  ctxMachine = null;
  return wasOpen ? m : null;
}

const ACTION_TOASTS = {
  wake: "Réveil demandé : compte une à deux minutes avant qu'elle revienne sur le VPN.",
  control: 'RustDesk se lance…',
  files: 'Transfert de fichiers : RustDesk se lance…',
  rdp: "Bureau à distance en cours d'ouverture…",
  web: 'Ouverture dans le navigateur…',
  shares: 'Ouverture des dossiers partagés…',
};

async function doAction(action, m) {
  closeMenus();
  if (action === 'files' && m.files === true) {
    location.href = 'files.html?m=' + encodeURIComponent(String(m.id));
    return;
  }
  if (action === 'copy') {
    if (await copyText(m.vpnIp)) toast('Adresse copiée : ' + m.vpnIp);
    else toast('Copie impossible.', true);
    return;
  }
  try {
    await api('/api/action', { action, machine: String(m.id) });
  } catch (e) {
    toastError(e);
    return;
  }
  if (action === 'wake') setTimeout(refresh, 1500);
  if (ACTION_TOASTS[action]) toast(ACTION_TOASTS[action]);
}

async function copyText(text) {
  try {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch (e) {
    // fall back to the selection below
  }
  try {
    const ta = h('textarea.offscreen', { readonly: true });
    ta.value = text;
    document.body.append(ta);
    ta.select();
    const ok = document.execCommand('copy');
    ta.remove();
    return ok;
  } catch (e) {
    return false;
  }
}

// ---------------------------------------------------------------- application menu

function toggleAppMenu() {
  const menu = $('app-menu');
  const open = menu.hidden;
  closeMenus();
  if (!open) return;
  const btn = $('menu-btn');
  const r = btn.getBoundingClientRect();
  menu.hidden = false;
  placeMenu(menu, r.right - menu.offsetWidth, r.bottom + 4);
  btn.setAttribute('aria-expanded', 'true');
  return menu;
}

async function command(cmd) {
  closeMenus();
  switch (cmd) {
    case 'refresh':
      refresh();
      if (!$('updates').hidden) loadUpdates(true);
      break;
    case 'portal':
      try {
        await api('/api/action', { action: 'portal' });
      } catch (e) {
        toastError(e);
      }
      break;
    case 'updates':
      openUpdates();
      break;
    case 'logout':
      try {
        await api('/api/logout', {});
      } catch (e) {
        // signed out locally all the same
      }
      showLogin('');
      break;
    case 'quit':
      try {
        await api('/api/quit', {});
      } catch (e) {
        // the window is closing anyway
      }
      break;
  }
}

// ---------------------------------------------------------------- updates

const TODO = ['outdated', 'missing', 'error'];
const PILLS = {
  ok: 'à jour', outdated: 'à mettre à jour', missing: 'à installer', updating: 'installation…',
  error: 'échec', unknown: 'pas de version validée',
};
const SOURCES = { portal: 'portail', cache: 'dernière liste connue', bootstrap: "liste fournie avec l'installeur" };

function components(st) {
  return st && Array.isArray(st.components) ? st.components : [];
}

async function loadUpdates(fresh) {
  let st = null;
  if (fresh) {
    try {
      st = await api('/api/updates/check', {});
    } catch (e) {
      st = null;
    }
  }
  if (!st) {
    try {
      st = await api('/api/updates');
    } catch (e) {
      $('upd-banner').hidden = true;
      renderUpdates(null, e.message);
      return;
    }
  }
  const todo = components(st).filter((c) => TODO.includes(c.state));
  const banner = $('upd-banner');
  if (!todo.length || st.busy) {
    banner.hidden = true;
  } else {
    banner.textContent = 'Mises à jour disponibles : ' +
      todo.map((c) => cutLabel(String(c.label || c.name || ''))).join(', ');
    banner.hidden = false;
  }
  renderUpdates(st, '');
}

function cutLabel(label) {
  const i = label.indexOf(' (');
  return i < 0 ? label : label.slice(0, i);
}

function renderUpdates(st, message) {
  updStatus = st;
  clearTimeout(busyTimer);
  busyTimer = 0;
  const list = $('upd-list');
  list.replaceChildren();
  const err = $('upd-error');
  err.textContent = message || '';
  err.hidden = !message;
  const comps = components(st);
  const busy = !!(st && st.busy);
  const apply = $('upd-apply');
  apply.disabled = !st || busy || !comps.some((c) => TODO.includes(c.state));
  apply.textContent = busy ? 'Installation en cours…' : 'Mettre à jour';
  if (!st) {
    $('upd-meta').textContent = '';
    return;
  }
  const self = comps.find((c) => c.name === 'varlo');
  if (self && self.state === 'updating') $('self-update').hidden = false;
  if (self && self.state === 'error') $('self-update').hidden = true;
  for (const c of comps) {
    const stName = String(c.state || '');
    const row = h('div.upd-row', null,
      h('div.upd-top', null,
        h('b', { text: c.label || c.name || '' }),
        h('span.pill.' + pillClass(stName), { text: PILLS[stName] || stName })),
      h('div.upd-ver', { text: 'Installée : ' + (c.installed || '–') + ' · validée : ' + (c.approved || '–') }),
      c.error ? h('div.upd-err', { text: c.error }) : null);
    list.append(row);
  }
  const src = SOURCES[st.source] || '–';
  $('upd-meta').textContent = (st.checkedAt ? 'Vérifié à ' + fmtHM(st.checkedAt) + ' · ' : '') +
    'source : ' + src + (st.auto ? ' · mises à jour automatiques' : '');
  if (busy) busyTimer = setTimeout(() => loadUpdates(false), BUSY_MS);
}

function pillClass(st) {
  if (st === 'ok') return 'ok';
  if (st === 'outdated' || st === 'missing') return 'warn';
  if (st === 'updating') return 'busy';
  if (st === 'error') return 'bad';
  return 'neutral';
}

function openUpdates() {
  closeMenus();
  $('updates').hidden = false;
  $('upd-close').focus();
  loadUpdates(true);
}

async function applyUpdates() {
  const btn = $('upd-apply');
  btn.disabled = true;
  const self = components(updStatus).find((c) => c.name === 'varlo');
  if (self && TODO.includes(self.state)) $('self-update').hidden = false;
  try {
    renderUpdates(await api('/api/updates', {}), '');
  } catch (e) {
    renderUpdates(null, e.message);
  }
}

// ---------------------------------------------------------------- events

function rows() {
  return [...document.querySelectorAll('#sites .site-head, #sites .row')];
}

function wire() {
  $('login-form').addEventListener('submit', submitLogin);
  $('vpn-step-btn').addEventListener('click', (e) =>
    vpnAction('Connexion VPN : termine-la dans ton navigateur.', e.currentTarget));
  $('vpn-btn').addEventListener('click', (e) =>
    vpnAction('NetBird ouvre la page de connexion dans ton navigateur…', e.currentTarget));
  $('portal-link').addEventListener('click', (e) => {
    e.preventDefault();
    command('portal');
  });
  $('menu-btn').addEventListener('click', (e) => {
    const menu = toggleAppMenu();
    // Opened from the keyboard (a click without pointer): the first command takes the focus.
    if (menu && e.detail === 0) {
      const first = menu.querySelector('.item');
      if (first) first.focus();
    }
  });
  for (const b of $('app-menu').querySelectorAll('.item')) {
    b.addEventListener('click', () => command(b.dataset.cmd));
  }
  $('filter').addEventListener('input', render);
  $('filter').addEventListener('keydown', (e) => {
    if (e.key === 'ArrowDown') {
      const first = document.querySelector('#sites .row, #sites .site-head');
      if (first) {
        e.preventDefault();
        first.focus();
      }
    } else if (e.key === 'Escape' && $('filter').value) {
      e.stopPropagation();
      $('filter').value = '';
      render();
    }
  });
  $('sites').addEventListener('scroll', () => closeMenus(), { passive: true });
  $('sites').addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    const list = rows();
    const i = list.indexOf(document.activeElement);
    if (i < 0) return;
    e.preventDefault();
    if (e.key === 'ArrowDown' && i + 1 < list.length) list[i + 1].focus();
    if (e.key === 'ArrowUp') {
      if (i > 0) list[i - 1].focus();
      else $('filter').focus();
    }
  });
  $('upd-banner').addEventListener('click', openUpdates);
  $('upd-close').addEventListener('click', () => {
    $('updates').hidden = true;
  });
  $('upd-apply').addEventListener('click', applyUpdates);

  for (const id of ['ctx', 'app-menu']) {
    $(id).addEventListener('keydown', (e) => menuKeys($(id), e));
  }
  document.addEventListener('mousedown', (e) => {
    const t = e.target;
    if (t.closest && (t.closest('.menu') || t.closest('.row') || t.closest('#menu-btn'))) return;
    closeMenus();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    const ctxOpen = !$('ctx').hidden;
    const appOpen = !$('app-menu').hidden;
    if (ctxOpen || appOpen) {
      const m = closeMenus();
      if (m) {
        const row = document.querySelector('.row[data-machine="' + cssEscape(String(m.id)) + '"]');
        if (row) row.focus();
      } else if (appOpen) {
        $('menu-btn').focus();
      }
      e.preventDefault();
    } else if (!$('updates').hidden) {
      $('updates').hidden = true;
    }
  });
  document.addEventListener('keydown', (e) => {
    if ((e.ctrlKey || e.metaKey) && (e.key === 'f' || e.key === 'F') && !$('main').hidden) {
      e.preventDefault();
      $('filter').focus();
      $('filter').select();
    }
  });
  window.addEventListener('resize', () => closeMenus());
}

start();
