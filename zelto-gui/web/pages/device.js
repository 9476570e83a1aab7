// The device page: a source's partition map and its disk health, the ways to
// examine it, the scan options, and the start of a scan (with a question
// before a deep scan of a failing disk). Names, labels and paths read from
// the disk are escaped and kept inside the evidence class.
import { S, screens, rpc, esc, human, info, warnSvg, CATS, takeDialog, $, inDesktop, relaunchElevated, errText, startOnSource, failureHtml, OPEN_FAILED } from '../app.js';
import { LOC } from '../i18n.js';
import { goJob as openJob, stopPolling as stopPoll, redrawSide as renderSide } from '../nav.js';

// ---- Display names and colours ----

export const FS_NAME = {
  ntfs: 'NTFS',
  fat12: 'FAT12',
  fat16: 'FAT16',
  fat32: 'FAT32',
  exfat: 'exFAT',
  ext: 'ext2/3/4',
  apfs: 'APFS',
  hfsplus: 'HFS+',
  bitlocker: 'BitLocker',
  luks: 'LUKS',
  unknown: 'Desconhecido',
};

/** The file system's display name; other kinds show their word unchanged. */
export const fsName = (fs) => (Object.prototype.hasOwnProperty.call(FS_NAME, fs) ? FS_NAME[fs] : String(fs == null ? '' : fs));

/** The colour class of a partition. */
export function fsClass(p) {
  if (p.encrypted) return 'fs-enc';
  const fs = String(p.fs == null ? '' : p.fs);
  if (fs.toLowerCase().startsWith('fat')) return 'fs-fat';
  if (['ntfs', 'exfat', 'ext', 'apfs', 'hfsplus'].includes(fs)) return 'fs-' + fs;
  return 'fs-unknown';
}

export const HEALTH_WORD = { ok: 'Bom', warning: 'Atenção', failing: 'Ruim' };
const healthWord = (s) => (Object.prototype.hasOwnProperty.call(HEALTH_WORD, s) ? HEALTH_WORD[s] : '?');

// Every value shown here comes from the disk: escaped and never translated.
const ev = (v) => `<span class="disk-text">${esc(v)}</span>`;

// ---- Disk map ----

/**
 * The flex factor of a segment: its share of the disk in percent, at least
 * 1.4 so that a tiny partition still shows. A size of 0 counts as 1.
 */
export const segFlex = (len, size) => Math.max((Number(len) / (Number(size) || 1)) * 100, 1.4);

/** The map's HTML: partitions and gaps in start order, always filling the bar. */
export function diskMap(layout) {
  const size = layout.size;
  const segs = [];
  (layout.partitions || []).forEach((p, i) => segs.push({ start: Number(p.start), order: 0, i, p }));
  (layout.gaps || []).forEach((g, i) => segs.push({ start: Number(g.start), order: 1, i, g }));
  // Array.prototype.sort is stable; a gap at a partition's start comes after it.
  segs.sort((a, b) => a.start - b.start || a.order - b.order || a.i - b.i);
  const html = segs.map((s) => {
    if (s.g) {
      const len = human(s.g.len);
      return (
        `<div class="seg gap" style="flex: ${segFlex(s.g.len, size)} 1 0" title="Espaço não particionado: ${len}">` +
        `<div><b>Não particionado</b><br>${len}</div></div>`
      );
    }
    const p = s.p;
    const shown = fsName(p.fs) || String(p.fs);
    const len = human(p.len);
    // The label is the disk's; without one the display name is the page's
    // own word and is translated ("Desconhecido").
    return (
      `<div class="seg ${fsClass(p)}${p.lost ? ' lost' : ''}" style="flex: ${segFlex(p.len, size)} 1 0" title="${esc(shown)} · ${len}">` +
      `<div><b>${p.encrypted ? '🔒 ' : ''}${p.label ? ev(p.label) : `<span>${esc(shown)}</span>`}</b><br>${len}</div></div>`
    );
  });
  return `<div class="diskmap" role="img" aria-label="Mapa do disco">${html.join('')}</div>`;
}

