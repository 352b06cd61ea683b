// File manager: two panes on the shared folders of two machines, comparison,
// copies from PC to PC and uploads dropped from the desktop.
import {
  api, toast, toastError, setToastTimes, fmtSize, fmtDateTime, plural, h, $, icon,
  placeMenu, menuKeys, validName, BAD_CHARS,
} from './common.js';

setToastTimes(3500, 7000);

const READ_ONLY = 'Dossier en lecture seule (à changer dans la fiche de la machine sur le portail).';
const DEST_READ_ONLY = 'Le dossier de destination est en lecture seule (à changer dans la fiche de la machine sur le portail).';
const BAD_NAME = 'Nom invalide : il ne peut pas contenir ' + BAD_CHARS.join(' ') +
  ' ni finir par un point ou une espace.';
const NO_MACHINE = "Aucune machine ne partage de dossier. Sur le portail, ouvre la fiche d'un PC et remplis « Dossiers partagés ».";
const CMP_REST = 'Compare le contenu des deux dossiers ouverts, sous-dossiers compris.';
const STATE_WORDS = {
  preparing: 'préparation…', done: 'terminé', canceled: 'annulé', error: 'terminé avec des erreurs',
};

const collator = new Intl.Collator('fr', { numeric: true, sensitivity: 'base' });

let machines = [];          // machines sharing folders: {id, name, site, state}
let compared = false;       // a comparison is shown
let comparing = false;
let cmpSeq = 0;             // bumped when the comparison is cleared; late answers are dropped
let dragSide = null;        // side of the in-page drag in progress
const uploads = [];         // local upload records, newest first
let uploadSeq = 0;
const lastStates = new Map();
const hiddenCopies = new Set();
let pollTimer = 0;
let pollSeq = 0;
const copyEls = new Map();

class Pane {
  constructor(side) {
    this.side = side;
    this.machine = 0;
    this.roots = [];
    this.root = '';
    this.path = '';
    this.entries = [];
    this.sel = new Set();
    this.last = null;       // anchor of range selection
    this.cursor = null;     // row moved by the arrow keys
    this.marks = {};
    this.sortKey = 'name';  // "name", "size" or "mtime", chosen by the column headers
    this.sortDesc = false;
    this.seq = 0;
    this.el = $('pane-' + side);
    this.q = (s) => this.el.querySelector(s);
  }
}

const panes = { left: new Pane('left'), right: new Pane('right') };
const L = panes.left;
const R = panes.right;

function other(p) {
  return p === L ? R : L;
}

function writable(p) {
  const r = p.roots.find((x) => x.name === p.root);
  return !!(r && r.write);
}

function paneName(p) {
  const m = machines.find((x) => x.id === p.machine);
  return m ? m.name : '';
}

function place(p) {
  return { machine: p.machine, root: p.root, path: p.path };
}

function joinPath(path, name) {
  return path ? path + '/' + name : name;
}

function isBusy(state) {
  return state === 'running' || state === 'preparing';
}

function storedPlace(side) {
  try {
    const v = JSON.parse(localStorage.getItem('files.' + side) || 'null');
    return v && typeof v === 'object' ? v : null;
  } catch (e) {
    return null;
  }
}

function storePlace(p) {
  try {
    localStorage.setItem('files.' + p.side, JSON.stringify(place(p)));
  } catch (e) {
    // not kept: the pane opens on its first folder next time
  }
}

function showError(text) {
  $('error').textContent = text;
  $('error').hidden = !text;
}

// ---------------------------------------------------------------- start

async function start() {
  wire();
  api('/api/window', { wide: true }).catch(() => {});
  let st;
  let sites;
  try {
    st = await api('/api/state');
    if (!st.loggedIn) {
      location.href = 'index.html';
      return;
    }
    sites = await api('/api/sites');
  } catch (e) {
    showError(e.message);
    return;
  }
  const user = sites.user || {};
  $('user').textContent = user.name || user.email || '';
  machines = [];
  for (const s of Array.isArray(sites.sites) ? sites.sites : []) {
    for (const m of Array.isArray(s.machines) ? s.machines : []) {
      if (m.files === true) machines.push({ id: m.id, name: String(m.name || ''), site: String(s.name || ''), state: m.state });
    }
  }
  if (!machines.length) showError(NO_MACHINE);
  for (const p of [L, R]) {
    const sel = p.q('select.machine');
    sel.replaceChildren(h('option', { value: '0', text: 'Choisir une machine…' }));
    for (const m of machines) {
      sel.append(h('option', {
        value: String(m.id),
        text: m.name + ' · ' + m.site + (m.state !== 'online' ? ' (hors ligne)' : ''),
      }));
    }
  }
  const known = (id) => machines.some((m) => m.id === id);
  let wanted = parseInt(new URLSearchParams(location.search).get('m') || '', 10);
  if (!Number.isFinite(wanted) || !known(wanted)) wanted = 0;
  const device = String(st.device || '').toLowerCase();
  const here = device ? machines.find((m) => m.name.toLowerCase() === device) : undefined;
  const saved = (side) => {
    const s = storedPlace(side);
    return s && known(s.machine) ? s.machine : 0;
  };
  const first = machines.length ? machines[0].id : 0;
  const left = wanted || saved('left') || first || 0;
  let right = 0;
  if (here && here.id !== left) right = here.id;
  else if (saved('right') && saved('right') !== left) right = saved('right');
  else {
    const o = machines.find((m) => m.id !== left);
    right = o ? o.id : 0;
  }
  openMachine(L, left);
  openMachine(R, right);
  pollTransfers(false);
}

