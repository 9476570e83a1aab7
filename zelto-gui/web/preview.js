// Previews of found files inside a host element: the small one of the
// explorer's inspector and the large one of its lightbox. The bytes come
// from the file address through byte ranges; nothing is written to disk.
// Whatever comes from the file (names, text, cells, slides) is evidence: it
// is escaped and sits inside a region the translation leaves alone.
import { previews } from './pages/explorer.js';
import { renderDatabase } from './pages/dbview.js';

// ---- Kinds ----

const KINDS = [
  ['image', ['jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp', 'avif', 'ico']],
  ['video', ['mp4', 'm4v', 'mov', 'webm', 'mkv', 'ogv']],
  ['audio', ['mp3', 'wav', 'ogg', 'opus', 'm4a', 'aac', 'flac']],
  ['pdf', ['pdf']],
  ['database', ['db', 'sqlite', 'sqlite3', 'db3', 'sdb', 'sqlitedb', 'storedata']],
  ['office', ['docx', 'xlsx', 'pptx', 'odt', 'ods', 'odp']],
  ['zip', ['zip', 'jar', 'apk', 'epub']],
  [
    'text',
    ['txt', 'md', 'csv', 'tsv', 'json', 'xml', 'html', 'htm', 'log', 'ini', 'yml', 'yaml', 'js', 'css', 'c', 'h', 'cpp', 'py', 'rs', 'sh', 'bat', 'sql', 'toml', 'cfg', 'conf', 'srt', 'tex', 'svg'],
  ],
];

export const KIND_LABEL = {
  image: 'Imagem',
  video: 'Vídeo',
  audio: 'Áudio',
  pdf: 'PDF',
  database: 'Banco de dados SQLite',
  office: 'Documento (texto extraído)',
  zip: 'Conteúdo do arquivo compactado',
  text: 'Texto',
  hex: 'Dados brutos (hexadecimal)',
};

/** The kind of a result row, by its extension in lower case. */
export function kindOf(item) {
  const ext = String((item && item.ext) || '').toLowerCase();
  for (const [kind, exts] of KINDS) if (exts.includes(ext)) return kind;
  return 'hex';
}

// ---- Helpers ----

