// The scan page: one scan job of the core, followed by polling its status.
// A heading that follows the job's state, the scanned source, the progress
// card while it runs or is paused, the summary bar once it has ended, its
// warnings and error, the actions that fit the state, and the results
// explorer below. The two live areas are written through setHTML, so a poll
// whose answer changed nothing leaves the page untouched.
import { S, SETTINGS, screens, rpc, esc, human, dur, toast, ask, askForm, confirmDialog, info, icon, warnSvg, fileUrl, thumbUrl, setHTML, takeDialog, $, inDesktop, errText, toastFailure, failureHtml, OPEN_FAILED } from '../app.js';
import { LOC } from '../i18n.js';
import { redrawSide as renderSide, reloadRecent as loadRecent, goHome as renderHome, goDevice as openDevice } from '../nav.js';
import { createExplorer } from './explorer.js';

/** Polling periods: right after opening or resuming, and once re-armed by a poll. */
export const POLL_FIRST_MS = 500;
export const POLL_AGAIN_MS = 700;

// Core methods the page has a place for but the core does not answer yet:
// their buttons show, disabled, until the method lands.
export const NOT_YET = new Set();

S.sourceHashes = S.sourceHashes || null;

// The results explorer of the page, or null (at most one at a time).
let EX = null;
/** The explorer the page shows now, or null. */
export const explorer = () => EX;

const grouped = (n) => Number(n || 0).toLocaleString(LOC());

// ---- Polling ----

/** Clears the polling timer. */
export function stopPoll() {
  if (S.poll !== null && S.poll !== undefined) clearInterval(S.poll);
  S.poll = null;
}

function arm(ms) {
  stopPoll();
  S.poll = setInterval(tick, ms);
}

/** Leaves the scan page: no polling, no explorer, no open job. */
export function closeScan() {
  stopPoll();
  if (EX) {
    try {
      EX.destroy();
    } catch (e) {
      // The old explorer is gone either way.
    }
    EX = null;
  }
  S.job = null;
}
screens.closeScan = closeScan;
screens.stopPoll = stopPoll;
screens.openJob = openJob;
screens.explorer = explorer;
// The scan page shows its job's finds in the results explorer.
screens.createExplorer = createExplorer;
// After a change of language: the status area and the explorer draw their
// own texts (dates, counts, headings) in the new locale.
screens.relang = () => {
  if (!S.job) return;
  if (S.status) paintStatus();
  if (EX && typeof EX.relang === 'function') EX.relang();
};

/** Shows the scan page of a this-run entry's job and starts polling. */
export function openJob(entry) {
  stopPoll();
  if (EX) {
    try {
      EX.destroy();
    } catch (e) {
      // The old explorer is gone either way.
    }
    EX = null;
  }
  S.job = entry.job;
  S.status = null;
  renderSide();
  renderScan();
  tick();
  arm(POLL_FIRST_MS);
}

// The autosave writes the session of an ended job a moment after the page
// sees it end: the recent list is loaded again until it holds that file, a
// bounded number of times.
const RECENT_TRIES = 40;
const RECENT_RETRY_MS = 250;

// The word the core's session summaries give a job's end state.
const SAVED_AS = { done: 'concluída', paused: 'pausada' };

/**
 * Reloads the recent list until it holds the session file saved with the
 * job's end state (an earlier save of the same file may say paused or
 * incomplete), or the tries run out.
 */
async function reloadRecentUntil(file, state) {
  const word = SAVED_AS[state] || 'incompleta';
  for (let i = 0; i < RECENT_TRIES; i++) {
    await loadRecent();
    if (!file || (S.recent || []).some((r) => r && r.path === file && (r.status == null || r.status === word))) return;
    await new Promise((r) => setTimeout(r, RECENT_RETRY_MS));
  }
}