// ---------------------------------------------------------------- panes

async function openMachine(p, id) {
  const seq = ++p.seq;
  p.machine = id;
  p.roots = [];
  p.root = '';
  p.path = '';
  p.entries = [];
  p.sel.clear();
  p.last = null;
  p.cursor = null;
  clearCompare();
  p.q('select.machine').value = String(id);
  p.q('select.root').replaceChildren();
  render(p);
  if (!id) {
    message(p, 'Choisis une machine.');
    return;
  }
  message(p, 'Connexion au PC…');
  let answer;
  try {
    answer = await api('/api/files/open', { machine: id });
  } catch (e) {
    if (seq !== p.seq) return;
    message(p, e.message, true);
    if (e.status === 401) toastError(e);
    return;
  }
  if (seq !== p.seq) return;
  p.roots = (Array.isArray(answer.roots) ? answer.roots : []).map((r) => ({ name: String(r.name), write: !!r.write }));
  p.q('select.root').replaceChildren(...p.roots.map((r) =>
    h('option', { value: r.name, text: r.name + (r.write ? '' : ' (lecture seule)') })));
  const stored = storedPlace(p.side);
  if (stored && stored.machine === id && p.roots.some((r) => r.name === stored.root)) {
    p.root = stored.root;
    p.path = typeof stored.path === 'string' ? stored.path : '';
  } else if (p.roots.length) {
    p.root = p.roots[0].name;
  }
  p.q('select.root').value = p.root;
  if (!p.root) {
    message(p, 'Aucun dossier partagé sur cette machine.');
    render(p);
    return;
  }
  list(p);
}

// Folders first, then by the chosen column (names break ties), in either direction.
function sortEntries(entries, key = 'name', desc = false) {
  const way = desc ? -1 : 1;
  return entries.slice().sort((a, b) => {
    if (!!a.dir !== !!b.dir) return a.dir ? -1 : 1;
    let c = 0;
    if (key === 'size' && !a.dir) c = (Number(a.size) || 0) - (Number(b.size) || 0);
    else if (key === 'mtime') c = (Number(a.mtime) || 0) - (Number(b.mtime) || 0);
    if (c === 0) c = collator.compare(a.name, b.name);
    return c * way;
  });
}

function sortBy(p, key) {
  if (p.sortKey === key) p.sortDesc = !p.sortDesc;
  else {
    p.sortKey = key;
    p.sortDesc = false;
  }
  p.entries = sortEntries(p.entries, p.sortKey, p.sortDesc);
  renderRows(p);
}

async function list(p) {
  if (!p.machine || !p.root) return;
  const seq = ++p.seq;
  storePlace(p);
  message(p, 'Chargement…');
  try {
    const q = new URLSearchParams({ m: String(p.machine), root: p.root, path: p.path });
    const answer = await api('/api/files/list?' + q.toString());
    if (seq !== p.seq) return;
    p.entries = sortEntries((Array.isArray(answer.entries) ? answer.entries : [])
      .filter((e) => e && typeof e.name === 'string'), p.sortKey, p.sortDesc);
    const names = new Set(p.entries.map((e) => e.name));
    for (const n of [...p.sel]) if (!names.has(n)) p.sel.delete(n);
    if (p.last !== null && !names.has(p.last)) p.last = null;
    if (p.cursor !== null && !names.has(p.cursor)) p.cursor = null;
    message(p, p.entries.length ? '' : 'Dossier vide.');
  } catch (e) {
    if (seq !== p.seq) return;
    p.entries = [];
    if (e.status === 502 && p.path !== '') {
      p.path = '';
      p.sel.clear();
      list(p);
      return;
    }
    message(p, e.message, true);
  }
  render(p);
}

function goPath(p, path) {
  p.path = path;
  p.sel.clear();
  p.last = null;
  p.cursor = null;
  clearCompare();
  render(p);
  list(p);
}

function goUp(p) {
  if (!p.root || !p.path) return;
  const i = p.path.lastIndexOf('/');
  goPath(p, i < 0 ? '' : p.path.slice(0, i));
}

function message(p, text, bad) {
  const el = p.q('.pane-msg');
  el.textContent = text || '';
  el.hidden = !text;
  el.classList.toggle('bad', !!bad);
}

function render(p) {
  p.q('select.machine').value = String(p.machine);
  p.q('select.root').disabled = !p.roots.length;
  p.q('.up').disabled = !p.root || !p.path;
  const crumbs = p.q('.crumbs');
  crumbs.replaceChildren();
  if (p.root) {
    crumbs.append(crumb(p, p.root, ''));
    let prefix = '';
    for (const part of p.path ? p.path.split('/') : []) {
      prefix = joinPath(prefix, part);
      crumbs.append(h('span.gt', { text: '›' }), crumb(p, part, prefix));
    }
  }
  const mk = p.q('.mkdir');
  mk.disabled = !writable(p);
  mk.title = p.root && !writable(p)
    ? 'Dossier en lecture seule (à changer dans la fiche de la machine sur le portail)'
    : 'Nouveau dossier';
  p.q('.reload').disabled = !p.root;
  renderRows(p);
}

