// The explorer's data: the filters and the queries they make, and the loads
// of the found files, the folder shown and the counts, with the reloads a
// running job's status calls for.

export const SORTS = [
  ['date', 'Data (mais recentes)'],
  ['date_asc', 'Data (mais antigas)'],
  ['name', 'Nome'],
  ['size', 'Tamanho'],
  ['confidence', 'Confiança'],
];

const PAGE = 2000;
const MAX_ROWS = 30000;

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

/** Adds the loading half of an explorer to its shared record x. */
export function installData(x) {
  const { S, job, rpc, say, scroll } = x;
  const paintCrumb = (...a) => x.paintCrumb(...a);
  const paintChips = (...a) => x.paintChips(...a);
  const relayout = (...a) => x.relayout(...a);
  const paintSel = (...a) => x.paintSel(...a);
  const paintInspector = (...a) => x.paintInspector(...a);
  const paintNav = (...a) => x.paintNav(...a);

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
    x.paintEmpty();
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
        x.setCursor(i, { show: true });
        return;
      }
    }
    if (S.curDir !== null || S.curId !== null) paintInspector();
  }

  async function loadFacets() {
    // Only the latest request's answer is shown: an earlier one that arrives
    // after it counts the files as they were before (a year the enrichment
    // has since moved them out of) beside a list that shows them as they are.
    const seq = ++S.facetsSeq;
    let ans;
    try {
      ans = await rpc('facets', { job });
    } catch (e) {
      return;
    }
    if (S.destroyed || seq !== S.facetsSeq) return;
    S.facets = ans;
    paintNav();
  }

  function reloadAll() {
    reload();
    loadFacets();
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

  // ---- The job's status ----

  function onStatus(st) {
    if (S.destroyed || !st) return;
    const prevRunning = S.running;
    S.status = st;
    const enriching = st.enriching !== undefined && st.enriching !== null;
    const found = Number(st.found);
    const foundChanged = found !== S.lastFound;
    const ended = st.status !== 'running';
    // Ended now, from running or from another state: a paused scan that is
    // stopped has its finds read by the pass that follows, which may be over
    // before any answer shows it under way.
    const prevState = S.state;
    S.state = st.status;
    const justDone = ended && (prevRunning || (prevState !== null && prevState !== st.status));
    // Ended before the explorer first heard of it: the job may have found
    // its last files between the list's first load and this answer (a
    // short scan on a busy machine), which no later answer would tell.
    const endUnseen = ended && !prevRunning && !S.endChecked;
    if (ended) S.endChecked = true;
    S.running = st.status === 'running';
    const since = Date.now() - S.lastReload;
    // A list that shows no file while the job counts some contradicts the
    // count above it: it loads at once, not after the wait that spares a
    // long list a reload at every answer.
    const showsNone = S.view !== 'folders' && S.total === 0 && found > 0 && S.loadedToken === S.reloadToken && !anyFilter(S.filters);
    if (
      (foundChanged && (since > 1500 || showsNone)) ||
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
    x.paintEmpty();
  }

  Object.assign(x, { reload, reloadFolder, reloadAll, loadFacets, changed, onStatus });
}
