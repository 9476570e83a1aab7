// The explorer's views: the navigation panel, the chips and the heading,
// and the grid, the list and the folders laid out in rows of which only
// those near the visible band exist as page elements.
import { tr } from '../../i18n.js';
import { CAT, catOf, CONF, confOf, MONTHS, ic, fmtNum, dateFmt, isTime, fmtDate, fmtDateShort, fmtDay, writeStore } from './common.js';
import { clearFilters, anyFilter, panelClick } from './data.js';
import { dirState } from './marks.js';

export const GAP = 10;
export const PAD = 12;
const BAND = 400;
// Height of a folder entry of the panel (explorer.css `.xp-fwin > .xp-node`):
// the folder section draws only the entries near the panel's visible band.
const NODE_H = 31;
const HEAD_H = 40;
const LIST_H = 54;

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


/** Adds the drawing half of an explorer to its shared record x. */
export function installViews(x) {
  const { S, job, esc, human, thumbUrl, root, qBox, nav, chips, crumb, scroll, sizer } = x;
  const goTo = (...a) => x.goTo(...a);
  const changed = (...a) => x.changed(...a);
  const selAttrs = (...a) => x.selAttrs(...a);
  const paintInspector = (...a) => x.paintInspector(...a);
  const paintActions = (...a) => x.paintActions(...a);
  const reload = (...a) => x.reload(...a);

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
    paintEmpty();
  }

  // What an empty view says, once a load has answered: nothing matches the
  // filters, nothing found yet, or the scan ended with nothing at all.
  function emptyHtml() {
    if (S.items.length || (S.view === 'folders' && S.dirs.length)) return '';
    if (S.loadedToken !== S.reloadToken) return '';
    const st = S.status ? S.status.status : null;
    if (anyFilter(S.filters)) {
      return (
        '<h3>Nada por aqui</h3><p>Nenhum arquivo desta varredura corresponde aos filtros.</p>' +
        '<button type="button" class="btn sm" data-chip="all">Limpar filtros</button>'
      );
    }
    if (S.view === 'folders' && S.path !== '') return '<h3>Nada por aqui</h3><p>Esta pasta não tem arquivos encontrados.</p>';
    if (st === 'running' || st === null) return '<p>Os arquivos aparecem aqui assim que são encontrados.</p>';
    const lead = {
      paused: 'A varredura está pausada e não encontrou arquivos até agora.',
      stopped: 'A varredura foi interrompida antes de encontrar arquivos.',
    }[st] || 'A varredura terminou sem encontrar arquivos.';
    return (
      `<h3>Nenhum arquivo encontrado</h3><p>${lead}</p>` +
      '<p class="sub">A varredura rápida lê só os registros do sistema de arquivos; a profunda também procura arquivos pelo conteúdo em todo o espaço livre.</p>'
    );
  }

  function paintEmpty() {
    const html = emptyHtml();
    if (x.none.__html === html) return;
    x.none.__html = html;
    x.none.innerHTML = html;
    x.none.hidden = html === '';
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
      // Both forms of the date: a list squeezed beside the inspector shows
      // the short one (the style sheet chooses by the list's width).
      `<span class="xp-ldate"><span class="xp-dl">${esc(fmtDate(it.when))}</span><span class="xp-ds">${esc(fmtDateShort(it.when))}</span></span>` +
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

  Object.assign(x, { paintNav, paintFolderWindow, onNavClick, paintChips, onChipClick, paintCrumb, relayout, renderWindow, paintEmpty, onThumbError, paintViews, setView });
}