function crumb(p, text, path) {
  const b = h('button', { type: 'button', title: text, text });
  b.addEventListener('click', () => goPath(p, path));
  return b;
}

function renderRows(p) {
  const frag = document.createDocumentFragment();
  for (const e of p.entries) {
    const mark = p.marks[e.name];
    const cls = 'div.frow.item' + (p.sel.has(e.name) ? '.sel' : '') + (mark === 'only' ? '.mark-only' : '') +
      (mark === 'diff' ? '.mark-diff' : '');
    const row = h(cls, { draggable: 'true', role: 'option', 'data-name': e.name },
      icon(e.dir ? 'folder' : 'file', e.dir ? 'dir' : ''),
      h('span.fname', null, h('span', { title: e.name, text: e.name }),
        mark === 'only' ? h('span.badge', { text: 'manquant en face' }) : null,
        mark === 'diff' ? h('span.badge', { text: 'différent' }) : null),
      h('span.num', { text: e.dir ? '' : fmtSize(e.size) }),
      h('span.num', { text: e.mtime ? fmtDateTime(e.mtime) : '' }));
    frag.append(row);
  }
  p.q('.rows').replaceChildren(frag);
  for (const b of p.el.querySelectorAll('.headrow .sort')) {
    const on = b.dataset.key === p.sortKey;
    b.classList.toggle('asc', on && !p.sortDesc);
    b.classList.toggle('desc', on && p.sortDesc);
  }
  footer(p);
  updateButtons();
}

// Selection changes only touch the classes of the rows.
function updateSel(p) {
  for (const row of p.q('.rows').children) row.classList.toggle('sel', p.sel.has(row.dataset.name));
  footer(p);
  updateButtons();
}

function footer(p) {
  let text = '';
  if (p.sel.size) {
    text = p.sel.size + ' sélectionné' + plural(p.sel.size);
    const files = p.entries.filter((e) => p.sel.has(e.name) && !e.dir);
    if (files.length) text += ' · ' + fmtSize(files.reduce((s, e) => s + (Number(e.size) || 0), 0));
  } else if (p.root) {
    const dirs = p.entries.filter((e) => e.dir).length;
    text = dirs + ' dossier(s), ' + (p.entries.length - dirs) + ' fichier(s)' + (writable(p) ? '' : ' · lecture seule');
  }
  p.q('.pane-foot').textContent = text;
}

function updateButtons() {
  const ready = !!(L.root && R.root);
  $('to-right').disabled = !(ready && L.sel.size && writable(R));
  $('to-left').disabled = !(ready && R.sel.size && writable(L));
  $('compare').disabled = !ready || comparing;
  $('miss-right').disabled = !(compared && writable(R));
  $('miss-left').disabled = !(compared && writable(L));
}

function indexOf(p, name) {
  return p.entries.findIndex((e) => e.name === name);
}

function clickRow(p, name, e) {
  const ctrl = e.ctrlKey || e.metaKey;
  if (e.shiftKey && p.last !== null && indexOf(p, p.last) >= 0) {
    const a = indexOf(p, p.last);
    const b = indexOf(p, name);
    if (!ctrl) p.sel.clear();
    for (let i = Math.min(a, b); i <= Math.max(a, b); i++) p.sel.add(p.entries[i].name);
  } else if (ctrl) {
    if (p.sel.has(name)) p.sel.delete(name);
    else p.sel.add(name);
    p.last = name;
  } else {
    p.sel = new Set([name]);
    p.last = name;
  }
  p.cursor = name;
  updateSel(p);
}

function moveCursor(p, key, shift) {
  if (!p.entries.length) return;
  const n = p.entries.length;
  const cur = p.cursor !== null ? indexOf(p, p.cursor) : -1;
  let next;
  if (key === 'Home') next = 0;
  else if (key === 'End') next = n - 1;
  else if (key === 'ArrowDown') next = cur < 0 ? 0 : Math.min(n - 1, cur + 1);
  else next = cur < 0 ? 0 : Math.max(0, cur - 1);
  const name = p.entries[next].name;
  if (shift && p.last !== null && indexOf(p, p.last) >= 0) {
    const a = indexOf(p, p.last);
    p.sel.clear();
    for (let i = Math.min(a, next); i <= Math.max(a, next); i++) p.sel.add(p.entries[i].name);
  } else {
    p.sel = new Set([name]);
    p.last = name;
  }
  p.cursor = name;
  updateSel(p);
  const row = p.q('.rows').children[next];
  if (row) row.scrollIntoView({ block: 'nearest' });
}

// ---------------------------------------------------------------- editing

