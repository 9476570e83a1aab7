// The interface's main script: how the page reaches the core (the desktop
// window's bridge, or HTTP with a token when a browser opens the page that
// `zelto serve` serves), file addresses, the helpers every screen uses
// (escaping, sizes, durations, the toast and the one shared dialog), the
// theme, the page's copy of the settings, and start-up.
import { setLang, currentLang, LOC, tr } from './i18n.js';
import { screens, goDevice, goJob } from './nav.js';

export { screens };

// ---- Run setting ----

// The desktop window's page-side bridge; absent in an ordinary browser. Its
// presence decides the setting once, for the life of the page.
const bridge = typeof window !== 'undefined' && window.__ZELTO__ ? window.__ZELTO__ : null;
const canInvoke = !!(bridge && bridge.core && typeof bridge.core.invoke === 'function');
const canPick = () => !!(bridge && bridge.dialog && typeof bridge.dialog.open === 'function');

/** True in the desktop window, false in a browser. */
export const inDesktop = canInvoke;

/** The window's relaunch with administrator rights; a failure is toasted as its text. */
export async function relaunchElevated() {
  try {
    await bridge.core.invoke('relaunch_elevated');
  } catch (e) {
    toast(elevationFailure(typeof e === 'string' ? e : e && e.message ? e.message : String(e)));
  }
}

/**
 * The toast for a failed relaunch. The window sends its own sentences
 * ("Autorização cancelada.", "Não foi possível reiniciar como administrador.
 * <log line>") or, when the relaunch could not even start, the system's bare
 * text, which then follows the interface's sentence in parentheses.
 */
export function elevationFailure(text) {
  const t = String(text == null ? '' : text).trim();
  if (!t) return 'Não foi possível reiniciar como administrador';
  if (/^(Autorização cancelada\.|Não foi possível (reiniciar|autenticar) como administrador)/.test(t)) return t;
  return `Não foi possível reiniciar como administrador (${t})`;
}

/** An error's message, or the thrown value as text. */
export const errText = (e) => (e && e.message ? e.message : String(e));

// What the system's error numbers mean, in the interface's words (the
// system's own text is English whatever the interface's language).
const OS_REASONS = {
  1: 'Operação não permitida',
  2: 'O arquivo não existe',
  5: 'Erro de leitura no dispositivo',
  6: 'O dispositivo não está disponível',
  12: 'Memória insuficiente',
  13: 'Sem permissão de leitura',
  16: 'O dispositivo está ocupado',
  19: 'O dispositivo não está disponível',
  20: 'Parte do caminho não é uma pasta',
  21: 'É uma pasta',
  24: 'Arquivos abertos demais',
  36: 'Nome longo demais',
  40: 'Links simbólicos demais no caminho',
};

// The same numbers where the failure was met writing (an export, a
// recovery's folder): a name the system says does not exist is one it would
// not make, and a refused permission is one to write.
const WRITE_REASONS = {
  2: 'A pasta não existe ou não aceita arquivos novos',
  13: 'Sem permissão de escrita',
  17: 'Já existe um arquivo com esse nome',
  28: 'Sem espaço no disco',
  30: 'O disco só permite leitura',
  122: 'Cota de disco excedida',
};

/**
 * A core failure about the file at path, split into its reason in the
 * interface's words and the system's or parser's own text, which is shown
 * apart, in parentheses: {reason, system}, and {lead} when the core's
 * sentence keeps its own lead before the reason. Only the core's known sentences
 * about that very path are split ("Não foi possível abrir|ler a sessão
 * <path>: <system text> (os error N)" or ": <its own reason>", "O arquivo
 * <path> não é uma sessão do Zeltó válida (…): <parser text>"); any other
 * failure is its own reason, whole, so that nothing it says is lost.
 */
export function failureParts(e, path, write = false) {
  const text = errText(e);
  const whole = { reason: text, system: '' };
  // The core's form of any failed read or write: "erro de E/S: <system text>
  // (os error N)"; its lead stays, the reason follows in the interface's words
  // (those of a write when the caller was writing).
  const io = /^erro de E\/S: ([^:]*) \(os error (\d+)\)$/.exec(text);
  if (io) {
    const reason = (write && WRITE_REASONS[io[2]]) || OS_REASONS[io[2]] || 'Erro do sistema';
    return { lead: 'erro de E/S:', reason, system: text.slice('erro de E/S: '.length) };
  }
  const p = String(path == null ? '' : path);
  if (!p) return whole;
  const parse = `O arquivo ${p} não é uma sessão do Zeltó válida (ou foi criado por uma versão incompatível): `;
  if (text.startsWith(parse)) {
    return { reason: 'Não é uma sessão do Zeltó válida (ou foi criada por uma versão incompatível)', system: text.slice(parse.length) };
  }
  const lead = [`Não foi possível abrir ${p}: `, `Não foi possível ler a sessão ${p}: `].find((l) => text.startsWith(l));
  if (!lead) return whole;
  const rest = text.slice(lead.length);
  const os = /^([^:]*) \(os error (\d+)\)$/.exec(rest);
  if (os) return { reason: OS_REASONS[os[2]] || 'Erro do sistema', system: rest };
  if (!rest) return whole;
  return { reason: rest.charAt(0).toUpperCase() + rest.slice(1), system: '' };
}

// The sentence that goes before a failure's reason: the core's own lead, or
// the caller's for a failure split out of a known sentence about path.
function failureLead(e, parts, lead) {
  if (parts.lead) return parts.lead;
  return lead && (parts.system !== '' || parts.reason !== errText(e)) ? lead : '';
}

/**
 * A failure as HTML: the reason as a text of its own, the system's text
 * after it, never translated; `lead` and `write` as toastFailure's.
 */
export function failureHtml(e, path, lead = '', write = false) {
  const parts = failureParts(e, path, write);
  const { reason, system } = parts;
  lead = failureLead(e, parts, lead);
  return (
    (lead ? `<span>${esc(lead)}</span> ` : '') +
    `<span class="fail-reason">${esc(reason)}</span>` +
    (system ? ` <span class="mono">(${esc(system)})</span>` : '')
  );
}

