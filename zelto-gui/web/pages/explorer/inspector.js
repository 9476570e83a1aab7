// The explorer's inspector and lightbox: the current file or folder beside
// the results (preview, times, metadata, an optional small map) and the
// full-window viewer that steps through the loaded files.
import { confOf, ic, fmtNum, isTime, fmtDate, fmtMeta, btn } from './common.js';
import { dirState, toggleDir } from './marks.js';
import { isEn, tr } from '../../i18n.js';

const MAP_TILES = 'https://tile.openstreetmap.org';
const MAP_SITE = 'https://www.openstreetmap.org/';

/**
 * Where the file previews plug in: `render(host, item, options)` draws a
 * found file and answers a function that stops it, `kindOf(item)` names its
 * kind and `KIND_LABEL` labels the kinds. Until they are set the preview
 * areas stay empty and the kind's label is left out.
 */
export const previews = { render: null, kindOf: null, KIND_LABEL: null };

// ---- Map ----

/** The 3 × 3 tiles at zoom 15 around a point and the pin's place, in %. */
export function mapTiles(lat, lon) {
  const n = 2 ** 15;
  const fx = ((lon + 180) / 360) * n;
  const phi = (lat * Math.PI) / 180;
  const fy = ((1 - Math.log(Math.tan(phi) + 1 / Math.cos(phi)) / Math.PI) / 2) * n;
  const tx = Math.floor(fx);
  const ty = Math.floor(fy);
  const tiles = [];
  for (let y = ty - 1; y <= ty + 1; y++) for (let x = tx - 1; x <= tx + 1; x++) tiles.push(`${MAP_TILES}/15/${x}/${y}.png`);
  return { tiles, left: ((fx - tx + 1) / 3) * 100, top: ((fy - ty + 1) / 3) * 100 };
}

export const osmUrl = (lat, lon) => `${MAP_SITE}?mlat=${lat}&mlon=${lon}#map=15/${lat}/${lon}`;

/**
 * The metadata area for a metadata answer: nothing when no field is left
 * once "Dimensões" is dropped; else the fields, then the position with a
 * small map when maps are on.
 */
export function metaMarkup(ans, maps, esc) {
  const fields = (ans && Array.isArray(ans.fields) ? ans.fields : []).filter(
    (f) => Array.isArray(f) && f.length >= 2 && String(f[0]) !== 'Dimensões',
  );
  if (!fields.length) return '';
  // The kind is the core's own label ("Imagem JPEG"), in its own element so
  // that it is translated as itself beside "Metadados".
  const kind = ans.kind ? ` · <span class="xp-mkind">${esc(ans.kind)}</span>` : '';
  let html =
    `<div class="xp-mhead"><span>Metadados</span>${kind}</div><dl class="xp-pairs">` +
    fields.map((f) => `<dt>${esc(f[0])}</dt><dd>${esc(fmtMeta(f[1]))}</dd>`).join('') +
    `</dl>`;
  const gps = ans.gps;
  if (Array.isArray(gps) && gps.length === 2 && Number.isFinite(Number(gps[0])) && Number.isFinite(Number(gps[1]))) {
    html += gpsMarkup(Number(gps[0]), Number(gps[1]), maps);
  }
  return html;
}

function gpsMarkup(lat, lon, maps) {
  let map = '';
  if (maps) {
    const m = mapTiles(lat, lon);
    map =
      `<div class="xp-map">${m.tiles.map((u) => `<img src="${u}" loading="lazy" draggable="false" alt="">`).join('')}` +
      `<span class="xp-mpin" style="left:${m.left}%;top:${m.top}%">${ic('pin', 14)}</span></div>`;
  }
  return (
    `<div class="xp-gpsb"><div><span>Coordenadas:</span> <span class="mono">${lat.toFixed(5)}, ${lon.toFixed(5)}</span></div>` +
    map +
    `<button type="button" id="xpOsm" class="btn sm" data-act="osm" data-lat="${lat}" data-lon="${lon}">Abrir no OpenStreetMap</button>` +
    (maps ? '<div class="xp-osmc">© colaboradores do OpenStreetMap</div>' : '') +
    `</div>`
  );
}

