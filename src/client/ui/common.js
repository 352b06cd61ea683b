// Pieces shared by the two pages: the call to the local interface, the toast,
// French formats and the line icons.

// One call to the local interface. Without a body: GET; with one: POST of its JSON.
// A status outside 2xx throws an Error carrying the server's "error" text and the status.
export async function api(path, body) {
  const init = { credentials: 'same-origin', cache: 'no-store' };
  if (body === undefined) {
    init.method = 'GET';
  } else {
    init.method = 'POST';
    init.headers = { 'Content-Type': 'application/json', 'X-Varlo': '1' };
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (e) {
    throw httpError('Varlo ne répond pas.', 0);
  }
  let data = {};
  try {
    const text = await res.text();
    const parsed = text ? JSON.parse(text) : {};
    if (parsed !== null && typeof parsed === 'object') data = parsed;
  } catch (e) {
    data = {};
  }
  if (res.status < 200 || res.status > 299) {
    throw httpError(errorText(data, res.status), res.status);
  }
  return data;
}

export function httpError(message, status) {
  const e = new Error(message);
  e.status = status;
  return e;
}

export function errorText(data, status) {
  const msg = data && typeof data.error === 'string' ? data.error : '';
  return msg || 'Erreur ' + status;
}

// ---------------------------------------------------------------- toast

const toastTimes = { normal: 3000, error: 6000 };
let toastTimer = 0;

export function setToastTimes(normal, error) {
  toastTimes.normal = normal;
  toastTimes.error = error;
}

// Shows one message; a new one replaces the text and restarts the clock.
export function toast(message, isError) {
  const el = document.getElementById('toast');
  if (!el) return;
  el.textContent = message;
  el.classList.toggle('error', !!isError);
  el.hidden = false;
  // Restart the entrance animation for a replaced message.
  el.classList.remove('show');
  void el.offsetWidth;
  el.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    el.classList.remove('show');
    el.hidden = true;
  }, isError ? toastTimes.error : toastTimes.normal);
}

export function toastError(e) {
  toast(e && e.message ? e.message : String(e), true);
}

// ---------------------------------------------------------------- formats

const numFmt1 = new Intl.NumberFormat('fr-FR', { maximumFractionDigits: 1 });
const numFmt0 = new Intl.NumberFormat('fr-FR', { maximumFractionDigits: 0 });
const hmFmt = new Intl.DateTimeFormat('fr-FR', { hour: '2-digit', minute: '2-digit' });
const hmsFmt = new Intl.DateTimeFormat('fr-FR', { hour: '2-digit', minute: '2-digit', second: '2-digit' });
const dmFmt = new Intl.DateTimeFormat('fr-FR', { day: '2-digit', month: '2-digit' });
const dmyFmt = new Intl.DateTimeFormat('fr-FR', { day: '2-digit', month: '2-digit', year: '2-digit' });

const UNITS = ['Ko', 'Mo', 'Go', 'To'];

// 512 o, 1,5 Ko, 15 Mo.
export function fmtSize(bytes) {
  let n = Number(bytes) || 0;
  if (n < 1024) return numFmt0.format(n) + ' o';
  let i = -1;
  while (n >= 1024 && i < UNITS.length - 1) {
    n /= 1024;
    i++;
  }
  return (n < 10 ? numFmt1 : numFmt0).format(n) + ' ' + UNITS[i];
}

// Hours:minutes of a Unix time in seconds, with day/month before it when not today.
export function fmtWhen(seconds) {
  const d = new Date(seconds * 1000);
  const now = new Date();
  const sameDay = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() &&
    d.getDate() === now.getDate();
  return (sameDay ? '' : dmFmt.format(d) + ' ') + hmFmt.format(d);
}

// Hours:minutes of a Unix time in seconds.
export function fmtHM(seconds) {
  return hmFmt.format(new Date(seconds * 1000));
}

// Hours:minutes:seconds of a Date.
export function fmtHMS(date) {
  return hmsFmt.format(date);
}

// Day/month/two-digit year hours:minutes of a time in milliseconds.
export function fmtDateTime(ms) {
  const d = new Date(ms);
  return dmyFmt.format(d) + ' ' + hmFmt.format(d);
}

// The name rule of files and folders: not empty, not "." or "..", at most 255
// characters, none of BAD_CHARS, not ending in a blank or a dot.
export const BAD_CHARS = ['\\', '/', ':', '*', '?', '"', '<', '>', '|'];

export function validName(n) {
  if (!n || n === '.' || n === '..' || n.length > 255) return false;
  if (BAD_CHARS.some((c) => n.includes(c))) return false;
  return !/[ .]$/.test(n);
}

export function plural(n) {
  return n > 1 ? 's' : '';
}

// ---------------------------------------------------------------- DOM helpers

// h('div.a.b', {title: 't'}, child, 'text') builds an element.
export function h(selector, attrs, ...children) {
  const [tag, ...classes] = selector.split('.');
  const el = document.createElement(tag || 'div');
  if (classes.length) el.className = classes.join(' ');
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'text') el.textContent = v;
      else if (k in el && typeof v !== 'string') el[k] = v;
      else el.setAttribute(k, v === true ? '' : v);
    }
  }
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

export function $(id) {
  return document.getElementById(id);
}