/**
 * Toasts a failure by the same rule as failureHtml: the reason in the
 * interface's words and the system's text apart, in parentheses, when the
 * failure is one of the core's known sentences (about path, when given);
 * else the core's text whole. `lead` goes before a failure about path, which
 * the toast does not repeat ("Não foi possível abrir a origem."). `write`
 * tells that the failure was met writing (its reasons are a writer's).
 */
export function toastFailure(e, path, lead = '', write = false) {
  const parts = failureParts(e, path, write);
  showToast([failureLead(e, parts, lead), parts.reason, parts.system ? `(${parts.system})` : '']);
}

/** The text after the last slash or backslash. */
export const lastPart = (p) => String(p == null ? '' : p).split(/[\\/]/).pop();

// Browser setting: the session token from the address, kept in the session
// storage so that a reload without it still works.
function readToken() {
  let token = null;
  try {
    token = new URLSearchParams(location.search).get('token');
  } catch (e) {
    token = null;
  }
  try {
    if (token !== null) sessionStorage.setItem('zelto-token', token);
    else token = sessionStorage.getItem('zelto-token');
  } catch (e) {
    // No session storage: the token lives only in the page.
  }
  return token;
}
const TOKEN = canInvoke ? null : readToken();

// ---- Request transport ----

/** Calls a core method; resolves with its JSON answer, fails with its text. */
export async function rpc(method, params = {}) {
  if (canInvoke) {
    try {
      return await bridge.core.invoke('rpc', { method, params });
    } catch (e) {
      throw new Error(typeof e === 'string' ? e : e && e.message ? e.message : String(e));
    }
  }
  const res = await fetch('/rpc/' + method, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Zelto-Token': TOKEN || '' },
    body: JSON.stringify(params),
  });
  let body;
  try {
    body = await res.json();
  } catch (e) {
    body = {};
  }
  if (!res.ok) {
    const msg = body && typeof body === 'object' && body.error != null ? String(body.error) : 'erro ' + res.status;
    throw new Error(msg);
  }
  return body;
}

// ---- File addresses ----

const BASE = canInvoke ? 'zelto://localhost' : '';
const tokenParam = () => encodeURIComponent(TOKEN || '');

export function thumbUrl(job, id, s = 256) {
  const url = BASE + '/thumb/' + job + '/' + id + '?s=' + s;
  return canInvoke ? url : url + '&t=' + tokenParam();
}

export function fileUrl(job, id) {
  const url = BASE + '/file/' + job + '/' + id;
  return canInvoke ? url : url + '?t=' + tokenParam();
}

// ---- Rendering and formatting ----

export const $ = (selector, root = document) => root.querySelector(selector);

/**
 * Replaces el's content only when html differs from what this function set
 * there last, so that a redraw on a timer leaves an unchanged block alone
 * (focus, scroll and translated text survive). Answers whether it replaced.
 */
export function setHTML(el, html) {
  if (!el) return false;
  if (el.__zeltoHTML === html) return false;
  el.innerHTML = html;
  el.__zeltoHTML = html;
  return true;
}

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
/** HTML-escaped text of any value; null and undefined give "". */
export function esc(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];
/** A byte count for people: 1024 steps, a point as decimal mark. */
export function human(n) {
  if (!n) return '0 B';
  let v = Number(n);
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  if (u === 0) return n + ' B';
  return (v >= 100 ? v.toFixed(0) : v.toFixed(1)) + ' ' + UNITS[u];
}

/** A duration in seconds for people: 42s, 2min 5s, 1h 0min. */
export function dur(seconds) {
  const r = Math.floor(Number(seconds) + 0.5);
  if (r < 60) return r + 's';
  if (r < 3600) return Math.floor(r / 60) + 'min ' + (r % 60) + 's';
  return Math.floor(r / 3600) + 'h ' + Math.floor((r % 3600) / 60) + 'min';
}

// ---- Icons ----

const svg = (size, width, body) =>
  `<svg width="${size}" height="${size}" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="${width}" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${body}</svg>`;

export const KIND_ICON = {
  usb: '<path d="M9 3h6v6H9z"/><path d="M7 9h10v8a4 4 0 0 1-4 4h-2a4 4 0 0 1-4-4z"/><path d="M11 5.5h.01M13 5.5h.01"/>',
  drive:
    '<rect x="3" y="5" width="18" height="14" rx="3"/><path d="M3 13h18"/><path d="M16.5 16h.01M13.5 16h.01"/>',
};

/** The device kind's line drawing: a USB plug for "USB", a drive otherwise. */
export const icon = (kind) => svg(18, 1.7, kind === 'USB' ? KIND_ICON.usb : KIND_ICON.drive);

/** The warning triangle that begins every notice. */
export const warnSvg = svg(
  20,
  2,
  '<path d="M10.3 3.9 1.8 18a2 2 0 0 0 1.7 3h17a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z"/><path d="M12 9v4M12 17h.01"/>');

/** The categories of found files, in display order. */
export const CATS = [
  ['image', 'Fotos'],
  ['document', 'Documentos'],
  ['video', 'Vídeos'],
  ['audio', 'Áudio'],
  ['archive', 'Compactados'],
  ['database', 'Bancos de dados'],
  ['other', 'Outros'],
];

// ---- Page state and settings ----

export const SETTINGS = { theme: 'auto', lang: 'auto', ui_lang: null, notify: true, maps: false, updates: true };

export const S = {
  elevated: true,
  devices: [],
  defaults: {},
  sessions: [],
  device: null,
  layout: null,
  job: null,
  status: null,
  poll: null,
};

/** Merges the patch and stores all six settings; a failure is ignored. */
export async function saveSettings(patch) {
  Object.assign(SETTINGS, patch);
  try {
    await rpc('settings_set', { ...SETTINGS });
  } catch (e) {
    // The page goes on with its own copy.
  }
}

// ---- Theme ----