function legend(layout) {
  const lines = (layout.partitions || []).map((p) => {
    let line =
      `<span class="lg-item"><i class="lg-dot ${fsClass(p)}"></i><b>Partição ${Number(p.index) + 1}</b> ` +
      `${esc(fsName(p.fs))} · ${human(p.len)}`;
    if (p.label) line += ` · ${ev(p.label)}`;
    if (p.lost) line += ` <span class="pill warn">encontrada por varredura</span>`;
    if (p.encrypted) line += ` <span class="pill accent">cifrada (${esc(p.encrypted)}) · só detecção</span>`;
    return line + '</span>';
  });
  for (const g of layout.gaps || []) {
    lines.push(`<span class="lg-item"><i class="lg-dot lg-gap"></i><b>Espaço não particionado</b> ${human(g.len)}</span>`);
  }
  return `<div class="legend">${lines.join('')}</div>`;
}

// ---- Opening a device ----

/** Opens the device page of a device record. */
export async function openDevice(d) {
  const main = $('#main');
  main.classList.remove('fixed');
  stopPoll();
  S.device = d;
  S.job = null;
  S.layout = null;
  S.health = null;
  renderSide();
  main.innerHTML = `<div class="page"><p class="muted">Lendo ${ev(d.name)}…</p></div>`;
  main.scrollTop = 0;
  let error = null;
  let layout = null;
  try {
    layout = await rpc('inspect', { path: d.path });
  } catch (e) {
    error = errText(e);
  }
  // Another device or the home page was opened meanwhile: this answer is old.
  if (S.device !== d) return;
  S.layout = layout;
  renderDevice(error);
  rpc('health', { path: d.path }).then(
    (report) => {
      if (S.device !== d) return;
      S.health = report;
      paintHealth();
    },
    () => {});
}

const note = (kind, body) => `<div class="notice${kind ? ' ' + kind : ''}">${warnSvg}<p>${body}</p></div>`;

// Each sentence of the notice sits in a text of its own, so that each is
// translated whole.
function elevateTail() {
  return inDesktop
    ? `<button type="button" class="btn sm" data-elevate>Reiniciar como administrador</button>`
    : `<span>Feche e rode de novo com</span> <code>sudo zelto ui</code> (Linux/macOS) ou como administrador (Windows).`;
}

// Parts of the device page that need another screen: their buttons stay
// disabled until that screen plugs its function in.
const pending = (name) => typeof screens[name] !== 'function';

