// What the parts of the results explorer share: the fixed tables, the icons,
// numbers and dates in the interface language, the stored preferences, and
// the small action button.
import { LOC } from '../../i18n.js';

// ---- Fixed tables ----

export const CAT = {
  image: ['Fotos', '🖼'],
  document: ['Documentos', '📄'],
  video: ['Vídeos', '🎞'],
  audio: ['Áudio', '🎵'],
  archive: ['Compactados', '🗜'],
  database: ['Bancos de dados', '🗄'],
  other: ['Outros', '📦'],
};
export const catOf = (c) => (Object.prototype.hasOwnProperty.call(CAT, c) ? c : 'other');

export const CONF = { high: ['alta', 'ok'], medium: ['média', 'warn'], low: ['baixa', 'bad'] };
export const confOf = (c) => CONF[c] || CONF.low;

export const MONTHS = [
  'janeiro', 'fevereiro', 'março', 'abril', 'maio', 'junho',
  'julho', 'agosto', 'setembro', 'outubro', 'novembro', 'dezembro',
];

// ---- Icons ----

const svg = (size, body) =>
  `<svg width="${size}" height="${size}" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${body}</svg>`;
const ICON = {
  grid: '<rect x="4" y="4" width="7" height="7" rx="1.5"/><rect x="13" y="4" width="7" height="7" rx="1.5"/><rect x="4" y="13" width="7" height="7" rx="1.5"/><rect x="13" y="13" width="7" height="7" rx="1.5"/>',
  list: '<path d="M9 6h11M9 12h11M9 18h11"/><path d="M4.5 6h.01M4.5 12h.01M4.5 18h.01"/>',
  funnel: '<path d="M4 5h16l-6 7.5V19l-4-2v-4.5z"/>',
  chev: '<path d="m9 6 6 6-6 6"/>',
  cross: '<path d="M7 7l10 10M17 7 7 17"/>',
  pin: '<path d="M12 21s-6-5.5-6-11a6 6 0 0 1 12 0c0 5.5-6 11-6 11z"/><circle cx="12" cy="10" r="2.2"/>',
  warn: '<path d="M10.3 3.9 1.8 18a2 2 0 0 0 1.7 3h17a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z"/><path d="M12 9v4M12 17h.01"/>',
  close: '<path d="M6 6l12 12M18 6 6 18"/>',
  folder: '<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>',
};
export const ic = (name, size = 16) => svg(size, ICON[name]);

// ---- Formatting ----

let numFmt = null;
let numLoc = '';
/** A count in the interface language's locale. */
export function fmtNum(n) {
  const loc = LOC();
  if (!numFmt || numLoc !== loc) {
    numFmt = new Intl.NumberFormat(loc);
    numLoc = loc;
  }
  return numFmt.format(Number(n) || 0);
}

const dateFmts = new Map();
export function dateFmt(kind) {
  const key = kind + '|' + LOC();
  let f = dateFmts.get(key);
  if (!f) {
    const opts = {
      full: { dateStyle: 'medium', timeStyle: 'short' },
      day: { day: '2-digit', month: 'short', year: 'numeric' },
      long: { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' },
      month: { month: 'long', year: 'numeric' },
      meta: { dateStyle: 'medium', timeStyle: 'medium' },
      short: { dateStyle: 'short', timeStyle: 'short' },
    }[kind];
    f = new Intl.DateTimeFormat(LOC(), { ...opts, timeZone: 'UTC' });
    dateFmts.set(key, f);
  }
  return f;
}
export const isTime = (t) => t !== null && t !== undefined && Number.isFinite(Number(t));

/** Medium date and short time in UTC; "sem data" for none. */
export const fmtDate = (t) => (isTime(t) ? dateFmt('full').format(new Date(Number(t) * 1000)) : 'sem data');
/** The locale's short numeric date and time in UTC; "sem data" for none. */
export const fmtDateShort = (t) => (isTime(t) ? dateFmt('short').format(new Date(Number(t) * 1000)) : 'sem data');
/** Two-digit day, short month and year in UTC; nothing for none. */
export const fmtDay = (t) => (isTime(t) ? dateFmt('day').format(new Date(Number(t) * 1000)) : '');

/** A metadata value: an ISO date and time as a UTC date, anything else unchanged. */
export function fmtMeta(v) {
  const s = String(v);
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d+)?Z?$/.exec(s);
  if (!m) return s;
  const t = Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
  return Number.isFinite(t) ? dateFmt('meta').format(new Date(t)) : s;
}

// ---- Storage ----

export function readStore(key) {
  try {
    return localStorage.getItem(key);
  } catch (e) {
    return null;
  }
}
export function writeStore(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch (e) {
    // A storage that fails is only a lost preference.
  }
}
export function storedTile(text) {
  const n = Number(text);
  return text !== null && text !== '' && Number.isFinite(n) && n > 0 ? n : 150;
}
export const storedView = (v) => (v === 'list' || v === 'folders' || v === 'grid' ? v : 'grid');

/** A small button of the actions bar or the inspector. */
export const btn = (act, label, main = false, disabled = false) =>
  `<button type="button" class="btn sm${main ? ' primary' : ''}" data-act="${act}"${disabled ? ' disabled' : ''}>${label}</button>`;
