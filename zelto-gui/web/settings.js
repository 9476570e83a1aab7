// The settings dialog, the update check and card, and the close guard: the
// pieces of the page that stand apart from its screens. The update exists
// only inside the desktop window, whose shell downloads, verifies and
// installs the release and starts it in place of the running program.
import { $, S, SETTINGS, esc, rpc, saveSettings, screens, takeDialog, toast } from './app.js';
import { currentLang, setLang } from './i18n.js';

const bridge = typeof window !== 'undefined' && window.__ZELTO__ ? window.__ZELTO__ : null;
const canInvoke = () => !!(bridge && bridge.core && typeof bridge.core.invoke === 'function');
const canListen = () => !!(bridge && bridge.event && typeof bridge.event.listen === 'function');
const win = () => (bridge && bridge.window) || null;

const errorText = (e) => (e && e.message ? e.message : String(e));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** The update known to be available: {current, version}, or null. */
export let UPD = null;
let updating = false;

export const PHASES = {
  downloading: 'Baixando a atualização…',
  verifying: 'Verificando integridade…',
  installing: 'Instalando a atualização…',
  restarting: 'Reiniciando…',
};

// ---- Settings dialog ----

const check = (name, on, title, sub, extra = '') =>
  `<label class="set-row"><input type="checkbox" name="${name}"${on ? ' checked' : ''}>` +
  `<span><b>${esc(title)}</b><span class="sub">${esc(sub)}</span>${extra}</span></label>`;

/** Opens the settings dialog; saving applies the language at once. */
export function openSettings() {
  const d = takeDialog();
  const langs = [
    ['auto', 'Auto'],
    ['pt', 'Português'],
    ['en', 'English'],
  ];
  const options = langs
    .map(([v, label]) => `<option value="${v}"${SETTINGS.lang === v ? ' selected' : ''}>${esc(label)}</option>`)
    .join('');
  const updates = canInvoke()
    ? check(
        'updates',
        SETTINGS.updates === true,
        'Atualizações automáticas',
        'Ao abrir, consulta o Gitea para ver se há versão nova (uma consulta, sem enviar dados seus)',
        '<button type="button" id="updNow" class="btn sm">Verificar agora</button>')
    : '';
  d.innerHTML =
    '<form method="dialog" class="settings">' +
    '<h2>Configurações</h2>' +
    `<label class="field"><span>Idioma</span><select class="select" name="lang">${options}</select></label>` +
    check('notify', SETTINGS.notify === true, 'Notificações', 'Avisar quando uma tarefa longa terminar') +
    check('maps', SETTINGS.maps === true, 'Mapas online', 'Mostrar mapas das fotos com GPS (usa a internet: baixa blocos do OpenStreetMap)') +
    updates +
    '<menu><button type="button" class="btn" value="cancel" data-cancel>Cancelar</button>' +
    '<button class="btn primary" value="ok">Salvar</button></menu></form>';
  d.__zeltoHTML = undefined;
  d.returnValue = '';
  d.querySelector('[data-cancel]').addEventListener('click', () => d.close('cancel'));
  const now = d.querySelector('#updNow');
  if (now) {
    now.addEventListener('click', (e) => {
      // The button sits inside the check box's label: a click must not toggle it.
      e.preventDefault();
      e.stopPropagation();
      if (UPD) applyUpdate();
      else checkUpdate(true);
    });
  }
  if (!d.open) d.showModal();
  d.onclose = () => {
    if (d.returnValue !== 'ok') return;
    const form = d.querySelector('form');
    const patch = {
      lang: form.elements.lang.value,
      notify: form.elements.notify.checked,
      maps: form.elements.maps.checked,
    };
    if (form.elements.updates) patch.updates = form.elements.updates.checked;
    setLang(patch.lang);
    patch.ui_lang = currentLang();
    saveSettings(patch);
    // What scripts drew with the old locale (counts, dates) is drawn again.
    for (const name of ['renderSide', 'relang']) {
      if (typeof screens[name] !== 'function') continue;
      try {
        screens[name]();
      } catch (e) {
        // The screen repaints on its next draw.
      }
    }
    toast('Salvo');
  };
}