/** One poll: status, painting, the explorer's turn, and whether to go on. */
export async function tick() {
  const job = S.job;
  if (!job) return;
  let st;
  try {
    st = await rpc('status', { job });
  } catch (e) {
    // A failure about a job the page no longer shows changes nothing.
    if (S.job !== job) return;
    stopPoll();
    toastFailure(e);
    return;
  }
  // An answer about another job than the one shown now (the examiner
  // switched pages while it was on its way) is dropped, never painted.
  if (!st || S.job !== job || (st.id != null && st.id !== job)) return;
  S.status = st;
  paintStatus();
  if (EX && typeof EX.onStatus === 'function') EX.onStatus(st);
  if (st.status !== 'running' && st.enriching == null && !st.checking) {
    // Overlapping answers can all say "ended": only the one that stops the
    // polling reloads the recent list and toasts the error.
    if (S.poll === null) return;
    stopPoll();
    reloadRecentUntil(st.session_file, st.status);
    if (st.status === 'error' && st.error) toastFailure(st.error);
  } else if (S.poll === null) {
    S.poll = setInterval(tick, POLL_AGAIN_MS);
  }
}

// ---- The frame ----

/** Draws the page frame and creates the explorer. */
export function renderScan() {
  const main = $('#main');
  main.classList.add('fixed');
  main.innerHTML =
    `<div class="page wide fill scan">` +
    `<div class="xp-top"><button type="button" id="backBtn" class="back">‹ Dispositivos</button>` +
    `<div class="xp-title"><h1 id="scanTitle">Procurando…</h1><div id="scanSub" class="sub"></div></div></div>` +
    `<div id="progressArea"></div><div id="warnArea"></div><div id="xpHost" class="xp-host"></div></div>`;
  $('#backBtn').addEventListener('click', () => (S.device ? openDevice(S.device) : renderHome()));
  $('#progressArea').addEventListener('click', onProgressClick);
  if (typeof screens.createExplorer === 'function') {
    EX = screens.createExplorer({
      host: $('#xpHost'),
      job: S.job,
      rpc,
      esc,
      human,
      fileUrl,
      thumbUrl,
      toast,
      onRecover: typeof screens.recover === 'function' ? screens.recover : null,
      noInlineMedia: inDesktop && /linux/i.test(navigator.userAgent),
      getSettings: () => SETTINGS,
    });
  }
}

// ---- Painting ----

const HEADING = {
  running: 'Procurando…',
  paused: 'Varredura pausada',
  error: 'Algo deu errado',
  stopped: 'Varredura interrompida',
};

/** The integer percentage of done over total, capped at 100; null without a total. */
export function percent(p) {
  if (!p || !p.total) return null;
  return Math.min(100, Math.floor((Number(p.done) / Number(p.total)) * 100));
}

// How long the rate is watched before a time left is given: the work of a
// phase before its first measured step (reading the partition table and the
// file systems, before carving counts bytes) would otherwise pass for
// slowness, and a 4-second scan would be told it has a quarter of an hour
// left.
export const RATE_WINDOW_S = 2;

/**
 * The rate of a running job as watched by this page: the first answer of a
 * phase that moves is the mark, and the rate is what moved since, over the
 * job's own elapsed time since (answers of another job, a step back, a new
 * phase or a pause start a new mark). Answers the record to keep and, once
 * RATE_WINDOW_S have passed with progress, the rate.
 */
export function watchRate(mark, st) {
  const p = st.progress || {};
  const done = Number(p.done) || 0;
  const elapsed = Number(st.elapsed) || 0;
  if (st.status !== 'running' || !p.total || !done) return { mark: null, rate: null };
  const same = mark && mark.job === st.id && mark.phase === p.phase && mark.total === p.total && done >= mark.done && elapsed >= mark.elapsed;
  if (!same) return { mark: { job: st.id, phase: p.phase, total: p.total, done, elapsed }, rate: null };
  const span = elapsed - mark.elapsed;
  if (span < RATE_WINDOW_S || done === mark.done) return { mark, rate: null };
  return { mark, rate: (done - mark.done) / span };
}

let rateMark = null;

