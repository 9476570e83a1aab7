// The results explorer: the found files of one scan job in a grid of
// thumbnails, a list or a walk through the source's folders, with a panel of
// counts, filter chips, a search box, selection and folder marks, an inspector
// and a full-window viewer. Only the rows near the visible band exist as page
// elements, so tens of thousands of files stay fluid.
//
// Every name, folder, camera, note and metadata value comes from the examined
// disk: it enters the markup only through `esc`, inside a never-translated
// region (class disk-text and the explorer's name cells).
import { tr, LOC } from '../i18n.js';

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
const catOf = (c) => (Object.prototype.hasOwnProperty.call(CAT, c) ? c : 'other');

export const CONF = { high: ['alta', 'ok'], medium: ['média', 'warn'], low: ['baixa', 'bad'] };
const confOf = (c) => CONF[c] || CONF.low;

export const MONTHS = [
  'janeiro', 'fevereiro', 'março', 'abril', 'maio', 'junho',
  'julho', 'agosto', 'setembro', 'outubro', 'novembro', 'dezembro',
];

export const SORTS = [
  ['date', 'Data (mais recentes)'],
  ['date_asc', 'Data (mais antigas)'],
  ['name', 'Nome'],
  ['size', 'Tamanho'],
  ['confidence', 'Confiança'],
];

export const GAP = 10;
export const PAD = 12;
const PAGE = 2000;
const MAX_ROWS = 30000;
const BAND = 400;
// Height of a folder entry of the panel (explorer.css `.xp-fwin > .xp-node`):
// the folder section draws only the entries near the panel's visible band.
const NODE_H = 31;
const HEAD_H = 40;
const LIST_H = 54;
const MAP_TILES = 'https://tile.openstreetmap.org';
const MAP_SITE = 'https://www.openstreetmap.org/';

/**
 * Where the file previews plug in: `render(host, item, options)` draws a
 * found file and answers a function that stops it, `kindOf(item)` names its
 * kind and `KIND_LABEL` labels the kinds. Until they are set the preview
 * areas stay empty and the kind's label is left out.
 */