/** Draws the device page, with the inspect error (or null). */
export function renderDevice(error) {
  const d = S.device;
  const L = S.layout;
  const main = $('#main');
  const size = d.size ? human(d.size) : L ? human(L.size) : '';
  const notes = [];
  if (d.readable === false) notes.push(note('bad', `Este disco exige permissão de administrador. ${elevateTail()}`));
  if (error) notes.push(note('bad', `<b>${OPEN_FAILED}</b> ${failureHtml(error, d.path)}`));
  const mounts = Array.isArray(d.mounted_at) ? d.mounted_at : [];
  if (mounts.length) {
    notes.push(
      note(
        'warn',
        `Este disco está em uso (montado em <code>${esc(mounts.join(', '))}</code>). O Zeltó só lê, mas evite gravar nele enquanto recupera, porque qualquer escrita pode sobrescrever o que você quer salvar.`));
  }
  if (d.trim) {
    notes.push(
      note(
        'warn',
        'Este SSD usa TRIM: o sistema avisa o disco quais blocos foram apagados e o próprio SSD pode zerá-los. Arquivos apagados há bastante tempo tendem a não ser recuperáveis.'));
  }
  for (const w of (L && L.warnings) || []) notes.push(note('warn', esc(w)));
  // A path the system says does not exist (or that runs through a file)
  // leaves nothing to scan, image, search or hash: the note above says why.
  const missing = !!error && /\(os error (2|20)\)$/.test(error);
  const unusable = d.readable === false || missing;
  const off = unusable ? ' disabled' : '';
  const offFor = (name) => (unusable || pending(name) ? ' disabled' : '');
  const cats = CATS.map(
    ([key, name]) => `<label class="chk"><input type="checkbox" name="optCats" value="${esc(key)}"> ${esc(name)}</label>`).join('');
  main.innerHTML =
    `<div class="page device">` +
    // The kind in an element of its own: "Imagem" is translated as itself,
    // whatever follows it.
    `<div class="dev-head"><h1>${ev(d.name)}</h1><p class="sub"><span class="dev-kind">${esc(d.kind)}</span>${size ? ' · ' + size : ''} · <span class="mono">${esc(d.path)}</span></p></div>` +
    (notes.length ? `<div class="notes">${notes.join('')}</div>` : '') +
    `<div id="healthArea"></div>` +
    (L ? `<section class="section"><h3>Mapa do disco</h3>${diskMap(L)}${legend(L)}</section>` : '') +
    `<section class="section"><h3>Como procurar</h3><div class="modes">` +
    `<div class="mode rec"><span class="pill accent">Recomendado</span><h3>Varredura profunda</h3>` +
    `<p class="muted">Lê os metadados e examina todo o espaço livre, partições danificadas e áreas não particionadas por assinatura. Encontra mais, leva mais tempo.</p>` +
    `<button type="button" id="goDeep" class="btn primary lg"${off}>Procurar tudo</button></div>` +
    `<div class="mode"><h3>Varredura rápida</h3><p class="muted">Só os registros do sistema de arquivos. Em segundos mostra arquivos apagados recentemente, com nome e pasta.</p>` +
    `<button type="button" id="goQuick" class="btn lg"${off}>Varredura rápida</button></div>` +
    `<div class="mode"><h3>Criar imagem do disco</h3><p class="muted">Copia o disco inteiro para um arquivo, tolerando setores ruins. Ideal para discos com defeito: você trabalha na cópia.</p>` +
    `<button type="button" id="goImage" class="btn lg"${offFor('startImage')}>Criar imagem…</button></div>` +
    `</div></section>` +
    `<section class="section"><h3>Ferramentas de perícia</h3><div class="modes">` +
    `<div class="mode"><h3>Pesquisar texto no disco</h3><p class="muted">Procura palavras em todo o disco, inclusive em espaço livre e fora de partições (UTF-8 e UTF-16). Útil quando não há estrutura de arquivo.</p>` +
    `<div class="row"><input type="text" id="srchTerms" class="input" placeholder="termos separados por vírgula" aria-label="Termos a pesquisar" autocomplete="off">` +
    `<button type="button" id="goSearch" class="btn"${offFor('startSearch')}>Pesquisar</button></div></div>` +
    `<div class="mode"><h3>Hashes da origem</h3><p class="muted">Calcula MD5, SHA-1 e SHA-256 do disco inteiro para registrar a integridade e a cadeia de custódia no relatório.</p>` +
    `<button type="button" id="goHash" class="btn lg"${offFor('startHash')}>Calcular hashes</button></div>` +
    `</div></section>` +
    `<details class="section opts"><summary>Opções avançadas</summary>` +
    `<p class="muted small">Estas opções valem só para a varredura profunda: a rápida lê apenas os registros do sistema de arquivos.</p>` +
    `<label class="chk"><input type="checkbox" id="optAlloc"> Incluir áreas ainda em uso</label>` +
    `<p class="muted small">A varredura profunda examina por assinatura também o espaço ocupado pelos arquivos existentes, onde podem restar versões antigas e pedaços de arquivos apagados. Os arquivos existentes não são listados. Bem mais lento.</p>` +
    `<div class="cats" id="optCats">${cats}</div>` +
    `<p class="muted small">Sem nenhuma categoria marcada, todos os tipos são procurados.</p></details>` +
    `<details class="section opts"><summary>Volumes cifrados, RAID e vídeos</summary>` +
    `<label class="field"><span>Senha do volume (BitLocker, LUKS, FileVault 2)</span><input type="password" id="optPw" class="input" autocomplete="off"></label>` +
    `<label class="field"><span>Chave de recuperação do BitLocker</span><input type="text" id="optRk" class="input" placeholder="000000-000000-... (8 grupos)" autocomplete="off"></label>` +
    `<label class="field"><span>Arquivo de chave (.BEK ou keyfile)</span><input type="text" id="optKf" class="input" placeholder="/caminho/chave.BEK" autocomplete="off"></label>` +
    `<label class="field"><span>Outros discos do mesmo conjunto (RAID/LVM), um caminho por linha</span><textarea id="optMembers" class="input" rows="3" spellcheck="false"></textarea></label>` +
    `<label class="chk"><input type="checkbox" id="optRaid"> Estes discos formam um RAID sem metadados</label>` +
    `<p class="muted small">O Zeltó descobre sozinho o nível, a faixa, o layout e a ordem dos discos.</p>` +
    `<label class="field"><span>Vídeo íntegro da mesma câmera/drone (refaz o índice de MP4 sem moov)</span><input type="text" id="optRef" class="input" placeholder="/caminho/video-bom.mp4" autocomplete="off"></label>` +
    `<label class="chk"><input type="checkbox" id="optRemember"> Lembrar as chaves dos volumes abertos na sessão</label>` +
    `<p class="muted small">A senha nunca é gravada; só a chave derivada.</p></details>` +
    `</div>`;
  const on = (id, fn) => {
    const el = main.querySelector('#' + id);
    if (el) el.addEventListener('click', fn);
  };
  on('goDeep', () => startScan(scanOptions('deep')));
  on('goQuick', () => startScan(scanOptions('quick')));
  on('goImage', () => callScreen('startImage'));
  on('goSearch', () => callScreen('startSearch'));
  on('goHash', () => callScreen('startHash'));
  const terms = main.querySelector('#srchTerms');
  if (terms) {
    terms.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !pending('startSearch') && !unusable) callScreen('startSearch');
    });
  }
  for (const b of main.querySelectorAll('[data-elevate]')) b.addEventListener('click', () => relaunchElevated());
  paintHealth();
}