/** Seconds left while running, from the rate this page has watched; null when unknown. */
export function timeLeft(st) {
  const p = st.progress || {};
  const { mark, rate } = watchRate(rateMark, st);
  rateMark = mark;
  if (rate === null || !(rate > 0)) return null;
  return Math.max(0, Number(p.total) - Number(p.done)) / rate;
}

const button = (act, label, cls = '') => {
  const method = { csv: 'export_csv', report: 'export_report' }[act];
  const off = method && NOT_YET.has(method) ? ' disabled' : '';
  return `<button type="button" class="btn sm${cls ? ' ' + cls : ''}" data-act="${act}"${off}>${label}</button>`;
};

/** The buttons of the progress card for the job's state. */
function liveButtons(st) {
  if (st.status === 'running') return button('pause', 'Pausar') + button('stop', 'Parar', 'danger');
  // Paused: go on, point it at its source, or end it here with what it has.
  const first = st.source === false ? button('reconnect', 'Reconectar o disco', 'primary') : button('resume', 'Continuar', 'primary');
  return first + button('relink', 'Escolher a origem…') + button('stop', 'Parar', 'danger');
}

/** How far a stopped scan got: its last phase and, when it had a measure, the percentage. */
function stoppedAt(st) {
  const p = st.progress || {};
  const pct = percent(p);
  const phase = String(p.phase || '').trim();
  if (pct !== null) {
    return `<span class="sub stopped-at"><span>Parou em ${pct}%</span>${phase ? ` · <span>${esc(phase)}</span>` : ''}</span>`;
  }
  return phase ? `<span class="sub stopped-at"><span>Parou durante:</span> <span>${esc(phase)}</span></span>` : '';
}

/** The buttons of the summary bar once the job has ended. */
function endButtons(st) {
  let out = st.source === false ? button('relink', 'Escolher a origem…', 'primary') : '';
  if (Number(st.found) > 0) out += button('csv', 'Exportar CSV') + button('report', 'Relatório') + button('save', 'Salvar sessão…');
  return out;
}

/**
 * Writes the status area when its HTML changed, keeping each button whose own
 * HTML is unchanged: the numbers around the buttons change at every poll,
 * and a button drawn anew each time is never still there for a click that
 * lands between two polls.
 */
function setKeepingButtons(el, html) {
  if (el.__zeltoHTML === html) return;
  const fresh = document.createElement('template');
  fresh.innerHTML = html;
  const old = new Map([...el.querySelectorAll('[data-act]')].map((b) => [b.__zeltoSource, b]));
  for (const b of fresh.content.querySelectorAll('[data-act]')) {
    const source = b.outerHTML;
    const kept = old.get(source);
    if (kept) {
      old.delete(source);
      b.replaceWith(kept);
    } else {
      b.__zeltoSource = source;
    }
  }
  el.replaceChildren(fresh.content);
  el.__zeltoHTML = html;
}

const stat = (value, label, color) =>
  `<div class="stat"><b${color ? ` style="color: var(--${color})"` : ''}>${value}</b><small>${label}</small></div>`;

