// The explorer's selection and marks: the cursor, ranges and toggles of the
// grid and list, the tri-state folder marks of the folders view with their
// count from the core, the keyboard, and the actions bar.
import { tr } from '../../i18n.js';
import { fmtNum, btn } from './common.js';
import { toQuery, anyFilter } from './data.js';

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

/** Adds the choosing half of an explorer to its shared record x. */
export function installMarks(x) {
  const { S, job, rpc, human, esc, recover, root, scroll, sizer, actions, narrow } = x;
  const paintInspector = (...a) => x.paintInspector(...a);
  const schedInspector = (...a) => x.schedInspector(...a);
  const renderWindow = (...a) => x.renderWindow(...a);
  const paintCrumb = (...a) => x.paintCrumb(...a);
  const reloadFolder = (...a) => x.reloadFolder(...a);
  const openLightbox = (...a) => x.openLightbox(...a);

  const selCount = () => (S.allFiltered ? S.total : S.sel.size);
  const curIndex = () => {
    if (S.curId === null) return -1;
    return S.items.findIndex((it) => it.id === S.curId);
  };

  function selAttrs(item) {
    const on = S.view === 'folders' ? fileOn(S.fs, item.id, dirOf(item)) : S.allFiltered || S.sel.has(item.id);
    return ` aria-selected="${on}"${S.curId === item.id ? ' data-cur="1"' : ''}`;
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

  Object.assign(x, { selCount, curIndex, selAttrs, paintSel, paintActions, recoverPicked, onAction, fsChanged, setCursor, goTo, onScrollClick, onScrollDbl, onKey });
}
