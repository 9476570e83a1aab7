// The database kind of the file previews: a found SQLite file summarised in
// the inspector's small preview and browsed table by table in the lightbox,
// live rows and probable deleted records, with readable timestamps. The page
// never reads the database: the core answers db_info and db_rows. Every
// text from the file (names, SQL, cells, warnings, MIME) is escaped, in
// content and in attributes.
import { esc } from '../app.js';
import { LOC } from '../i18n.js';

const PAGE = 100;
const CUT = 240;
const TIP = 600;

/** The database access of one found file: info() and rows(...) over the core's requests. */
export function dbAccess(rpc, job, id) {
  return {
    info: () => rpc('db_info', { job, id }),
    rows: (table, offset, limit, deleted) => rpc('db_rows', { job, id, table, offset, limit, deleted: deleted === true }),
  };
}

const KINDS = [
  [9.4e8, 4.2e9, (v) => v * 1000, 'Unix (s)'],
  [9.4e11, 4.2e12, (v) => v, 'Unix (ms)'],
  [9.4e14, 4.2e15, (v) => v / 1000, 'Unix (µs)'],
  [1.2e16, 1.4e16, (v) => v / 1000 - 11644473600000, 'Chrome/WebKit'],
  [3e8, 9.4e8, (v) => (v + 978307200) * 1000, 'macOS/CoreData'],
];

/** The readable date of an integer that looks like a timestamp: {kind, text}, or null. */
export function tsHint(v) {
  if (typeof v !== 'number' || !Number.isInteger(v)) return null;
  for (const [lo, hi, ms, kind] of KINDS) {
    if (v > lo && v < hi) {
      const d = new Date(ms(v));
      if (Number.isNaN(d.getTime())) return null;
      return { kind, text: d.toISOString().replace('T', ' ').slice(0, 19) + ' UTC' };
    }
  }
  return null;
}

const num = (n) => Number(n || 0).toLocaleString(LOC());

function sizeText(n) {
  if (n < 1024) return n + ' B';
  let v = n;
  let u = -1;
  while (v >= 1024 && u < 2) {
    v /= 1024;
    u++;
  }
  return v.toFixed(1) + ' ' + ['KB', 'MB', 'GB'][u];
}

/** One cell of the grid as escaped markup. */
export function cellHTML(c) {
  const t = c && c.t;
  if (t === 'null') return '<span class="db-null">NULL</span>';
  if (t === 'int') {
    const h = tsHint(c.v);
    if (!h) return esc(String(c.v));
    return `${esc(String(c.v))}<span class="db-ts" title="${esc(h.kind + ': ' + h.text)}">${esc(h.text.slice(0, 10))}</span>`;
  }
  if (t === 'real') return esc(String(c.v));
  if (t === 'text') {
    const s = String(c.v ?? '');
    const shown = s.length > CUT ? s.slice(0, CUT) + '…' : s;
    return `<span title="${esc(s.slice(0, TIP))}">${esc(shown)}</span>`;
  }
  const b = (c && c.v) || {};
  const label = 'BLOB ' + (b.mime ? b.mime + ' ' : '') + sizeText(Number(b.len || 0));
  return `<span class="db-blob" title="${esc(b.head || '')}">${esc(label)}</span>`;
}

const cellText = (c) => (c && (c.t === 'int' || c.t === 'real' || c.t === 'text') ? String(c.v ?? '') : '');

const notes = (warnings) => (warnings || []).map((w) => `<div class="pv-note bad">${esc(w)}</div>`).join('');

/**
 * Starts the database preview in `host` for the result row `item`. Options:
 * db (the access of dbAccess), large (the lightbox's viewer), state (the
 * preview's state: its `dead` flag is checked after every answer), onOpen
 * (opens the large preview). Fails with the core's text, or "visualizador
 * indisponível" without database access.
 */
export async function renderDatabase(host, item, { db, large = false, state = { dead: false }, onOpen } = {}) {
  if (!db) throw new Error('visualizador indisponível');
  const info = await db.info();
  if (state.dead) return;
  const tables = info.tables || [];
  if (!large) return summary(host, info, tables, onOpen);
  return viewer(host, info, tables, db, state);
}

function summary(host, info, tables, onOpen) {
  const total = tables.reduce((s, t) => s + Number(t.rows || 0), 0);
  const list = tables
    .slice(0, 10)
    .map((t) => `<li><span>${esc(t.name)}</span><span class="db-n">${esc(num(t.rows))}</span></li>`)
    .join('');
  const more = tables.length > 10 ? `<div class="db-more">e mais ${esc(num(tables.length - 10))}…</div>` : '';
  host.innerHTML = `<div class="db-sum">
    <b>Banco SQLite</b>
    <div class="db-line">${esc(num(tables.length))} tabela(s) · ${esc(num(total))} linhas · páginas de ${esc(num(info.page_size))}</div>
    <ul class="db-list">${list}</ul>${more}${notes(info.warnings)}
    <button class="btn primary sm" data-pv="open">Abrir o visualizador</button></div>`;
  host.querySelector('[data-pv="open"]').addEventListener('click', () => onOpen && onOpen());
}