/** Draws the last status answer into the frame; nothing when another screen shows. */
export function paintStatus() {
  const st = S.status;
  const area = document.getElementById('progressArea');
  if (!st || !area) return;
  const p = st.progress || {};
  const running = st.status === 'running';
  const pct = percent(p);
  setHTML(document.getElementById('scanTitle'), esc(HEADING[st.status] || 'Varredura concluída'));
  setHTML(document.getElementById('scanSub'), `<span class="mono">${esc(st.target)}</span>`);
  const c = st.confidence || {};
  let html;
  if (running || st.status === 'paused') {
    const left = timeLeft(st);
    const width = pct !== null ? pct : running ? 35 : 100;
    html =
      `<div class="progress-card slim"><div class="row spread"><div><b>${esc(p.phase || 'Iniciando')}</b>` +
      (pct !== null ? `<span class="sub"> · ${pct}%</span>` : '') +
      `</div><div class="acts">${liveButtons(st)}</div></div>` +
      `<div class="bar${running && pct === null ? ' indet' : ''}"><i style="width: ${width}%"></i></div>` +
      `<div class="stats compact">` +
      stat(grouped(st.found), 'arquivos') +
      `<div class="stat"><b>${dur(st.elapsed || 0)}</b><small>decorrido</small>` +
      (left !== null ? `<small class="left"> · faltam ~${dur(left)}</small>` : '') +
      `</div>` +
      stat(grouped(c.high), 'alta', 'ok') +
      stat(grouped(c.medium), 'média', 'warn') +
      stat(grouped(c.low), 'baixa', 'bad') +
      `</div></div>`;
  } else {
    html =
      `<div class="done-bar"><span><b>${grouped(st.found)}</b> arquivos em ${dur(st.elapsed || 0)}</span>` +
      `<span class="sub">confiança alta ${grouped(c.high)} · média ${grouped(c.medium)} · baixa ${grouped(c.low)}</span>` +
      (st.status === 'stopped' ? stoppedAt(st) : '') +
      afterScan(st) +
      `<span class="grow"></span>${endButtons(st)}</div>`;
  }
  setKeepingButtons(area, html);
  let warn = (st.warnings || []).map((w) => `<div class="notice">${warnSvg}<p>${esc(w)}</p></div>`).join('');
  if (st.error) warn += `<div class="notice bad">${warnSvg}<p>${esc(st.error)}</p></div>`;
  setHTML(document.getElementById('warnArea'), warn);
}

/**
 * What runs after the scan's end: the whole check of the deleted files the
 * file systems listed (their confidences may still fall until it ends), then
 * the photos' dates and metadata. Counts only once the pass has its list.
 */
function afterScan(st) {
  const en = st.enriching;
  const counts = en && Number(en.total) > 0 ? ` ${grouped(en.done)}/${grouped(en.total)}` : '';
  if (st.checking) {
    return `<span class="sub">Conferindo os arquivos listados (a confiança pode mudar)…${counts}</span>`;
  }
  if (en) return `<span class="sub">Lendo datas e metadados das fotos…${counts}</span>`;
  return '';
}

// ---- Actions ----

/** The progress area's one click handler. */
export async function onProgressClick(ev) {
  const b = ev.target.closest('[data-act]');
  if (!b || b.disabled) return;
  const job = S.job;
  switch (b.getAttribute('data-act')) {
    case 'pause':
      try {
        await rpc('scan_pause', { job });
        toast('Pausando…');
      } catch (e) {
        // The next polls show what happened.
      }
      break;
    case 'stop': {
      // A running scan shows its end at the next polls. One that is not
      // polled (a paused one, which ends at once, or one whose polling ended
      // on a failed request) is polled again to show its end (and polling
      // stops at that end, reloading the recent list).
      try {
        await rpc('scan_stop', { job });
      } catch (e) {
        if (S.job === job) toastFailure(e);
        break;
      }
      if (S.job === job && S.poll === null) {
        arm(POLL_FIRST_MS);
        tick();
      }
      break;
    }
    case 'resume':
      try {
        await rpc('scan_resume', { job });
      } catch (e) {
        // Continuing opens the source again, from where it was last opened.
        const st = S.status || {};
        toastFailure(e, st.source_path || st.target, OPEN_FAILED);
        chooseSource();
        return;
      }
      if (S.job !== job) return;
      arm(POLL_FIRST_MS);
      tick();
      break;
    case 'reconnect':
      try {
        const r = await rpc('session_reconnect', { job });
        toast(r && r.renamed != null ? 'Disco encontrado como ' + r.renamed : 'Disco reconectado');
      } catch (e) {
        chooseSource();
        return;
      }
      openJob({ job });
      break;
    case 'relink':
      chooseSource();
      break;
    case 'csv':
      exportCsv();
      break;
    case 'report':
      exportReport();
      break;
    case 'save':
      saveSession();
      break;
    default:
      break;
  }
}