// ---- Update check and card ----

function setNow(text) {
  const b = $('#updNow');
  if (b) b.textContent = text;
}

/** Asks the shell whether another release exists; manual adds a toast. */
export async function checkUpdate(manual) {
  if (!canInvoke()) return;
  setNow('checando…');
  let info;
  try {
    info = await bridge.core.invoke('update_check');
  } catch (e) {
    setNow('Verificar agora');
    if (manual) toast('Não foi possível verificar atualizações: ' + errorText(e));
    return;
  }
  if (info && info.update_available === true) {
    UPD = { current: String(info.current_version), version: String(info.latest_version) };
    renderUpdateCard();
    setNow('atualizar para ' + UPD.version);
    if (manual) toast('Nova versão ' + UPD.version + ' disponível');
  } else {
    UPD = null;
    renderUpdateCard();
    setNow('já atualizado');
    if (manual) toast('Você já está na versão mais recente');
  }
}

/** Shows, refreshes or removes the card after UPD. */
export function renderUpdateCard() {
  let card = document.getElementById('updateCard');
  if (!UPD) {
    if (card) card.remove();
    return;
  }
  if (!card) {
    card = document.createElement('div');
    card.id = 'updateCard';
    card.className = 'update-card';
    card.setAttribute('role', 'status');
    document.body.appendChild(card);
  }
  card.innerHTML =
    '<div class="upd-head"><b>Nova versão do Zeltó disponível</b>' +
    `<div class="mono upd-ver">v${esc(UPD.current)} → v${esc(UPD.version)}</div></div>` +
    '<p class="sub">Instalação automática da nova versão com um clique:</p>' +
    '<div class="upd-actions"><button type="button" id="updApply" class="btn primary sm">Atualizar agora</button>' +
    '<button type="button" id="updLater" class="btn sm">Depois</button></div>';
  card.querySelector('#updApply').addEventListener('click', () => applyUpdate());
  card.querySelector('#updLater').addEventListener('click', () => {
    UPD = null;
    renderUpdateCard();
  });
}

/** Runs the shell's update, with its phases on the buttons. */
export async function applyUpdate() {
  if (updating || !canInvoke()) return;
  updating = true;
  // The buttons that exist now; a dialog opened later starts afresh.
  const buttons = [$('#updApply'), $('#updNow')].filter(Boolean);
  const show = (text) => {
    for (const b of buttons) {
      b.disabled = true;
      b.textContent = text;
    }
  };
  show(PHASES.downloading);
  let stop = null;
  if (canListen()) {
    try {
      stop = await bridge.event.listen('update-progress', (e) => {
        const phase = e && e.payload && e.payload.phase;
        if (Object.prototype.hasOwnProperty.call(PHASES, phase)) show(PHASES[phase]);
      });
    } catch (e) {
      stop = null;
    }
  }
  try {
    await bridge.core.invoke('update_apply');
    show('Atualização concluída');
  } catch (e) {
    updating = false;
    const apply = buttons.find((b) => b.id === 'updApply');
    const now = buttons.find((b) => b.id === 'updNow');
    if (apply) {
      apply.disabled = false;
      apply.textContent = 'Atualizar agora';
    }
    if (now) {
      now.disabled = false;
      now.textContent = UPD ? 'atualizar para ' + UPD.version : 'Verificar agora';
    }
    toast('Falha na atualização: ' + errorText(e));
  }
  if (typeof stop === 'function') {
    try {
      await stop();
    } catch (e) {
      // Nothing more to hear.
    }
  }
}

// ---- Close guard ----

// The scan to guard: the job of the last status that said running, kept
// even after the examiner left the scan page (which clears S.job and stops
// refreshing S.status); cleared when a status of that job says otherwise.
let runningJob = null;