export function applyTheme(t) {
  const root = document.documentElement;
  if (t === 'light' || t === 'dark') root.setAttribute('data-theme', t);
  else root.removeAttribute('data-theme');
  const current = t || 'auto';
  for (const b of document.querySelectorAll('[data-theme-pick]')) {
    b.setAttribute('aria-pressed', b.getAttribute('data-theme-pick') === current ? 'true' : 'false');
  }
}

function storeTheme(t) {
  try {
    localStorage.setItem('zelto-theme', t);
  } catch (e) {
    // Storage is a convenience; the settings file keeps the choice too.
  }
}

function storedTheme() {
  try {
    return localStorage.getItem('zelto-theme') || 'auto';
  } catch (e) {
    return 'auto';
  }
}

// ---- Toast ----

let toastTimer = null;

// A modal dialog lives in the top layer, above any z-index, and the top
// layer stacks in the order things join it: the toast joins as a popover,
// and joins again (to the top) each time it is shown.
function raiseToast(el) {
  if (typeof el.showPopover !== 'function') return; // not a popover: it stays at its z-index
  try {
    if (el.matches(':popover-open')) el.hidePopover();
    el.showPopover();
  } catch (e) {
    // Not a popover (an older page): it stays at its z-index.
  }
}

// A dialog opened while a toast is on screen would cover it: the toast is
// raised above every dialog that opens while it shows.
if (typeof MutationObserver === 'function' && typeof document !== 'undefined') {
  new MutationObserver((records) => {
    const el = $('#toast');
    if (!el || !el.classList.contains('show')) return;
    if (records.some((r) => r.target instanceof HTMLDialogElement && r.target.open)) raiseToast(el);
  }).observe(document.documentElement, { subtree: true, attributes: true, attributeFilter: ['open'] });
}

/** Shows one line of plain text for 3.6 s; a new one replaces it. */
export function toast(message) {
  showToast(['', message == null ? '' : String(message), '']);
}

// The toast's text in pieces, each translated as a text of its own; a third
// piece, the system's own text, stays as the system wrote it. Plain text
// always, never markup.
function showToast(pieces) {
  const el = $('#toast');
  if (!el) return;
  const [lead, body, system] = pieces;
  if (!lead && !system) {
    el.textContent = body;
  } else {
    el.textContent = '';
    const add = (text, cls) => {
      if (!text) return;
      if (el.firstChild) el.append(' ');
      const span = document.createElement('span');
      if (cls) span.className = cls;
      span.textContent = text;
      el.append(span);
    };
    add(lead);
    add(body);
    add(system, 'mono');
  }
  raiseToast(el);
  el.classList.add('show');
  if (toastTimer !== null) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastTimer = null;
    el.classList.remove('show');
  }, 3600);
}

// ---- The shared dialog ----

// A dialog's close event is queued, not sent at once. A dialog closed and
// opened again before that event runs (Cancelar, then at once the next
// dialog) must neither hand the old close to the new dialog's handler, which
// would take it as its own answer and leave the new dialog unanswerable, nor
// leave the old dialog's caller waiting for ever: takeDialog answers the old
// handler at once and the late event is dropped.
document.addEventListener(
  'close',
  (e) => {
    const d = e.target;
    if (!(d instanceof HTMLDialogElement)) return;
    if (d.__zeltoFlushed) {
      d.__zeltoFlushed = false;
      e.stopImmediatePropagation();
    } else if (d.open) {
      e.stopImmediatePropagation();
    } else {
      d.__zeltoCloseSeen = true;
    }
  },
  true);

/** The shared dialog element, free for a new dialog. */
export function takeDialog() {
  const d = $('#dlg');
  const pending = d.onclose;
  d.onclose = null;
  if (pending && !d.open && !d.__zeltoCloseSeen) {
    d.__zeltoFlushed = true;
    try {
      pending.call(d, new Event('close'));
    } catch (e) {
      console.error(e);
    }
  }
  d.__zeltoCloseSeen = false;
  return d;
}

// Replaces the dialog's content and close handler, clears its return value
// and shows it. Only a dialog's own confirming button confirms it: Escape
// leaves the value empty even after an earlier dialog was confirmed.
function openDialog(inner) {
  const d = takeDialog();
  d.innerHTML = `<form method="dialog">${inner}</form>`;
  d.__zeltoHTML = undefined;
  d.returnValue = '';
  // "Cancelar" closes without submitting, so that Enter in a field confirms.
  for (const b of d.querySelectorAll('button[data-cancel]')) {
    b.addEventListener('click', () => d.close('cancel'));
  }
  if (!d.open) d.showModal();
  return d;
}

/**
 * The options of the window's file dialog with its texts in the interface's
 * language: the window's own chooser has no other way to know it.
 */
export function pickerOptions(options = {}) {
  const folder = !!options.directory;
  const out = { ...options };
  out.title = tr(options.title || (folder ? 'Escolher pasta' : 'Abrir'));
  out.cancelLabel = tr('Cancelar');
  out.acceptLabel = tr(folder ? 'Escolher' : 'Abrir');
  if (Array.isArray(options.filters)) out.filters = options.filters.map((f) => (f && f.name ? { ...f, name: tr(f.name) } : f));
  return out;
}

const pickButton = (name) =>
  canPick() ? `<button type="button" class="btn" data-pick="${esc(name)}">Escolher…</button>` : '';

function wirePick(d, pick) {
  for (const b of d.querySelectorAll('button[data-pick]')) {
    const field = d.querySelector(`[name="${CSS.escape(b.getAttribute('data-pick'))}"]`);
    const options = typeof pick === 'function' ? pick(b.getAttribute('data-pick')) : pick;
    b.addEventListener('click', async () => {
      let chosen = null;
      try {
        chosen = await bridge.dialog.open(pickerOptions(options || {}));
      } catch (e) {
        toast(e && e.message ? e.message : String(e));
        return;
      }
      if (Array.isArray(chosen)) chosen = chosen[0];
      if (chosen != null && field) field.value = String(chosen);
    });
  }
}