function defaultPath(name) {
  const d = S.defaults || {};
  return (d.home == null ? '' : d.home) + (d.sep || '/') + name;
}

/** The explorer's current filter without sort and paging, or null. */
function currentFilter() {
  const q = EX && EX.query;
  const query = typeof q === 'function' ? q.call(EX) : q;
  if (!query || typeof query !== 'object') return null;
  const { sort, offset, limit, ...filter } = query;
  return filter;
}

/** "Exportar CSV": the rows of the current view into a CSV file. */
export async function exportCsv() {
  const job = S.job;
  const path = await ask({
    title: 'Exportar para CSV',
    text: 'Grava os arquivos da vista atual (com os filtros aplicados). O arquivo abre direto no Excel.',
    value: defaultPath('zelto-achados.csv'),
    ok: 'Exportar',
  });
  if (!path) return;
  try {
    const r = await rpc('export_csv', { job, path, query: currentFilter() });
    toast(grouped(r && r.rows) + ' linhas gravadas');
  } catch (e) {
    toastFailure(e, null, '', true);
  }
}

// What the examiner typed in the last report form (the case, the examiner,
// the notes and where it went): the next report starts from it, whichever
// scan it is for.
S.reportForm = S.reportForm || null;

const REPORT_TEXT =
  'Gera um relatório pronto para imprimir, com a origem examinada, os achados e os hashes dos arquivos recuperados. Termine o nome em .pdf para gerar PDF; com .html sai uma página web.';

/** The core's refusal of a name already taken when it was told not to replace. */
const reportExists = (e, path) => errText(e) === `O arquivo ${path} já existe.`;

/**
 * "Relatório": the case report, HTML or PDF by the file's name. An existing
 * file is replaced only after the examiner says so; a failed write opens the
 * form again with what was typed and the reason above it.
 */
export async function exportReport() {
  const job = S.job;
  let values = S.reportForm || {
    path: defaultPath('zelto-relatorio.html'),
    case_id: '',
    examiner: '',
    organization: '',
    notes: '',
  };
  let notice = '';
  for (;;) {
    const form = await askForm({
      title: 'Relatório de recuperação',
      text: REPORT_TEXT,
      ok: 'Gerar relatório',
      notice,
      fields: [
        { name: 'path', label: 'Salvar em', value: values.path },
        { name: 'case_id', label: 'Número do caso', value: values.case_id },
        { name: 'examiner', label: 'Responsável pelo exame', value: values.examiner },
        { name: 'organization', label: 'Organização', value: values.organization },
        { name: 'notes', label: 'Observações', value: values.notes, multiline: true },
      ],
    });
    if (!form) return;
    values = form;
    S.reportForm = { ...form };
    // Hashes of another source than this job's never enter its report.
    const h = S.sourceHashes;
    const target = S.status ? S.status.target : null;
    const hashes = h && h.path === target ? { md5: h.md5, sha1: h.sha1, sha256: h.sha256 } : null;
    const params = {
      job,
      path: form.path,
      case: { case_id: form.case_id, examiner: form.examiner, organization: form.organization, notes: form.notes },
      hashes,
      overwrite: false,
    };
    try {
      try {
        await rpc('export_report', params);
      } catch (e) {
        if (!reportExists(e, form.path)) throw e;
        const replace = await confirmDialog({
          title: 'Substituir o relatório?',
          html: `<p>Já existe um arquivo em <code>${esc(form.path)}</code>.</p><p>Gerar o relatório no lugar dele? O arquivo anterior será perdido.</p>`,
          ok: 'Substituir',
        });
        if (!replace) {
          notice = '';
          continue;
        }
        await rpc('export_report', { ...params, overwrite: true });
      }
    } catch (e) {
      notice = failureHtml(e, null, '', true);
      continue;
    }
    toast('Relatório gravado');
    return;
  }
}

