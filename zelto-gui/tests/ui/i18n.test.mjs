// English at run time: the dictionary itself, the order in which patterns are
// tried, tr's cases, the cache bound, and in Chromium the watcher that
// translates what scripts draw before it is painted and the way back to
// Portuguese. Text from the examined disk must stay as it is.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launch, openPage, shotPath, startServe, started, tempDir, untranslated, WEB_DIR } from './support.mjs';
import { gptImage } from './disk-images.mjs';

// The dictionary as written, entry by entry (an object literal would hide a
// key given twice).
function dictionaryEntries() {
  const text = fs.readFileSync(path.join(WEB_DIR, 'i18n-en.js'), 'utf8');
  const entries = [];
  for (const line of text.split('\n')) {
    if (!/^\s+"/.test(line)) continue;
    const one = JSON.parse('{' + line.trim().replace(/,$/, '') + '}');
    entries.push(...Object.entries(one));
  }
  return entries;
}

test('the dictionary: 760 unique whole texts, 131 with {n}, each English with as many', () => {
  const entries = dictionaryEntries();
  assert.equal(entries.length, 760);
  assert.equal(new Set(entries.map(([k]) => k)).size, 760);
  const count = (s) => s.split('{n}').length - 1;
  assert.equal(entries.filter(([k]) => count(k) > 0).length, 131);
  for (const [k, v] of entries) {
    assert.equal(k, k.trim(), `key not trimmed: ${JSON.stringify(k)}`);
    assert.ok(v.length > 0, `no English for ${k}`);
    assert.equal(count(v), count(k), `{n} count differs: ${k} → ${v}`);
  }
  // The key that holds double quotes of its own is one whole entry.
  assert.ok(entries.some(([k]) => k.startsWith('Crie a imagem do disco primeiro (botão "Criar imagem" ou `zelto image`)')));
});

let browser;
let serve;
before(async () => {
  browser = await launch();
  serve = await startServe({ settingsText: '{"lang": "pt", "ui_lang": "pt"}' });
});
after(async () => {
  await browser.close();
  serve.stop();
});

async function i18n(page, fn, arg) {
  await page.evaluate(async () => {
    window.__i = window.__i || (await import('/i18n.js'));
  });
  return page.evaluate(`(${fn.toString()})(window.__i, ${JSON.stringify(arg === undefined ? null : arg)})`);
}

test('patterns are tried longest first, and tr keeps blanks and translates captured values', async () => {
  const page = await openPage(browser);
  await page.goto(serve.url);
  await started(page);
  const got = await i18n(page, (m) => {
    const order = m.patternOrder();
    const at = (key) => {
      const src = '^' + key.split('{n}').map((p) => p.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('(.+?)') + '$';
      return order.indexOf(src);
    };
    const pt = m.tr('Estado');
    m.setLang('en');
    const cases = [
      '  Estado \n',
      'Página 3 de 10',
      'Dados brutos (hexadecimal) · 1.5 KB',
      'Imagem · 1.5 KB',
      'Metadados · Imagem JPEG',
      '12 selecionados (todos desta vista)',
      '12 selecionados',
      'foto_0001.jpg',
      'Pasta',
      'Lendo metadados NTFS (partição 2)',
      'confiança média',
      'Parou em 42%',
    ].map((t) => m.tr(t));
    return {
      pt,
      cases,
      lens: [order[at('{n} {n} · {n}')].length, order[at('Imagem · {n}')].length],
      before: [
        at('{n} selecionados (todos desta vista)') < at('{n} selecionados'),
        at('Dados brutos (hexadecimal) · {n}') < at('{n} {n} · {n}'),
        at('{n} {n} · {n}') < at('Imagem · {n}'),
      ],
      count: order.length,
      sorted: order.every((s, i) => i === 0 || order[i - 1].length >= s.length),
    };
  });
  assert.equal(got.pt, 'Estado');
  assert.deepEqual(got.cases, [
    '  Status \n',
    'Page 3 of 10',
    'Raw data (hexadecimal) · 1.5 KB',
    'Image · 1.5 KB',
    'Metadata · JPEG image',
    '12 selected (all in this view)',
    '12 selected',
    'foto_0001.jpg',
    'Folder',
    'Reading NTFS metadata (partition 2)',
    'medium confidence',
    'Stopped at 42%',
  ]);
  assert.deepEqual(got.lens, [21, 16]);
  assert.deepEqual(got.before, [true, true, true]);
  assert.equal(got.count, 131);
  assert.equal(got.sorted, true);
});

test('the cache is emptied when it passes 5000 entries, and answers stay the same', async () => {
  const page = await openPage(browser);
  await page.goto(serve.url);
  await started(page);
  const got = await i18n(page, (m) => {
    m.setLang('en');
    const start = m.cacheSize();
    const first = m.tr('Página 1 de 2');
    let n = m.cacheSize();
    for (let i = 0; n < 5001; i++, n = m.cacheSize()) m.tr('arquivo-' + i + '.bin');
    const full = m.cacheSize();
    const next = m.tr('Procurando…');
    const after = m.cacheSize();
    return { start, full, after, first, next, again: m.tr('Página 1 de 2') };
  });
  assert.equal(got.full, 5001);
  // Emptied, then the new text stored alone.
  assert.equal(got.after, 1);
  assert.equal(got.first, 'Page 1 of 2');
  assert.equal(got.next, 'Searching…');
  assert.equal(got.again, 'Page 1 of 2');
});

test('in English, drawn text is translated before paint; evidence stays; switching back restores everything', async () => {
  const page = await openPage(browser);
  await page.goto(serve.url);
  await started(page);
  const got = await i18n(page, async (m) => {
    const main = document.getElementById('main');
    // Drawn while still Portuguese: translated by the switch.
    main.innerHTML =
      '<div id="a"><h2>Sessões</h2><button title="Atualizar lista" aria-label="Atualizar lista">Pausar</button>' +
      '<input id="q" placeholder="Buscar por nome, pasta ou câmera" value="Pasta">' +
      '<ul id="l" class="list" data-empty="Nada salvo ainda"></ul>' +
      '<span class="disk-text">Pasta</span><pre>Estado</pre><code>Pasta</code><span class="mono">Pasta</span>' +
      '<dl><dd>Pasta</dd></dl><textarea>Pasta</textarea><div class="xp-lnm">Pasta</div>' +
      '<div class="xp-cap"><i>Pasta</i></div><div class="db-table">Pasta</div><div class="pv-zip">Pasta</div>' +
      '<div class="hit">Pasta</div><div class="xp-ititle"><span><b>Pasta</b></span></div>' +
      '<div class="disk-text"><b title="Pasta">Pasta</b></div></div>';
    m.setLang('en');
    const read = () => ({
      h2: document.querySelector('#a h2').textContent,
      btn: document.querySelector('#a button').textContent,
      title: document.querySelector('#a button').title,
      aria: document.querySelector('#a button').getAttribute('aria-label'),
      ph: document.getElementById('q').placeholder,
      value: document.getElementById('q').value,
      empty: getComputedStyle(document.getElementById('l'), '::before').content,
      kept: [...document.querySelectorAll('#a .disk-text, #a pre, #a code, #a .mono, #a dd, #a textarea, #a .xp-lnm, #a .xp-cap, #a .db-table, #a .pv-zip, #a .hit, #a .xp-ititle b')].map(
        (e) => e.textContent),
      keptTitle: document.querySelector('#a .disk-text b').title,
      lang: document.documentElement.lang,
    });
    const english = read();

    // Drawn while English is on: translated before the next frame is painted.
    const late = document.createElement('div');
    late.id = 'late';
    late.innerHTML = '<p>Procurando…</p><p>Página 3 de 10</p><img alt="Pré-visualização"><p class="disk-text">Sessões</p>';
    main.append(late);
    const beforePaint = await new Promise((resolve) =>
      requestAnimationFrame(() => resolve([...late.querySelectorAll('p')].map((p) => p.textContent).concat(late.querySelector('img').alt))));
    // A script writes a new Portuguese text into a translated node, and a
    // new attribute value.
    document.querySelector('#a h2').firstChild.data = 'Recentes';
    document.querySelector('#a button').title = 'Configurações';
    await new Promise((r) => requestAnimationFrame(r));
    const rewritten = [document.querySelector('#a h2').textContent, document.querySelector('#a button').title];

    m.setLang('pt');
    const back = read();
    const lateBack = [...late.querySelectorAll('p')].map((p) => p.textContent).concat(late.querySelector('img').alt);
    const rewrittenBack = [document.querySelector('#a h2').textContent, document.querySelector('#a button').title];
    // Drawn while Portuguese again: stays Portuguese (no watcher left).
    const after = document.createElement('p');
    after.textContent = 'Pausar';
    main.append(after);
    await new Promise((r) => requestAnimationFrame(r));
    const stays = after.textContent;
    m.setLang('en');
    const again = [document.querySelector('#a h2').textContent, after.textContent, late.querySelector('p').textContent];
    return { english, beforePaint, rewritten, back, lateBack, rewrittenBack, stays, again };
  });
  const kept = ['Pasta', 'Estado', 'Pasta', 'Pasta', 'Pasta', 'Pasta', 'Pasta', 'Pasta', 'Pasta', 'Pasta', 'Pasta', 'Pasta', 'Pasta'];
  assert.deepEqual(got.english, {
    h2: 'Sessions',
    btn: 'Pause',
    title: 'Refresh list',
    aria: 'Refresh list',
    ph: 'Search by name, folder or camera',
    value: 'Pasta',
    empty: '"Nothing saved yet"',
    kept,
    keptTitle: 'Pasta',
    lang: 'en',
  });
  assert.deepEqual(got.beforePaint, ['Searching…', 'Page 3 of 10', 'Sessões', 'Preview']);
  assert.deepEqual(got.rewritten, ['Recent', 'Settings']);
  assert.deepEqual(got.back, {
    h2: 'Recentes',
    btn: 'Pausar',
    title: 'Configurações',
    aria: 'Atualizar lista',
    ph: 'Buscar por nome, pasta ou câmera',
    value: 'Pasta',
    empty: '"Nada salvo ainda"',
    kept,
    keptTitle: 'Pasta',
    lang: 'pt-BR',
  });
  assert.deepEqual(got.lateBack, ['Procurando…', 'Página 3 de 10', 'Sessões', 'Pré-visualização']);
  assert.deepEqual(got.rewrittenBack, ['Recentes', 'Configurações']);
  assert.equal(got.stays, 'Pausar');
  assert.deepEqual(got.again, ['Recent', 'Pause', 'Searching…']);
  assert.deepEqual(page.errors, []);
});

test('"auto" follows the browser\'s language', async () => {
  const locales = [['pt-BR', 'pt'], ['pt-PT', 'pt'], ['en-GB', 'en'], ['es', 'en']];
  const got = await Promise.all(
    locales.map(async ([locale]) => {
      const context = await browser.newContext({ locale });
      const page = await context.newPage();
      await page.goto(serve.url);
      await started(page);
      const r = await i18n(page, (m) => [m.resolveLang('auto'), m.resolveLang(undefined), m.resolveLang('pt'), m.resolveLang('en')]);
      await context.close();
      return r;
    }));
  assert.deepEqual(got, locales.map(([, want]) => [want, want, 'pt', 'en']));
});

// The core's own failure text for a request, asked through the page's rpc:
// the oracle for what a screen shows of it.
const coreFailure = (page, method, params) =>
  page.evaluate(async ([m, p]) => {
    try {
      await (await import('/app.js')).rpc(m, p);
      return '';
    } catch (e) {
      return e.message;
    }
  }, [method, params]);

// Failures a user meets opening a file or a session carry the system's or a
// parser's English text inside the core's Portuguese sentence: the page
// shows the reason in the interface's language and the system's text apart,
// in parentheses, as the core gave it (the oracle: the core's own answer to
// the same request, asked directly).
test('opening a missing or wrong file or session: the reason in the interface language, the system text after it', async () => {
  const dir = tempDir('zelto-ui-fail-');
  const missing = path.join(dir, 'nao-existe.img');
  const broken = path.join(dir, 'quebrada.json');
  fs.writeFileSync(broken, 'x');
  const page = await openPage(browser);
  try {
    await page.goto(serve.url);
    await started(page);
    const raw = (method, p) => coreFailure(page, method, { path: p });
    const after = (text, p) => text.slice(text.indexOf(p) + p.length).replace(/^[^:]*: /, '');
    const enoent = after(await raw('inspect', missing), missing);
    assert.match(enoent, /^No such file or directory \(os error 2\)$/);
    const parser = after(await raw('session_load', broken), broken);
    assert.match(parser, /^expected value at line 1 column 1$/);
    const shown = async (what, p) => {
      if (what === 'device') {
        await page.evaluate(async (p) => {
          const { imageRecord } = await import('/pages/home.js');
          (await import('/nav.js')).goDevice(imageRecord(p));
        }, p);
        await page.waitForSelector('.notes .notice.bad');
        return page.textContent('.notes .notice.bad');
      }
      await page.evaluate(async (p) => (await import('/pages/home.js')).openRecent({ path: p }), p);
      await page.waitForSelector('#dlg[open] h2');
      const text = await page.$$eval('#dlg[open] p', (ps) => ps.map((x) => x.textContent));
      await page.click('#dlg button[value="ok"]');
      await page.waitForFunction(() => !document.getElementById('dlg').open);
      return text.join(' | ');
    };
    const cases = [
      ['en', 'device', missing, `Could not open the source. The file does not exist (${enoent})`],
      ['en', 'device', dir, 'Could not open the source. Neither a disk image file nor a disk'],
      ['en', 'session', missing, `${missing} | The file does not exist (${enoent})`],
      ['en', 'session', broken, `${broken} | Not a valid Zeltó session (or made by an incompatible version) (${parser})`],
      ['en', 'session', dir, `${dir} | Not a regular file`],
      ['pt', 'device', missing, `Não foi possível abrir a origem. O arquivo não existe (${enoent})`],
      ['pt', 'session', broken, `${broken} | Não é uma sessão do Zeltó válida (ou foi criada por uma versão incompatível) (${parser})`],
    ];
    const got = [];
    for (const [lang, what, p] of cases) {
      await i18n(page, (m, l) => m.setLang(l), lang);
      got.push(await shown(what, p));
    }
    assert.deepEqual(got, cases.map((c) => c[3]));
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// The inspector's metadata heading names the kind the core read ("Metadados
// · Imagem JPEG"): in English both pieces are English, for every kind the
// core's metadata reader can give (read from its source).
test("the metadata heading in English: every kind the core gives, translated beside 'Metadata'", async () => {
  const source = fs.readFileSync(path.join(WEB_DIR, '..', '..', 'zelto-core', 'src', 'meta', 'media.cpp'), 'utf8');
  const kinds = [...source.matchAll(/\.kind = "([^"]+)"/g)].map((m) => m[1]);
  assert.ok(kinds.includes('Imagem JPEG'), kinds.join());
  const en = new Map(dictionaryEntries());
  const page = await openPage(browser);
  try {
    await page.goto(serve.url);
    await started(page);
    await i18n(page, (m) => m.setLang('en'));
    const got = await page.evaluate(async (kinds) => {
      const { metaMarkup } = await import('/pages/explorer.js');
      const { esc } = await import('/app.js');
      const main = document.getElementById('main');
      const out = [];
      for (const kind of kinds) {
        main.innerHTML = `<div class="xp-meta">${metaMarkup({ kind, fields: [['Modelo', 'Canon']] }, false, esc)}</div>`;
        await new Promise((r) => requestAnimationFrame(r));
        out.push(main.querySelector('.xp-mhead').textContent);
      }
      return out;
    }, kinds);
    assert.deepEqual(got, kinds.map((k) => `Metadata · ${en.get(k)}`));
  } finally {
    await page.close();
  }
});

// The labels of the metadata fields the core gives (EXIF, media, PDF,
// Office) are interface texts: each has its English, but for the words both
// languages write alike. A label reaches a field directly, through the
// Office reader's helper, or from a table of PDF keys.
test('every metadata field label the core gives has its English', () => {
  const dir = path.join(WEB_DIR, '..', '..', 'zelto-core', 'src', 'meta');
  const labels = new Set();
  const ways = [/push_field\(md, "([^"]+)"/g, /push_xml\(md, [^,]+, "[^"]+", "([^"]+)"/g, /\{"\/\w+", "([^"]+)"\}/g];
  for (const file of fs.readdirSync(dir).filter((f) => f.endsWith('.cpp'))) {
    const source = fs.readFileSync(path.join(dir, file), 'utf8');
    for (const way of ways) for (const m of source.matchAll(way)) labels.add(m[1]);
  }
  for (const l of ['Foto tirada em', 'Digitalizada em', 'Gerado por', 'Criado em', 'Modificado em', 'Empresa']) assert.ok(labels.has(l), l);
  const en = new Map(dictionaryEntries());
  const alike = new Set(['ISO', 'Altitude', 'Copyright', 'Software']);
  assert.deepEqual([...labels].filter((l) => !en.has(l) && !alike.has(l)), []);
});

// The notes on found files and the warnings the readers and the scan give
// are the core's texts, shown on the inspector, the lightbox and the scan
// page: in English each comes out English. Fixed texts are read from the
// core's source (every text constant of the file-system readers, the
// formats and the scan, and the literals they give as notes or warnings);
// texts the core builds with values are built here as the core builds them.
// A constant that begins with "; " follows another note; one that begins
// with a blank follows a count.
test('every note and warning the core gives comes out in English', async () => {
  const src = path.join(WEB_DIR, '..', '..', 'zelto-core', 'src');
  const walk = (d) => fs.readdirSync(d, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? walk(path.join(d, e.name)) : [path.join(d, e.name)]));
  const literal = (text) => [...text.matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((x) => JSON.parse(`"${x[1]}"`)).join('');
  const fixed = new Set();
  for (const dir of ['fs', 'formats', 'scan', 'assemble']) {
    for (const file of walk(path.join(src, dir)).filter((f) => /\.(cpp|hpp)$/.test(f))) {
      const source = fs.readFileSync(file, 'utf8');
      for (const m of source.matchAll(/constexpr [^=;()]*?\b(k\w+)\s*=\s*((?:"(?:[^"\\]|\\.)*"\s*)+);/g)) {
        const text = literal(m[2]);
        // Sentences only (not marks). A folder's name is part of the paths
        // the recovery writes: it stays as the core gives it.
        if (/\p{Ll}{3,} \p{Ll}/u.test(text) && !/Folder/.test(m[1])) fixed.add(text);
      }
      for (const m of source.matchAll(/(?:warnings\.(?:push|emplace)_back\(|note = )("(?:[^"\\]|\\.)*")[);]/g)) fixed.add(literal(m[1]));
    }
  }
  const note = 'inode XFS liberado; lista de extents recuperada do próprio inode';
  const texts = [...fixed].map((t) => (t.startsWith('; ') ? note + t : t.startsWith(' ') ? '3' + t : t));
  assert.ok(texts.includes('sem rodapé/estrutura completa: pode estar truncado') && texts.length > 40, texts.join('\n'));
  // Built with values, as the core builds them, with the English expected.
  const built = [
    ['recuperado do inode do ext4', 'recovered from the ext4 inode'],
    ['recuperado do diário do ext4', 'recovered from the ext4 journal'],
    ['3 de 10 blocos já foram reaproveitados por outros arquivos', '3 of 10 blocks were already reused by other files'],
    [`${note}; tamanho exato perdido: usando todos os blocos`, 'freed XFS inode; extent list recovered from the inode itself; exact size lost: using all blocks'],
    ['arquivo possivelmente fragmentado: ordem dos clusters presumida; nome incompleto: o resto das entradas do diretório se perdeu',
      'file possibly fragmented: cluster order presumed; incomplete name: the rest of the directory entries was lost'],
    ['Um trecho em que a imagem não tem dados gravados (2097152 bytes, 2.0 MB, a partir da posição 6291456) foi pulado pela busca por assinatura: ele se lê como zeros e não contém arquivos.',
      'A range where the image holds no data (2097152 bytes, 2.0 MB, from offset 6291456) was skipped by the signature search: it reads as zeros and holds no files.'],
    ['2 trechos em que a imagem não tem dados gravados (4194304 bytes ao todo, 4.0 MB, o primeiro na posição 8388608) foram pulados pela busca por assinatura: eles se leem como zeros e não contêm arquivos.',
      '2 ranges where the image holds no data (4194304 bytes in all, 4.0 MB, the first at offset 8388608) were skipped by the signature search: they read as zeros and hold no files.'],
    ['NTFS: um trecho da MFT não pôde ser lido (4096 bytes a partir da posição 1048576, 4 registros) e foi ignorado; arquivos apagados registrados nele podem não aparecer.',
      'NTFS: a range of the MFT could not be read (4096 bytes from offset 1048576, 4 records) and was skipped; deleted files recorded in it may not appear.'],
    ['FAT: o volume vai além do fim da origem; faltam 1.0 MB (1048576 bytes). A imagem parece incompleta: arquivos nessa parte não podem ser recuperados.',
      'FAT: the volume goes past the end of the source; 1.0 MB (1048576 bytes) are missing. The image seems incomplete: files in that part cannot be recovered.'],
    ['APFS: o volume "Dados" está cifrado (FileVault); os arquivos só são legíveis com a chave, então use a varredura por assinatura apenas se o volume já estiver aberto.',
      'APFS: the volume "Dados" is encrypted (FileVault); its files can only be read with the key, so use the signature scan only if the volume is already unlocked.'],
  ];
  const page = await openPage(browser);
  try {
    await page.goto(serve.url);
    await started(page);
    const got = await i18n(page, (m, all) => {
      m.setLang('en');
      const out = all.map((t) => m.tr(t));
      m.setLang('pt');
      return out;
    }, [...texts, ...built.map((b) => b[0])]);
    assert.deepEqual(texts.filter((t, i) => got[i] === t), []);
    assert.deepEqual(got.slice(texts.length), built.map((b) => b[1]));
  } finally {
    await page.close();
  }
});

// The device page in each of its states, the kind of an image file opened
// from the sidebar ("Imagem") and the scan options' examples included: in
// English no interface text stays Portuguese.
test('the device page in English: no interface text left in Portuguese, in any of its states', async () => {
  const image = gptImage();
  const page = await openPage(browser, { viewport: { width: 1180, height: 780 } });
  try {
    await page.goto(serve.url);
    await started(page);
    const open = (record) => async () => {
      await page.evaluate(async (r) => {
        const { imageRecord } = await import('/pages/home.js');
        await (await import('/nav.js')).goDevice(r.path ? r : imageRecord(r.image));
      }, record);
      // The health answer comes on its own after the page is drawn.
      await page.waitForSelector('#healthArea section');
    };
    const states = {
      'a missing image file': open({ image: '/nao/existe.img' }),
      'an image file with its partitions': open({ image }),
      'a mounted SSD with TRIM': open({ path: image, name: 'sdz', kind: 'SSD', size: 52428800, readable: true, mounted_at: ['/media/x'], trim: true }),
      'a disk the process may not read': open({ path: '/dev/zelto-nao-existe', name: 'sdy', kind: 'HD', size: 1e9, readable: false, mounted_at: [] }),
      'the map of every kind of partition, a failing health report': async () => {
        await open({ image })();
        await page.evaluate(async () => {
          const { S } = await import('/app.js');
          const device = await import('/pages/device.js');
          S.layout = {
            size: 4e9,
            table: 'gpt',
            partitions: [
              { index: 0, start: 1048576, len: 1e9, fs: 'ntfs', label: '', lost: true },
              { index: 1, start: 1.1e9, len: 1e9, fs: 'bitlocker', encrypted: 'bitlocker' },
              { index: 2, start: 2.2e9, len: 1e9, fs: 'unknown' },
            ],
            gaps: [{ start: 3.3e9, len: 6e8 }],
            warnings: [],
          };
          device.renderDevice(null);
          S.health = {
            available: true,
            status: 'failing',
            summary: 'Este disco mostra sinais sérios de defeito.',
            health_pct: 40,
            temperature_c: 55,
            power_on_hours: 12345,
            power_cycles: 12,
            host_reads: 1e12,
            host_writes: 2e12,
            details: [['Setores realocados', '12']],
            advice: [],
            attributes: [{ id: '5', name: 'Reallocated_Sector_Ct', value: 90, worst: 90, thresh: 10, raw: '12', status: 'failing' }],
          };
          device.paintHealth();
        });
      },
      'the line shown while the source opens': async () => {
        // The source's answer never comes (the page's own request is held),
        // so the line stays.
        await page.evaluate(async () => {
          if (!window.__held) {
            const send = window.fetch;
            window.fetch = (url, init) => (/\/rpc\/inspect$/.test(String(url)) ? new Promise(() => {}) : send(url, init));
            window.__held = true;
          }
          const { imageRecord } = await import('/pages/home.js');
          (await import('/nav.js')).goDevice(imageRecord('/casos/lento.img'));
        });
        await page.waitForSelector('#main .page > p.muted');
      },
    };
    // A partition without a label is named in the map by the page's own
    // word, in the interface's language; a label is the disk's own.
    await i18n(page, (m) => m.setLang('en'));
    await states['the map of every kind of partition, a failing health report']();
    const named = await page.$$eval('.diskmap .seg b', (bs) => bs.map((b) => b.textContent));
    await i18n(page, (m) => m.setLang('pt'));
    // (The last state holds the page's requests for the source: it goes last.)
    const left = {};
    for (const [state, draw] of Object.entries(states)) {
      const texts = await untranslated(page, '#main, #sidebar', draw);
      if (texts.length) left[state] = texts;
    }
    assert.deepEqual(named, ['NTFS', '🔒 BitLocker', 'Unknown', 'Unpartitioned']);
    await page.screenshot({ path: shotPath('device-english.png'), fullPage: true });
    assert.deepEqual(left, {});
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
  }
});

// Failures toasted by the screens follow the rule of the device page's
// notice: a failure to open the source, or the core's form of a failed read
// or write ("erro de E/S: <system text> (os error N)"), says its reason in
// the interface's language with the system's text after it, in parentheses;
// any other failure is the core's text whole (translated as the dictionary
// has it). The oracle: the core's own answer to the same request, asked
// directly. A long text wraps inside the toast's box, never under its
// rounded corners.
test('failure toasts: the reason in the interface language, the system text after it, a long one readable', async () => {
  const dir = tempDir('zelto-ui-toast-');
  const missing = path.join(dir, 'nao-existe.img');
  const unwritable = '/proc/zelto-nao-grava.csv';
  const page = await openPage(browser, { viewport: { width: 1180, height: 780 } });
  try {
    await page.goto(serve.url);
    await started(page);
    const raw = (method, p) => coreFailure(page, method, p);
    const job = await page.evaluate(async (p) => (await (await import('/app.js')).rpc('scan_start', { path: p, options: { mode: 'quick' } })).job, gptImage());
    const enoent = (await raw('hash_start', { path: missing })).slice(`Não foi possível abrir ${missing}: `.length);
    assert.match(enoent, /^No such file or directory \(os error 2\)$/);
    const io = await raw('export_csv', { job, path: unwritable, query: {} });
    assert.match(io, /^erro de E\/S: (.*\(os error \d+\))$/);
    const ioSystem = io.slice('erro de E/S: '.length);
    // The export was a write: /proc takes no new file (ENOENT), which is no
    // missing file.
    const ioReason = {
      2: ['A pasta não existe ou não aceita arquivos novos', 'The folder does not exist or does not take new files'],
      13: ['Sem permissão de escrita', 'No permission to write'],
    }[/os error (\d+)/.exec(io)[1]];
    assert.ok(ioReason, io);

    const toastOf = async (act) => {
      await page.evaluate(() => document.getElementById('toast').classList.remove('show'));
      await act();
      await page.waitForSelector('#toast.show');
      return page.textContent('#toast');
    };
    // The device page of a missing file disables its buttons: the action
    // is started as its button would start it.
    const onDevice = async (start) => {
      await page.evaluate(async ([p, start]) => {
        const { imageRecord } = await import('/pages/home.js');
        await (await import('/nav.js')).goDevice(imageRecord(p));
        const app = await import('/app.js');
        const device = await import('/pages/device.js');
        if (start === 'hash') app.startHash();
        else device.startScan(device.scanOptions('deep'));
      }, [missing, start]);
    };
    const onScan = async () => {
      await page.evaluate(async (j) => (await import('/nav.js')).goJob({ job: j, target: 'gpt.img', label: 'gpt.img' }), job);
      await page.waitForSelector('.done-bar [data-act="csv"]', { timeout: 60000 });
      await page.click('.done-bar [data-act="csv"]');
      await page.waitForSelector('#dlg[open] input');
      await page.fill('#dlg input', unwritable);
      await page.click('#dlg button[value="ok"]');
    };
    const cases = [
      ['pt', () => onDevice('hash'), `Não foi possível abrir a origem. O arquivo não existe (${enoent})`],
      ['en', () => onDevice('hash'), `Could not open the source. The file does not exist (${enoent})`],
      ['en', onScan, `I/O error: ${ioReason[1]} (${ioSystem})`],
      ['pt', onScan, `erro de E/S: ${ioReason[0]} (${ioSystem})`],
      ['en', () => page.evaluate(async () => (await import('/nav.js')).goJob({ job: 'j999', target: 'x', label: 'x' })), 'job j999 does not exist'],
    ];
    const got = [];
    for (const [lang, act] of cases) {
      await i18n(page, (m, l) => m.setLang(l), lang);
      got.push(await toastOf(act));
      await page.evaluate(() => document.getElementById('dlg').open && document.getElementById('dlg').close());
    }
    assert.deepEqual(got, cases.map((c) => c[2]));
    // A scan that could not start says the same in its dialog, and only there.
    await i18n(page, (m) => m.setLang('en'));
    await page.evaluate(() => document.getElementById('toast').classList.remove('show'));
    await onDevice('deep');
    await page.waitForSelector('#dlg[open] p');
    assert.equal(await page.textContent('#dlg[open] p'), cases[1][2]);
    // No toast says it: on a busy machine a late answer of the page before
    // (the missing job's) may still toast its own text meanwhile.
    const toasted = await page.evaluate(() => {
      const t = document.getElementById('toast');
      return t.classList.contains('show') ? t.textContent : '';
    });
    assert.ok(!toasted.includes('Could not open the source'), toasted);
    await page.evaluate(() => document.getElementById('dlg').close());

    // A long text from the core: every line of it inside the toast's rounded
    // box, at least 4 px from its edge, and the box inside the window.
    const long = `Sem permissão para ler ${'/dev/disk/by-id/usb-Fabricante_Modelo_Muito_Longo_0123456789ABCDEF-0:0'}. Discos exigem privilégios de administrador: no Linux/macOS rode com sudo; no Windows, execute como administrador.`;
    for (const lang of ['pt', 'en']) {
      await i18n(page, (m, l) => m.setLang(l), lang);
      await toastOf(() => page.evaluate(async (t) => (await import('/app.js')).toastFailure(t), long));
      await page.waitForFunction(() => getComputedStyle(document.getElementById('toast')).opacity === '1');
      await page.screenshot({ path: shotPath(`toast-long-${lang}.png`) });
      const fit = await page.evaluate(() => {
        const el = document.getElementById('toast');
        const box = el.getBoundingClientRect();
        const r = Math.min(parseFloat(getComputedStyle(el).borderTopLeftRadius), box.height / 2, box.width / 2);
        // How far a point lies inside the rounded box (negative: outside).
        const depth = (x, y) => {
          const cx = Math.min(Math.max(x, box.left + r), box.right - r);
          const cy = Math.min(Math.max(y, box.top + r), box.bottom - r);
          const edge = Math.min(x - box.left, box.right - x, y - box.top, box.bottom - y);
          return cx === x || cy === y ? edge : r - Math.hypot(x - cx, y - cy);
        };
        const range = document.createRange();
        range.selectNodeContents(el);
        const lines = [...range.getClientRects()];
        const least = Math.min(...lines.flatMap((l) => [depth(l.left, l.top), depth(l.right, l.top), depth(l.left, l.bottom), depth(l.right, l.bottom)]));
        return { lines: lines.length, least, inWindow: box.left >= 0 && box.right <= innerWidth, text: el.textContent };
      });
      assert.ok(fit.lines >= 3 && fit.least >= 4 && fit.inWindow, `${lang}: ${JSON.stringify(fit)}`);
    }
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// The text search page (running, with hits, with none) and the failure
// dialogs a user meets (a refused recovery, a job that ends in error, a
// refused source), each drawn in both languages: no interface text stays
// Portuguese in English. The hits' rows are the disk's own and stay out.
test('the search results page and the failure dialogs in English: no interface text left in Portuguese', async () => {
  const dir = tempDir('zelto-ui-sweep-');
  const plain = path.join(dir, 'arquivo');
  fs.writeFileSync(plain, 'x');
  const image = gptImage();
  const page = await openPage(browser, { viewport: { width: 1180, height: 780 } });
  // Every wait of this test gets a minute: a loaded machine is slow.
  page.setDefaultTimeout(60000);
  const rpc = (method, params) => page.evaluate(async ([m, p]) => (await import('/app.js')).rpc(m, p), [method, params]);
  const ended = (job) =>
    page.waitForFunction(async (j) => (await (await import('/app.js')).rpc('status', { job: j })).status !== 'running', job, { timeout: 60000, polling: 200 });
  try {
    await page.goto(serve.url);
    await started(page);
    const hits = (await rpc('search_start', { path: image, terms: ['leia-me'], ignore_case: true, utf16: true })).job;
    const none = (await rpc('search_start', { path: image, terms: ['zqxjzqxj'], ignore_case: true, utf16: true })).job;
    const scanJob = (await rpc('scan_start', { path: image, options: { mode: 'quick' } })).job;
    const imageJob = (await rpc('image_start', { path: image, dest: plain, format: { kind: 'raw' } })).job;
    for (const j of [hits, none, scanJob, imageJob]) await ended(j);
    const close = () => page.evaluate(() => document.getElementById('dlg').open && document.getElementById('dlg').close());
    const searchPage = (job, terms, title) => async () => {
      await close();
      await page.evaluate(async ([j, t]) => (await import('/app.js')).openSearch(j, t), [job, terms]);
      await page.waitForFunction((t) => new RegExp(t).test(document.getElementById('shTitle')?.textContent || ''), title.source, { timeout: 60000 });
    };
    const dialogOf = (open) => async () => {
      await close();
      await open();
      await page.waitForSelector('#dlg[open] menu');
    };
    const states = {
      'search with hits': [searchPage(hits, ['leia-me'], /^[1-9][\d.,]* (ocorrências?|occurrences?)$/), '#main'],
      'search without hits': [searchPage(none, ['zqxjzqxj'], /^0 (ocorrências|occurrences)$/), '#main'],
      // A search still running: its status answered as running, its hits so far.
      'search running': [
        async () => {
          await page.route('**/rpc/status', (route) =>
            route.fulfill({ contentType: 'application/json', body: JSON.stringify({ id: none, kind: 'search', status: 'running', progress: { phase: '', done: 30, total: 100 }, error: null }) }));
          try {
            await searchPage(none, ['zqxjzqxj'], /Procurando…|Searching…/)();
            await page.waitForSelector('#shProg [data-stop]');
          } finally {
            await page.unroute('**/rpc/status');
          }
        },
        '#main',
      ],
      'recovery refused': [
        dialogOf(async () => {
          await page.evaluate(async (j) => {
            const app = await import('/app.js');
            app.S.job = j;
            app.recover({ ids: [1] });
          }, scanJob);
          await page.waitForSelector('#dlg[open] input[name="dest"]');
          await page.fill('#dlg input[name="dest"]', path.join(plain, 'dentro'));
          await page.click('#dlg button[value="ok"]');
          await page.waitForFunction(() => /Não foi possível recuperar|Could not recover/.test(document.querySelector('#dlg[open] h2')?.textContent || ''), null, { timeout: 60000 });
        }),
        '#dlg',
      ],
      'a job that ended in error': [
        dialogOf(async () => {
          await page.evaluate(async (j) => (await import('/app.js')).watchAux(j, 'Criando imagem', () => ''), imageJob);
          await page.waitForSelector('#dlg[open] .notice.bad', { timeout: 60000 });
        }),
        '#dlg',
      ],
      'a source refused': [
        dialogOf(async () => {
          await page.evaluate(async (j) => {
            const app = await import('/app.js');
            app.S.job = j;
            app.S.status = await app.rpc('status', { job: j });
            (await import('/pages/scan.js')).chooseSource();
          }, scanJob);
          await page.waitForSelector('#dlg[open] #srcPath');
          await page.fill('#dlg #srcPath', plain);
          await page.click('#dlg button[value="ok"]');
          await page.waitForFunction(() => /Não foi possível usar essa origem|Could not use that source/.test(document.querySelector('#dlg[open] h2')?.textContent || ''), null, { timeout: 60000 });
        }),
        '#dlg',
      ],
    };
    const left = {};
    for (const [state, [draw, where]] of Object.entries(states)) {
      const texts = await untranslated(page, where, async (lang) => {
        await draw();
        await page.screenshot({ path: shotPath(`sweep-${state.replace(/ /g, '-')}-${lang}.png`) });
      });
      if (texts.length) left[state] = texts;
    }
    assert.deepEqual(left, {});
    // The heading of the hits' table lies beside rows kept out of the
    // translation (the sweep above leaves those out): it is English too.
    await i18n(page, (m) => m.setLang('en'));
    await states['search with hits'][0]();
    assert.deepEqual(await page.$$eval('#hits .hit-head b', (bs) => bs.map((b) => b.textContent)), ['Offset', 'Partition', 'Encoding', 'Context']);
    assert.equal(await page.$eval('#main .page > p', (p) => p.textContent), 'Terms: leia-me');
    // The window's own file chooser gets its title and buttons in the
    // interface's language from the page.
    const picker = await page.evaluate(async () => {
      const { pickerOptions } = await import('/app.js');
      return [pickerOptions({ directory: true, multiple: false }), pickerOptions({ filters: [{ name: 'Sessão do Zeltó', extensions: ['json'] }] })];
    });
    assert.deepEqual(picker, [
      { directory: true, multiple: false, title: 'Choose folder', cancelLabel: 'Cancel', acceptLabel: 'Choose' },
      { filters: [{ name: 'Zeltó session', extensions: ['json'] }], title: 'Open', cancelLabel: 'Cancel', acceptLabel: 'Open' },
    ]);
    await i18n(page, (m) => m.setLang('pt'));
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