async function rename(p) {
  if (p.sel.size !== 1) return;
  if (!writable(p)) {
    toast(READ_ONLY, true);
    return;
  }
  const old = [...p.sel][0];
  const answer = prompt('Nouveau nom :', old);
  if (answer === null) return;
  const name = answer.trim();
  if (!name || name === old) return;
  if (!validName(name)) {
    toast(BAD_NAME, true);
    return;
  }
  try {
    await api('/api/files/rename', { machine: p.machine, root: p.root, path: joinPath(p.path, old), name });
  } catch (e) {
    toastError(e);
    return;
  }
  p.sel = new Set([name]);
  p.last = name;
  p.cursor = name;
  clearCompare();
  list(p);
}

async function remove(p) {
  if (!p.sel.size) return;
  if (!writable(p)) {
    toast(READ_ONLY, true);
    return;
  }
  const items = p.entries.filter((e) => p.sel.has(e.name));
  if (!items.length) return;
  let what;
  if (items.length === 1) {
    what = '« ' + items[0].name + ' »' + (items[0].dir ? ' et tout son contenu' : '');
  } else {
    what = 'ces ' + items.length + ' éléments' +
      (items.some((e) => e.dir) ? ' (dossiers compris, avec leur contenu)' : '');
  }
  if (!confirm('Supprimer définitivement ' + what + ' sur ' + paneName(p) + ' ?\n\nIls ne vont pas dans la corbeille.')) return;
  const dest = place(p);
  const fails = [];
  for (const it of items) {
    try {
      await api('/api/files/delete', { machine: dest.machine, root: dest.root, path: joinPath(dest.path, it.name) });
    } catch (e) {
      fails.push(it.name + ' : ' + e.message);
    }
  }
  if (fails.length) toast(fails.join(' · '), true);
  else toast(items.length === 1 ? 'Supprimé.' : items.length + ' éléments supprimés.');
  p.sel.clear();
  p.last = null;
  p.cursor = null;
  clearCompare();
  list(p);
}

async function mkdir(p) {
  if (!p.root) return;
  if (!writable(p)) {
    toast(READ_ONLY, true);
    return;
  }
  const answer = prompt('Nom du nouveau dossier :');
  if (answer === null) return;
  const name = answer.trim();
  if (!name) return;
  if (!validName(name)) {
    toast(BAD_NAME, true);
    return;
  }
  try {
    await api('/api/files/mkdir', { machine: p.machine, root: p.root, path: joinPath(p.path, name) });
  } catch (e) {
    toastError(e);
    return;
  }
  p.sel = new Set([name]);
  p.last = name;
  p.cursor = name;
  list(p);
}

// ---------------------------------------------------------------- row menu

function openRowMenu(p, name, x, y, fromKeyboard) {
  const menu = $('row-menu');
  const entry = p.entries.find((e) => e.name === name);
  const o = other(p);
  const items = [];
  const add = (label, enabled, fn, cls) => {
    const b = h('button.item' + (cls ? '.' + cls : ''), {
      type: 'button', role: 'menuitem', tabindex: '-1',
      'aria-disabled': enabled ? undefined : 'true', title: enabled ? undefined : READ_ONLY,
    }, h('span', { text: label }));
    b.addEventListener('click', () => {
      if (!enabled) return;
      hideRowMenu();
      fn();
    });
    items.push(b);
  };
  if (p.sel.size === 1 && entry && entry.dir) add('Ouvrir', true, () => goPath(p, joinPath(p.path, name)));
  add('Copier vers ' + (paneName(o) || "l'autre volet") + ' ' + (p === L ? '→' : '←'),
    !!(o.root && writable(o)), () => copySelection(p));
  add('Renommer (F2)', writable(p) && p.sel.size === 1, () => rename(p));
  add(p.sel.size > 1 ? 'Supprimer ' + p.sel.size + ' éléments (Suppr)' : 'Supprimer (Suppr)',
    writable(p), () => remove(p), 'danger');
  menu.replaceChildren(...items);
  placeMenu(menu, x, y);
  if (fromKeyboard) {
    const first = menu.querySelector('.item:not([aria-disabled="true"])');
    (first || menu).focus();
  }
}

function hideRowMenu() {
  $('row-menu').hidden = true;
}

// ---------------------------------------------------------------- copies

async function copySelection(src) {
  const dst = other(src);
  if (!src.root || !dst.root || !src.sel.size) return;
  if (!writable(dst)) {
    toast(DEST_READ_ONLY, true);
    return;
  }
  const items = src.entries.filter((e) => src.sel.has(e.name)).map((e) => ({ name: e.name, dir: !!e.dir }));
  if (!items.length) return;
  const there = new Set(dst.entries.map((e) => e.name.toLowerCase()));
  const clashes = items.filter((i) => there.has(i.name.toLowerCase())).map((i) => i.name);
  let overwrite = false;
  if (clashes.length) {
    overwrite = confirm(clashes.length + ' élément(s) existe(nt) déjà dans le dossier de destination (' +
      clashes.slice(0, 3).join(', ') + (clashes.length > 3 ? '…' : '') + ').\n\n' +
      'OK : remplacer les fichiers existants.\nAnnuler : ne copier que ce qui manque.');
  }
  const label = (items.length === 1 ? items[0].name : items.length + ' éléments') + ' · ' +
    paneName(src) + ' → ' + paneName(dst);
  await sendTransfer({ from: place(src), to: place(dst), items, mode: 'copy', overwrite, label });
}