/** Adds the showing half of an explorer to its shared record x. */
export function installInspector(x) {
  const { S, job, rpc, esc, human, fileUrl, thumbUrl, say, recover, noInlineMedia, getSettings, root, scroll, insp } = x;
  const selCount = (...a) => x.selCount(...a);
  const curIndex = (...a) => x.curIndex(...a);
  const goTo = (...a) => x.goTo(...a);
  const fsChanged = (...a) => x.fsChanged(...a);
  const paintSel = (...a) => x.paintSel(...a);
  const recoverPicked = (...a) => x.recoverPicked(...a);
  const setCursor = (...a) => x.setCursor(...a);

  // ---- Inspector ----

  function schedInspector() {
    if (S.inspTimer !== null) clearTimeout(S.inspTimer);
    S.inspTimer = setTimeout(() => {
      S.inspTimer = null;
      paintInspector();
    }, 90);
  }

  const closeBtn = '<button type="button" class="icon-btn small xp-iclose" data-x="close" aria-label="Fechar">' + ic('close') + '</button>';
  const pair = (label, value, disk = false) => `<dt>${label}</dt><dd${disk ? ' class="disk-text"' : ''}>${esc(value)}</dd>`;

  function kindLabel(it) {
    if (typeof previews.kindOf !== 'function' || !previews.KIND_LABEL) return null;
    const k = previews.kindOf(it);
    return previews.KIND_LABEL[k] || null;
  }

  function dbAccess(it) {
    return {
      info: () => rpc('db_info', { job, id: it.id }),
      rows: (table, offset, limit, deleted) => rpc('db_rows', { job, id: it.id, table, offset, limit, deleted }),
    };
  }

  async function openExternal(it) {
    say('Preparando para abrir no player do sistema…');
    try {
      await rpc('open_external', { job, id: it.id });
      say('Aberto no player do sistema');
    } catch (e) {
      say(e && e.message ? e.message : String(e));
    }
  }

  function paintInspector() {
    if (S.inspTimer !== null) {
      clearTimeout(S.inspTimer);
      S.inspTimer = null;
    }
    try {
      S.stopInsp();
    } catch (e) {
      // A preview that fails to stop is gone with its element.
    }
    S.stopInsp = () => {};
    S.metaSeq++;
    // Empty, the inspector gives its width to the results (see the CSS).
    root.removeAttribute('data-insp');
    const dir = S.view === 'folders' && S.curDir !== null ? S.dirs.find((d) => String(d.path) === S.curDir) : null;
    if (dir) {
      const p = String(dir.path);
      const carved = p === '@carved';
      const on = dirState(S.fs, p) === 'on';
      insp.innerHTML =
        closeBtn +
        `<div class="xp-folder-insp"><div class="tile">${ic('folder', 34)}</div>` +
        `<div class="xp-ititle"><b>${carved ? 'Por assinatura' : esc(dir.name)}</b></div></div>` +
        `<dl class="xp-pairs">` +
        (carved ? `<dt>Caminho</dt><dd><span>Encontrados por assinatura (sem pasta conhecida)</span></dd>` : pair('Caminho', p, true)) +
        pair('Arquivos', fmtNum(dir.files)) +
        pair('Tamanho', human(dir.bytes)) +
        `</dl><div class="xp-ibtns">` +
        btn('openDir', 'Abrir pasta', true) +
        btn('markDir', on ? 'Desmarcar pasta' : 'Marcar pasta inteira') +
        `</div>`;
      return;
    }
    const n = selCount();
    if (S.view !== 'folders' && n > 1) {
      let sum = '';
      if (!S.allFiltered) {
        let bytes = 0;
        for (const it of S.items) if (S.sel.has(it.id)) bytes += Number(it.size) || 0;
        sum = `<div class="xp-msum">${esc(human(bytes))} no total</div>`;
      }
      insp.innerHTML =
        closeBtn +
        `<div class="xp-multi"><b>${fmtNum(n)} itens selecionados</b>${sum}<div class="xp-ibtns">` +
        btn('recoverPicked', 'Recuperar selecionados', true) +
        btn('clearSelInsp', 'Limpar seleção') +
        `</div></div>`;
      return;
    }
    const i = curIndex();
    if (i < 0) {
      root.setAttribute('data-insp', 'empty');
      insp.innerHTML =
        closeBtn + `<div class="xp-hint"><p>Selecione um arquivo para pré-visualizar.</p><p>Setas navegam, Espaço abre em tela cheia.</p></div>`;
      return;
    }
    const it = S.items[i];
    const conf = confOf(it.confidence);
    const kl = kindLabel(it);
    let where;
    if (it.dir != null && it.dir !== '') where = pair('Pasta', it.dir, true);
    // Values of the pairs are kept out of the translation; this one is the
    // interface's own word (drawn again when the language changes).
    else where = `<dt>Pasta</dt><dd><span>${it.origin === 'carved' ? esc(tr('Encontrado por assinatura')) : '/'}</span></dd>`;
    const times = [
      ['Tirada em', it.taken],
      ['Modificado', it.modified],
      ['Criado', it.created],
      ['Acessado', it.accessed],
    ]
      .filter(([, t]) => isTime(t))
      .map(([l, t]) => pair(l, fmtDate(t)))
      .join('');
    const px = Array.isArray(it.px) && it.px.length === 2 ? pair('Resolução', `${it.px[0]} × ${it.px[1]} px`) : '';
    insp.innerHTML =
      closeBtn +
      `<div id="xpPv" class="xp-insp-prev"></div>` +
      `<div class="xp-ititle"><b>${esc(it.name)}</b> <span class="pill ${conf[1]}">${conf[0]}</span></div>` +
      `<div class="xp-isub">${kl ? `<span>${esc(kl)}</span> · ` : ''}<span>${esc(human(it.size))}</span></div>` +
      (it.note != null && it.note !== '' ? `<div class="notice warn xp-note">${ic('warn')}<p>${esc(it.note)}</p></div>` : '') +
      `<dl class="xp-pairs">${where}${times}` +
      (it.camera != null && it.camera !== '' ? pair('Câmera', it.camera, true) : '') +
      px +
      `</dl><div id="xpMeta" class="xp-meta"></div><div class="xp-ibtns">` +
      btn('lightbox', 'Tela cheia') +
      btn('recoverOne', 'Recuperar este arquivo', true) +
      `</div>`;
    insp.__item = it;
    const pv = insp.querySelector('#xpPv');
    if (typeof previews.render === 'function') {
      const image = typeof previews.kindOf === 'function' && previews.kindOf(it) === 'image';
      try {
        const stop = previews.render(pv, it, {
          url: image ? thumbUrl(job, it.id, 640) : fileUrl(job, it.id),
          thumb: image,
          inlineMedia: !noInlineMedia,
          db: dbAccess(it),
          onOpen: () => openLightbox(S.items.indexOf(it)),
          onExternal: () => openExternal(it),
        });
        S.stopInsp = typeof stop === 'function' ? stop : () => {};
      } catch (e) {
        S.stopInsp = () => {};
      }
    }
    loadMeta(it);
  }

  async function loadMeta(it) {
    const seq = ++S.metaSeq;
    let ans;
    try {
      ans = await rpc('metadata', { job, id: it.id });
    } catch (e) {
      return;
    }
    const area = insp.querySelector('#xpMeta');
    if (S.destroyed || seq !== S.metaSeq || !area || insp.__item !== it) return;
    area.innerHTML = metaMarkup(ans, !!(getSettings() || {}).maps, esc);
  }

  function onInspClick(e) {
    if (e.target.closest('[data-x="close"]')) {
      root.classList.remove('show-insp');
      return;
    }
    const b = e.target.closest('[data-act]');
    if (!b) {
      const pv = e.target.closest('#xpPv');
      if (pv && !e.target.closest('button, a, .pv-pdfbar')) {
        const i = curIndex();
        if (i >= 0) openLightbox(i);
      }
      return;
    }
    const act = b.getAttribute('data-act');
    if (act === 'openDir' && S.curDir !== null) goTo(S.curDir);
    else if (act === 'markDir' && S.curDir !== null) {
      toggleDir(S.fs, S.curDir);
      fsChanged();
      paintInspector();
    } else if (act === 'recoverPicked') recoverPicked();
    else if (act === 'clearSelInsp') {
      S.sel = new Set();
      S.allFiltered = false;
      paintSel();
      paintInspector();
    } else if (act === 'lightbox') {
      const i = curIndex();
      if (i >= 0) openLightbox(i);
    } else if (act === 'recoverOne') {
      const i = curIndex();
      if (i >= 0) recover({ ids: [S.items[i].id] });
    } else if (act === 'osm') {
      rpc('open_url', { url: osmUrl(Number(b.getAttribute('data-lat')), Number(b.getAttribute('data-lon'))) }).catch(() => {});
    }
  }

  // ---- Lightbox ----

  const lb = () => document.getElementById('lightbox');

  function openLightbox(i) {
    const d = lb();
    const it = S.items[i];
    if (!d || !it) return;
    S.lbIndex = i;
    const conf = confOf(it.confidence);
    const kl = kindLabel(it);
    const parts = [];
    if (kl) parts.push(`<span>${esc(kl)}</span>`);
    parts.push(`<span>${esc(human(it.size))}</span>`);
    if (isTime(it.when)) parts.push(`<span>${esc(fmtDate(it.when))}</span>`);
    parts.push(`<span>confiança ${conf[0]}</span>`);
    // Its place in the list, worded here: the watcher's dictionary has no
    // safe whole text for a bare "n de m".
    parts.push(`<span>${fmtNum(i + 1)} ${isEn() ? 'of' : 'de'} ${fmtNum(S.items.length)}</span>`);
    // Replacing the content drops the focused button, and the focus with it
    // falls out of the dialog, where its keys no longer reach it: the button
    // that had it takes it back (the dialog itself when that one is now
    // disabled), so that the arrows step for as long as the viewer is open.
    const had = d.contains(document.activeElement) ? document.activeElement.getAttribute('data-lb') : null;
    d.tabIndex = -1;
    d.innerHTML =
      `<div class="lb-head">` +
      `<button type="button" class="icon-btn" data-lb="prev" aria-label="Anterior"${i <= 0 ? ' disabled' : ''}>‹</button>` +
      `<button type="button" class="icon-btn" data-lb="next" aria-label="Próximo"${i >= S.items.length - 1 ? ' disabled' : ''}>›</button>` +
      `<div class="xp-ititle lb-title"><b>${esc(it.name)}</b><div class="lb-sub">${parts.join(' · ')}</div></div>` +
      `<button type="button" class="icon-btn" data-lb="close" aria-label="Fechar">${ic('close')}</button></div>` +
      `<div class="lb-body"><div id="lbHost" class="lb-host"></div></div>` +
      `<div class="lb-foot">` +
      (it.note != null && it.note !== '' ? `<span>${esc(it.note)}</span>` : '<span>← → para navegar · Esc para fechar</span>') +
      `<button type="button" class="btn primary" data-lb="recover">Recuperar este arquivo</button></div>`;
    try {
      S.stopLb();
    } catch (e) {
      // gone with its element
    }
    S.stopLb = () => {};
    if (typeof previews.render === 'function') {
      try {
        const stop = previews.render(d.querySelector('#lbHost'), it, {
          url: fileUrl(job, it.id),
          large: true,
          inlineMedia: !noInlineMedia,
          db: dbAccess(it),
          onExternal: () => openExternal(it),
        });
        S.stopLb = typeof stop === 'function' ? stop : () => {};
      } catch (e) {
        S.stopLb = () => {};
      }
    }
    d.onclick = (e) => {
      const b = e.target.closest('[data-lb]');
      if (!b || b.disabled) return;
      const what = b.getAttribute('data-lb');
      if (what === 'prev') lbStep(-1);
      else if (what === 'next') lbStep(1);
      else if (what === 'close') d.close();
      else if (what === 'recover') {
        d.close();
        recover({ ids: [it.id] });
      }
    };
    d.onkeydown = (e) => {
      if (e.key === 'ArrowLeft') {
        e.preventDefault();
        lbStep(-1);
      } else if (e.key === 'ArrowRight') {
        e.preventDefault();
        lbStep(1);
      }
    };
    d.onclose = () => {
      try {
        S.stopLb();
      } catch (e) {
        // gone with its element
      }
      S.stopLb = () => {};
      S.lbIndex = -1;
      if (!S.destroyed) scroll.focus({ preventScroll: true });
    };
    if (!d.open) d.showModal();
    else if (had !== null || !d.contains(document.activeElement)) {
      const again = had && d.querySelector(`[data-lb="${had}"]`);
      (again && !again.disabled ? again : d).focus({ preventScroll: true });
    }
  }

  function lbStep(delta) {
    const j = S.lbIndex + delta;
    if (j < 0 || j >= S.items.length) return;
    setCursor(j, { show: true });
    openLightbox(j);
  }

  Object.assign(x, { schedInspector, paintInspector, onInspClick, openLightbox });
}