/** The most one response of the file address carries. */
export const RESPONSE_MAX = 8 * 1024 * 1024;
/** The largest picture read by ranges into memory (what thumbnails allow). */
export const IMAGE_MAX = 64 * 1024 * 1024;
const PART_MAX = 8 * 1024 * 1024;
const ZIP_TAIL = 66000;

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
export const esc = (v) => (v === null || v === undefined ? '' : String(v).replace(/[&<>"']/g, (c) => ESCAPES[c]));

/** The preview's size text: 512 B, 1.5 KB, 2048.0 GB. */
export function sizeText(n) {
  let v = Number(n) || 0;
  if (v < 1024) return v + ' B';
  const units = ['KB', 'MB', 'GB'];
  let u = -1;
  while (v >= 1024 && u < 2) {
    v /= 1024;
    u++;
  }
  return v.toFixed(1) + ' ' + units[u];
}

const errText = (e) => (typeof e === 'string' ? e : e && e.message ? e.message : String(e));

/** One GET of bytes first..last (inclusive); fails with "leitura falhou (status)". */
export async function fetchRange(url, first, last) {
  const res = await fetch(url, { headers: { Range: `bytes=${first}-${last}` } });
  if (res.status < 200 || res.status > 299) throw new Error(`leitura falhou (${res.status})`);
  return new Uint8Array(await res.arrayBuffer());
}

/**
 * Bytes first..last of the address, in as many ranges as the 8 MiB answers
 * need. A short answer ends the read (the file ends there) instead of
 * asking again forever.
 */
export async function readSpan(url, first, last, isDead = () => false) {
  const total = last - first + 1;
  if (total <= 0) return new Uint8Array(0);
  const out = new Uint8Array(total);
  let at = 0;
  while (at < total) {
    if (isDead()) throw new Error('cancelado');
    const end = Math.min(last, first + at + RESPONSE_MAX - 1);
    const part = await fetchRange(url, first + at, end);
    if (part.length === 0) break;
    const take = Math.min(part.length, total - at);
    out.set(part.subarray(0, take), at);
    at += take;
  }
  return at === total ? out : out.subarray(0, at);
}

const u16 = (b, o) => (o + 2 <= b.length ? b[o] | (b[o + 1] << 8) : 0);
const u32 = (b, o) => (o + 4 <= b.length ? (b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (b[o + 3] << 24)) >>> 0 : 0);

// ---- ZIP reader ----

export const ZIP_NO_DIR = 'diretório do ZIP não encontrado (arquivo possivelmente incompleto)';
export const ZIP_BAD_DIR = 'diretório do ZIP inconsistente';
export const ZIP_TOO_BIG = 'parte grande demais';
export const ZIP_METHOD = 'compressão não suportada';

/**
 * The central directory of a ZIP of `size` bytes that read(first, last)
 * gives: [{method, csize, usize, offset, name}]. Only 32-bit fields.
 */
export async function zipDirectory(read, size) {
  const tailLen = Math.min(size, ZIP_TAIL);
  if (tailLen < 22) throw new Error(ZIP_NO_DIR);
  const tail = await read(size - tailLen, size - 1);
  let eocd = -1;
  for (let i = tail.length - 22; i >= 0; i--) {
    if (u32(tail, i) === 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd < 0) throw new Error(ZIP_NO_DIR);
  const count = u16(tail, eocd + 10);
  const dirSize = u32(tail, eocd + 12);
  const dirOff = u32(tail, eocd + 16);
  if (dirOff + dirSize > size) throw new Error(ZIP_BAD_DIR);
  const entries = [];
  // An empty directory has nothing to read (and no valid range to ask for).
  if (dirSize === 0 || count === 0) return entries;
  const dir = await read(dirOff, dirOff + Math.min(dirSize, PART_MAX) - 1);
  let p = 0;
  const names = new TextDecoder('utf-8');
  while (entries.length < count && dir.length - p >= 46) {
    if (u32(dir, p) !== 0x02014b50) break;
    const nameLen = u16(dir, p + 28);
    const extraLen = u16(dir, p + 30);
    const commentLen = u16(dir, p + 32);
    const nameEnd = Math.min(dir.length, p + 46 + nameLen);
    entries.push({
      method: u16(dir, p + 10),
      csize: u32(dir, p + 20),
      usize: u32(dir, p + 24),
      offset: u32(dir, p + 42),
      name: names.decode(dir.subarray(p + 46, nameEnd)),
    });
    p += 46 + nameLen + extraLen + commentLen;
  }
  return entries;
}

/** Inflates raw deflate, stopping with "parte grande demais" past `limit` bytes. */
async function inflateRaw(data, limit) {
  const stream = new Blob([data]).stream().pipeThrough(new DecompressionStream('deflate-raw'));
  const reader = stream.getReader();
  const chunks = [];
  let total = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      total += value.length;
      // A directory can understate a part's size: the inflated bytes are
      // held to the same bound as the size it declares.
      if (total > limit) throw new Error(ZIP_TOO_BIG);
      chunks.push(value);
    }
  } finally {
    reader.cancel().catch(() => {});
  }
  const out = new Uint8Array(total);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}

/** One part of the archive, stored or deflated, at most 8 MiB. */
export async function zipPart(read, entry) {
  if (entry.usize > PART_MAX) throw new Error(ZIP_TOO_BIG);
  // Deflate never grows data by more than a few bytes per 16 KiB block: a
  // larger compressed size than that is a lie that would read without end.
  if (entry.csize > PART_MAX + PART_MAX / 256 + 64) throw new Error(ZIP_TOO_BIG);
  if (entry.method !== 0 && entry.method !== 8) throw new Error(ZIP_METHOD);
  const head = await read(entry.offset, entry.offset + 29);
  const start = entry.offset + 30 + u16(head, 26) + u16(head, 28);
  const data = entry.csize === 0 ? new Uint8Array(0) : await read(start, start + entry.csize - 1);
  if (entry.method === 0) return data;
  return inflateRaw(data, PART_MAX);
}

// ---- Office documents ----

const xmlOf = (bytes) => {
  const doc = new DOMParser().parseFromString(new TextDecoder('utf-8').decode(bytes), 'application/xml');
  // A part that does not parse yields no elements.
  return doc.getElementsByTagName('parsererror').length ? null : doc;
};
const firstN = (doc, tag, n) => (doc ? Array.from(doc.getElementsByTagName(tag)).slice(0, n) : []);
const numbered = (entries, re) =>
  entries
    .map((e) => [e, re.exec(e.name)])
    .filter(([, m]) => m)
    .sort((a, b) => Number(a[1][1]) - Number(b[1][1]) || (a[0].name < b[0].name ? -1 : a[0].name > b[0].name ? 1 : 0))
    .map(([e]) => e);

function docxParagraph(p) {
  let text = '';
  let style = '';
  const walk = (el) => {
    for (const c of el.children) {
      const ln = c.localName;
      if (ln === 't') text += c.textContent;
      else if (ln === 'tab') text += '\t';
      else if (ln === 'br') text += '\n';
      else {
        if (ln === 'pStyle' && !style) style = c.getAttribute('w:val') || '';
        walk(c);
      }
    }
  };
  walk(p);
  return { text, heading: /^(heading|ttulo|title)/i.test(style) };
}

/** Column index of a cell reference: "A1" 0, "AB7" 27. */
export function columnOf(ref) {
  const m = /^[A-Za-z]+/.exec(ref || 'A1');
  if (!m) return 0;
  let n = 0;
  for (const ch of m[0].toUpperCase()) n = n * 26 + (ch.charCodeAt(0) - 64);
  return n - 1;
}

/** The column letters: 0 A, 25 Z, 26 AA. */
export function columnName(i) {
  let s = '';
  let n = i + 1;
  while (n > 0) {
    const r = (n - 1) % 26;
    s = String.fromCharCode(65 + r) + s;
    n = Math.floor((n - 1) / 26);
  }
  return s;
}

/**
 * The text of an office document: {kind: 'doc', blocks: [{text, heading}]},
 * {kind: 'sheet', head: bool, cols, rows: [{label, cells}]} or
 * {kind: 'slides', slides: [[text...]]}.
 */
export async function officeContent(ext, read, size) {
  const entries = await zipDirectory(read, size);
  const byName = (name) => {
    const e = entries.find((x) => x.name === name);
    if (!e) throw new Error(`parte ${name} ausente`);
    return e;
  };
  const part = async (name) => xmlOf(await zipPart(read, byName(name)));
  if (ext === 'docx') {
    const doc = await part('word/document.xml');
    const blocks = firstN(doc, 'w:p', 400)
      .map(docxParagraph)
      .filter((b) => b.text.trim() !== '');
    return { kind: 'doc', blocks };
  }
  if (ext === 'odt') {
    const doc = await part('content.xml');
    const blocks = firstN(doc, 'text:p', 400)
      .map((p) => ({ text: p.textContent, heading: false }))
      .filter((b) => b.text.trim() !== '');
    return { kind: 'doc', blocks };
  }
  if (ext === 'xlsx') {
    let shared = [];
    if (entries.some((e) => e.name === 'xl/sharedStrings.xml')) {
      shared = firstN(await part('xl/sharedStrings.xml'), 'si', Infinity).map((s) => s.textContent);
    }
    const sheets = numbered(entries, /^xl\/worksheets\/sheet(\d+)\.xml$/);
    if (!sheets.length) throw new Error('parte xl/worksheets/sheet1.xml ausente');
    const doc = xmlOf(await zipPart(read, sheets[0]));
    let maxCol = -1;
    const rows = firstN(doc, 'row', 80).map((r) => {
      const cells = new Map();
      for (const c of r.getElementsByTagName('c')) {
        const col = columnOf(c.getAttribute('r'));
        const v = c.getElementsByTagName('v')[0] || c.getElementsByTagName('t')[0];
        let value = v ? v.textContent : '';
        if (c.getAttribute('t') === 's') {
          const i = Number(value);
          value = Number.isInteger(i) && i >= 0 && i < shared.length ? shared[i] : '';
        }
        if (col > maxCol) maxCol = col;
        if (col < 16 && !cells.has(col)) cells.set(col, value);
      }
      return { label: r.getAttribute('r') || '', cells };
    });
    const cols = Math.min(16, maxCol + 1);
    return { kind: 'sheet', head: true, cols, rows: rows.map((r) => ({ label: r.label, cells: Array.from({ length: cols }, (_, i) => r.cells.get(i) ?? '') })) };
  }
  if (ext === 'ods') {
    const doc = await part('content.xml');
    const rows = firstN(doc, 'table:table-row', 80).map((r) => ({
      label: null,
      cells: Array.from(r.getElementsByTagName('table:table-cell'))
        .slice(0, 16)
        .map((c) => c.textContent),
    }));
    const cols = rows.reduce((m, r) => Math.max(m, r.cells.length), 0);
    return { kind: 'sheet', head: false, cols, rows };
  }
  if (ext === 'pptx') {
    const slides = [];
    for (const e of numbered(entries, /^ppt\/slides\/slide(\d+)\.xml$/).slice(0, 60)) {
      const doc = xmlOf(await zipPart(read, e));
      slides.push(firstN(doc, 'a:p', Infinity).map((p) => p.textContent).filter((t) => t.trim() !== ''));
    }
    return { kind: 'slides', slides };
  }
  if (ext === 'odp') {
    const doc = await part('content.xml');
    const slides = firstN(doc, 'draw:page', 60).map((pg) =>
      Array.from(pg.getElementsByTagName('text:p'))
        .map((p) => p.textContent)
        .filter((t) => t.trim() !== ''),
    );
    return { kind: 'slides', slides };
  }
  throw new Error(ZIP_METHOD);
}

function officeHtml(c) {
  if (c.kind === 'doc') {
    if (!c.blocks.length) return '<div class="pv-page"><p class="sub">Sem texto.</p></div>';
    return `<div class="pv-page disk-text">${c.blocks.map((b) => (b.heading ? `<h4>${esc(b.text)}</h4>` : `<p>${esc(b.text)}</p>`)).join('')}</div>`;
  }
  if (c.kind === 'sheet') {
    const head = c.head
      ? `<thead><tr><th></th>${Array.from({ length: c.cols }, (_, i) => `<th>${columnName(i)}</th>`).join('')}</tr></thead>`
      : '';
    const body = c.rows
      .map((r) => `<tr>${c.head ? `<th>${esc(r.label)}</th>` : ''}${r.cells.map((v) => `<td title="${esc(v)}">${esc(v)}</td>`).join('')}</tr>`)
      .join('');
    return `<div class="pv-sheet disk-text"><table>${head}<tbody>${body}</tbody></table></div>`;
  }
  if (!c.slides.length) return '<div class="pv-slide"><p class="sub">Sem texto.</p></div>';
  return c.slides
    .map((texts, i) => {
      const label = `<div class="pv-slnum">Slide ${i + 1}</div>`;
      if (!texts.length) return `<div class="pv-slide">${label}<p class="sub">Sem texto.</p></div>`;
      return (
        `<div class="pv-slide">${label}<div class="disk-text"><h4>${esc(texts[0])}</h4>` +
        texts
          .slice(1)
          .map((t) => `<p>${esc(t)}</p>`)
          .join('') +
        '</div></div>'
      );
    })
    .join('');
}

// ---- Text and raw views ----

/** The bytes as one hexadecimal listing (HTML), 16 per line. */
export function hexLines(bytes) {
  const lines = [];
  for (let o = 0; o < bytes.length; o += 16) {
    const row = bytes.subarray(o, o + 16);
    const hex = Array.from(row, (b) => b.toString(16).padStart(2, '0')).join(' ').padEnd(47, ' ');
    const chars = Array.from(row, (b) => (b >= 32 && b <= 126 ? String.fromCharCode(b) : '·')).join('');
    lines.push(`<span class="o">${o.toString(16).padStart(6, '0')}</span>  ${hex}  <span class="a">${esc(chars)}</span>`);
  }
  return lines.join('\n');
}

/** Decodes text: UTF-8, or windows-1252 when U+FFFD is over 2 % of it. */
export function decodeText(bytes) {
  const utf8 = new TextDecoder('utf-8').decode(bytes);
  let bad = 0;
  let chars = 0;
  for (const ch of utf8) {
    chars++;
    if (ch === '\uFFFD') bad++;
  }
  if (chars && bad / chars > 0.02) return new TextDecoder('windows-1252').decode(bytes);
  return utf8;
}

/** Whether the first 2048 bytes hold more than 2 % of bytes 0 to 8. */
export function looksBinary(bytes) {
  const n = Math.min(bytes.length, 2048);
  let low = 0;
  for (let i = 0; i < n; i++) if (bytes[i] <= 8) low++;
  return n > 0 && low / n > 0.02;
}

function note(host, html, bad = false) {
  const d = document.createElement('div');
  d.className = 'pv-note' + (bad ? ' bad' : '');
  d.innerHTML = html;
  host.appendChild(d);
  return d;
}

async function rawView(host, url, size, large) {
  const n = Math.min(size, large ? 4096 : 1024);
  if (n <= 0) {
    note(host, 'Arquivo vazio.');
    return;
  }
  const bytes = await fetchRange(url, 0, n - 1);
  const pre = document.createElement('pre');
  pre.className = 'pv-hex';
  pre.innerHTML = hexLines(bytes.subarray(0, n));
  host.appendChild(pre);
  if (size > n) note(host, `Mostrando os primeiros ${esc(sizeText(n))} de ${esc(sizeText(size))}.`);
}

async function textView(host, url, size, large) {
  const cap = large ? 262144 : 24576;
  const n = Math.min(size, cap);
  const bytes = (await fetchRange(url, 0, n - 1)).subarray(0, n);
  if (looksBinary(bytes)) {
    note(host, 'Este arquivo não parece ser texto.');
    await rawView(host, url, size, large);
    return;
  }
  const pre = document.createElement('pre');
  pre.className = 'pv-text disk-text';
  pre.textContent = decodeText(bytes);
  host.appendChild(pre);
  if (bytes.length < size) note(host, `Mostrando o início (${esc(sizeText(bytes.length))} de ${esc(sizeText(size))}).`);
}

// ---- PDF ----

let pdfjs = null;
let pdfWorker = null;
/**
 * PDF.js, loaded once for the life of the page, on the first PDF, with one
 * worker that every document shares (starting a worker per document costs
 * more than drawing a page).
 */
function loadPdfjs() {
  if (!pdfjs) {
    pdfjs = import(new URL('vendor/pdf.min.mjs', import.meta.url).href).then((m) => {
      m.GlobalWorkerOptions.workerSrc = new URL('vendor/pdf.worker.min.mjs', import.meta.url).href;
      pdfWorker = new m.PDFWorker();
      return m;
    });
    pdfjs.catch(() => {
      pdfjs = null;
    });
  }
  return pdfjs;
}

/**
 * PDF.js reads the document through the preview's own range reads: the file
 * address answers at most 8 MiB to a plain GET and names no length, so its
 * own loader would take a cut file for the whole.
 */
function rangeTransport(lib, url, size, isDead) {
  const t = new lib.PDFDataRangeTransport(size, null);
  t.requestDataRange = (begin, end) => {
    readSpan(url, begin, Math.min(end, size) - 1, isDead).then(
      (bytes) => {
        if (!isDead()) t.onDataRange(begin, bytes);
      },
      () => {
        // The loader waits for this range; the load fails through its own
        // path when the task is destroyed with the preview.
      },
    );
  };
  return t;
}

async function pdfView(host, url, item, state) {
  const lib = await loadPdfjs();
  if (state.dead) return;
  const size = Number(item.size) || 0;
  const task = lib.getDocument({
    range: rangeTransport(lib, url, size, () => state.dead),
    length: size,
    worker: pdfWorker,
    disableAutoFetch: true,
    disableStream: true,
    isEvalSupported: false,
  });
  state.cleanups.push(() => task.destroy());
  const doc = await task.promise;
  if (state.dead) return;
  host.innerHTML =
    '<div class="pv-pdfbar"><button type="button" class="icon-btn small" data-pdf="-1" aria-label="Página anterior">‹</button>' +
    '<span class="pv-pdflabel"></span>' +
    '<button type="button" class="icon-btn small" data-pdf="1" aria-label="Próxima página">›</button></div>' +
    '<div class="pv-pdfwrap"><canvas class="pv-canvas"></canvas></div>';
  const label = host.querySelector('.pv-pdflabel');
  const canvas = host.querySelector('canvas');
  let n = 1;
  let busy = false;
  const draw = async () => {
    if (busy || state.dead) return;
    busy = true;
    try {
      const page = await doc.getPage(n);
      if (state.dead) return;
      const width = Math.max(240, host.clientWidth || 320) - 16;
      const base = page.getViewport({ scale: 1 });
      const ratio = window.devicePixelRatio || 1;
      const viewport = page.getViewport({ scale: (width / base.width) * ratio });
      canvas.width = Math.floor(viewport.width);
      canvas.height = Math.floor(viewport.height);
      canvas.style.width = Math.floor(viewport.width / ratio) + 'px';
      await page.render({ canvasContext: canvas.getContext('2d'), viewport }).promise;
      if (state.dead) return;
      label.textContent = `Página ${n} de ${doc.numPages}`;
      host.setAttribute('data-page', String(n));
    } catch (e) {
      if (!state.dead) {
        host.innerHTML = '';
        await failureView(host, e, true, item, state.large);
      }
    } finally {
      busy = false;
    }
  };
  host.querySelector('.pv-pdfbar').addEventListener('click', (e) => {
    const b = e.target.closest('[data-pdf]');
    if (!b) return;
    e.stopPropagation();
    const next = Math.min(doc.numPages, Math.max(1, n + Number(b.getAttribute('data-pdf'))));
    if (next === n || busy) return;
    n = next;
    draw();
  });
  await draw();
}

// ---- Images and media ----

async function imageView(host, url, item, opts, state) {
  let src = url;
  const size = Number(item.size) || 0;
  if (!opts.thumb && size > RESPONSE_MAX) {
    // One request answers only the first 8 MiB: a larger picture is read by
    // ranges into memory, up to what a thumbnail may read; past that it is
    // not shown rather than shown cut.
    if (size > IMAGE_MAX) throw Object.assign(new Error(`Imagem grande demais para pré-visualizar (${sizeText(size)}).`), { raw: true });
    const bytes = await readSpan(url, 0, size - 1, () => state.dead);
    if (state.dead) return;
    if (bytes.length < size) throw new Error('A imagem não pôde ser decodificada.');
    src = URL.createObjectURL(new Blob([bytes]));
    state.cleanups.push(() => URL.revokeObjectURL(src));
  }
  const img = new Image();
  img.alt = `Pré-visualização de ${item.name == null ? '' : item.name}`;
  img.className = 'pv-img';
  img.decoding = 'async';
  const ok = await new Promise((resolve) => {
    img.onload = () => resolve(true);
    img.onerror = () => resolve(false);
    img.src = src;
  });
  if (state.dead) return;
  if (!ok) throw new Error('A imagem não pôde ser decodificada.');
  host.innerHTML = '';
  host.appendChild(img);
  if (!opts.thumb) {
    host.classList.add('zoomable');
    img.addEventListener('click', () => host.classList.toggle('actual'));
    note(host, `${img.naturalWidth} × ${img.naturalHeight} px. Clique para alternar entre ajustar e tamanho real.`);
  }
}

function mediaCard(host, item, kind, opts) {
  const label = KIND_LABEL[kind];
  const inline = opts.inlineMedia !== false;
  host.innerHTML =
    `<div class="pv-card"><div class="pv-bigicon" aria-hidden="true">${kind === 'video' ? '🎞' : '🎵'}</div>` +
    `<b class="disk-text">${esc(item.name)}</b><div class="sub">${esc(label)} · ${esc(sizeText(item.size))}</div>` +
    (inline
      ? '<button type="button" class="btn primary" data-pv="open">Reproduzir em tela grande</button>'
      : '<button type="button" class="btn primary" data-pv="ext">Abrir no player do sistema</button>' +
        `<p class="pv-why">Neste app o ${kind === 'video' ? 'vídeo' : 'áudio'} abre no seu player: o navegador embutido do Linux não traz os codecs e travaria a janela.</p>`) +
    '</div>';
  host.onclick = (e) => {
    const b = e.target.closest('[data-pv]');
    if (!b) return;
    e.stopPropagation();
    const fn = b.getAttribute('data-pv') === 'open' ? opts.onOpen : opts.onExternal;
    if (typeof fn === 'function') fn();
  };
}

function player(host, url, kind, item, state) {
  const el = document.createElement(kind);
  el.controls = true;
  el.preload = 'metadata';
  el.className = kind === 'video' ? 'pv-video' : 'pv-audio';
  if (kind === 'video') el.playsInline = true;
  state.cleanups.push(() => {
    el.pause();
    el.removeAttribute('src');
    el.load();
  });
  return new Promise((resolve, reject) => {
    el.onerror = () => {
      if (!state.dead) reject(new Error(`Não foi possível reproduzir este ${kind === 'video' ? 'vídeo' : 'áudio'}.`));
      resolve();
    };
    el.onloadedmetadata = () => resolve();
    el.src = url;
    host.innerHTML = '';
    host.appendChild(el);
  });
}

// ---- Failure ----

async function failureView(host, e, withRaw, item, large) {
  host.innerHTML = '';
  note(
    host,
    `<b>Não foi possível pré-visualizar.</b><br><span>${esc(errText(e))}</span> ` +
      '<span>O arquivo pode estar danificado, incompleto ou parcialmente sobrescrito, o que também indica que a chance de recuperação é menor.</span>',
    true,
  );
  if (!withRaw) return;
  try {
    await rawView(host, host.getAttribute('data-url'), Number(item.size) || 0, false);
  } catch (err) {
    // The failure note stands alone.
  }
  void large;
}

// ---- Starting a preview ----

/**
 * Starts the preview of item in host and answers its clean-up at once. The
 * caller runs the clean-up before it shows another file.
 */
export function renderPreview(host, item, opts = {}) {
  const state = { dead: false, cleanups: [], large: !!opts.large };
  const url = opts.url;
  host.setAttribute('data-url', url);
  host.classList.remove('zoomable', 'actual');
  host.classList.add('viewer');
  host.classList.toggle('large', !!opts.large);
  host.innerHTML = '<div class="pv-loading"><div class="spin"></div></div>';
  const kind = kindOf(item);
  const cleanup = () => {
    state.dead = true;
    for (const f of state.cleanups) {
      try {
        f();
      } catch (e) {
        // Already gone with its element.
      }
    }
    state.cleanups = [];
  };
  const inline = opts.inlineMedia !== false;
  if ((kind === 'video' || kind === 'audio') && !(opts.large && inline)) {
    mediaCard(host, item, kind, opts);
    return cleanup;
  }
  const size = Number(item.size) || 0;
  const large = !!opts.large;
  const run = async () => {
    if (size === 0) {
      host.innerHTML = '';
      note(host, 'Arquivo vazio.');
      return;
    }
    const read = (a, b) => readSpan(url, a, b, () => state.dead);
    switch (kind) {
      case 'image':
        return imageView(host, url, item, opts, state);
      case 'video':
      case 'audio':
        return player(host, url, kind, item, state);
      case 'pdf':
        return pdfView(host, url, item, state);
      case 'database':
        if (typeof previews.database === 'function') return previews.database(host, item, opts, state);
        host.innerHTML = '';
        return rawView(host, url, size, large);
      case 'office': {
        const content = await officeContent(String(item.ext).toLowerCase(), read, size);
        if (state.dead) return;
        host.innerHTML = officeHtml(content);
        note(host, 'Texto extraído do documento. A formatação, as imagens e os gráficos originais não são exibidos.');
        return;
      }
      case 'zip': {
        const entries = await zipDirectory(read, size);
        if (state.dead) return;
        const rows = entries
          .slice(0, 400)
          .map((e) => `<li><span class="pv-zn">${esc(e.name)}</span><span class="pv-zs">${e.name.endsWith('/') ? 'pasta' : esc(sizeText(e.usize))}</span></li>`)
          .join('');
        host.innerHTML = `<ul class="pv-zip">${rows}</ul>`;
        note(host, `${entries.length} item(ns) no arquivo compactado.`);
        return;
      }
      case 'text':
        host.innerHTML = '';
        return textView(host, url, size, large);
      default:
        host.innerHTML = '';
        return rawView(host, url, size, large);
    }
  };
  run().catch((e) => {
    if (state.dead) return;
    return failureView(host, e, kind !== 'text' && kind !== 'hex', item, large);
  });
  return cleanup;
}

previews.render = renderPreview;
// A found SQLite file: its summary in the inspector, the viewer in the
// lightbox, both read by the core through the explorer's db access.
previews.database = (host, item, opts, state) =>
  renderDatabase(host, item, { db: opts.db, large: !!opts.large, state, onOpen: opts.onOpen });
previews.kindOf = kindOf;
previews.KIND_LABEL = KIND_LABEL;