const closingRow = (ok) =>
  `<menu><button type="button" class="btn" value="cancel" data-cancel>Cancelar</button>` +
  `<button class="btn primary" value="ok">${esc(ok)}</button></menu>`;

/** One line of text; resolves with the trimmed text, or null when not confirmed. */
export function ask({ title = '', text = '', value = '', placeholder = '', ok = 'OK', pick } = {}) {
  return new Promise((resolve) => {
    const d = openDialog(
      `<h2>${esc(title)}</h2>${text ? `<div class="dlg-text">${text}</div>` : ''}` +
        `<div class="row"><input type="text" name="value" value="${esc(value)}" placeholder="${esc(placeholder)}" autocomplete="off" spellcheck="false">` +
        `${pick ? pickButton('value') : ''}</div>` +
        closingRow(ok));
    if (pick) wirePick(d, pick);
    const input = d.querySelector('input[name="value"]');
    input.focus();
    input.select();
    d.onclose = () => resolve(d.returnValue === 'ok' ? input.value.trim() : null);
  });
}

/**
 * A form of named fields; resolves with {name: trimmed text}, or null.
 * `notice` (HTML, escaped by the caller) is a failure shown above the
 * fields, for a form opened again with what was typed.
 */
export function askForm({ title = '', text = '', fields = [], ok = 'OK', notice = '' } = {}) {
  return new Promise((resolve) => {
    const rows = fields.map((f) => {
      const name = esc(f.name);
      const value = f.value == null ? '' : f.value;
      let control;
      if (f.options) {
        control =
          `<select class="select" name="${name}">` +
          f.options
            .map(([v, label]) => `<option value="${esc(v)}"${String(v) === String(value) ? ' selected' : ''}>${esc(label)}</option>`)
            .join('') +
          '</select>';
      } else if (f.multiline) {
        control = `<textarea name="${name}" rows="3" placeholder="${esc(f.placeholder)}">${esc(value)}</textarea>`;
      } else {
        control =
          `<div class="row"><input type="text" name="${name}" value="${esc(value)}" placeholder="${esc(f.placeholder)}" autocomplete="off">` +
          `${f.pick ? pickButton(f.name) : ''}</div>`;
      }
      return `<label class="field"><span>${esc(f.label)}</span>${control}</label>`;
    });
    const d = openDialog(
      `<h2>${esc(title)}</h2>${text ? `<div class="dlg-text">${text}</div>` : ''}` +
        (notice ? `<div class="notice bad">${warnSvg}<p>${notice}</p></div>` : '') +
        `${rows.join('')}${closingRow(ok)}`,
    );
    const byName = new Map(fields.map((f) => [String(f.name), f]));
    wirePick(d, (name) => (byName.get(name) || {}).pick);
    const first = d.querySelector('[name]');
    if (first) first.focus();
    d.onclose = () => {
      if (d.returnValue !== 'ok') {
        resolve(null);
        return;
      }
      const out = {};
      for (const el of d.querySelectorAll('input[name], select[name], textarea[name]')) out[el.name] = el.value.trim();
      resolve(out);
    };
  });
}

/** A question with its own confirming button; resolves true when confirmed. */
export function confirmDialog({ title = '', html = '', ok = 'OK' } = {}) {
  return new Promise((resolve) => {
    const d = openDialog(`<h2>${esc(title)}</h2><div class="dlg-text">${html}</div>${closingRow(ok)}`);
    d.onclose = () => resolve(d.returnValue === 'ok');
  });
}

/** A message with more room than a toast; html is the caller's, escaped by it. */
export function info({ title = '', html = '' } = {}) {
  openDialog(`<h2>${esc(title)}</h2>${html}<menu><button class="btn primary" value="ok">Entendi</button></menu>`);
}

// ---- Recovery and job progress ----

const LAYOUTS = [
  ['folders', 'Pastas originais (e por tipo quando não há pasta)'],
  ['type', 'Por tipo (Fotos, Documentos, Vídeos...)'],
  ['date', 'Por data (ano e mês)'],
  ['flat', 'Tudo na mesma pasta'],
];

// A recovery tells at most this many kinds of failure, then how many more.
const FAILURE_KINDS_TOLD = 5;

/**
 * One reason a file could not be written, as HTML: a system error in the
 * interface's words with the system's own text apart (as failureHtml does),
 * any other reason as the core wrote it.
 */
function writeReasonHtml(reason) {
  const text = String(reason == null ? '' : reason);
  const io = /^(?:erro de E\/S: )?([^:]*) \(os error (\d+)\)$/.exec(text);
  if (!io) return `<span class="fail-reason">${esc(text)}</span>`;
  const words = WRITE_REASONS[io[2]] || OS_REASONS[io[2]] || 'Erro do sistema';
  return `<span class="fail-reason">${esc(words)}</span> <span class="mono">(${esc(text.replace(/^erro de E\/S: /, ''))})</span>`;
}

/** The reasons of a report's failures ([id, reason] pairs), each once in the order first met, with its count. */
export function failureKinds(failed) {
  const kinds = new Map();
  for (const f of Array.isArray(failed) ? failed : []) {
    const reason = Array.isArray(f) ? String(f[1] == null ? '' : f[1]) : '';
    kinds.set(reason, (kinds.get(reason) || 0) + 1);
  }
  return [...kinds.entries()];
}

/**
 * What a recovery report says, as HTML (a null report counts nothing). `st`
 * is the job's status: the manifest it names (the sentence about it appears
 * only when one was written) and its warnings.
 */
