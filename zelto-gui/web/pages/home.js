// Where an examination begins: the sidebar's three lists (the machine's
// disks, the jobs of this run, the automatically saved sessions), the two
// sidebar actions that open an image file or a saved session, and the home
// page. Text that comes from a disk or from the core (names, paths, targets)
// is escaped and kept inside the evidence class, which is never translated.
import { S, screens, rpc, esc, human, toast, ask, info, icon, warnSvg, setMenu, $, inDesktop, relaunchElevated, errText, lastPart, failureHtml, toastFailure, pickerOptions } from '../app.js';
import { LOC } from '../i18n.js';
import { goDevice as openDevice, goJob as openJob, stopPolling as stopPoll } from '../nav.js';

export { inDesktop, relaunchElevated, errText, lastPart };

// ---- The desktop shell, when the page runs in the window ----

const bridge = typeof window !== 'undefined' && window.__ZELTO__ ? window.__ZELTO__ : null;

/** The window's file-open dialog; a list answer gives its first path. */
async function pickPath(options) {
  let chosen = await bridge.dialog.open(pickerOptions(options));
  if (Array.isArray(chosen)) chosen = chosen[0];
  return chosen == null || chosen === '' ? null : String(chosen);
}

S.recent = S.recent || [];
S.health = S.health || null;
S.healthAck = S.healthAck || {};

// ---- Sidebar ----

/** Reloads the device list; a failure keeps the old one and toasts its text. */
export async function loadDevices(manual = false) {
  try {
    const list = await rpc('devices');
    S.devices = Array.isArray(list) ? list : [];
  } catch (e) {
    toastFailure(e);
    renderSide();
    return;
  }
  renderSide();
  if (manual) toast('Lista atualizada');
}

/** Reloads the recent sessions; a failure gives an empty list, silently. */
export async function loadRecent() {
  try {
    const list = await rpc('sessions_list');
    S.recent = Array.isArray(list) ? list : [];
  } catch (e) {
    S.recent = [];
  }
  renderSide();
}

/**
 * Lists the server's scans in "Sessões" (a reloaded page starts with none of
 * its own): newest first, after any the page already holds. A device's scan
 * is named as the device list names it, any other by its file's name. A
 * failure leaves the list as it is, silently.
 */
export async function loadJobs() {
  let list;
  try {
    list = await rpc('jobs_list');
  } catch (e) {
    return;
  }
  if (!Array.isArray(list)) return;
  for (const j of list) {
    if (!j || j.kind !== 'scan' || S.sessions.some((s) => s.job === j.id)) continue;
    const target = j.target == null ? '' : String(j.target);
    const device = (S.devices || []).find((d) => d && d.path === target);
    S.sessions.unshift({ job: j.id, target, label: device ? device.name : lastPart(target), mode: j.mode, started: j.started });
  }
  renderSide();
}

const entry = (ico, title, sub, attrs = '', sub2 = '') =>
  `<li><button type="button" class="dev"${attrs}><span class="dev-ico">${ico}</span>` +
  `<span class="dev-txt"><span class="dev-name">${title}</span><span class="dev-sub">${sub}</span>` +
  (sub2 ? `<span class="dev-sub">${sub2}</span>` : '') +
  `</span></button></li>`;

function shortDate(seconds) {
  if (seconds == null || seconds === '') return '';
  const d = new Date(Number(seconds) * 1000);
  if (!Number.isFinite(d.getTime())) return '';
  return d.toLocaleString(LOC(), { dateStyle: 'short', timeStyle: 'short' });
}

// When a scan of the list began, in the room its line has: the time alone
// for today, the date alone for an earlier day.
function startText(seconds) {
  if (seconds == null || seconds === '') return '';
  const d = new Date(Number(seconds) * 1000);
  if (!Number.isFinite(d.getTime())) return '';
  const today = new Date().toDateString() === d.toDateString();
  return d.toLocaleString(LOC(), today ? { timeStyle: 'short' } : { dateStyle: 'short' });
}

// The kind of scan, in a span of its own (translated whole); nothing for a
// job or a summary that does not say.
const MODE_WORD = { quick: 'Varredura rápida', deep: 'Varredura profunda' };
const modeSpan = (mode) => (MODE_WORD[mode] ? `<span>${MODE_WORD[mode]}</span>` : '');
const joined = (...parts) => parts.filter((p) => p !== '').join(' · ');