function viewer(host, info, tables, db, state) {
  const first = tables.find((t) => Number(t.rows) > 0) || tables[0];
  const st = { table: first ? first.name : null, offset: 0, deleted: false, q: '', schema: false, timer: null };
  host.classList.add('db-large');
  const meta = [];
  if ((info.views || []).length)
    meta.push(`<h4>Views</h4>${info.views.map((v) => `<div>${esc(v)}</div>`).join('')}`);
  if ((info.indexes || []).length)
    meta.push(`<h4>Índices</h4>${info.indexes.map((v) => `<div>${esc(v)}</div>`).join('')}`);
  host.innerHTML = `<div class="db-wrap">
    <nav class="db-tables" aria-label="Tabelas">${tables
      .map(
        (t) =>
          `<button class="db-t" data-t="${esc(t.name)}" aria-pressed="false"><span>${esc(t.name)}</span><span class="db-n">${esc(num(t.rows))}</span></button>`,
      )
      .join('')}${meta.length ? `<div class="db-meta">${meta.join('')}</div>` : ''}${notes(info.warnings)}</nav>
    <section class="db-main"><div class="db-bar"></div><div class="db-grid"></div><div class="db-foot"></div></section></div>`;
  const bar = host.querySelector('.db-bar');
  const grid = host.querySelector('.db-grid');
  const foot = host.querySelector('.db-foot');
  for (const b of host.querySelectorAll('.db-t'))
    b.addEventListener('click', () => {
      Object.assign(st, { table: b.dataset.t, offset: 0, q: '', deleted: false, schema: false });
      load();
    });
  const load = async () => {
    if (state.dead) return;
    for (const b of host.querySelectorAll('.db-t')) b.setAttribute('aria-pressed', b.dataset.t === st.table ? 'true' : 'false');
    const t = tables.find((x) => x.name === st.table);
    if (!t) {
      grid.innerHTML = '<div class="pv-note">Nenhuma tabela.</div>';
      return;
    }
    const typing = document.activeElement && document.activeElement.id === 'dbq';
    bar.innerHTML = `<b>${esc(t.name)}</b><span class="db-line">${esc(num(t.rows))} linhas · ${esc(num((t.columns || []).length))} colunas</span>
      <input id="dbq" type="search" placeholder="Filtrar esta página" aria-label="Filtrar" value="${esc(st.q)}">
      <label class="db-chk"><input id="dbdel" type="checkbox"${st.deleted ? ' checked' : ''}> Registros apagados (prováveis)</label>
      <button id="dbsch" class="btn sm">${st.schema ? 'Ver dados' : 'Ver esquema'}</button>`;
    if (typing) {
      // The filter reloads while the examiner types: keep the field's focus.
      const q = host.querySelector('#dbq');
      q.focus();
      q.setSelectionRange(q.value.length, q.value.length);
    }
    if (st.schema) {
      grid.innerHTML = `<pre class="pv-text">${esc(t.sql)}</pre>`;
      foot.innerHTML = '';
      return connect();
    }
    grid.innerHTML = '<div class="pv-loading"><div class="spin"></div></div>';
    let page;
    try {
      page = await db.rows(t.name, st.offset, PAGE, st.deleted);
    } catch (e) {
      if (state.dead) return;
      grid.innerHTML = notes([String((e && e.message) || e)]);
      return connect();
    }
    if (state.dead) return;
    const q = st.q.toLowerCase();
    const kept = (page.rows || []).filter((r) => !q || (r.cells || []).some((c) => cellText(c).toLowerCase().includes(q)));
    let html = notes(page.warnings);
    if (kept.length) {
      const head = ['#', ...(page.columns || [])].map((c) => `<th>${esc(c)}</th>`).join('');
      const body = kept
        .map((r, i) => {
          const label = r.deleted ? 'apagado' : r.rowid ?? st.offset + i + 1;
          return `<tr${r.deleted ? ' class="del"' : ''}><th>${esc(label)}</th>${(r.cells || []).map((c) => `<td>${cellHTML(c)}</td>`).join('')}</tr>`;
        })
        .join('');
      html += `<table class="db-table"><thead><tr>${head}</tr></thead><tbody>${body}</tbody></table>`;
    } else {
      html += st.deleted
        ? '<div class="pv-note">Nenhum registro apagado reconhecido nesta tabela. Isso não garante que não existam: o conteúdo pode ter sido sobrescrito.</div>'
        : '<div class="pv-note">Nenhuma linha.</div>';
    }
    grid.innerHTML = html;
    const total = st.deleted ? Number(page.total || 0) : Number(t.rows) > 0 ? Number(t.rows) : Number(page.total || 0);
    const left = st.deleted
      ? `${esc(num(total))} registro(s) provável(is) apagado(s)`
      : `${total === 0 ? 0 : st.offset + 1} a ${Math.min(st.offset + PAGE, total)} de ${esc(num(total))}`;
    foot.innerHTML = `<span>${left}</span><span><button id="dbprev" class="btn sm"${st.offset === 0 ? ' disabled' : ''}>‹ Anterior</button>
      <button id="dbnext" class="btn sm"${st.offset + PAGE >= total ? ' disabled' : ''}>Próximas ›</button></span>`;
    host.querySelector('#dbprev').addEventListener('click', () => {
      st.offset = Math.max(0, st.offset - PAGE);
      load();
    });
    host.querySelector('#dbnext').addEventListener('click', () => {
      st.offset += PAGE;
      load();
    });
    connect();
  };
  const connect = () => {
    const q = host.querySelector('#dbq');
    q.addEventListener('input', () => {
      st.q = q.value;
      clearTimeout(st.timer);
      st.timer = setTimeout(load, 200);
    });
    host.querySelector('#dbdel').addEventListener('change', (e) => {
      st.deleted = e.target.checked;
      st.offset = 0;
      load();
    });
    host.querySelector('#dbsch').addEventListener('click', () => {
      st.schema = !st.schema;
      load();
    });
  };
  return load();
}