export function recoverDoneHtml(report, dest, st = {}) {
  const r = report && typeof report === 'object' ? report : {};
  const s = st && typeof st === 'object' ? st : {};
  const listed = Array.isArray(r.recovered) ? r.recovered.length : 0;
  const failed = Array.isArray(r.failed) ? r.failed.length : 0;
  const skipped = Math.min(Number(r.skipped) || 0, listed);
  // The report lists what the folder holds at the end, the files an earlier
  // run had already written and verified among them: only the rest were
  // written now, and its size counts both.
  const saved = listed - skipped;
  let html;
  if (saved === 0 && skipped > 0) html = `<p>Nenhum arquivo novo gravado em <code>${esc(dest)}</code>.</p>`;
  else if (skipped > 0) html = `<p><b>${saved}</b> arquivo(s) salvos em <code>${esc(dest)}</code>.</p>`;
  else html = `<p><b>${saved}</b> arquivo(s) salvos em <code>${esc(dest)}</code> (${esc(human(r.total_bytes || 0))}).</p>`;
  if (skipped > 0) html += `<p class="sub">${skipped} já estavam recuperados e conferidos (pulados).</p>`;
  if (failed > 0) {
    // How many, and why: each reason once, with the number of files it
    // stopped.
    const kinds = failureKinds(r.failed);
    const told = kinds
      .slice(0, FAILURE_KINDS_TOLD)
      .map(([reason, n]) => `<li>${writeReasonHtml(reason)} <span class="sub">· ${n}</span></li>`)
      .join('');
    const more = kinds.length > FAILURE_KINDS_TOLD ? `<li>e mais ${kinds.length - FAILURE_KINDS_TOLD} motivo(s)</li>` : '';
    html +=
      `<div class="notice warn">${warnSvg}<div><p>${failed} arquivo(s) não puderam ser gravados.</p>` +
      `<ul class="fail-kinds">${told}${more}</ul></div></div>`;
  }
  // The core's own warnings: a manifest that could not be written says why
  // here, and the sentence below is then left out.
  for (const w of Array.isArray(s.warnings) ? s.warnings : []) {
    html += `<div class="notice warn">${warnSvg}<p>${esc(w)}</p></div>`;
  }
  if (typeof s.manifest === 'string' && s.manifest) {
    html +=
      `<p class="sub">O arquivo <code>${esc(s.manifest)}</code> ` +
      (failed > 0
        ? 'lista MD5, SHA-1 e SHA-256 de cada arquivo gravado e o motivo de cada falha, para você conferir a integridade.'
        : 'lista MD5, SHA-1 e SHA-256 de cada arquivo para você conferir a integridade.') +
      '</p>';
  }
  return html;
}

/**
 * The recovery dialog for a target of the explorer ({ids}, {filter} or
 * {selection, filtered}): asks where (and, but for a folder choice, how),
 * starts the recovery and follows it in the progress dialog.
 */
export async function recover(target) {
  const t = target || {};
  const folders = t.selection != null;
  let text =
    'Escolha uma pasta em <b>outro disco</b>. O Zeltó nunca grava no disco de origem, para não sobrescrever o que ainda dá para salvar.' +
    ' <span class="sub">Se a recuperação for interrompida, escolha a mesma pasta de novo: o Zeltó pula o que já foi conferido.</span>';
  if (folders) {
    text +=
      ' <span class="sub">Cada pasta marcada é recriada no destino a partir dela mesma, com todas as subpastas. Arquivos marcados soltos vão para a raiz do destino.</span>';
    if (t.filtered === true) {
      text += ' <span class="sub"><b>Atenção:</b> pastas marcadas são recuperadas inteiras; os filtros ativos não se aplicam a elas.</span>';
    }
  }
  const d = S.defaults || {};
  const fields = [
    {
      name: 'dest',
      label: 'Pasta de destino',
      value: (d.home == null ? '' : d.home) + (d.sep || '/') + 'Zelto-Recuperados',
      pick: { directory: true, multiple: false },
    },
  ];
  if (!folders) fields.push({ name: 'layout', label: 'Organizar os arquivos', options: LAYOUTS, value: 'folders' });
  const form = await askForm({ title: 'Recuperar para…', text, fields, ok: 'Recuperar' });
  if (!form || !form.dest) return;
  const params = { job: S.job, dest: form.dest, layout: form.layout || 'folders' };
  if (folders) params.selection = t.selection;
  else if (t.ids != null) params.ids = t.ids;
  else if (t.filter != null) params.filter = t.filter;
  let started;
  try {
    started = await rpc('recover_start', params);
  } catch (e) {
    info({ title: 'Não foi possível recuperar', html: `<p>${failureHtml(e, null, '', true)}</p>` });
    return;
  }
  const dest = form.dest;
  watchAux(started && started.job, 'Recuperando arquivos', (st) => recoverDoneHtml(st && st.report, dest, st));
}

/**
 * The progress dialog of a job: polls its status every 400 ms until it ends,
 * offers "Cancelar" while it runs, then shows doneHtml(status) or its error.
 * Returns at once.
 */
export function watchAux(job, title, doneHtml) {
  const d = takeDialog();
  // The dialog element is this watcher's only while it holds the form the
  // watcher drew last: once another dialog has taken the element (after
  // this one was dismissed with Escape), the watcher stops and leaves it.
  let mine = null;
  let timer = null;
  const stop = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
  };
  const draw = (st) => {
    if (mine !== null && d.firstElementChild !== mine) {
      stop();
      return;
    }
    let inner;
    if (st.status === 'running') {
      const p = st.progress || {};
      const pct = p.total ? Math.floor((Number(p.done) / Number(p.total)) * 100) : 0;
      // A job whose phase is its title (hashing, imaging) shows it once.
      const phase = String(p.phase || '').trim();
      const phaseLine = phase && phase.toLowerCase() !== String(title).trim().toLowerCase() ? `<p>${esc(phase)}</p>` : '';
      inner =
        `<h2>${esc(title)}</h2>${phaseLine}` +
        `<div class="bar"><i style="width:${pct}%"></i></div><p class="sub">${pct}%</p>` +
        '<menu><button type="button" class="btn danger" data-stop>Cancelar</button></menu>';
    } else if (st.status === 'error') {
      inner =
        `<h2>Algo deu errado</h2><div class="notice bad">${warnSvg}<p>${failureHtml(st.error == null ? '' : st.error)}</p></div>` +
        '<menu><button class="btn primary">Fechar</button></menu>';
    } else {
      inner =
        `<h2>${st.status === 'stopped' ? 'Interrompido' : 'Pronto'}</h2>${doneHtml(st)}` +
        '<menu><button class="btn primary">Fechar</button></menu>';
    }
    const html = `<form method="dialog">${inner}</form>`;
    if (!setHTML(d, html)) return;
    mine = d.firstElementChild;
    const cancel = d.querySelector('[data-stop]');
    if (cancel) cancel.addEventListener('click', () => rpc('job_stop', { job }).catch(() => {}));
  };
  d.__zeltoHTML = undefined;
  d.returnValue = '';
  if (!d.open) d.showModal();
  draw({ status: 'running', progress: {} });
  timer = setInterval(async () => {
    let st;
    try {
      st = await rpc('status', { job });
    } catch (e) {
      stop();
      return;
    }
    if (timer === null) return;
    if (!st || st.status !== 'running') stop();
    draw(st || {});
  }, 400);
  return { stop };
}