/** Draws the sidebar's three lists from the page state. */
export function renderSide() {
  const devices = $('#deviceList');
  if (devices) {
    devices.setAttribute('data-empty', 'Nenhum disco encontrado');
    devices.innerHTML = S.devices
      .map((d, i) => {
        const size = d.size ? human(d.size) : '?';
        const sub = `${esc(d.kind)} · ${size}${d.readable === false ? ' · requer admin' : ''}`;
        const current = S.device && S.device.path === d.path ? ' aria-current="true"' : '';
        return entry(icon(d.kind), `<span class="disk-text">${esc(d.name)}</span>`, sub, ` data-dev="${i}"${current}`);
      })
      .join('');
  }
  const sessions = $('#sessionList');
  if (sessions) {
    sessions.setAttribute('data-empty', 'Nenhuma ainda');
    sessions.innerHTML = S.sessions
      .map((s, i) => {
        const current = S.job && S.job === s.job ? ' aria-current="true"' : '';
        // The label is a device name or "Sessão: " and a file name: only the
        // part from the disk is evidence.
        const label = String(s.label == null ? '' : s.label);
        const title = label.startsWith('Sessão: ')
          ? `Sessão: <span class="disk-text">${esc(label.slice(8))}</span>`
          : `<span class="disk-text">${esc(label)}</span>`;
        // Two scans of one disk differ by their kind and start: those lead,
        // the source's path follows.
        const sub = joined(modeSpan(s.mode), esc(startText(s.started)));
        return entry(
          icon('drive'),
          title,
          sub || `<span class="disk-text">${esc(s.target)}</span>`,
          ` data-sess="${i}"${current}`,
          sub ? `<span class="disk-text">${esc(s.target)}</span>` : '',
        );
      })
      .join('');
  }
  const recent = $('#recentList');
  if (recent) {
    recent.setAttribute('data-empty', 'Nada salvo ainda');
    recent.innerHTML = S.recent
      .map((r, i) => {
        const name = lastPart(r.target);
        const title = name ? `<span class="disk-text">${esc(name)}</span>` : 'Sessão';
        const found = Number(r.found || 0).toLocaleString(LOC());
        const sub = joined(modeSpan(r.mode), `<span>${found} arquivos</span>`);
        const sub2 = joined(r.status ? `<span>${esc(r.status)}</span>` : '', esc(shortDate(r.saved_at)));
        return entry(icon('drive'), title, sub, ` data-recent="${i}" title="${esc(r.path)}"`, sub2);
      })
      .join('');
  }
}

function wireSide() {
  const devices = $('#deviceList');
  if (devices) {
    devices.addEventListener('click', (ev) => {
      const b = ev.target.closest('[data-dev]');
      const d = b && S.devices[Number(b.getAttribute('data-dev'))];
      if (!d) return;
      setMenu(false);
      openDevice(d);
    });
  }
  const sessions = $('#sessionList');
  if (sessions) {
    sessions.addEventListener('click', (ev) => {
      const b = ev.target.closest('[data-sess]');
      const s = b && S.sessions[Number(b.getAttribute('data-sess'))];
      if (!s) return;
      setMenu(false);
      openJob(s);
    });
  }
  const recent = $('#recentList');
  if (recent) {
    recent.addEventListener('click', (ev) => {
      const b = ev.target.closest('[data-recent]');
      const r = b && S.recent[Number(b.getAttribute('data-recent'))];
      if (r) openRecent(r);
    });
  }
  const image = $('#openImageBtn');
  if (image) image.addEventListener('click', () => openImage());
  const session = $('#loadSessionBtn');
  if (session) session.addEventListener('click', () => openSessionFile());
}

// ---- Opening a session or an image file ----

/** Loads a session file and shows its scan page. */
async function loadSession(path) {
  try {
    const loaded = await rpc('session_load', { path });
    const job = loaded && loaded.job;
    const status = await rpc('status', { job });
    let entry = S.sessions.find((s) => s.job === job);
    if (!entry) {
      const target = status && status.target != null ? String(status.target) : '';
      entry = { job, target, label: 'Sessão: ' + lastPart(target) };
      // Its kind and its scan's start, as the list of jobs tells them.
      try {
        const listed = ((await rpc('jobs_list')) || []).find((j) => j && j.id === job);
        if (listed) Object.assign(entry, { mode: listed.mode, started: listed.started });
      } catch (e) {
        // Listed without them.
      }
      S.sessions.unshift(entry);
    }
    openJob(entry);
  } catch (e) {
    info({ title: 'Não foi possível abrir a sessão', html: `<p><code>${esc(path)}</code></p><p>${failureHtml(e, path)}</p>` });
  }
}