function callScreen(name) {
  if (!pending(name)) screens[name]();
}

/** The scan options built from the device page's controls. */
export function scanOptions(mode) {
  const val = (id) => {
    const el = document.getElementById(id);
    return el ? String(el.value).trim() : '';
  };
  const ticked = (id) => {
    const el = document.getElementById(id);
    return !!(el && el.checked);
  };
  const secrets = [];
  if (val('optPw')) secrets.push({ kind: 'password', value: val('optPw') });
  if (val('optRk')) secrets.push({ kind: 'recovery', value: val('optRk') });
  if (val('optKf')) secrets.push({ kind: 'keyfile', path: val('optKf') });
  const members = val('optMembers')
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l);
  const picked = new Set([...document.querySelectorAll('input[name="optCats"]:checked')].map((b) => b.value));
  return {
    mode,
    assembly: { secrets, members, raid: ticked('optRaid') ? {} : null, remember_keys: ticked('optRemember') },
    references: val('optRef') ? [val('optRef')] : [],
    // Only carving reads the areas in use: a quick scan never takes them.
    include_allocated: mode === 'deep' && ticked('optAlloc'),
    categories: CATS.map(([key]) => key).filter((k) => picked.has(k)),
  };
}

// ---- Disk health ----

const pairs = (list) =>
  `<dl class="kv">${(list || []).map(([k, v]) => `<dt>${esc(k)}</dt><dd>${esc(v)}</dd>`).join('')}</dl>`;

const HIDDEN_DETAILS = ['Modelo', 'Nº de série', 'Horas ligado', 'Temperatura', 'Autoavaliação SMART', 'Vida útil usada'];

/** The temperature tile's colour class: failing from 60 °C, warning from 50 °C. */
export const tempClass = (t) => (t >= 60 ? 'failing' : t >= 50 ? 'warning' : '');