screens.recover = recover;
screens.watchAux = watchAux;

// ---- Disk image, source hashes and text search ----

const IMAGE_FORMATS = [
  ['raw', 'Bruta (.img)'],
  ['e01', 'Expert Witness (.E01, com hash e metadados)'],
  ['aff4', 'AFF4 (.aff4)'],
];

/** The image format the core takes for the form's choice and texts. */
export function imageFormat(kind, caseNumber, examiner) {
  if (kind === 'e01' || kind === 'aff4') {
    return { kind, case_number: String(caseNumber || '').trim(), examiner: String(examiner || '').trim() };
  }
  return { kind: 'raw' };
}

/** What an imaging report says, as HTML (a null report counts nothing). */
export function imageDoneHtml(report, dest) {
  const r = report && typeof report === 'object' ? report : {};
  let html =
    `<p>Imagem salva em <code>${esc(dest)}</code> (${esc(human(r.bytes || 0))}).</p>` +
    `<p>SHA-256: <code>${esc(r.sha256 || '')}</code></p>`;
  const bad = Array.isArray(r.bad_ranges) ? r.bad_ranges.length : 0;
  if (bad > 0) {
    html +=
      `<div class="notice warn">${warnSvg}<p>${bad} trecho(s) ilegível(is) foram preenchidos com zeros. ` +
      'Veja o mapa de erros ao lado da imagem.</p></div>';
  } else {
    html += '<p>Nenhum setor ruim encontrado.</p>';
  }
  return html;
}

const errMessage = (e) => (e && e.message ? e.message : String(e));

/** What a failure to open a source says before its reason. */
export const OPEN_FAILED = 'Não foi possível abrir a origem.';

// ---- Starting a job on a source ----

/** True for the core's refusal of an EWF set that holds less than it describes. */
export const isIncompleteImage = (e) => /imagem EWF incompleta/.test(errMessage(e));

/** The question before going on with an incomplete image: resolves true to go on. */
function confirmIncomplete(refusal) {
  return new Promise((resolve) => {
    const d = openDialog(
      `<h2>Imagem incompleta</h2><div class="dlg-text"><p class="disk-text mono">${esc(refusal)}</p>` +
        `<p>Continuar com o que os arquivos presentes contêm? Tudo o que for feito nela ficará marcado como de uma imagem incompleta, e nenhum hash será dado como o da imagem.</p></div>` +
        closingRow('Continuar assim mesmo'),
    );
    d.onclose = () => resolve(d.returnValue === 'ok');
  });
}

/**
 * Sends a request that starts a job on a source (scan_start, hash_start,
 * image_start, search_start). The core refuses an incomplete EWF set, naming
 * what is missing; the examiner may then go on with what its files hold, and
 * the same request goes again with allow_incomplete. Answers the core's
 * answer, or null when the examiner declines; any other failure is thrown.
 */
export async function startOnSource(method, params) {
  try {
    return await rpc(method, params);
  } catch (e) {
    if (!isIncompleteImage(e)) throw e;
    if (!(await confirmIncomplete(errMessage(e)))) return null;
    return rpc(method, { ...params, allow_incomplete: true });
  }
}

/** "Criar imagem…": asks where and how, starts the imaging job, shows its progress. */
export async function startImage() {
  const dev = S.device;
  if (!dev) return;
  const d = S.defaults || {};
  const form = await askForm({
    title: 'Criar imagem do disco',
    text: 'Onde salvar o arquivo de imagem? Use <b>outro disco</b> com espaço suficiente e um nome que ainda não exista.',
    fields: [
      { name: 'dest', label: 'Arquivo de destino', value: (d.home == null ? '' : d.home) + (d.sep || '/') + 'disco-zelto.img' },
      { name: 'format', label: 'Formato da imagem', options: IMAGE_FORMATS, value: 'raw' },
      { name: 'case', label: 'Número do caso (E01/AFF4)', value: '' },
      { name: 'examiner', label: 'Examinador (E01/AFF4)', value: '' },
    ],
    ok: 'Criar imagem',
  });
  if (!form || !form.dest) return;
  const dest = form.dest;
  let started;
  try {
    started = await startOnSource('image_start', { path: dev.path, dest, format: imageFormat(form.format, form.case, form.examiner) });
  } catch (e) {
    toastFailure(e, dev.path, OPEN_FAILED);
    return;
  }
  if (!started) return;
  watchAux(started && started.job, 'Criando imagem do disco', (st) => imageDoneHtml(st && st.report, dest));
}