export const previews = { render: null, kindOf: null, KIND_LABEL: null };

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
const ic = (name, size = 16) => svg(size, ICON[name]);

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
function dateFmt(kind) {
  const key = kind + '|' + LOC();
  let f = dateFmts.get(key);
  if (!f) {
    const opts = {
      full: { dateStyle: 'medium', timeStyle: 'short' },
      day: { day: '2-digit', month: 'short', year: 'numeric' },
      long: { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' },
      month: { month: 'long', year: 'numeric' },
      meta: { dateStyle: 'medium', timeStyle: 'medium' },
    }[kind];
    f = new Intl.DateTimeFormat(LOC(), { ...opts, timeZone: 'UTC' });
    dateFmts.set(key, f);
  }
  return f;
}
const isTime = (t) => t !== null && t !== undefined && Number.isFinite(Number(t));

/** Medium date and short time in UTC; "sem data" for none. */
export const fmtDate = (t) => (isTime(t) ? dateFmt('full').format(new Date(Number(t) * 1000)) : 'sem data');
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

// ---- Pure pieces of the layout and the filters ----

/** Columns, tile width, caption and row height for a scroll area's client width. */
export function geometry(clientWidth, view, tile) {
  const W = Math.max(200, clientWidth - 2 * PAD);
  if (view !== 'grid') return { W, cols: 1, tw: W, cap: 0, rowH: LIST_H };
  const cols = Math.max(1, Math.floor((W + GAP) / (tile + GAP)));
  const tw = Math.floor((W - GAP * (cols - 1)) / cols);
  const cap = tw >= 128 ? 42 : 0;
  return { W, cols, tw, cap, rowH: tw + cap + GAP };
}

/** The thumbnail size asked for a tile of tw pixels. */
export function thumbSize(tw, ratio) {
  const need = ratio > 1 ? tw * 1.5 : tw;
  if (need <= 200) return 256;
  if (need <= 330) return 384;
  return 640;
}

const dayKey = (t) => (isTime(t) ? new Date(Number(t) * 1000).toISOString().slice(0, 10) : 'Sem data');

/** "day" or "month": by day unless fewer than 2.5 items fall on a day. */
export function groupMode(items) {
  const days = new Set();
  for (const it of items) days.add(dayKey(it.when));
  return items.length / Math.max(1, days.size) < 2.5 ? 'month' : 'day';
}

/** The group key of an item: "Sem data", YYYY-MM-DD or YYYY-MM. */
export function groupKey(item, mode) {
  const k = dayKey(item.when);
  return k === 'Sem data' || mode === 'day' ? k : k.slice(0, 7);
}

function groupLabel(key) {
  if (key === 'Sem data') return key;
  const [y, m, d] = key.split('-').map(Number);
  const t = new Date(Date.UTC(y, m - 1, d || 1));
  return dateFmt(d ? 'long' : 'month').format(t);
}

export const clearFilters = () => ({
  category: null,
  year: null,
  month: null,
  undated: false,
  folder: null,
  camera: null,
  minConf: null,
  gps: false,
  dedupe: false,
  bigOnly: false,
  mp1: false,
  query: '',
});

/** The filter fields as `Query` keys; a key is present only while set. */
export function toQuery(f) {
  const q = {};
  if (f.category != null) q.category = f.category;
  if (f.year != null) q.year = f.year;
  if (f.month != null) q.month = f.month;
  if (f.undated) q.undated = true;
  if (f.folder != null) q.folder = f.folder;
  if (f.camera != null) q.camera = f.camera;
  if (f.minConf != null) q.min_confidence = f.minConf;
  if (f.gps) q.has_gps = true;
  if (f.dedupe) q.dedupe = true;
  if (f.bigOnly) q.min_size = 30720;
  if (f.mp1) q.min_mp = 1;
  if (f.query) q.query = f.query;
  return q;
}

export const anyFilter = (f) => Object.keys(toQuery(f)).length > 0;

/**
 * A panel click on the filters (kind, value): the new filters and whether the
 * click selected a folder path newly (to expand it).
 */
export function panelClick(f, kind, value) {
  const n = { ...f };
  switch (kind) {
    case 'all':
      return clearFilters();
    case 'year':
      if (n.year === value && n.month == null) n.year = null;
      else n.year = value;
      n.month = null;
      n.undated = false;
      return n;
    case 'month': {
      const [y, m] = value;
      if (n.year === y && n.month === m) {
        n.year = null;
        n.month = null;
      } else {
        n.year = y;
        n.month = m;
      }
      n.undated = false;
      return n;
    }
    case 'undated':
      n.undated = !n.undated;
      n.year = null;
      n.month = null;
      return n;
    case 'gps':
    case 'bigOnly':
    case 'mp1':
    case 'dedupe':
      n[kind] = !n[kind];
      return n;
    case 'category':
    case 'folder':
    case 'camera':
    case 'minConf':
      n[kind] = n[kind] === value ? null : value;
      return n;
    default:
      return n;
  }
}

/**
 * The panel's folder tree: the entries shown, each with whether it has
 * folders inside and whether its chevron is turned.
 */
export function visibleFolders(folders, expanded, selected) {
  const parents = new Set();
  for (const f of folders) {
    const p = String(f.path);
    const cut = p.lastIndexOf('/');
    if (cut > 0) parents.add(p.slice(0, cut));
  }
  const sel = typeof selected === 'string' && !selected.startsWith('@') ? selected : null;
  const open = (a) => expanded.has('d' + a) || (sel !== null && (sel === a || sel.startsWith(a + '/')));
  const out = [];
  for (const f of folders) {
    const p = String(f.path);
    let shown = true;
    for (let i = p.indexOf('/'); i > 0 && shown; i = p.indexOf('/', i + 1)) shown = open(p.slice(0, i));
    if (!shown) continue;
    const kids = parents.has(p);
    out.push({ f, kids, turned: kids && (expanded.has('d' + p) || (sel !== null && sel.startsWith(p + '/'))) });
  }
  return out;
}

/** Where a key moves the cursor among n items in cols columns; null: no move. */
export function keyTarget(key, i, n, cols) {
  if (n <= 0) return null;
  const step = {
    ArrowRight: 1,
    ArrowLeft: -1,
    ArrowDown: cols,
    ArrowUp: -cols,
    PageDown: 4 * cols,
    PageUp: -4 * cols,
  }[key];
  if (key === 'Home') return 0;
  if (key === 'End') return n - 1;
  if (step === undefined) return null;
  if (i < 0) return 0;
  return Math.min(n - 1, Math.max(0, i + step));
}

// ---- Folder marks ----

const trimSlashes = (p) => String(p == null ? '' : p).replace(/^\/+|\/+$/g, '');
/** The results-tree folder of a found file. */
export const dirOf = (item) => (item.origin === 'carved' ? '@carved' : trimSlashes(item.dir));

/** Folder p lies in folder d. */
export const under = (p, d) => d === '' || p === d || (d !== '@carved' && p.startsWith(d + '/'));
const inside = (p, d) => p !== d && under(p, d);

export const newMarks = () => ({ folders: new Set(), xfolders: new Set(), files: new Map(), xfiles: new Map() });

/** The deepest marked or unmarked folder holding p decides; unmarked wins a tie. */
export function covered(fs, p) {
  let on = -1;
  let off = -1;
  for (const d of fs.folders) if (d.length > on && under(p, d)) on = d.length;
  for (const d of fs.xfolders) if (d.length > off && under(p, d)) off = d.length;
  return on >= 0 && on > off;
}

export const fileOn = (fs, id, dir) => !fs.xfiles.has(id) && (fs.files.has(id) || covered(fs, dir));

/** "on", "off" or "mixed". */
export function dirState(fs, d) {
  const some = (set, pred) => {
    for (const v of set) if (pred(v)) return true;
    return false;
  };
  const innerOn = some(fs.folders, (p) => inside(p, d));
  if (covered(fs, d)) {
    const mixed = innerOn || some(fs.xfolders, (p) => inside(p, d)) || some(fs.xfiles.values(), (p) => under(p, d));
    return mixed ? 'mixed' : 'on';
  }
  return innerOn || some(fs.files.values(), (p) => under(p, d)) ? 'mixed' : 'off';
}

function dropInside(fs, d) {
  for (const p of [...fs.folders]) if (under(p, d)) fs.folders.delete(p);
  for (const p of [...fs.xfolders]) if (under(p, d)) fs.xfolders.delete(p);
  for (const [id, p] of [...fs.files]) if (under(p, d)) fs.files.delete(id);
  for (const [id, p] of [...fs.xfiles]) if (under(p, d)) fs.xfiles.delete(id);
}

/** A folder's tri-state box: "on" becomes unmarked, anything else marked whole. */
export function toggleDir(fs, d) {
  const was = dirState(fs, d);
  dropInside(fs, d);
  if (was === 'on') {
    if (covered(fs, d)) fs.xfolders.add(d);
  } else if (!covered(fs, d)) {
    fs.folders.add(d);
  }
}

export function toggleFile(fs, id, dir) {
  if (fileOn(fs, id, dir)) {
    fs.files.delete(id);
    if (covered(fs, dir)) fs.xfiles.set(id, dir);
  } else {
    fs.xfiles.delete(id);
    if (!covered(fs, dir)) fs.files.set(id, dir);
  }
}

/** "Marcar esta pasta": the folder shown becomes wholly marked. */
export function markWhole(fs, d) {
  if (dirState(fs, d) === 'on') return;
  dropInside(fs, d);
  if (!covered(fs, d)) fs.folders.add(d);
}

export const anyMark = (fs) => fs.folders.size > 0 || fs.files.size > 0;

/** The marks as the core's `Selection`. */
export const fsSelection = (fs) => ({
  folders: [...fs.folders],
  ids: [...fs.files.keys()],
  exclude: [...fs.xfiles.keys()],
  exclude_folders: [...fs.xfolders],
});

const parentOf = (p) => {
  if (p === '@carved') return '';
  const cut = p.lastIndexOf('/');
  return cut < 0 ? '' : p.slice(0, cut);
};

// ---- Map ----

/** The 3 × 3 tiles at zoom 15 around a point and the pin's place, in %. */
export function mapTiles(lat, lon) {
  const n = 2 ** 15;
  const fx = ((lon + 180) / 360) * n;
  const phi = (lat * Math.PI) / 180;
  const fy = ((1 - Math.log(Math.tan(phi) + 1 / Math.cos(phi)) / Math.PI) / 2) * n;
  const tx = Math.floor(fx);
  const ty = Math.floor(fy);
  const tiles = [];
  for (let y = ty - 1; y <= ty + 1; y++) for (let x = tx - 1; x <= tx + 1; x++) tiles.push(`${MAP_TILES}/15/${x}/${y}.png`);
  return { tiles, left: ((fx - tx + 1) / 3) * 100, top: ((fy - ty + 1) / 3) * 100 };
}

export const osmUrl = (lat, lon) => `${MAP_SITE}?mlat=${lat}&mlon=${lon}#map=15/${lat}/${lon}`;

/**
 * The metadata area for a metadata answer: nothing when no field is left
 * once "Dimensões" is dropped; else the fields, then the position with a
 * small map when maps are on.
 */
export function metaMarkup(ans, maps, esc) {
  const fields = (ans && Array.isArray(ans.fields) ? ans.fields : []).filter(
    (f) => Array.isArray(f) && f.length >= 2 && String(f[0]) !== 'Dimensões',
  );
  if (!fields.length) return '';
  const kind = ans.kind ? ` · <span class="disk-text">${esc(ans.kind)}</span>` : '';
  let html =
    `<div class="xp-mhead"><span>Metadados</span>${kind}</div><dl class="xp-pairs">` +
    fields.map((f) => `<dt>${esc(f[0])}</dt><dd>${esc(fmtMeta(f[1]))}</dd>`).join('') +
    `</dl>`;
  const gps = ans.gps;
  if (Array.isArray(gps) && gps.length === 2 && Number.isFinite(Number(gps[0])) && Number.isFinite(Number(gps[1]))) {
    html += gpsMarkup(Number(gps[0]), Number(gps[1]), maps);
  }
  return html;
}

function gpsMarkup(lat, lon, maps) {
  let map = '';
  if (maps) {
    const m = mapTiles(lat, lon);
    map =
      `<div class="xp-map">${m.tiles.map((u) => `<img src="${u}" loading="lazy" draggable="false" alt="">`).join('')}` +
      `<span class="xp-mpin" style="left:${m.left}%;top:${m.top}%">${ic('pin', 14)}</span></div>`;
  }
  return (
    `<div class="xp-gpsb"><div><span>Coordenadas:</span> <span class="mono">${lat.toFixed(5)}, ${lon.toFixed(5)}</span></div>` +
    map +
    `<button type="button" id="xpOsm" class="btn sm" data-act="osm" data-lat="${lat}" data-lon="${lon}">Abrir no OpenStreetMap</button>` +
    (maps ? '<div class="xp-osmc">© colaboradores do OpenStreetMap</div>' : '') +
    `</div>`
  );
}

// ---- Storage ----

function readStore(key) {
  try {
    return localStorage.getItem(key);
  } catch (e) {
    return null;
  }
}
function writeStore(key, value) {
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
const storedView = (v) => (v === 'list' || v === 'folders' || v === 'grid' ? v : 'grid');

// ---- The explorer ----

export function createExplorer(deps) {
  const { host, job, rpc, esc, human, fileUrl, thumbUrl, onRecover, toast } = deps;
  const noInlineMedia = !!deps.noInlineMedia;
  const getSettings = typeof deps.getSettings === 'function' ? deps.getSettings : () => ({});
  const say = (t) => {
    if (typeof toast === 'function') toast(t);
  };
  const recover = (target) => {
    if (typeof onRecover === 'function') onRecover(target);
  };

  const S = {
    filters: clearFilters(),
    sort: 'date',
    view: storedView(readStore('zelto-view')),
    tile: storedTile(readStore('zelto-tile')),
    items: [],
    total: 0,
    facets: null,
    expanded: new Set(),
    rows: [],
    height: 0,
    rendered: new Map(),
    itemRow: [],
    geo: null,
    groups: false,
    reloadToken: 0,
    lastReload: 0,
    lastFound: -1,
    wasEnriching: false,
    running: false,
    // The first answer that shows the job ended, when the explorer never saw
    // it running: the list loaded at the start may predate its last files.
    endChecked: false,
    endCheckFound: null,
    loadedToken: -1,
    status: null,
    path: '',
    dirs: [],
    curDir: null,
    sel: new Set(),
    allFiltered: false,
    anchor: -1,
    curId: null,
    // A file to put the cursor on once a load shows it (showFile).
    showId: null,
    fs: newMarks(),
    fsCount: null,
    fsTimer: null,
    fsSeq: 0,
    inspTimer: null,
    searchTimer: null,
    metaSeq: 0,
    stopInsp: () => {},
    stopLb: () => {},
    lbIndex: -1,
    destroyed: false,
    navHTML: null,
    navFolders: [],
    nextFolders: [],
    navShown: null,
    actHTML: null,
  };

  // ---- Building ----

  const viewBtn = (v, label, title, icon) =>
    `<button type="button" class="xp-vbtn" data-view="${v}" aria-label="${label}" title="${title}">${ic(icon)}</button>`;
  host.innerHTML =
    `<div class="xp" data-view="${S.view}">` +
    `<div class="xp-bar">` +
    `<button type="button" id="xpNavBtn" class="btn sm xp-navbtn" aria-label="Filtros">${ic('funnel')}<span>Filtros</span></button>` +
    `<div id="xpCrumb" class="xp-crumb"></div>` +
    `<input id="xpQ" class="xp-search" type="search" placeholder="Buscar por nome, pasta ou câmera" aria-label="Buscar" autocomplete="off" spellcheck="false">` +
    `<select id="xpSort" class="select xp-sort" aria-label="Ordenar">${SORTS.map(([v, l]) => `<option value="${v}">${l}</option>`).join('')}</select>` +
    `<div class="xp-views" role="group" aria-label="Modo de exibição">` +
    viewBtn('grid', 'Grade', 'Grade de miniaturas', 'grid') +
    viewBtn('list', 'Lista', 'Lista', 'list') +
    viewBtn('folders', 'Pastas', 'Navegar pelas pastas', 'folder') +
    `</div>` +
    `<input id="xpSize" class="xp-tilesize" type="range" min="100" max="300" step="4" aria-label="Tamanho das miniaturas">` +
    `</div>` +
    `<nav id="xpNav" class="xp-nav" aria-label="Navegação"></nav>` +
    `<section class="xp-main">` +
    `<div id="xpChips" class="xp-chips"></div>` +
    `<div id="xpScroll" class="xp-scroll" tabindex="0" role="listbox" aria-multiselectable="true" aria-label="Arquivos encontrados"><div id="xpSizer" class="xp-sizer"></div></div>` +
    `<div id="xpActions" class="xp-actions"></div>` +
    `</section>` +
    `<aside id="xpInsp" class="xp-insp" aria-label="Detalhes"></aside>` +
    `<div id="xpVeil" class="xp-veil"></div>` +
    `</div>`;
  const root = host.querySelector('.xp');
  const el = (id) => root.querySelector('#' + id);
  const crumb = el('xpCrumb');
  const qBox = el('xpQ');
  const sortSel = el('xpSort');
  const size = el('xpSize');
  const nav = el('xpNav');
  const chips = el('xpChips');
  const scroll = el('xpScroll');
  const sizer = el('xpSizer');
  const actions = el('xpActions');
  const insp = el('xpInsp');
  sortSel.value = S.sort;
  size.value = String(S.tile);

  const narrow = () => typeof matchMedia === 'function' && matchMedia('(max-width: 1100px)').matches;
  const selCount = () => (S.allFiltered ? S.total : S.sel.size);
  const curIndex = () => {
    if (S.curId === null) return -1;
    return S.items.findIndex((it) => it.id === S.curId);
  };

  // ---- Loading ----

  function stored(items, total) {
    S.items = items;
    S.total = total;
  }

  async function reload() {
    if (S.view === 'folders') return reloadFolder();
    const token = ++S.reloadToken;
    S.lastReload = Date.now();
    const base = { ...toQuery(S.filters), sort: S.sort };
    let items = [];
    let total = 0;
    for (;;) {
      let ans;
      try {
        ans = await rpc('results', { job, query: { ...base, offset: items.length, limit: PAGE } });
      } catch (e) {
        if (token === S.reloadToken) say(e && e.message ? e.message : String(e));
        return;
      }
      if (token !== S.reloadToken) return;
      const got = Array.isArray(ans && ans.items) ? ans.items : [];
      items = items.concat(got);
      total = Number(ans && ans.total) || 0;
      if (got.length === 0 || items.length >= total || items.length >= MAX_ROWS) break;
      if (items.length === PAGE) {
        stored(items, total);
        afterLoad();
      }
    }
    stored(items.slice(0, MAX_ROWS), total);
    afterLoad();
    loaded(token);
  }

  async function reloadFolder() {
    const token = ++S.reloadToken;
    S.lastReload = Date.now();
    const base = toQuery(S.filters);
    delete base.folder;
    base.sort = S.sort || 'name';
    const path = S.path;
    let files = [];
    let dirs = null;
    let total = 0;
    for (;;) {
      let ans;
      try {
        ans = await rpc('browse', { job, path, query: { ...base, offset: files.length, limit: PAGE } });
      } catch (e) {
        if (token === S.reloadToken) say(e && e.message ? e.message : String(e));
        return;
      }
      if (token !== S.reloadToken) return;
      if (dirs === null) dirs = Array.isArray(ans && ans.folders) ? ans.folders : [];
      const got = Array.isArray(ans && ans.files) ? ans.files : [];
      files = files.concat(got);
      total = Number(ans && ans.total_files) || 0;
      if (got.length === 0 || files.length >= total || files.length >= MAX_ROWS) break;
    }
    S.dirs = dirs || [];
    stored(files.slice(0, MAX_ROWS), total);
    afterLoad();
    loaded(token);
  }

  // A list loaded before the job's end holds all it found only when it shows
  // every file and counts as many; otherwise it is loaded again, once.
  function checkEnd(found) {
    if (S.view === 'folders' || anyFilter(S.filters) || S.total !== found) reloadAll();
  }

  function loaded(token) {
    S.loadedToken = token;
    // A file asked for that the whole load did not show is not looked for
    // in later loads.
    S.showId = null;
    if (S.endCheckFound === null) return;
    const found = S.endCheckFound;
    S.endCheckFound = null;
    checkEnd(found);
  }

  function afterLoad() {
    paintCrumb();
    paintChips();
    relayout();
    paintSel();
    if (S.showId !== null) {
      const i = S.items.findIndex((it) => Number(it.id) === S.showId);
      if (i >= 0) {
        S.showId = null;
        setCursor(i, { show: true });
        return;
      }
    }
    if (S.curDir !== null || S.curId !== null) paintInspector();
  }

  async function loadFacets() {
    const token = S.reloadToken;
    let ans;
    try {
      ans = await rpc('facets', { job });
    } catch (e) {
      return;
    }
    if (S.destroyed || token > S.reloadToken) return;
    S.facets = ans;
    paintNav();
  }

  function reloadAll() {
    reload();
    loadFacets();
  }

  // ---- Navigation panel ----

  // Entries are light elements with the button role rather than form
  // controls: a panel may hold tens of thousands of folders, and controls
  // cost several times more to build and lay out.
  const node = (act, value, label, count, { on = false, depth = 0, chev = null, turned = false, disk = false, top = null } = {}) => {
    const v = value === undefined ? '' : ` data-v="${esc(JSON.stringify(value))}"`;
    const chevHtml =
      chev === null
        ? ''
        : chev === ''
          ? '<span class="xp-chev xp-chev-none"></span>'
          : `<span class="xp-chev${turned ? ' open' : ''}" data-chev="${esc(chev)}" role="button" aria-label="Expandir">${ic('chev', 14)}</span>`;
    return (
      `<div role="button" tabindex="0" class="xp-node${on ? ' on' : ''}" aria-pressed="${on}" style="--d:${depth}${top === null ? '' : `;top:${top}px`}" data-act="${act}"${v}>` +
      chevHtml +
      `<span class="xp-nl${disk ? ' disk-text' : ''}">${disk ? esc(label) : label}</span>` +
      `<span class="n">${fmtNum(count)}</span></div>`
    );
  };
  const section = (title, entries) =>
    entries.length ? `<div class="xp-sec">${title ? `<div class="xp-sech">${title}</div>` : ''}${entries.join('')}</div>` : '';

  function navMarkup() {
    const F = S.facets;
    const f = S.filters;
    const out = [];
    out.push(section('', [node('all', undefined, 'Tudo', F.total, { on: !anyFilter(f) })]));
    const cats = F.categories || {};
    out.push(
      section(
        'Tipos',
        Object.keys(CAT)
          .filter((c) => Number(cats[c]) > 0)
          .map((c) => node('category', c, `${CAT[c][1]} ${CAT[c][0]}`, cats[c], { on: f.category === c })),
      ),
    );
    const dates = [];
    for (const y of Array.isArray(F.years) ? F.years : []) {
      const year = Number(y.year);
      const open = S.expanded.has('y' + year) || f.year === year;
      dates.push(node('year', year, String(year), y.count, { on: f.year === year && f.month == null, chev: 'y' + year, turned: open }));
      if (!open) continue;
      for (const m of Array.isArray(y.months) ? y.months : []) {
        const month = Number(m.month);
        dates.push(
          node('month', [year, month], MONTHS[month - 1] || String(month), m.count, {
            on: f.year === year && f.month === month,
            depth: 1,
          }),
        );
      }
    }
    if (Number(F.undated) > 0) dates.push(node('undated', undefined, 'Sem data', F.undated, { on: f.undated }));
    out.push(section('Datas', dates));
    // A source may hold tens of thousands of folders: their entries are kept
    // as arguments of `node` and drawn by `paintFolderWindow` near the
    // visible band only (`paintNav` compares them beside the markup).
    const folders = visibleFolders(Array.isArray(F.folders) ? F.folders : [], S.expanded, f.folder).map(({ f: d, kids, turned }) => [
      'folder',
      String(d.path),
      d.name,
      d.count,
      { on: f.folder === String(d.path), depth: Number(d.depth) || 0, chev: kids ? 'd' + d.path : '', turned, disk: true },
    ]);
    if (Number(F.root) > 0) folders.push(['folder', '@raiz', '/ (raiz)', F.root, { on: f.folder === '@raiz' }]);
    if (Number(F.carved) > 0) folders.push(['folder', '@carved', 'Por assinatura', F.carved, { on: f.folder === '@carved' }]);
    S.nextFolders = folders;
    if (folders.length)
      out.push(`<div class="xp-sec"><div class="xp-sech">Pastas</div><div class="xp-fwin" style="height:${folders.length * NODE_H}px"></div></div>`);
    out.push(
      section(
        'Câmeras',
        (Array.isArray(F.cameras) ? F.cameras : []).map((c) =>
          node('camera', String(c.name), c.name, c.count, { on: f.camera === String(c.name), disk: true }),
        ),
      ),
    );
    const conf = F.confidence || {};
    out.push(
      section(
        'Confiança',
        ['high', 'medium', 'low'].map((c) => node('minConf', c, `Confiança ${CONF[c][0]}`, conf[c] || 0, { on: f.minConf === c })),
      ),
    );
    const other = [];
    const total = Number(F.total) || 0;
    const small = Number(F.small) || 0;
    if (Number(F.gps) > 0) other.push(node('gps', undefined, 'Com localização (GPS)', F.gps, { on: f.gps }));
    if (small > 0 && small < total)
      other.push(node('bigOnly', undefined, 'Ocultar arquivos pequenos (menos de 30 KB)', total - small, { on: f.bigOnly }));
    if (Number(F.mp1) > 0) other.push(node('mp1', undefined, 'Mais de 1 megapixel', F.mp1, { on: f.mp1 }));
    if (Number(F.duplicates) > 0) other.push(node('dedupe', undefined, 'Ocultar duplicadas', F.duplicates, { on: f.dedupe }));
    out.push(section('Outros', other));
    return out.join('');
  }

  const sameEntry = (a, b) =>
    a[1] === b[1] &&
    a[2] === b[2] &&
    a[3] === b[3] &&
    a[4].on === b[4].on &&
    a[4].depth === b[4].depth &&
    a[4].chev === b[4].chev &&
    a[4].turned === b[4].turned;

  function paintNav() {
    if (!S.facets) return;
    const html = navMarkup();
    const folders = S.nextFolders;
    const old = S.navFolders;
    if (html === S.navHTML && folders.length === old.length && folders.every((e, i) => sameEntry(e, old[i]))) return;
    S.navFolders = folders;
    const top = nav.scrollTop;
    nav.innerHTML = html;
    S.navHTML = html;
    S.navShown = null;
    nav.scrollTop = top;
    paintFolderWindow();
  }

  // The panel's folder entries within BAND of its visible part.
  function paintFolderWindow() {
    const win = nav.querySelector('.xp-fwin');
    const list = S.navFolders || [];
    if (!win || !list.length) return;
    const at = win.getBoundingClientRect().top - nav.getBoundingClientRect().top + nav.scrollTop;
    const from = Math.max(0, Math.floor((nav.scrollTop - BAND - at) / NODE_H));
    const to = Math.min(list.length, Math.max(from, Math.ceil((nav.scrollTop + nav.clientHeight + BAND - at) / NODE_H)));
    const shown = S.navShown;
    if (shown && shown.win === win && shown.from === from && shown.to === to) return;
    let html = '';
    for (let i = from; i < to; i++) {
      const [act, value, label, count, o] = list[i];
      html += node(act, value, label, count, { ...o, top: i * NODE_H });
    }
    win.innerHTML = html;
    S.navShown = { win, from, to };
  }

  function onNavClick(e) {
    const chev = e.target.closest('[data-chev]');
    if (chev) {
      const key = chev.getAttribute('data-chev');
      if (S.expanded.has(key)) S.expanded.delete(key);
      else S.expanded.add(key);
      paintNav();
      return;
    }
    const b = e.target.closest('.xp-node');
    if (!b) return;
    const act = b.getAttribute('data-act');
    const raw = b.getAttribute('data-v');
    const value = raw === null ? undefined : JSON.parse(raw);
    if (S.view === 'folders' && act === 'folder') {
      if (!value.startsWith('@')) S.expanded.add('d' + value);
      paintNav();
      root.classList.remove('show-nav');
      goTo(value === '@raiz' ? '' : value);
      return;
    }
    if (act === 'all') qBox.value = '';
    const next = panelClick(S.filters, act, value);
    if (act === 'year') S.expanded.add('y' + value);
    if (act === 'folder' && next.folder === value && !value.startsWith('@')) S.expanded.add('d' + value);
    S.filters = next;
    root.classList.remove('show-nav');
    changed();
  }

  // ---- Chips and heading ----

  function folderLabel(v) {
    if (v === '@carved') return ['Por assinatura', false];
    if (v === '@raiz') return ['Raiz', false];
    return [v, true];
  }

  function paintChips() {
    const f = S.filters;
    const list = [];
    const chip = (key, label, disk = false) =>
      list.push(
        `<button type="button" class="xp-chip" data-chip="${key}"><span${disk ? ' class="disk-text"' : ''}>${disk ? esc(label) : label}</span>${ic('cross', 12)}</button>`,
      );
    if (f.category != null) chip('category', CAT[catOf(f.category)][0]);
    if (f.year != null) chip('year', String(f.year));
    if (f.month != null) chip('month', MONTHS[f.month - 1] || String(f.month));
    if (f.undated) chip('undated', 'Sem data');
    if (f.folder != null) chip('folder', ...folderLabel(f.folder));
    if (f.camera != null) chip('camera', f.camera, true);
    if (f.minConf != null) chip('minConf', `Confiança ${confOf(f.minConf)[0]}`);
    if (f.gps) chip('gps', 'Com GPS');
    if (f.dedupe) chip('dedupe', 'Sem duplicadas');
    if (f.bigOnly) chip('bigOnly', 'Sem arquivos pequenos');
    if (f.mp1) chip('mp1', 'Mais de 1 MP');
    if (f.query) chip('query', '“' + f.query + '”', true);
    if (list.length) list.push('<button type="button" class="xp-chip xp-clear" data-chip="all">Limpar filtros</button>');
    const html = list.join('');
    if (chips.__html !== html) {
      chips.innerHTML = html;
      chips.__html = html;
    }
  }

  function onChipClick(e) {
    const b = e.target.closest('[data-chip]');
    if (!b) return;
    const key = b.getAttribute('data-chip');
    const f = S.filters;
    if (key === 'all') {
      S.filters = clearFilters();
      qBox.value = '';
    } else if (key === 'year') {
      f.year = null;
      f.month = null;
    } else if (key === 'query') {
      f.query = '';
      qBox.value = '';
    } else if (typeof f[key] === 'boolean') {
      f[key] = false;
    } else {
      f[key] = null;
    }
    changed();
  }

  function paintCrumb() {
    let html;
    if (S.view === 'folders') {
      const parts = [['', 'Raiz', false]];
      if (S.path === '@carved') parts.push(['@carved', 'Por assinatura', false]);
      else if (S.path) {
        const comps = S.path.split('/');
        for (let i = 0; i < comps.length; i++) parts.push([comps.slice(0, i + 1).join('/'), comps[i], true]);
      }
      html =
        `<nav class="xp-path" aria-label="Pasta atual">` +
        parts
          .map(
            ([p, label, disk], i) =>
              (i ? '<span class="xp-psep">›</span>' : '') +
              `<button type="button" class="xp-cpart${disk ? ' disk-text' : ''}" data-go="${esc(p)}">${disk ? esc(label) : label}</button>`,
          )
          .join('') +
        `</nav>`;
    } else {
      const f = S.filters;
      const parts = [];
      if (f.category != null) parts.push(`<span>${CAT[catOf(f.category)][0]}</span>`);
      if (f.year != null) parts.push(`<span>${f.year}</span>`);
      if (f.month != null) parts.push(`<span>${MONTHS[f.month - 1] || f.month}</span>`);
      if (f.undated) parts.push('<span>Sem data</span>');
      if (f.folder != null) {
        const [label, disk] = folderLabel(f.folder);
        parts.push(disk ? `<span class="disk-text">${esc(label.split('/').join(' › '))}</span>` : `<span>${label}</span>`);
      }
      if (f.camera != null) parts.push(`<span class="disk-text">${esc(f.camera)}</span>`);
      const title = parts.length ? parts.join('<span> › </span>') : '<span>Todos os arquivos</span>';
      html = `<b class="xp-ctitle">${title}</b> <span class="xp-ccount">${fmtNum(S.total)}</span>`;
    }
    if (crumb.__html !== html) {
      crumb.innerHTML = html;
      crumb.__html = html;
    }
  }

  // ---- A change of filters ----

  function changed() {
    S.sel = new Set();
    S.allFiltered = false;
    S.curId = null;
    S.anchor = -1;
    scroll.scrollTop = 0;
    paintCrumb();
    paintChips();
    paintNav();
    paintInspector();
    reload();
  }

  // ---- Layout and the virtual window ----

  function relayout() {
    const g = geometry(scroll.clientWidth, S.view, S.tile);
    S.geo = g;
    const rows = [];
    const itemRow = new Array(S.items.length);
    let y = PAD;
    if (S.view === 'folders') {
      for (let d = 0; d < S.dirs.length; d++) {
        rows.push({ kind: 'dir', y, h: g.rowH, d });
        y += g.rowH;
      }
    }
    const grouped = S.view === 'grid' && (S.sort === 'date' || S.sort === 'date_asc');
    S.groups = grouped;
    const mode = grouped ? groupMode(S.items) : null;
    let cur = null;
    let lastKey = null;
    let head = null;
    for (let i = 0; i < S.items.length; i++) {
      if (grouped) {
        const key = groupKey(S.items[i], mode);
        if (key !== lastKey) {
          if (cur) {
            y += cur.h;
            cur = null;
          }
          head = { kind: 'head', y, h: HEAD_H, key, start: i, count: 0 };
          rows.push(head);
          y += HEAD_H;
          lastKey = key;
        }
        head.count++;
      }
      if (!cur || cur.idx.length >= g.cols) {
        if (cur) y += cur.h;
        cur = { kind: 'row', y, h: g.rowH, idx: [] };
        rows.push(cur);
      }
      cur.idx.push(i);
      itemRow[i] = rows.length - 1;
    }
    if (cur) y += cur.h;
    S.rows = rows;
    S.itemRow = itemRow;
    S.height = y + PAD;
    sizer.style.height = S.height + 'px';
    for (const e of S.rendered.values()) e.remove();
    S.rendered.clear();
    renderWindow();
  }

  function firstRow(top) {
    let lo = 0;
    let hi = S.rows.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      const r = S.rows[mid];
      if (r.y + r.h < top) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  function renderWindow() {
    if (!S.rows.length) {
      for (const e of S.rendered.values()) e.remove();
      S.rendered.clear();
      return;
    }
    const top = Math.max(0, scroll.scrollTop - BAND);
    const bottom = scroll.scrollTop + scroll.clientHeight + BAND;
    const from = firstRow(top);
    let to = from;
    while (to < S.rows.length && S.rows[to].y < bottom) to++;
    for (const [k, e] of S.rendered) {
      if (k < from || k >= to) {
        e.remove();
        S.rendered.delete(k);
      }
    }
    let html = '';
    const added = [];
    for (let k = from; k < to; k++) {
      if (S.rendered.has(k)) continue;
      html += rowHtml(k);
      added.push(k);
    }
    if (!added.length) return;
    const tpl = document.createElement('template');
    tpl.innerHTML = html;
    const made = [...tpl.content.children];
    for (let j = 0; j < made.length; j++) S.rendered.set(added[j], made[j]);
    sizer.append(tpl.content);
  }

  const ratio = () => (typeof devicePixelRatio === 'number' ? devicePixelRatio : 1);

  function checkMark() {
    return '<span class="xp-chk" data-chk></span>';
  }

  function iconBlock(item) {
    const c = catOf(item.category);
    const ext = item.ext ? String(item.ext).toUpperCase().slice(0, 5) : '?';
    return `<div class="xp-ico c-${c}"><span class="xp-ici">${CAT[c][1]}</span><span class="xp-ext disk-text">${esc(ext)}</span></div>`;
  }

  function selAttrs(item) {
    const on = S.view === 'folders' ? fileOn(S.fs, item.id, dirOf(item)) : S.allFiltered || S.sel.has(item.id);
    return ` aria-selected="${on}"${S.curId === item.id ? ' data-cur="1"' : ''}`;
  }

  function tileHtml(i) {
    const it = S.items[i];
    const g = S.geo;
    const conf = confOf(it.confidence);
    const thumb =
      catOf(it.category) === 'image'
        ? `<img data-th alt="" loading="lazy" decoding="async" draggable="false" src="${esc(thumbUrl(job, it.id, thumbSize(g.tw, ratio())))}">`
        : iconBlock(it);
    const cap = g.cap
      ? `<div class="xp-cap"><b class="nm">${esc(it.name)}</b><span class="sub">${esc(human(it.size))}${isTime(it.when) ? ' · ' + esc(fmtDay(it.when)) : ''}</span></div>`
      : '';
    return (
      `<div class="xp-tile" role="option" data-i="${i}" data-id="${esc(it.id)}"${selAttrs(it)} title="${esc(it.name)}" style="width:${g.tw}px;height:${g.tw + g.cap}px">` +
      `<div class="xp-thumb" style="height:${g.tw}px">${thumb}${checkMark()}` +
      `<span class="xp-dot ${conf[1]}" title="Confiança ${conf[0]}"></span>` +
      (it.gps ? `<span class="xp-gps" title="Tem localização GPS">${ic('pin', 14)}</span>` : '') +
      `</div>${cap}</div>`
    );
  }

  function dirLine(it) {
    if (it.dir != null && it.dir !== '') return `<span class="xp-ldir disk-text">${esc(it.dir)}</span>`;
    return `<span class="xp-ldir">${it.origin === 'carved' ? 'Encontrado por assinatura' : '/'}</span>`;
  }

  function listRowHtml(i) {
    const it = S.items[i];
    const conf = confOf(it.confidence);
    const thumb = catOf(it.category) === 'image' ? `<img data-th alt="" loading="lazy" decoding="async" draggable="false" src="${esc(thumbUrl(job, it.id, 128))}">` : iconBlock(it);
    return (
      `<div class="xp-lrow" role="option" data-i="${i}" data-id="${esc(it.id)}"${selAttrs(it)}>` +
      checkMark() +
      `<div class="xp-lth">${thumb}</div>` +
      `<div class="xp-lname"><b class="xp-lnm">${esc(it.name)}</b>${dirLine(it)}</div>` +
      `<span class="xp-ldate">${esc(fmtDate(it.when))}</span>` +
      `<span class="xp-lsize">${esc(human(it.size))}</span>` +
      `<span class="pill ${conf[1]}">${conf[0]}</span></div>`
    );
  }

  function dirRowHtml(d) {
    const e = S.dirs[d];
    const p = String(e.path);
    const carved = p === '@carved';
    const state = dirState(S.fs, p);
    const n = Number(e.files) || 0;
    return (
      `<div class="xp-lrow xp-dir" role="option" data-dir="${d}" data-state="${state}" aria-selected="${state === 'on'}"${S.curDir === p ? ' data-cur="1"' : ''} title="${carved ? 'Arquivos encontrados por assinatura, sem pasta conhecida' : esc(p)}">` +
      checkMark() +
      `<div class="xp-lth xp-fold">${ic('folder', 22)}</div>` +
      `<div class="xp-lname"><b class="${carved ? '' : 'xp-lnm'}">${carved ? 'Por assinatura' : esc(e.name)}</b><span class="xp-ldir">${fmtNum(n)} ${tr(n === 1 ? 'arquivo' : 'arquivos')}</span></div>` +
      `<span class="xp-ldate"></span><span class="xp-lsize">${esc(human(e.bytes))}</span><span></span></div>`
    );
  }

  function rowHtml(k) {
    const r = S.rows[k];
    const place = `data-row="${k}" style="top:${r.y}px;height:${r.h}px"`;
    if (r.kind === 'head') {
      const word = r.count === 1 ? 'item' : 'itens';
      return (
        `<div class="xp-row xp-row-head xp-head" ${place}><b>${esc(groupLabel(r.key))}</b><span class="xp-hn">${fmtNum(r.count)} ${word}</span>` +
        `<button type="button" class="xp-hsel" aria-label="Selecionar este grupo" data-hsel="${r.start}" data-n="${r.count}">Selecionar grupo</button></div>`
      );
    }
    if (r.kind === 'dir') return `<div class="xp-row xp-row-dir" ${place}>${dirRowHtml(r.d)}</div>`;
    const inner = S.view === 'grid' ? r.idx.map(tileHtml).join('') : r.idx.map(listRowHtml).join('');
    return `<div class="xp-row xp-row-row" ${place}>${inner}</div>`;
  }

  // ---- Marks on drawn rows and the actions bar ----

  function paintSel() {
    for (const e of sizer.querySelectorAll('[data-i]')) {
      const it = S.items[Number(e.getAttribute('data-i'))];
      if (!it) continue;
      const on = S.view === 'folders' ? fileOn(S.fs, it.id, dirOf(it)) : S.allFiltered || S.sel.has(it.id);
      e.setAttribute('aria-selected', String(on));
      if (S.curId === it.id) e.setAttribute('data-cur', '1');
      else e.removeAttribute('data-cur');
    }
    for (const e of sizer.querySelectorAll('[data-dir]')) {
      const d = S.dirs[Number(e.getAttribute('data-dir'))];
      if (!d) continue;
      const state = dirState(S.fs, String(d.path));
      e.setAttribute('data-state', state);
      e.setAttribute('aria-selected', String(state === 'on'));
      if (S.curDir === String(d.path)) e.setAttribute('data-cur', '1');
      else e.removeAttribute('data-cur');
    }
    paintActions();
  }

  const btn = (act, label, main = false, disabled = false) =>
    `<button type="button" class="btn sm${main ? ' primary' : ''}" data-act="${act}"${disabled ? ' disabled' : ''}>${label}</button>`;

  function actionsMarkup() {
    if (S.view === 'folders') {
      if (anyMark(S.fs)) {
        const c = S.fsCount;
        const info = c
          ? `<b>${fmtNum(c.files)}</b> ${tr(Number(c.files) === 1 ? 'arquivo' : 'arquivos')} · ${esc(human(c.bytes))}`
          : 'Calculando seleção…';
        return (
          `<div class="xp-ainfo">${info}</div><div class="xp-abtns">` +
          btn('clear', 'Limpar seleção') +
          (dirState(S.fs, S.path) !== 'on' ? btn('markHere', 'Marcar esta pasta') : '') +
          btn('recoverSel', 'Recuperar seleção', true, !(c && Number(c.files) > 0)) +
          `</div>`
        );
      }
      const nd = S.dirs.length;
      const nf = S.total;
      const info = `${fmtNum(nd)} ${tr(nd === 1 ? 'pasta' : 'pastas')} · ${fmtNum(nf)} ${tr(nf === 1 ? 'arquivo' : 'arquivos')} aqui`;
      return `<div class="xp-ainfo">${info}</div><div class="xp-abtns">${nd || nf ? btn('markHere', 'Marcar esta pasta', true) : ''}</div>`;
    }
    const n = selCount();
    if (n > 0) {
      const word = n === 1 ? 'selecionado' : 'selecionados';
      return (
        `<div class="xp-ainfo"><b>${fmtNum(n)}</b> ${word}${S.allFiltered ? ' (todos desta vista)' : ''}</div><div class="xp-abtns">` +
        btn('clearSel', 'Limpar seleção') +
        (!S.allFiltered && S.total > n ? btn('all', `Selecionar todos os ${fmtNum(S.total)}`) : '') +
        btn('recoverPicked', `Recuperar ${word}`, true) +
        `</div>`
      );
    }
    const word = S.total === 1 ? 'item' : 'itens';
    const more = S.total > S.items.length ? ` (mostrando ${fmtNum(S.items.length)})` : '';
    return (
      `<div class="xp-ainfo">${fmtNum(S.total)} ${word} nesta vista${more}</div><div class="xp-abtns">` +
      (S.total > 0 ? btn('all', 'Selecionar tudo') + btn('recoverView', 'Recuperar tudo desta vista', true) : '') +
      `</div>`
    );
  }

  function paintActions() {
    const html = actionsMarkup();
    if (html === S.actHTML) return;
    actions.innerHTML = html;
    S.actHTML = html;
  }

  function recoverPicked() {
    if (S.allFiltered) recover({ filter: toQuery(S.filters) });
    else recover({ ids: [...S.sel] });
  }

  function onAction(act) {
    switch (act) {
      case 'clear':
        S.fs = newMarks();
        fsChanged();
        break;
      case 'markHere':
        markWhole(S.fs, S.path);
        fsChanged();
        break;
      case 'recoverSel':
        recover({ selection: fsSelection(S.fs), filtered: anyFilter(S.filters) });
        break;
      case 'clearSel':
        S.sel = new Set();
        S.allFiltered = false;
        paintSel();
        paintInspector();
        break;
      case 'all':
        S.allFiltered = true;
        paintSel();
        break;
      case 'recoverPicked':
        recoverPicked();
        break;
      case 'recoverView':
        recover({ filter: toQuery(S.filters) });
        break;
      default:
        break;
    }
  }

  // ---- Folder marks and their count ----

  function fsChanged() {
    paintSel();
    if (S.fsTimer !== null) clearTimeout(S.fsTimer);
    S.fsTimer = null;
    const seq = ++S.fsSeq;
    S.fsCount = null;
    if (!anyMark(S.fs)) {
      paintActions();
      return;
    }
    paintActions();
    const selection = fsSelection(S.fs);
    S.fsTimer = setTimeout(async () => {
      S.fsTimer = null;
      let ans = null;
      try {
        ans = await rpc('selection_count', { job, selection });
      } catch (e) {
        ans = null;
      }
      if (S.destroyed || seq !== S.fsSeq) return;
      S.fsCount = ans && typeof ans === 'object' ? { files: Number(ans.files) || 0, bytes: Number(ans.bytes) || 0 } : null;
      paintActions();
    }, 120);
  }

  // ---- Cursor and selection ----

  function reveal(i) {
    const r = S.rows[S.itemRow[i]];
    if (!r) return;
    const top = scroll.scrollTop;
    const h = scroll.clientHeight;
    if (r.y < top + 4) scroll.scrollTop = r.y - 8;
    else if (r.y + r.h > top + h) scroll.scrollTop = r.y + r.h - h + 8;
    renderWindow();
  }

  function setCursor(i, { extend = false, toggle = false, show = false } = {}) {
    if (i < 0 || i >= S.items.length) return;
    if (S.allFiltered) {
      S.allFiltered = false;
      S.sel = new Set(S.items.map((it) => it.id));
    }
    const id = S.items[i].id;
    if (extend && S.anchor >= 0) {
      const a = Math.min(S.anchor, i);
      const b = Math.max(S.anchor, i);
      S.sel = new Set();
      for (let k = a; k <= b; k++) S.sel.add(S.items[k].id);
    } else if (toggle) {
      if (S.sel.has(id)) S.sel.delete(id);
      else S.sel.add(id);
      S.anchor = i;
    } else {
      S.sel = new Set([id]);
      S.anchor = i;
    }
    S.curId = id;
    if (S.view === 'folders') S.curDir = null;
    if (show) reveal(i);
    paintSel();
    schedInspector();
    if (!extend && !toggle && narrow()) root.classList.add('show-insp');
  }

  function selectGroup(start, n) {
    if (S.allFiltered) {
      S.allFiltered = false;
      S.sel = new Set();
    }
    for (let k = start; k < start + n && k < S.items.length; k++) S.sel.add(S.items[k].id);
    paintSel();
  }

  function goTo(path) {
    S.path = path;
    S.curDir = null;
    S.curId = null;
    scroll.scrollTop = 0;
    paintCrumb();
    paintInspector();
    paintActions();
    reloadFolder();
  }

  function onScrollClick(e) {
    const hsel = e.target.closest('[data-hsel]');
    if (hsel) {
      selectGroup(Number(hsel.getAttribute('data-hsel')), Number(hsel.getAttribute('data-n')));
      return;
    }
    const onChk = !!e.target.closest('[data-chk]');
    const mod = e.ctrlKey || e.metaKey;
    const dirEl = e.target.closest('[data-dir]');
    if (dirEl) {
      const d = S.dirs[Number(dirEl.getAttribute('data-dir'))];
      if (!d) return;
      if (onChk || mod) {
        toggleDir(S.fs, String(d.path));
        fsChanged();
        if (S.curDir === String(d.path)) paintInspector();
        return;
      }
      S.curDir = String(d.path);
      S.curId = null;
      paintSel();
      paintInspector();
      if (narrow()) root.classList.add('show-insp');
      return;
    }
    const itemEl = e.target.closest('[data-i]');
    if (!itemEl) return;
    const i = Number(itemEl.getAttribute('data-i'));
    const it = S.items[i];
    if (!it) return;
    if (S.view === 'folders') {
      if (onChk || mod) {
        toggleFile(S.fs, it.id, dirOf(it));
        fsChanged();
        return;
      }
      S.curDir = null;
      S.curId = it.id;
      S.anchor = i;
      paintSel();
      schedInspector();
      return;
    }
    if (onChk) setCursor(i, { toggle: true });
    else setCursor(i, { extend: e.shiftKey, toggle: mod });
  }

  function onScrollDbl(e) {
    if (e.target.closest('[data-chk]') || e.target.closest('[data-hsel]')) return;
    const dirEl = e.target.closest('[data-dir]');
    if (dirEl) {
      const d = S.dirs[Number(dirEl.getAttribute('data-dir'))];
      if (d) goTo(String(d.path));
      return;
    }
    const itemEl = e.target.closest('[data-i]');
    if (!itemEl) return;
    const i = Number(itemEl.getAttribute('data-i'));
    if (S.view !== 'folders') setCursor(i);
    openLightbox(i);
  }

  function onKey(e) {
    const mod = e.ctrlKey || e.metaKey;
    const isA = mod && (e.key === 'a' || e.key === 'A');
    if (S.view === 'folders') {
      let done = true;
      if ((e.key === 'Backspace' || (e.altKey && e.key === 'ArrowUp')) && S.path !== '') goTo(parentOf(S.path));
      else if (e.key === 'Enter' && S.curDir !== null) goTo(S.curDir);
      else if (e.key === ' ' && S.curDir !== null) {
        toggleDir(S.fs, S.curDir);
        fsChanged();
        paintInspector();
      } else if (isA) {
        toggleDir(S.fs, S.path);
        fsChanged();
      } else if (e.key === 'Escape') {
        S.fs = newMarks();
        fsChanged();
      } else done = false;
      if (done) {
        if (e.key !== 'Escape') e.preventDefault();
        return;
      }
    }
    const n = S.items.length;
    if (!n) return;
    const i = curIndex();
    const cols = S.view === 'grid' && S.geo ? S.geo.cols : 1;
    const t = keyTarget(e.key, i, n, cols);
    if (t !== null) {
      e.preventDefault();
      setCursor(t, { extend: e.shiftKey, show: true });
      return;
    }
    if (e.key === ' ' || e.key === 'Enter') {
      e.preventDefault();
      let k = i;
      if (k < 0) {
        k = 0;
        setCursor(0);
      }
      openLightbox(k);
    } else if (isA) {
      e.preventDefault();
      S.allFiltered = true;
      paintSel();
    } else if (e.key === 'Escape') {
      S.sel = new Set();
      S.allFiltered = false;
      paintSel();
    }
  }

  function onThumbError(e) {
    const img = e.target;
    if (!img || img.localName !== 'img' || !img.hasAttribute('data-th')) return;
    const cell = img.parentElement;
    img.remove();
    if (!cell) return;
    const off = S.status && S.status.source === false;
    const html = off
      ? `<div class="xp-ico c-image" title="Origem desconectada: sem miniatura"><span class="xp-ici">🖼</span><span class="xp-ext">IMG</span></div>`
      : `<div class="xp-ico c-bad" title="Não foi possível gerar a miniatura (arquivo possivelmente danificado)"><span class="xp-ici">${ic('warn', 30)}</span><span class="xp-ext">?</span></div>`;
    cell.insertAdjacentHTML('afterbegin', html);
  }

  // ---- Inspector ----

  function schedInspector() {
    if (S.inspTimer !== null) clearTimeout(S.inspTimer);
    S.inspTimer = setTimeout(() => {
      S.inspTimer = null;
      paintInspector();
    }, 90);
  }

  const closeBtn = '<button type="button" class="icon-btn small xp-iclose" data-x="close" aria-label="Fechar">' + ic('close') + '</button>';
  const pair = (label, value, disk = false) => `<dt>${label}</dt><dd${disk ? ' class="disk-text"' : ''}>${esc(value)}</dd>`;

  function kindLabel(it) {
    if (typeof previews.kindOf !== 'function' || !previews.KIND_LABEL) return null;
    const k = previews.kindOf(it);
    return previews.KIND_LABEL[k] || null;
  }

  function dbAccess(it) {
    return {
      info: () => rpc('db_info', { job, id: it.id }),
      rows: (table, offset, limit, deleted) => rpc('db_rows', { job, id: it.id, table, offset, limit, deleted }),
    };
  }

  async function openExternal(it) {
    say('Preparando para abrir no player do sistema…');
    try {
      await rpc('open_external', { job, id: it.id });
      say('Aberto no player do sistema');
    } catch (e) {
      say(e && e.message ? e.message : String(e));
    }
  }

  function paintInspector() {
    if (S.inspTimer !== null) {
      clearTimeout(S.inspTimer);
      S.inspTimer = null;
    }
    try {
      S.stopInsp();
    } catch (e) {
      // A preview that fails to stop is gone with its element.
    }
    S.stopInsp = () => {};
    S.metaSeq++;
    const dir = S.view === 'folders' && S.curDir !== null ? S.dirs.find((d) => String(d.path) === S.curDir) : null;
    if (dir) {
      const p = String(dir.path);
      const carved = p === '@carved';
      const on = dirState(S.fs, p) === 'on';
      insp.innerHTML =
        closeBtn +
        `<div class="xp-folder-insp"><div class="tile">${ic('folder', 34)}</div>` +
        `<div class="xp-ititle"><b>${carved ? 'Por assinatura' : esc(dir.name)}</b></div></div>` +
        `<dl class="xp-pairs">` +
        (carved ? `<dt>Caminho</dt><dd><span>Encontrados por assinatura (sem pasta conhecida)</span></dd>` : pair('Caminho', p, true)) +
        pair('Arquivos', fmtNum(dir.files)) +
        pair('Tamanho', human(dir.bytes)) +
        `</dl><div class="xp-ibtns">` +
        btn('openDir', 'Abrir pasta', true) +
        btn('markDir', on ? 'Desmarcar pasta' : 'Marcar pasta inteira') +
        `</div>`;
      return;
    }
    const n = selCount();
    if (S.view !== 'folders' && n > 1) {
      let sum = '';
      if (!S.allFiltered) {
        let bytes = 0;
        for (const it of S.items) if (S.sel.has(it.id)) bytes += Number(it.size) || 0;
        sum = `<div class="xp-msum">${esc(human(bytes))} no total</div>`;
      }
      insp.innerHTML =
        closeBtn +
        `<div class="xp-multi"><b>${fmtNum(n)} itens selecionados</b>${sum}<div class="xp-ibtns">` +
        btn('recoverPicked', 'Recuperar selecionados', true) +
        btn('clearSelInsp', 'Limpar seleção') +
        `</div></div>`;
      return;
    }
    const i = curIndex();
    if (i < 0) {
      insp.innerHTML =
        closeBtn + `<div class="xp-hint"><p>Selecione um arquivo para pré-visualizar.</p><p>Setas navegam, Espaço abre em tela cheia.</p></div>`;
      return;
    }
    const it = S.items[i];
    const conf = confOf(it.confidence);
    const kl = kindLabel(it);
    let where;
    if (it.dir != null && it.dir !== '') where = pair('Pasta', it.dir, true);
    else where = `<dt>Pasta</dt><dd><span>${it.origin === 'carved' ? 'Encontrado por assinatura' : '/'}</span></dd>`;
    const times = [
      ['Tirada em', it.taken],
      ['Modificado', it.modified],
      ['Criado', it.created],
      ['Acessado', it.accessed],
    ]
      .filter(([, t]) => isTime(t))
      .map(([l, t]) => pair(l, fmtDate(t)))
      .join('');
    const px = Array.isArray(it.px) && it.px.length === 2 ? pair('Resolução', `${it.px[0]} × ${it.px[1]} px`) : '';
    insp.innerHTML =
      closeBtn +
      `<div id="xpPv" class="xp-insp-prev"></div>` +
      `<div class="xp-ititle"><b>${esc(it.name)}</b> <span class="pill ${conf[1]}">${conf[0]}</span></div>` +
      `<div class="xp-isub">${kl ? `<span>${esc(kl)}</span> · ` : ''}<span>${esc(human(it.size))}</span></div>` +
      (it.note != null && it.note !== '' ? `<div class="notice warn xp-note">${ic('warn')}<p class="disk-text">${esc(it.note)}</p></div>` : '') +
      `<dl class="xp-pairs">${where}${times}` +
      (it.camera != null && it.camera !== '' ? pair('Câmera', it.camera, true) : '') +
      px +
      `</dl><div id="xpMeta" class="xp-meta"></div><div class="xp-ibtns">` +
      btn('lightbox', 'Tela cheia') +
      btn('recoverOne', 'Recuperar este arquivo', true) +
      `</div>`;
    insp.__item = it;
    const pv = insp.querySelector('#xpPv');
    if (typeof previews.render === 'function') {
      const image = typeof previews.kindOf === 'function' && previews.kindOf(it) === 'image';
      try {
        const stop = previews.render(pv, it, {
          url: image ? thumbUrl(job, it.id, 640) : fileUrl(job, it.id),
          thumb: image,
          inlineMedia: !noInlineMedia,
          db: dbAccess(it),
          onOpen: () => openLightbox(S.items.indexOf(it)),
          onExternal: () => openExternal(it),
        });
        S.stopInsp = typeof stop === 'function' ? stop : () => {};
      } catch (e) {
        S.stopInsp = () => {};
      }
    }
    loadMeta(it);
  }

  async function loadMeta(it) {
    const seq = ++S.metaSeq;
    let ans;
    try {
      ans = await rpc('metadata', { job, id: it.id });
    } catch (e) {
      return;
    }
    const area = insp.querySelector('#xpMeta');
    if (S.destroyed || seq !== S.metaSeq || !area || insp.__item !== it) return;
    area.innerHTML = metaMarkup(ans, !!(getSettings() || {}).maps, esc);
  }

  function onInspClick(e) {
    if (e.target.closest('[data-x="close"]')) {
      root.classList.remove('show-insp');
      return;
    }
    const b = e.target.closest('[data-act]');
    if (!b) {
      const pv = e.target.closest('#xpPv');
      if (pv && !e.target.closest('button, a, .pv-pdfbar')) {
        const i = curIndex();
        if (i >= 0) openLightbox(i);
      }
      return;
    }
    const act = b.getAttribute('data-act');
    if (act === 'openDir' && S.curDir !== null) goTo(S.curDir);
    else if (act === 'markDir' && S.curDir !== null) {
      toggleDir(S.fs, S.curDir);
      fsChanged();
      paintInspector();
    } else if (act === 'recoverPicked') recoverPicked();
    else if (act === 'clearSelInsp') {
      S.sel = new Set();
      S.allFiltered = false;
      paintSel();
      paintInspector();
    } else if (act === 'lightbox') {
      const i = curIndex();
      if (i >= 0) openLightbox(i);
    } else if (act === 'recoverOne') {
      const i = curIndex();
      if (i >= 0) recover({ ids: [S.items[i].id] });
    } else if (act === 'osm') {
      rpc('open_url', { url: osmUrl(Number(b.getAttribute('data-lat')), Number(b.getAttribute('data-lon'))) }).catch(() => {});
    }
  }

  // ---- Lightbox ----

  const lb = () => document.getElementById('lightbox');

  function openLightbox(i) {
    const d = lb();
    const it = S.items[i];
    if (!d || !it) return;
    S.lbIndex = i;
    const conf = confOf(it.confidence);
    const kl = kindLabel(it);
    const parts = [];
    if (kl) parts.push(`<span>${esc(kl)}</span>`);
    parts.push(`<span>${esc(human(it.size))}</span>`);
    if (isTime(it.when)) parts.push(`<span>${esc(fmtDate(it.when))}</span>`);
    parts.push(`<span>confiança ${conf[0]}</span>`);
    parts.push(`<span>${fmtNum(i + 1)} de ${fmtNum(S.items.length)}</span>`);
    d.innerHTML =
      `<div class="lb-head">` +
      `<button type="button" class="icon-btn" data-lb="prev" aria-label="Anterior"${i <= 0 ? ' disabled' : ''}>‹</button>` +
      `<button type="button" class="icon-btn" data-lb="next" aria-label="Próximo"${i >= S.items.length - 1 ? ' disabled' : ''}>›</button>` +
      `<div class="xp-ititle lb-title"><b>${esc(it.name)}</b><div class="lb-sub">${parts.join(' · ')}</div></div>` +
      `<button type="button" class="icon-btn" data-lb="close" aria-label="Fechar">${ic('close')}</button></div>` +
      `<div class="lb-body"><div id="lbHost" class="lb-host"></div></div>` +
      `<div class="lb-foot">` +
      (it.note != null && it.note !== '' ? `<span class="disk-text">${esc(it.note)}</span>` : '<span>← → para navegar · Esc para fechar</span>') +
      `<button type="button" class="btn primary" data-lb="recover">Recuperar este arquivo</button></div>`;
    try {
      S.stopLb();
    } catch (e) {
      // gone with its element
    }
    S.stopLb = () => {};
    if (typeof previews.render === 'function') {
      try {
        const stop = previews.render(d.querySelector('#lbHost'), it, {
          url: fileUrl(job, it.id),
          large: true,
          inlineMedia: !noInlineMedia,
          db: dbAccess(it),
          onExternal: () => openExternal(it),
        });
        S.stopLb = typeof stop === 'function' ? stop : () => {};
      } catch (e) {
        S.stopLb = () => {};
      }
    }
    d.onclick = (e) => {
      const b = e.target.closest('[data-lb]');
      if (!b || b.disabled) return;
      const what = b.getAttribute('data-lb');
      if (what === 'prev') lbStep(-1);
      else if (what === 'next') lbStep(1);
      else if (what === 'close') d.close();
      else if (what === 'recover') {
        d.close();
        recover({ ids: [it.id] });
      }
    };
    d.onkeydown = (e) => {
      if (e.key === 'ArrowLeft') {
        e.preventDefault();
        lbStep(-1);
      } else if (e.key === 'ArrowRight') {
        e.preventDefault();
        lbStep(1);
      }
    };
    d.onclose = () => {
      try {
        S.stopLb();
      } catch (e) {
        // gone with its element
      }
      S.stopLb = () => {};
      S.lbIndex = -1;
      if (!S.destroyed) scroll.focus({ preventScroll: true });
    };
    if (!d.open) d.showModal();
  }

  function lbStep(delta) {
    const j = S.lbIndex + delta;
    if (j < 0 || j >= S.items.length) return;
    setCursor(j, { show: true });
    openLightbox(j);
  }

  // ---- Bar controls ----

  function paintViews() {
    root.setAttribute('data-view', S.view);
    for (const b of root.querySelectorAll('.xp-vbtn')) b.setAttribute('aria-pressed', String(b.getAttribute('data-view') === S.view));
  }

  function setView(v) {
    if (v === S.view) return;
    const folders = v === 'folders' || S.view === 'folders';
    S.view = v;
    writeStore('zelto-view', v);
    paintViews();
    if (folders) {
      S.curId = null;
      S.curDir = null;
      S.dirs = [];
      S.items = [];
      S.total = 0;
      paintCrumb();
      paintInspector();
      S.actHTML = null;
      paintActions();
      relayout();
      reload();
    } else {
      relayout();
    }
  }

  const listeners = [];
  const on = (target, type, fn, opts) => {
    target.addEventListener(type, fn, opts);
    listeners.push([target, type, fn, opts]);
  };

  on(el('xpNavBtn'), 'click', () => root.classList.toggle('show-nav'));
  on(el('xpVeil'), 'click', () => {
    root.classList.remove('show-nav');
    root.classList.remove('show-insp');
  });
  on(qBox, 'input', () => {
    if (S.searchTimer !== null) clearTimeout(S.searchTimer);
    S.searchTimer = setTimeout(() => {
      S.searchTimer = null;
      S.filters.query = qBox.value.trim();
      changed();
    }, 250);
  });
  on(sortSel, 'change', () => {
    S.sort = sortSel.value;
    reload();
  });
  for (const b of root.querySelectorAll('.xp-vbtn')) on(b, 'click', () => setView(b.getAttribute('data-view')));
  on(size, 'input', () => {
    S.tile = Number(size.value) || 150;
    writeStore('zelto-tile', String(S.tile));
    relayout();
  });
  on(nav, 'click', onNavClick);
  on(nav, 'keydown', (e) => {
    if ((e.key === 'Enter' || e.key === ' ') && e.target.classList && e.target.classList.contains('xp-node')) {
      e.preventDefault();
      e.target.click();
    }
  });
  on(chips, 'click', onChipClick);
  on(crumb, 'click', (e) => {
    const b = e.target.closest('[data-go]');
    if (b) goTo(b.getAttribute('data-go'));
  });
  on(actions, 'click', (e) => {
    const b = e.target.closest('[data-act]');
    if (b && !b.disabled) onAction(b.getAttribute('data-act'));
  });
  on(insp, 'click', onInspClick);
  on(scroll, 'click', onScrollClick);
  on(scroll, 'dblclick', onScrollDbl);
  on(scroll, 'keydown', onKey);
  on(scroll, 'scroll', () => renderWindow(), { passive: true });
  on(nav, 'scroll', () => paintFolderWindow(), { passive: true });
  on(scroll, 'error', onThumbError, true);

  let lastW = -1;
  let lastCols = -1;
  const observer =
    typeof ResizeObserver === 'function'
      ? new ResizeObserver(() => {
          if (S.destroyed) return;
          const g = geometry(scroll.clientWidth, S.view, S.tile);
          if (Math.abs(g.W - lastW) > 1 || g.cols !== lastCols) {
            lastW = g.W;
            lastCols = g.cols;
            relayout();
          } else {
            renderWindow();
          }
          paintFolderWindow();
        })
      : null;
  if (observer) {
    observer.observe(scroll);
    observer.observe(nav);
  }

  // ---- Start ----

  paintViews();
  paintCrumb();
  paintActions();
  paintInspector();
  reloadAll();

  return {
    onStatus(st) {
      if (S.destroyed || !st) return;
      const prevRunning = S.running;
      S.status = st;
      const enriching = st.enriching !== undefined && st.enriching !== null;
      const found = Number(st.found);
      const foundChanged = found !== S.lastFound;
      const ended = st.status !== 'running';
      const justDone = ended && prevRunning;
      // Ended before the explorer first heard of it: the job may have found
      // its last files between the list's first load and this answer (a
      // short scan on a busy machine), which no later answer would tell.
      const endUnseen = ended && !prevRunning && !S.endChecked;
      if (ended) S.endChecked = true;
      S.running = st.status === 'running';
      const since = Date.now() - S.lastReload;
      if (
        (foundChanged && since > 1500) ||
        justDone ||
        (S.wasEnriching && !enriching) ||
        (enriching && since > 2500)
      ) {
        S.lastFound = found;
        S.endCheckFound = null;
        reloadAll();
      } else if (endUnseen) {
        S.lastFound = found;
        // A load still on its way is judged when it arrives.
        if (S.loadedToken === S.reloadToken) checkEnd(found);
        else S.endCheckFound = found;
      }
      S.wasEnriching = enriching;
    },
    query() {
      return toQuery(S.filters);
    },
    /**
     * Shows one found file ({id, name, folder} as a search hit names it):
     * its folder in the folders view, else the list narrowed to its folder
     * and name; then the cursor on it, with its inspector.
     */
    showFile(f) {
      if (S.destroyed || !f || f.id == null) return;
      S.showId = Number(f.id);
      const folder = f.folder == null ? '' : String(f.folder);
      if (S.view === 'folders') {
        goTo(folder);
        return;
      }
      S.filters = { ...clearFilters(), folder: folder === '' ? '@raiz' : folder, query: String(f.name == null ? '' : f.name) };
      qBox.value = S.filters.query;
      S.sel = new Set();
      S.allFiltered = false;
      S.curId = null;
      reloadAll();
    },
    destroy() {
      S.destroyed = true;
      S.reloadToken++;
      S.fsSeq++;
      S.metaSeq++;
      for (const t of [S.fsTimer, S.inspTimer, S.searchTimer]) if (t !== null) clearTimeout(t);
      try {
        S.stopInsp();
      } catch (e) {
        // gone with its element
      }
      const d = lb();
      if (d && d.open && S.lbIndex >= 0) d.close();
      try {
        S.stopLb();
      } catch (e) {
        // gone with its element
      }
      if (observer) observer.disconnect();
      for (const [t, type, fn, opts] of listeners) t.removeEventListener(type, fn, opts);
      host.innerHTML = '';
    },
    relang() {
      S.navHTML = null;
      S.actHTML = null;
      crumb.__html = null;
      chips.__html = null;
      paintCrumb();
      paintChips();
      paintNav();
      paintActions();
      paintInspector();
      relayout();
    },
    focus() {
      scroll.focus({ preventScroll: true });
    },
  };
}