async function copyMissing(src) {
  const dst = other(src);
  if (!src.root || !dst.root) return;
  if (!writable(dst)) {
    toast(DEST_READ_ONLY, true);
    return;
  }
  const update = $('newer').checked;
  const label = (update ? 'Synchronisation' : 'Fichiers manquants') + ' · ' + paneName(src) + ' → ' + paneName(dst);
  await sendTransfer({
    from: place(src), to: place(dst), items: [], mode: update ? 'update' : 'missing', overwrite: false, label,
  });
}

async function sendTransfer(body) {
  try {
    const answer = await api('/api/files/transfer', body);
    // A quick copy may be over before the next poll: its end is still news.
    if (answer && answer.id !== undefined) lastStates.set(String(answer.id), 'preparing');
  } catch (e) {
    toastError(e);
    return;
  }
  pollTransfers(true);
}

function endOfCopy(label, state, toMachine, toRoot) {
  for (const p of [L, R]) {
    if (p.machine === toMachine && p.root === toRoot) list(p);
  }
  if (compared) compare();
  if (state === 'done') toast('Copie terminée : ' + label);
}

async function pollTransfers(soon) {
  clearTimeout(pollTimer);
  pollTimer = 0;
  const seq = ++pollSeq;
  let server = [];
  try {
    const answer = await api('/api/files/transfers');
    server = Array.isArray(answer.transfers) ? answer.transfers : [];
  } catch (e) {
    server = [];
  }
  if (seq !== pollSeq) return;
  const shown = [];
  for (const u of uploads) {
    if (hiddenCopies.has(u.id) && u.state !== 'running') continue;
    shown.push(u);
  }
  for (const t of server) {
    const key = String(t.id);
    const busy = isBusy(t.state);
    if (lastStates.has(key) && isBusy(lastStates.get(key)) && !busy) {
      endOfCopy(String(t.label || ''), t.state, t.toMachine, t.toRoot);
    }
    lastStates.set(key, t.state);
    if (hiddenCopies.has(key) && !busy) continue;
    shown.push(t);
  }
  renderCopies(shown);
  const anyBusy = shown.some((t) => isBusy(t.state));
  pollTimer = setTimeout(() => pollTransfers(false), anyBusy || soon ? 700 : 4000);
}

function copyLine(t) {
  const files = Number(t.files) || 0;
  const skipped = Number(t.skipped) || 0;
  let line;
  if (t.state === 'preparing') line = 'préparation de la liste…';
  else if (t.state === 'done' && !files) line = 'rien à copier, tout est déjà là';
  else {
    line = (Number(t.filesDone) || 0) + '/' + files + ' fichier' + plural(files) + ' · ' +
      fmtSize(t.bytesDone) + ' / ' + fmtSize(t.bytes);
  }
  if (skipped) line += ' · ' + skipped + ' déjà présent' + plural(skipped);
  if (STATE_WORDS[t.state]) line += ' · ' + STATE_WORDS[t.state];
  if (isBusy(t.state) && t.current) line += ' · ' + t.current;
  return line;
}

function copyFill(t) {
  const bytes = Number(t.bytes) || 0;
  const files = Number(t.files) || 0;
  let f;
  if (bytes) f = (Number(t.bytesDone) || 0) / bytes;
  else if (files) f = (Number(t.filesDone) || 0) / files;
  else f = isBusy(t.state) ? 0 : 1;
  return Math.max(0, Math.min(1, f)) * 100;
}

// Entries are updated in place so that a click on "Annuler" is never lost to a redraw.
function renderCopies(shown) {
  const box = $('copy-list');
  const keep = new Set();
  const nodes = [];
  for (const t of shown) {
    const key = (typeof t.id === 'string' ? '' : 's') + t.id;
    keep.add(key);
    let el = copyEls.get(key);
    if (!el) {
      el = makeCopyEl(t);
      copyEls.set(key, el);
    }
    el.entry = t;
    el.label.textContent = String(t.label || '');
    el.label.title = String(t.label || '');
    el.fill.style.width = copyFill(t).toFixed(1) + '%';
    el.bar.classList.toggle('done', t.state === 'done');
    el.bar.classList.toggle('error', t.state === 'error');
    el.line.textContent = copyLine(t);
    el.cancel.hidden = !isBusy(t.state);
    const errors = Array.isArray(t.errors) ? t.errors : [];
    if (el.errText !== errors.join('\n')) {
      el.errText = errors.join('\n');
      el.errs.replaceChildren(...errors.map((x) => h('div.copy-err', { text: x })));
    }
    nodes.push(el.root);
  }
  for (const k of [...copyEls.keys()]) if (!keep.has(k)) copyEls.delete(k);
  const same = nodes.length === box.children.length && nodes.every((n, i) => box.children[i] === n);
  if (!same) box.replaceChildren(...nodes);
  $('copies').hidden = nodes.length === 0;
}

function makeCopyEl() {
  const el = {};
  el.label = h('span.copy-label');
  el.cancel = h('a', { href: '#', role: 'button', text: 'Annuler' });
  el.fill = h('div');
  el.bar = h('div.bar', null, el.fill);
  el.line = h('div.copy-line');
  el.errs = h('div');
  el.errText = '';
  el.root = h('div.copy', null, h('div.copy-top', null, el.label, el.cancel), el.bar, el.line, el.errs);
  el.cancel.addEventListener('click', (e) => {
    e.preventDefault();
    cancelCopy(el.entry);
  });
  return el;
}