/** "Calcular hashes": hashes the open source; a report replaces the kept hashes. */
export async function startHash() {
  const dev = S.device;
  if (!dev) return;
  const path = dev.path;
  let started;
  try {
    started = await startOnSource('hash_start', { path });
  } catch (e) {
    toastFailure(e, dev.path, OPEN_FAILED);
    return;
  }
  if (!started) return;
  watchAux(started && started.job, 'Calculando hashes da origem', (st) => {
    const r = st && st.report;
    if (!r || typeof r !== 'object') return '';
    S.sourceHashes = { md5: r.md5, sha1: r.sha1, sha256: r.sha256, path };
    const row = (label, v) => `<dt>${label}</dt><dd class="mono">${esc(v == null ? '' : v)}</dd>`;
    // An image that stores the digests of its acquisition (E01): whether
    // they match the ones just computed, and the stored ones.
    const stored = r.stored_check
      ? `<p>Hashes gravados na imagem: <span class="pill ${r.stored_check === 'confere' ? 'ok' : 'bad'}">${esc(r.stored_check)}</span></p>` +
        `<dl class="kv">${r.stored_md5 ? row('MD5 gravado', r.stored_md5) : ''}${r.stored_sha1 ? row('SHA-1 gravado', r.stored_sha1) : ''}</dl>`
      : '';
    return (
      `<p>Hashes do conteúdo inteiro de <code>${esc(path)}</code>:</p>` +
      `<dl class="kv">${row('MD5', r.md5)}${row('SHA-1', r.sha1)}${row('SHA-256', r.sha256)}</dl>` +
      stored +
      '<p class="sub">Eles serão incluídos nos relatórios gerados nesta sessão.</p>'
    );
  });
}

/** The terms of a terms field: split at commas, trimmed, empty ones dropped. */
export function searchTerms(text) {
  return String(text == null ? '' : text)
    .split(',')
    .map((t) => t.trim())
    .filter((t) => t !== '');
}

const patternEscape = (t) => t.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

/**
 * A hit's context as HTML with every term marked. The terms are matched in
 * the raw text and each piece is escaped afterwards, so a term never matches
 * inside the escaping ("amp" does not mark "&amp;") and "&" marks the ampersand.
 */
export function markTerms(context, terms) {
  const text = String(context == null ? '' : context);
  const alts = terms.filter((t) => t !== '').map(patternEscape);
  if (!alts.length) return esc(text);
  const re = new RegExp(alts.join('|'), 'gi');
  let out = '';
  let last = 0;
  let m;
  while ((m = re.exec(text)) !== null) {
    if (m[0] === '') {
      re.lastIndex += 1;
      continue;
    }
    out += `${esc(text.slice(last, m.index))}<mark>${esc(m[0])}</mark>`;
    last = m.index + m[0].length;
  }
  return out + esc(text.slice(last));
}

/** "Pesquisar": reads the terms, starts the search job, opens its page. */
export async function startSearch() {
  const field = document.getElementById('srchTerms');
  const terms = searchTerms(field ? field.value : '');
  if (!terms.length) {
    toast('Digite pelo menos um termo.');
    if (field) field.focus();
    return;
  }
  const dev = S.device;
  if (!dev) return;
  try {
    const started = await startOnSource('search_start', { path: dev.path, terms, ignore_case: true, utf16: true });
    if (started) openSearch(started.job, terms);
  } catch (e) {
    toastFailure(e, dev.path, OPEN_FAILED);
  }
}

const SEARCH_POLL_MS = 700;
const SEARCH_ROWS = 1000;
// The search page shown now: a poll of any other draws nothing.
let searchPage = null;

// The found file of the latest scan of this source whose data holds the hit:
// a link under the context that opens the explorer on it.
function hitFile(h, i) {
  const f = h.file;
  if (!f || typeof f !== 'object' || f.job == null || f.id == null) return '';
  return `<button type="button" class="hit-file" data-file="${i}">${esc(f.path == null ? f.name : f.path)}</button>`;
}

function hitRow(h, terms, i) {
  const offset = Number(h.offset) || 0;
  // The row is kept out of the translation (its context is the disk's own
  // text): the one interface word in it is put in the language here.
  const part = h.partition == null || Number(h.partition) === 0 ? tr('fora') : '#' + h.partition;
  return (
    `<div class="hit"><span class="mono" title="${offset} bytes (0x${offset.toString(16)})">${esc(offset.toLocaleString(LOC()))}</span>` +
    `<span>${esc(part)}</span><span>${esc(h.encoding)}</span><span class="ctx">${markTerms(h.context, terms)}${hitFile(h, i)}</span></div>`
  );
}

/** The search page of a running or finished search job. */
export function openSearch(job, terms) {
  if (typeof screens.closeScan === 'function') screens.closeScan();
  else {
    if (S.poll !== null && S.poll !== undefined) clearInterval(S.poll);
    S.poll = null;
    S.job = null;
  }
  const main = $('#main');
  main.classList.remove('fixed');
  const dev = S.device;
  main.innerHTML =
    `<div class="page"><button type="button" class="back" id="srchBack">‹ ${dev ? esc(dev.name) : 'Dispositivos'}</button>` +
    '<h1 id="shTitle">Procurando…</h1>' +
    `<p><span>Termos:</span> ${terms.map((t) => `<code>${esc(t)}</code>`).join(', ')}</p>` +
    '<div id="shProg"></div><div id="hits" class="hits"></div></div>';
  main.scrollTop = 0;
  const page = main.firstElementChild;
  searchPage = page;
  const title = $('#shTitle', page);
  const prog = $('#shProg', page);
  const hits = $('#hits', page);
  $('#srchBack', page).addEventListener('click', async () => {
    if (dev) goDevice(dev);
    else if (screens.home) screens.home();
  });
  prog.addEventListener('click', (e) => {
    if (e.target && e.target.closest && e.target.closest('[data-stop]')) rpc('job_stop', { job }).catch(() => {});
  });
  // The hits drawn last: a file link opens that scan's page with the file
  // shown in its explorer.
  let drawn = [];
  hits.addEventListener('click', (e) => {
    const link = e.target && e.target.closest && e.target.closest('[data-file]');
    const h = link && drawn[Number(link.getAttribute('data-file'))];
    if (!h || !h.file) return;
    const f = h.file;
    goJob((S.sessions || []).find((s) => s.job === f.job) || { job: f.job });
    const ex = typeof screens.explorer === 'function' ? screens.explorer() : null;
    if (ex && typeof ex.showFile === 'function') ex.showFile(f);
  });
  const shown = () => searchPage === page && page.isConnected;
  const poll = async () => {
    if (!shown()) return;
    let st;
    let res;
    try {
      st = await rpc('status', { job });
      res = await rpc('search_results', { job, offset: 0, limit: SEARCH_ROWS });
    } catch (e) {
      return;
    }
    if (!shown()) return;
    const running = st && st.status === 'running';
    const total = Number(res && res.total) || 0;
    const items = res && Array.isArray(res.items) ? res.items : [];
    const grouped = total.toLocaleString(LOC());
    title.textContent = running ? 'Procurando…' : `${grouped} ocorrência${total === 1 ? '' : 's'}`;
    if (running) {
      const p = st.progress || {};
      const pct = p.total ? Math.floor((Number(p.done) / Number(p.total)) * 100) : 0;
      setHTML(
        prog,
        `<div class="bar"><i style="width:${pct}%"></i></div><p class="sub">${pct}% · ${esc(grouped)} até agora ` +
          '<button type="button" class="btn sm danger" data-stop>Parar</button></p>',
      );
    } else if (st && st.status === 'error') {
      setHTML(prog, `<div class="notice bad">${warnSvg}<p>${esc(st.error)}</p></div>`);
    } else {
      setHTML(prog, '');
    }
    drawn = items;
    if (items.length) {
      setHTML(
        hits,
        // The heading is the interface's (the rows are the disk's and stay
        // as they are): a class of its own, outside the untranslated rows.
        '<div class="hit-head"><b>Posição</b><b>Partição</b><b>Codificação</b><b>Contexto</b></div>' +
          items.map((h, i) => hitRow(h, terms, i)).join(''),
      );
    } else if (running) {
      setHTML(hits, '');
    } else {
      setHTML(
        hits,
        '<div class="empty"><h3>Nada encontrado</h3><p>Esses termos não aparecem em nenhum ponto do disco (nem em UTF-8 nem em UTF-16).</p></div>',
      );
    }
    if (running) setTimeout(poll, SEARCH_POLL_MS);
  };
  poll();
}