// Places a floating menu at (x, y): kept 8 pixels inside the window horizontally,
// opened upwards when it would pass the bottom edge, never higher than 8 pixels.
export function placeMenu(menu, x, y) {
  menu.style.left = '0px';
  menu.style.top = '0px';
  menu.hidden = false;
  const w = menu.offsetWidth;
  const ht = menu.offsetHeight;
  const vw = document.documentElement.clientWidth;
  const vh = document.documentElement.clientHeight;
  let left = Math.min(x, vw - w - 8);
  left = Math.max(8, left);
  let top = y;
  if (y + ht > vh - 8) top = Math.max(8, y - ht);
  menu.style.left = left + 'px';
  menu.style.top = top + 'px';
}

// Arrow keys, Home and End move the focus among the enabled entries of a menu.
export function menuKeys(menu, e) {
  const items = [...menu.querySelectorAll('.item:not([aria-disabled="true"])')];
  if (!items.length) return false;
  const i = items.indexOf(document.activeElement);
  let next = -1;
  if (e.key === 'ArrowDown') next = i < 0 ? 0 : (i + 1) % items.length;
  else if (e.key === 'ArrowUp') next = i <= 0 ? items.length - 1 : i - 1;
  else if (e.key === 'Home') next = 0;
  else if (e.key === 'End') next = items.length - 1;
  if (next < 0) return false;
  items[next].focus();
  e.preventDefault();
  return true;
}

// ---------------------------------------------------------------- icons

const SVG = 'http://www.w3.org/2000/svg';

const FOLDER = 'M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2h8.5A1.5 1.5 0 0 1 21 8.5v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5z';
const MONITOR = [['rect', { x: 3, y: 4, width: 18, height: 12, rx: 1.5 }], ['path', { d: 'M9 20h6M12 16v4' }]];

// Line drawings on a 24-pixel grid, drawn with the current colour.
const ICONS = {
  pc: MONITOR,
  camera: [
    ['rect', { x: 3, y: 7, width: 18, height: 12, rx: 2 }],
    ['path', { d: 'M8 7l1.5-2.5h5L16 7' }],
    ['circle', { cx: 12, cy: 13, r: 3.5 }],
  ],
  serveur: [
    ['rect', { x: 4, y: 4, width: 16, height: 7, rx: 1.5 }],
    ['rect', { x: 4, y: 13, width: 16, height: 7, rx: 1.5 }],
    ['path', { d: 'M7.5 7.5h.01M7.5 16.5h.01M11 7.5h5M11 16.5h5' }],
  ],
  nas: [
    ['rect', { x: 6, y: 2.5, width: 12, height: 19, rx: 1.5 }],
    ['path', { d: 'M9 6.5h6M9 10h6M9 13.5h6M12 17.5h.01' }],
  ],
  reseau: [
    ['rect', { x: 9, y: 3, width: 6, height: 5, rx: 1 }],
    ['rect', { x: 3, y: 16, width: 6, height: 5, rx: 1 }],
    ['rect', { x: 15, y: 16, width: 6, height: 5, rx: 1 }],
    ['path', { d: 'M12 8v4M6 16v-4h12v4' }],
  ],
  autre: [['circle', { cx: 12, cy: 12, r: 9 }], ['path', { d: 'M12 7.5v5.5M12 16.5h.01' }]],
  control: [...MONITOR, ['path', { d: 'M10.5 7.6l4 2.4-4 2.4z', class: 'fill' }]],
  files: [['path', { d: FOLDER }], ['path', { d: 'M9 13h6M13 10.5l2.5 2.5-2.5 2.5' }]],
  rdp: [['rect', { x: 3, y: 4, width: 18, height: 16, rx: 1.5 }], ['path', { d: 'M3 8.5h18M6 6.3h.01M8.5 6.3h.01' }]],
  shares: [['path', { d: FOLDER }]],
  web: [
    ['circle', { cx: 12, cy: 12, r: 9 }],
    ['path', { d: 'M3 12h18M12 3c2.5 2.6 3.8 5.6 3.8 9s-1.3 6.4-3.8 9c-2.5-2.6-3.8-5.6-3.8-9S9.5 5.6 12 3z' }],
  ],
  wake: [['path', { d: 'M12 3v8M7.05 6.6a7 7 0 1 0 9.9 0' }]],
  copy: [
    ['rect', { x: 8, y: 8, width: 12, height: 13, rx: 1.5 }],
    ['path', { d: 'M16 8V4.5A1.5 1.5 0 0 0 14.5 3h-9A1.5 1.5 0 0 0 4 4.5v11A1.5 1.5 0 0 0 5.5 17H8' }],
  ],
  dots: [['path', { d: 'M12 5h.01M12 12h.01M12 19h.01', class: 'bold' }]],
  chevron: [['path', { d: 'M6 9l6 6 6-6' }]],
  folder: [['path', { d: FOLDER, class: 'soft' }]],
  file: [['path', { d: 'M6.5 3h7l4 4v13.5a.5.5 0 0 1-.5.5h-10.5a.5.5 0 0 1-.5-.5V3.5a.5.5 0 0 1 .5-.5zM13.5 3v4h4' }]],
  power: [['path', { d: 'M12 3v8M7.05 6.6a7 7 0 1 0 9.9 0' }]],
};

// The icon of a name; unknown names draw the "autre" icon.
export function icon(name, cls) {
  const shapes = ICONS[name] || ICONS.autre;
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('class', 'icon' + (cls ? ' ' + cls : ''));
  for (const [tag, attrs] of shapes) {
    const el = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
    svg.append(el);
  }
  return svg;
}

export function hasIcon(name) {
  return Object.prototype.hasOwnProperty.call(ICONS, name);
}