async function cancelCopy(t) {
  if (typeof t.id === 'string') {
    t.canceled = true;
    if (t.xhr) t.xhr.abort();
    pollTransfers(true);
    return;
  }
  try {
    await api('/api/files/cancel', { id: t.id });
  } catch (e) {
    toastError(e);
  }
  pollTransfers(true);
}

async function hideDone(e) {
  e.preventDefault();
  let server = [];
  try {
    const answer = await api('/api/files/transfers');
    server = Array.isArray(answer.transfers) ? answer.transfers : [];
  } catch (err) {
    server = [];
  }
  for (const t of server) if (!isBusy(t.state)) hiddenCopies.add(String(t.id));
  for (const u of uploads) if (u.state !== 'running') hiddenCopies.add(u.id);
  pollTransfers(false);
}

// ---------------------------------------------------------------- comparison

function clearCompare() {
  cmpSeq++;
  const had = compared || Object.keys(L.marks).length || Object.keys(R.marks).length;
  compared = false;
  comparing = false;
  L.marks = {};
  R.marks = {};
  $('cmp-text').textContent = CMP_REST;
  if (had) {
    renderRows(L);
    renderRows(R);
  }
  updateButtons();
}

function summary(s) {
  const parts = [];
  const only = Number(s.only) || 0;
  const newer = Number(s.newer) || 0;
  const folders = Number(s.folders) || 0;
  if (only) parts.push(only + ' fichier' + plural(only) + ' manquant' + plural(only) + ' en face (' + fmtSize(s.onlyBytes) + ')');
  if (newer) parts.push(newer + ' plus récent' + plural(newer));
  if (folders && !only) parts.push(folders + ' dossier' + plural(folders) + ' vide' + plural(folders));
  return parts.length ? parts.join(', ') : 'rien de plus';
}

async function compare() {
  if (!L.root || !R.root) return;
  const seq = ++cmpSeq;
  comparing = true;
  updateButtons();
  $('cmp-text').textContent = 'Comparaison en cours…';
  try {
    const answer = await api('/api/files/compare', { left: place(L), right: place(R) });
    if (seq !== cmpSeq) return;
    const l = answer.left || {};
    const r = answer.right || {};
    L.marks = l.marks && typeof l.marks === 'object' ? l.marks : {};
    R.marks = r.marks && typeof r.marks === 'object' ? r.marks : {};
    compared = true;
    if (!l.only && !r.only && !l.diff && !l.folders && !r.folders) {
      $('cmp-text').textContent = 'Les deux dossiers sont identiques.';
    } else {
      $('cmp-text').textContent = 'Gauche : ' + summary(l) + '. Droite : ' + summary(r) + '.' +
        (l.diff ? ' ' + l.diff + ' fichier(s) différent(s).' : '');
    }
    renderRows(L);
    renderRows(R);
  } catch (e) {
    if (seq !== cmpSeq) return;
    $('cmp-text').textContent = e.message;
  } finally {
    if (seq === cmpSeq) comparing = false;
    updateButtons();
  }
}

// ---------------------------------------------------------------- drops from the desktop

function hasFiles(dt) {
  return !!dt && Array.from(dt.types || []).includes('Files');
}

function readEntries(reader) {
  return new Promise((resolve, reject) => reader.readEntries(resolve, reject));
}

function entryFile(entry) {
  return new Promise((resolve, reject) => entry.file(resolve, reject));
}

// Every folder comes before its contents.
async function walk(entries) {
  const out = [];
  const visit = async (entry, rel) => {
    if (entry.isFile) {
      out.push({ dir: false, rel, file: await entryFile(entry) });
    } else if (entry.isDirectory) {
      out.push({ dir: true, rel });
      const reader = entry.createReader();
      for (;;) {
        const batch = await readEntries(reader);
        if (!batch.length) break;
        for (const child of batch) await visit(child, rel + '/' + child.name);
      }
    }
  };
  for (const e of entries) await visit(e, e.name);
  return out;
}