/** Opens a recent session. */
export function openRecent(summary) {
  setMenu(false);
  return loadSession(summary.path);
}

/** "Abrir sessão salva…": asks for the file, then loads it. */
export async function openSessionFile() {
  setMenu(false);
  let path;
  try {
    path = inDesktop
      ? await pickPath({ multiple: false, filters: [{ name: 'Sessão do Zeltó', extensions: ['json'] }] })
      : await ask({
          title: 'Abrir sessão salva',
          text: 'Caminho do arquivo de sessão (.json) criado pelo Zeltó.',
          placeholder: '/caminho/sessao.json',
          ok: 'Abrir',
        });
  } catch (e) {
    toast(errText(e));
    return;
  }
  if (!path) return;
  await loadSession(path);
}

/** The record the page makes for an image file chosen by the examiner. */
export const imageRecord = (path) => ({
  path,
  name: lastPart(path),
  kind: 'Imagem',
  size: 0,
  readable: true,
  mounted_at: [],
  removable: false,
});

/** "Abrir arquivo de imagem…": asks for the file, then opens its device page. */
export async function openImage() {
  setMenu(false);
  let path;
  try {
    path = inDesktop
      ? await pickPath({ multiple: false, directory: false })
      : await ask({
          title: 'Abrir arquivo de imagem',
          text: 'Caminho completo de uma imagem de disco (.img, .dd, .iso…).',
          placeholder: '/caminho/para/disco.img',
          ok: 'Abrir',
        });
  } catch (e) {
    toast(errText(e));
    return;
  }
  if (!path) return;
  return openDevice(imageRecord(path));
}

// ---- Home page ----

const CARDS = [
  ['Uma varredura, tudo junto', 'Metadados do sistema de arquivos e busca por assinatura na mesma passada, sem duplicatas.'],
  ['Confiança por arquivo', 'Cada achado mostra a chance de abrir corretamente: alta, média ou baixa.'],
  ['Origem protegida', 'Somente leitura. A recuperação sempre vai para outra pasta, com SHA-256 de tudo.'],
];

/** Draws the home page. */
export function renderHome() {
  const main = $('#main');
  main.classList.remove('fixed');
  stopPoll();
  S.device = null;
  S.job = null;
  renderSide();
  let notice = '';
  if (!S.elevated) {
    notice =
      `<div class="notice bad">${warnSvg}<p>Este disco exige permissão de administrador. ` +
      `<button type="button" class="btn sm" data-elevate>Reiniciar como administrador</button></p></div>`;
  } else if (!S.devices.length) {
    notice =
      `<div class="notice info">${warnSvg}<p><b>Nenhum disco apareceu.</b> Discos brutos exigem administrador. Rode ` +
      `<code>sudo zelto ui</code> (Linux/macOS) ou abra o Zeltó como administrador (Windows). ` +
      `Você ainda pode abrir um arquivo de imagem pelo menu.</p></div>`;
  }
  main.innerHTML =
    `<div class="page home">` +
    // The logo at its own 128 pixels (a palette PNG blurs when blown up),
    // and the notice right below the greeting, in view without scrolling.
    `<section class="hero"><img class="hero-logo" src="logo.png" alt="Zeltó" width="128" height="128">` +
    `<h1>Encontre o que você achou que tinha perdido.</h1>` +
    `<p>Escolha um disco, SSD ou pendrive ao lado. O Zeltó lê tudo: arquivos apagados, partições perdidas e espaço não particionado, sem escrever nada no disco de origem.</p></section>` +
    (notice ? `<div class="home-notice">${notice}</div>` : '') +
    `<div class="cards">${CARDS.map(([h, p]) => `<div class="card"><h3>${h}</h3><p class="muted">${p}</p></div>`).join('')}</div>` +
    `</div>`;
  const elevate = main.querySelector('[data-elevate]');
  if (elevate) elevate.addEventListener('click', () => relaunchElevated());
}

// ---- Plugged into start-up ----

screens.loadDevices = loadDevices;
screens.loadRecent = loadRecent;
screens.loadJobs = loadJobs;
screens.renderSide = renderSide;
screens.home = renderHome;
if (typeof document !== 'undefined' && document.getElementById('app')) wireSide();