screens.startImage = startImage;
screens.startHash = startHash;
screens.startSearch = startSearch;
screens.openSearch = openSearch;

// ---- Sidebar menu ----

export function setMenu(open) {
  const app = $('#app');
  if (app) app.classList.toggle('menu-open', !!open);
  const btn = $('#menuBtn');
  if (btn) btn.setAttribute('aria-expanded', open ? 'true' : 'false');
}

// ---- Start-up ----

function failureNotice(message) {
  // The first text is one translation entry; the error sits where its {n} is.
  return (
    `<div class="page"><div class="notice bad">${warnSvg}<p>` +
    `Não foi possível falar com o núcleo do Zeltó: ${esc(message)}. Se abriu esta página manualmente, use o endereço completo exibido pelo comando` +
    ` <code>zelto ui</code> (ele inclui o token).</p></div></div>`
  );
}

export async function init() {
  try {
    const v = await rpc('version');
    $('#versionTag').textContent = 'v' + (v && v.version != null ? v.version : '');
    S.defaults = (await rpc('defaults')) || {};
    try {
      const stored = await rpc('settings_get');
      if (stored && typeof stored === 'object') Object.assign(SETTINGS, stored);
      applyTheme(SETTINGS.theme);
      storeTheme(SETTINGS.theme);
    } catch (e) {
      // The page's own values stand.
    }
    setLang(SETTINGS.lang);
    if (SETTINGS.ui_lang !== currentLang()) await saveSettings({ ui_lang: currentLang() });
    if (screens.watchClose) screens.watchClose();
    if (SETTINGS.updates !== false && screens.checkUpdate) {
      Promise.resolve()
        .then(() => screens.checkUpdate(false))
        .catch(() => {});
    }
    if (canInvoke) {
      try {
        S.elevated = (await bridge.core.invoke('is_elevated')) !== false;
      } catch (e) {
        S.elevated = true;
      }
      if (bridge.event && typeof bridge.event.listen === 'function') {
        bridge.event
          .listen('elevate-failed', (e) => {
            toast(elevationFailure(e && e.payload != null ? String(e.payload) : ''));
          })
          .catch(() => {});
      }
    }
  } catch (e) {
    $('#main').innerHTML = failureNotice(e && e.message ? e.message : String(e));
    return;
  }
  if (screens.loadDevices) await screens.loadDevices(false);
  if (screens.loadRecent) await screens.loadRecent();
  if (screens.loadJobs) await screens.loadJobs();
  if (screens.home) screens.home();
}

// ---- At load ----

function load() {
  applyTheme(storedTheme());
  for (const b of document.querySelectorAll('[data-theme-pick]')) {
    b.addEventListener('click', () => {
      const t = b.getAttribute('data-theme-pick');
      applyTheme(t);
      storeTheme(t);
      saveSettings({ theme: t });
    });
  }
  const sessions = $('#sessionList');
  if (sessions) sessions.setAttribute('data-empty', 'Nenhuma ainda');
  const menuBtn = $('#menuBtn');
  if (menuBtn) menuBtn.addEventListener('click', () => setMenu(!$('#app').classList.contains('menu-open')));
  const scrim = $('#scrim');
  if (scrim) scrim.addEventListener('click', () => setMenu(false));
  const refresh = $('#refreshBtn');
  if (refresh) refresh.addEventListener('click', () => screens.loadDevices && screens.loadDevices(true));
  // The other page scripts fill `screens` (the close guard, the home page,
  // the device list) when they run, after this one. Start-up waits for all
  // of them: on a busy machine the first answers of the core can arrive
  // before the later scripts have run, and start-up would skip what they
  // bring (a window that closes mid-scan without asking).
  // (Page scripts run while the document is "interactive", before
  // DOMContentLoaded; the load event covers a page whose DOMContentLoaded
  // has passed.)
  if (document.readyState === 'complete') return init();
  return new Promise((resolve) => {
    document.addEventListener('DOMContentLoaded', resolve, { once: true });
    window.addEventListener('load', resolve, { once: true });
  }).then(init);
}

/** Settles when start-up has run its course (shown its failure notice included). */
export const startup = typeof document !== 'undefined' && document.getElementById('app') ? load() : Promise.resolve();