function noteStatus(st) {
  if (!st || typeof st !== 'object') return;
  const id = st.id != null ? String(st.id) : S.job != null ? String(S.job) : null;
  if (st.status === 'running' && id) runningJob = id;
  else if (id && id === runningJob) runningJob = null;
}

// Every status the scan page stores passes through here.
function watchStatus() {
  let value = S.status;
  noteStatus(value);
  Object.defineProperty(S, 'status', {
    configurable: true,
    enumerable: true,
    get: () => value,
    set: (v) => {
      value = v;
      noteStatus(v);
    },
  });
}

/** The job a close would interrupt, or null. */
export const guardedJob = () => runningJob;

/** Opens the close dialog; resolves with stay, quit, pause or ''. */
export function askClose() {
  return new Promise((resolve) => {
    const d = takeDialog();
    d.innerHTML =
      '<form method="dialog"><h2>Há uma varredura em andamento</h2>' +
      '<p class="dlg-text">A sessão é salva automaticamente. Pausando agora, você retoma exatamente do ponto em que parou.</p>' +
      '<menu class="close-choices"><button class="btn" value="stay">Continuar varrendo</button>' +
      '<button class="btn" value="quit">Sair sem pausar</button>' +
      '<button class="btn primary" value="pause" autofocus>Pausar e sair</button></menu></form>';
    d.__zeltoHTML = undefined;
    d.returnValue = '';
    if (!d.open) d.showModal();
    d.onclose = () => resolve(d.returnValue || '');
  });
}

async function pauseAndWait(job) {
  await rpc('scan_pause', { job });
  for (let i = 0; i < 40; i++) {
    const st = await rpc('status', { job });
    noteStatus(st && typeof st === 'object' ? { ...st, id: job } : null);
    if (!st || st.status !== 'running') break;
    await sleep(250);
  }
  await sleep(600);
}

/** Installs the close guard; called once at start-up. */
export function watchClose() {
  watchStatus();
  if (!bridge) {
    window.addEventListener('beforeunload', (e) => {
      if (!runningJob) return;
      e.preventDefault();
      e.returnValue = '';
    });
    return;
  }
  const w = win();
  if (!w || typeof w.onCloseRequested !== 'function') return;
  Promise.resolve(
    w.onCloseRequested(async (event) => {
      // The scan the page guards, or the one the scan page has just opened
      // and whose first status has not come back yet.
      const shown = S.job != null ? String(S.job) : null;
      const job = runningJob || (shown && !S.status ? shown : null);
      if (!job) return;
      // The question comes at once: a status request can wait behind the
      // scan's own work for as long as the scan runs, and a window that
      // ignores its close button meanwhile looks hung.
      event.preventDefault();
      const answer = askClose();
      const d = $('#dlg');
      const mine = d.onclose;
      // Where the scan page does not keep this job's status fresh (it was
      // left, or has not heard yet), one request tells whether the scan has
      // ended meanwhile: then nothing runs and the window goes.
      if (shown !== job || !S.status) {
        rpc('status', { job })
          .catch(() => null)
          .then((st) => {
            noteStatus(st && typeof st === 'object' ? { ...st, id: job } : { id: job, status: 'gone' });
            if (runningJob !== job && d.open && d.onclose === mine) d.close('ended');
          });
      }
      const choice = await answer;
      if (choice !== 'quit' && choice !== 'pause' && choice !== 'ended') return;
      if (choice === 'pause') {
        try {
          await pauseAndWait(job);
        } catch (e) {
          // The window closes at once without waiting further.
        }
      }
      try {
        await w.destroy();
      } catch (e) {
        // Nothing left to do.
      }
    })).catch(() => {});
}

// ---- Wiring ----

screens.watchClose = watchClose;
screens.checkUpdate = checkUpdate;
const gear = $('#settingsBtn');
if (gear) gear.addEventListener('click', () => openSettings());