/** "Salvar sessão…": the job's results into a session file. */
export async function saveSession() {
  const job = S.job;
  const path = await ask({
    title: 'Salvar sessão',
    text: 'Guarda os resultados para recuperar depois, sem varrer de novo.',
    value: defaultPath('zelto-sessao.json'),
    ok: 'Salvar',
  });
  if (!path) return;
  try {
    await rpc('session_save', { job, path });
    toast('Sessão salva');
  } catch (e) {
    toastFailure(e, null, '', true);
  }
}

// ---- Choosing the source ----

/** The badge of a candidate disk. */
export function badge(c) {
  if (c.same_content === true) return '<span class="pill ok">mesmo disco</span>';
  if (c.same_content === false) return '<span class="pill warn">tamanho igual, conteúdo diferente</span>';
  if (c.same_content == null && c.same_size === true) {
    return '<span class="pill accent">mesmo tamanho (precisa de administrador para conferir)</span>';
  }
  return '';
}

/** The dialog that points the session at its source again. */
export async function chooseSource() {
  const job = S.job;
  let cands = [];
  try {
    const list = await rpc('session_candidates', { job });
    cands = Array.isArray(list) ? list : [];
  } catch (e) {
    cands = [];
  }
  const st = S.status || {};
  const size = st.layout && st.layout.size ? st.layout.size : 0;
  const value = st.source_path || st.target || '';
  const list = cands.length
    ? cands
        .map((c, i) => {
          const d = c.device || {};
          return (
            `<button type="button" class="dev" data-cand="${i}"><span class="dev-ico">${icon(d.kind)}</span>` +
            `<span class="dev-txt"><span class="dev-name disk-text">${esc(d.name)}</span>` +
            `<span class="dev-sub"><span class="mono">${esc(d.path)}</span> · ${human(d.size)} ${badge(c)}</span></span></button>`
          );
        })
        .join('')
    : '<p class="sub">Nenhum disco encontrado. Informe o caminho abaixo.</p>';
  const d = takeDialog();
  d.innerHTML =
    `<form method="dialog"><h2>Escolher a origem</h2>` +
    // The last sentence in an element of its own: translated whole, with or
    // without a size before it.
    `<p>Esta sessão foi feita sobre <code>${esc(st.target)}</code>${size ? ' (' + human(size) + ')' : ''}. <span>Escolha o disco que voltou ou uma imagem dele.</span></p>` +
    `<div class="cand">${list}</div>` +
    `<label class="field"><span>Ou o caminho de um dispositivo ou imagem</span>` +
    `<input type="text" id="srcPath" name="path" placeholder="/dev/sdb ou /caminho/imagem.img" value="${esc(value)}" autocomplete="off" spellcheck="false"></label>` +
    `<label class="chk"><input type="checkbox" name="force"> Usar mesmo assim, mesmo que o conteúdo inicial seja diferente (por exemplo, uma cópia editada)</label>` +
    `<menu><button type="button" class="btn" value="cancel" data-cancel>Cancelar</button><button class="btn primary" value="ok">Usar esta origem</button></menu></form>`;
  d.__zeltoHTML = undefined;
  d.returnValue = '';
  const field = d.querySelector('#srcPath');
  const force = d.querySelector('input[name="force"]');
  d.querySelector('[data-cancel]').addEventListener('click', () => d.close('cancel'));
  for (const b of d.querySelectorAll('[data-cand]')) {
    b.addEventListener('click', () => {
      for (const o of d.querySelectorAll('[data-cand]')) o.setAttribute('aria-current', o === b ? 'true' : 'false');
      const c = cands[Number(b.getAttribute('data-cand'))];
      field.value = c && c.device && c.device.path != null ? String(c.device.path) : '';
    });
  }
  d.onclose = async () => {
    if (d.returnValue !== 'ok') return;
    const path = field.value.trim();
    if (!path) return;
    try {
      await rpc('session_relink', { job, path, force: force.checked });
    } catch (e) {
      info({ title: 'Não foi possível usar essa origem', html: `<p>${esc(errText(e))}</p>` });
      return;
    }
    toast('Origem reconectada');
    openJob({ job });
  };
  if (!d.open) d.showModal();
}
