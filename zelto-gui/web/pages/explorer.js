// The results explorer: the found files of one scan job in a grid of
// thumbnails, a list or a walk through the source's folders, with a panel of
// counts, filter chips, a search box, selection and folder marks, an inspector
// and a full-window viewer. Only the rows near the visible band exist as page
// elements, so tens of thousands of files stay fluid.
//
// Every name, folder, camera, note and metadata value comes from the examined
// disk: it enters the markup only through `esc`, inside a never-translated
// region (class disk-text and the explorer's name cells).
//
// The explorer is built from four parts that share one record (`x`): its
// data and queries (explorer/data.js), its views (explorer/views.js), the
// selection and marks (explorer/marks.js), and the inspector and lightbox
// (explorer/inspector.js). This module puts them together and gives the scan
// page its five operations.
import { writeStore, storedTile, storedView, readStore, ic } from './explorer/common.js';
import { SORTS, clearFilters, toQuery, installData } from './explorer/data.js';
import { geometry, installViews } from './explorer/views.js';
import { installMarks, newMarks } from './explorer/marks.js';
import { installInspector } from './explorer/inspector.js';

export { CAT, CONF, MONTHS, fmtNum, fmtDate, fmtDay, fmtMeta, storedTile } from './explorer/common.js';
export { SORTS, clearFilters, toQuery, anyFilter, panelClick } from './explorer/data.js';
export { GAP, PAD, geometry, thumbSize, groupMode, groupKey, visibleFolders } from './explorer/views.js';
export {
  keyTarget,
  dirOf,
  under,
  newMarks,
  covered,
  fileOn,
  dirState,
  toggleDir,
  toggleFile,
  markWhole,
  anyMark,
  fsSelection,
} from './explorer/marks.js';
export { previews, mapTiles, osmUrl, metaMarkup } from './explorer/inspector.js';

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
    facetsSeq: 0,
    wasEnriching: false,
    running: false,
    // The job's state in the last status answer (null before the first).
    state: null,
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
    `<div id="xpNone" class="xp-none" hidden></div>` +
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

  // The record the four parts share: the state, what the scan page gave,
  // the elements, and each part's functions once it is installed.
  const x = {
    S,
    job,
    rpc,
    esc,
    human,
    fileUrl,
    thumbUrl,
    say,
    recover,
    noInlineMedia,
    getSettings,
    root,
    crumb,
    qBox,
    nav,
    chips,
    none: el('xpNone'),
    scroll,
    sizer,
    actions,
    insp,
    narrow,
  };
  installData(x);
  installViews(x);
  installMarks(x);
  installInspector(x);
  const {
    reload,
    reloadAll,
    changed,
    paintNav,
    paintFolderWindow,
    onNavClick,
    paintChips,
    onChipClick,
    paintCrumb,
    relayout,
    renderWindow,
    onThumbError,
    paintViews,
    setView,
    paintActions,
    onAction,
    goTo,
    onScrollClick,
    onScrollDbl,
    onKey,
    paintInspector,
    onInspClick,
  } = x;
  const lb = () => document.getElementById('lightbox');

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
  on(x.none, 'click', onChipClick);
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
      x.onStatus(st);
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
        x.goTo(folder);
        return;
      }
      S.filters = { ...clearFilters(), folder: folder === '' ? '@raiz' : folder, query: String(f.name == null ? '' : f.name) };
      qBox.value = S.filters.query;
      S.sel = new Set();
      S.allFiltered = false;
      S.curId = null;
      x.reloadAll();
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