async function dropFiles(p, dt) {
  // The items must be taken while the drop event runs.
  const entries = [];
  for (const item of Array.from(dt.items || [])) {
    if (item.kind !== 'file' || typeof item.webkitGetAsEntry !== 'function') continue;
    const entry = item.webkitGetAsEntry();
    if (entry) entries.push(entry);
  }
  const flat = entries.length ? [] : Array.from(dt.files || []);
  const dest = place(p);
  const name = paneName(p);
  let walked;
  try {
    walked = entries.length ? await walk(entries) : flat.map((f) => ({ dir: false, rel: f.name, file: f }));
  } catch (e) {
    toast('Lecture des fichiers impossible : ' + (e && e.message ? e.message : String(e)), true);
    return;
  }
  const tops = entries.length ? entries.map((e) => e.name) : flat.map((f) => f.name);
  if (!tops.length || !walked.length) return;
  const there = new Set(p.entries.map((e) => e.name.toLowerCase()));
  const clashes = tops.filter((t) => there.has(t.toLowerCase()));
  let overwrite = false;
  if (clashes.length) {
    overwrite = confirm(clashes.length + ' élément(s) existe(nt) déjà sur ' + name + ' (' +
      clashes.slice(0, 3).join(', ') + (clashes.length > 3 ? '…' : '') + ').\n\n' +
      'OK : remplacer les fichiers existants.\nAnnuler : n\'envoyer que ce qui manque.');
  }
  const files = walked.filter((w) => !w.dir);
  const rec = {
    id: 'u' + (++uploadSeq),
    label: (tops.length === 1 ? tops[0] : tops.length + ' éléments') + ' · ce PC → ' + name,
    state: 'running',
    files: files.length,
    filesDone: 0,
    skipped: 0,
    errors: [],
    current: '',
    bytes: files.reduce((s, w) => s + w.file.size, 0),
    bytesDone: 0,
    xhr: null,
    canceled: false,
    dest,
    toMachine: dest.machine,
    toRoot: dest.root,
  };
  uploads.unshift(rec);
  pollTransfers(true);
  for (const w of walked) {
    if (!w.dir) continue;
    try {
      await api('/api/files/mkdir', { machine: dest.machine, root: dest.root, path: joinPath(dest.path, w.rel) });
    } catch (e) {
      rec.errors.push(w.rel + ' : ' + e.message);
    }
  }
  for (const w of files) {
    if (rec.canceled) break;
    rec.current = w.file.name;
    const r = await upload(rec, dest, w, overwrite);
    if (r.error === undefined) {
      rec.filesDone++;
      if (r.skipped) rec.skipped++;
    } else if (!rec.canceled) {
      rec.errors.push(w.rel + ' : ' + r.error);
    }
  }
  rec.current = '';
  rec.state = rec.canceled ? 'canceled' : rec.errors.length ? 'error' : 'done';
  endOfCopy(rec.label, rec.state, dest.machine, dest.root);
  pollTransfers(true);
}

// One file, with progress; the file counts once in full whatever the outcome.
function upload(rec, dest, w, overwrite) {
  return new Promise((resolve) => {
    const q = new URLSearchParams({
      m: String(dest.machine), root: dest.root, path: joinPath(dest.path, w.rel),
      mtime: String(w.file.lastModified || 0),
    });
    if (overwrite) q.set('overwrite', '1');
    const xhr = new XMLHttpRequest();
    rec.xhr = xhr;
    let sent = 0;
    const finish = (result) => {
      rec.xhr = null;
      rec.bytesDone += Math.max(0, w.file.size - sent);
      resolve(result);
    };
    xhr.upload.onprogress = (e) => {
      const n = Math.min(e.loaded, w.file.size);
      if (n > sent) {
        rec.bytesDone += n - sent;
        sent = n;
      }
    };
    xhr.onload = () => {
      if (xhr.status > 0 && xhr.status < 300) return finish({});
      if (xhr.status === 409) return finish({ skipped: true });
      let text = '';
      try {
        const data = JSON.parse(xhr.responseText);
        if (data && typeof data.error === 'string') text = data.error;
      } catch (e) {
        text = '';
      }
      finish({ error: text || 'Erreur ' + xhr.status });
    };
    xhr.onerror = () => finish({ error: 'envoi interrompu' });
    xhr.onabort = () => finish({ error: 'annulé' });
    xhr.open('POST', '/api/files/upload?' + q.toString());
    xhr.setRequestHeader('X-Varlo', '1');
    if (rec.canceled) {
      finish({ error: 'annulé' });
      return;
    }
    xhr.send(w.file);
  });
}

// ---------------------------------------------------------------- events