/** Draws the health card into the health area; empty until a report exists. */
export function paintHealth() {
  const area = document.getElementById('healthArea');
  if (!area) return;
  const h = S.health;
  if (!h) {
    area.innerHTML = '';
    return;
  }
  if (!h.available) {
    area.innerHTML = `<section class="section"><h3>Saúde do disco</h3><p>${esc(h.summary)}</p></section>`;
    return;
  }
  const bad = h.status === 'failing' || h.status === 'warning';
  let html = '';
  if (bad) {
    const shown = (h.details || []).filter(([k]) => !HIDDEN_DETAILS.includes(k));
    const advice = (h.advice || []).map((a) => `<p>${esc(a)}</p>`).join('');
    html +=
      `<div class="notice${h.status === 'failing' ? ' bad' : ''}">${warnSvg}<div><p><b>${esc(h.summary)}</b></p>` +
      `${shown.length ? pairs(shown) : ''}${advice}` +
      `<button type="button" id="healthImg" class="btn sm primary"${pending('startImage') ? ' disabled' : ''}>Criar a imagem primeiro</button></div></div>`;
  }
  const n = (v) => Number(v).toLocaleString(LOC());
  const tiles = [];
  const tile = (label, value, cls = '') => tiles.push(`<div class="h-tile${cls ? ' ' + cls : ''}"><small>${label}</small><b>${value}</b></div>`);
  // The word in an element of its own, translated apart from the percentage.
  tile('Estado', `<span>${esc(healthWord(h.status))}</span>` + (h.health_pct != null ? ' ' + esc(h.health_pct) + '%' : ''), 'h-status ' + esc(h.status));
  if (h.temperature_c != null) tile('Temperatura', esc(h.temperature_c) + ' °C', tempClass(Number(h.temperature_c)));
  if (h.power_on_hours != null) tile('Horas ligado', n(h.power_on_hours) + ' h');
  if (h.power_cycles != null) tile('Vezes ligado', n(h.power_cycles));
  if (h.host_reads != null) tile('Total lido', human(h.host_reads));
  if (h.host_writes != null) tile('Total gravado', human(h.host_writes));
  html += `<section class="section"><h3>Saúde do disco</h3>`;
  if (h.partition) {
    html += `<p>O SMART é do disco inteiro: os dados abaixo são de <span class="mono">${esc(h.disk)}</span>, que contém <span class="mono">${esc(h.partition)}</span>.</p>`;
  }
  html += `<div class="h-tiles">${tiles.join('')}</div>${(h.info || []).length ? pairs(h.info) : ''}`;
  const rows = h.attributes || [];
  if (rows.length) {
    const dash = '<span class="muted">-</span>';
    const num = (v) => (v == null ? dash : esc(v));
    html +=
      `<details class="smart"${bad ? ' open' : ''}><summary>Atributos SMART (${rows.length})</summary>` +
      `<table class="h-table"><thead><tr><th></th><th>ID</th><th>Atributo</th><th>Atual</th><th>Pior</th><th>Limite</th><th>Bruto</th></tr></thead><tbody>` +
      rows
        .map(
          (r) =>
            `<tr><td><i class="h-dot ${r.status === 'ok' ? '' : esc(r.status)}" title="${esc(healthWord(r.status))}"></i></td>` +
            `<td class="mono">${esc(r.id)}</td><td class="mono">${esc(r.name)}</td><td>${num(r.value)}</td><td>${num(r.worst)}</td>` +
            `<td>${num(r.thresh)}</td><td class="mono">${esc(r.raw)}</td></tr>`)
        .join('') +
      `</tbody></table></details>`;
  }
  html += `</section>`;
  area.innerHTML = html;
  const img = area.querySelector('#healthImg');
  if (img) img.addEventListener('click', () => callScreen('startImage'));
}

// ---- Starting a scan ----

/** The failing-disk question: resolves with "image", "scan" or null. */
export function confirmRisky() {
  const h = S.health || {};
  return new Promise((resolve) => {
    const d = takeDialog();
    d.innerHTML =
      `<form method="dialog"><h2>Este disco parece estar com defeito</h2><p>${esc(h.summary)}</p>` +
      (h.advice || []).map((a) => `<p class="sub small">${esc(a)}</p>`).join('') +
      `<menu><button class="btn" value="cancel">Cancelar</button><button class="btn" value="scan">Varrer mesmo assim</button>` +
      `<button class="btn primary" value="image"${pending('startImage') ? ' disabled' : ''}>Criar a imagem primeiro</button></menu></form>`;
    d.__zeltoHTML = undefined;
    d.returnValue = '';
    d.onclose = () => resolve(d.returnValue === 'image' || d.returnValue === 'scan' ? d.returnValue : null);
    if (!d.open) d.showModal();
  });
}

/** Starts a scan of the open device with the options. */
export async function startScan(options) {
  const dev = S.device;
  if (!dev) return;
  const { path, name } = dev;
  const h = S.health;
  if (options.mode === 'deep' && h && (h.status === 'failing' || h.status === 'warning') && !S.healthAck[path]) {
    const answer = await confirmRisky();
    if (answer === 'image') {
      callScreen('startImage');
      return;
    }
    if (answer !== 'scan') return;
    S.healthAck[path] = true;
  }
  let job;
  try {
    const started = await startOnSource('scan_start', { path, options });
    if (!started) return;
    job = started.job;
  } catch (e) {
    // Said once, in the dialog: a toast of the same words would only repeat it.
    info({ title: 'Não foi possível iniciar', html: `<p>${failureHtml(e, path, OPEN_FAILED)}</p>` });
    return;
  }
  const entry = { job, target: path, label: name, mode: options.mode, started: Math.floor(Date.now() / 1000) };
  S.sessions.unshift(entry);
  openJob(entry);
}

// ---- Plugged into the navigation ----

screens.openDevice = openDevice;