function wirePane(p) {
  p.q('select.machine').addEventListener('change', (e) => openMachine(p, Number(e.target.value) || 0));
  p.q('select.root').addEventListener('change', (e) => {
    p.root = e.target.value;
    goPath(p, '');
  });
  p.q('.up').addEventListener('click', () => goUp(p));
  p.q('.mkdir').addEventListener('click', () => mkdir(p));
  p.q('.reload').addEventListener('click', () => list(p));

  const listEl = p.q('.list');
  const rowOf = (e) => (e.target.closest ? e.target.closest('.frow.item') : null);
  for (const b of p.el.querySelectorAll('.headrow .sort')) b.addEventListener('click', () => sortBy(p, b.dataset.key));
  listEl.addEventListener('click', (e) => {
    if (e.target.closest && e.target.closest('.headrow')) return;
    const row = rowOf(e);
    if (!row) {
      if (p.sel.size) {
        p.sel.clear();
        updateSel(p);
      }
      return;
    }
    clickRow(p, row.dataset.name, e);
  });
  listEl.addEventListener('mousedown', (e) => {
    // Shift-click extends the selection; it must not select page text.
    if (e.shiftKey && rowOf(e)) e.preventDefault();
  });
  listEl.addEventListener('dblclick', (e) => {
    const row = rowOf(e);
    if (!row) return;
    const entry = p.entries.find((x) => x.name === row.dataset.name);
    if (entry && entry.dir) goPath(p, joinPath(p.path, entry.name));
  });
  listEl.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    const row = rowOf(e);
    if (!row) return;
    const name = row.dataset.name;
    if (!p.sel.has(name)) {
      p.sel = new Set([name]);
      p.last = name;
      p.cursor = name;
      updateSel(p);
    }
    listEl.focus();
    openRowMenu(p, name, e.clientX, e.clientY, false);
  });
  listEl.addEventListener('keydown', (e) => {
    const key = e.key;
    if ((e.ctrlKey || e.metaKey) && (key === 'a' || key === 'A')) {
      e.preventDefault();
      p.sel = new Set(p.entries.map((x) => x.name));
      updateSel(p);
    } else if (key === 'F2') {
      e.preventDefault();
      rename(p);
    } else if (key === 'Delete') {
      e.preventDefault();
      remove(p);
    } else if (key === 'Backspace') {
      e.preventDefault();
      goUp(p);
    } else if (key === 'Enter') {
      const only = p.sel.size === 1 ? p.entries.find((x) => p.sel.has(x.name)) : null;
      if (only && only.dir) {
        e.preventDefault();
        goPath(p, joinPath(p.path, only.name));
      }
    } else if (key === 'ArrowDown' || key === 'ArrowUp' || key === 'Home' || key === 'End') {
      e.preventDefault();
      moveCursor(p, key, e.shiftKey);
    } else if (key === 'ContextMenu' || (key === 'F10' && e.shiftKey)) {
      e.preventDefault();
      const name = p.cursor !== null && p.sel.has(p.cursor) ? p.cursor : [...p.sel][0];
      if (name === undefined) return;
      const row = p.q('.rows').children[indexOf(p, name)];
      const r = row ? row.getBoundingClientRect() : listEl.getBoundingClientRect();
      openRowMenu(p, name, r.left + 24, r.bottom, true);
    }
  });
  listEl.addEventListener('dragstart', (e) => {
    const row = rowOf(e);
    if (!row) return;
    const name = row.dataset.name;
    if (!p.sel.has(name)) {
      p.sel = new Set([name]);
      p.last = name;
      p.cursor = name;
      updateSel(p);
    }
    dragSide = p.side;
    e.dataTransfer.effectAllowed = 'copy';
    e.dataTransfer.setData('text/plain', p.entries.filter((x) => p.sel.has(x.name)).map((x) => x.name).join('\n'));
  });
  listEl.addEventListener('dragend', () => {
    dragSide = null;
    for (const q of [L, R]) q.el.classList.remove('drop');
  });

  const pane = p.el;
  let warned = false;
  pane.addEventListener('dragenter', (e) => {
    if (dragSide || !hasFiles(e.dataTransfer) || !p.root || writable(p) || warned) return;
    warned = true;
    toast(READ_ONLY, true);
  });
  pane.addEventListener('dragover', (e) => {
    if (dragSide) {
      if (dragSide === p.side) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = 'copy';
      pane.classList.add('drop');
      return;
    }
    if (!hasFiles(e.dataTransfer)) return;
    e.preventDefault();
    const ok = !!p.root && writable(p);
    e.dataTransfer.dropEffect = ok ? 'copy' : 'none';
    pane.classList.toggle('drop', ok);
  });
  pane.addEventListener('dragleave', (e) => {
    if (e.relatedTarget && pane.contains(e.relatedTarget)) return;
    pane.classList.remove('drop');
    warned = false;
  });
  pane.addEventListener('drop', (e) => {
    e.preventDefault();
    e.stopPropagation();
    pane.classList.remove('drop');
    warned = false;
    if (dragSide) {
      const from = dragSide;
      dragSide = null;
      if (from !== p.side) copySelection(panes[from]);
      return;
    }
    if (!p.root) return;
    if (!writable(p)) {
      toast(READ_ONLY, true);
      return;
    }
    dropFiles(p, e.dataTransfer);
  });
}

function wire() {
  wirePane(L);
  wirePane(R);
  $('back').addEventListener('click', async () => {
    try {
      await api('/api/window', { wide: false });
    } catch (e) {
      // the page leaves all the same
    }
    location.href = 'index.html';
  });
  $('to-right').addEventListener('click', () => copySelection(L));
  $('to-left').addEventListener('click', () => copySelection(R));
  $('compare').addEventListener('click', compare);
  $('miss-right').addEventListener('click', () => copyMissing(L));
  $('miss-left').addEventListener('click', () => copyMissing(R));
  $('hide-done').addEventListener('click', hideDone);
  $('row-menu').addEventListener('keydown', (e) => menuKeys($('row-menu'), e));
  document.addEventListener('mousedown', (e) => {
    if (e.target.closest && e.target.closest('#row-menu')) return;
    hideRowMenu();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !$('row-menu').hidden) {
      e.preventDefault();
      hideRowMenu();
      const focused = [L, R].find((p) => p.el.contains(document.activeElement));
      if (!focused) L.q('.list').focus();
    }
  });
  $('row-menu').addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      const p = [L, R].find((q) => q.el.querySelector('.frow.sel'));
      if (p) p.q('.list').focus();
    }
  });
  // Files dropped outside a pane are never opened by the window.
  document.addEventListener('dragover', (e) => {
    if (e.defaultPrevented) return;
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'none';
  });
  document.addEventListener('drop', (e) => e.preventDefault());
  window.addEventListener('resize', hideRowMenu);
}

start();
