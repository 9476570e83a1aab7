// The device page's disk image, source hashes and text search in Chromium
// against a real `zelto serve`: the image and its SHA-256 against sha256sum,
// the hashes against md5sum/sha1sum/sha256sum, the search page over a file
// with planted words (markup among them, shown as text), and hits naming the
// found file that holds them after a scan, opened in the explorer. A route
// mock stands in for the core only for unreadable sectors, which a file
// cannot have, and for file names made of markup, which FAT cannot hold.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { launch, openPage, startServe, started, shotPath, tempDir, cachedFixture, GUI_DIR, HOSTILE } from './support.mjs';
import { gptImage } from './disk-images.mjs';
import { photoDisk, scan } from './explorer_support.mjs';

let browser;
let serve;
let tmp;
before(async () => {
  browser = await launch();
  serve = await startServe();
  tmp = tempDir('zelto-ui-img-');
});
after(async () => {
  await browser.close();
  serve.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
});

const sum = (tool, file) => execFileSync(tool, [file]).toString().split(' ')[0];

async function fresh() {
  const page = await openPage(browser);
  await page.goto(serve.url);
  await started(page);
  return page;
}

async function openImage(page, file) {
  await page.click('#openImageBtn');
  await page.fill('#dlg input[name="value"]', file);
  await page.click('#dlg button[value="ok"]');
  await page.waitForSelector('#goImage:not([disabled])');
}

// Waits for the progress dialog's end and answers its title and text.
async function dialogEnd(page) {
  await page.waitForFunction(() => {
    const h = document.querySelector('#dlg[open] h2');
    return h && ['Pronto', 'Interrompido', 'Algo deu errado'].includes(h.textContent);
  }, null, { timeout: 60000 });
  return page.evaluate(() => ({
    title: document.querySelector('#dlg h2').textContent,
    text: document.querySelector('#dlg form').textContent,
    codes: [...document.querySelectorAll('#dlg code')].map((c) => c.textContent),
    notice: document.querySelector('#dlg .notice') ? document.querySelector('#dlg .notice').textContent : null,
    dd: [...document.querySelectorAll('#dlg dd')].map((d) => d.textContent),
  }));
}

test('an E01 image from the device page: the form, the job, "Imagem salva em …" with the SHA-256 of sha256sum', async () => {
  const page = await fresh();
  const img = gptImage();
  await openImage(page, img);
  await page.click('#goImage');
  await page.waitForSelector('#dlg[open] select[name="format"]');
  const form = await page.evaluate(() => ({
    title: document.querySelector('#dlg h2').textContent,
    labels: [...document.querySelectorAll('#dlg .field > span')].map((s) => s.textContent),
    dest: document.querySelector('#dlg input[name="dest"]').value,
    options: [...document.querySelectorAll('#dlg option')].map((o) => [o.value, o.textContent]),
    format: document.querySelector('#dlg select').value,
  }));
  assert.equal(form.title, 'Criar imagem do disco');
  assert.deepEqual(form.labels, ['Arquivo de destino', 'Formato da imagem', 'Número do caso (E01/AFF4)', 'Examinador (E01/AFF4)']);
  assert.ok(form.dest.endsWith('/disco-zelto.img'), form.dest);
  assert.deepEqual(form.options, [
    ['raw', 'Bruta (.img)'],
    ['e01', 'Expert Witness (.E01, com hash e metadados)'],
    ['aff4', 'AFF4 (.aff4)'],
  ]);
  assert.equal(form.format, 'raw');
  const dest = path.join(tmp, 'prova.E01');
  await page.fill('#dlg input[name="dest"]', dest);
  await page.selectOption('#dlg select[name="format"]', 'e01');
  await page.fill('#dlg input[name="case"]', '  2024/17 ');
  await page.fill('#dlg input[name="examiner"]', HOSTILE[0]);
  await page.screenshot({ path: shotPath('image-form.png') });
  await page.click('#dlg button[value="ok"]');
  const end = await dialogEnd(page);
  assert.equal(end.title, 'Pronto', end.text);
  const sha = sum('sha256sum', img);
  assert.deepEqual(end.codes, [dest, sha]);
  assert.match(end.text, /^ProntoImagem salva em .* \(50\.0 MB\)\.SHA-256: [0-9a-f]{64}Nenhum setor ruim encontrado\.Fechar$/);
  await page.screenshot({ path: shotPath('image-done.png') });
  const starts = page.rpcLog.filter((r) => r.method === 'image_start').map((r) => r.params);
  assert.deepEqual(starts, [{ path: img, dest, format: { kind: 'e01', case_number: '2024/17', examiner: HOSTILE[0] } }]);
  // ewf-tools read the set back as the source.
  const info = execFileSync('ewfinfo', [path.join(tmp, 'prova.E01')]).toString();
  assert.ok(info.includes(HOSTILE[0]), info);
  assert.ok(fs.existsSync(path.join(tmp, 'prova.map.json')));
  assert.deepEqual(page.errors, []);
});

test('unreadable sectors: the warning with their count; an existing name ends the job with the writer\'s text', async () => {
  const page = await fresh();
  const img = gptImage();
  await openImage(page, img);
  // A file has no bad sectors: the finished job's status is the core's answer for a disk that had two.
  await page.route('**/rpc/status', async (route) => {
    const params = JSON.parse(route.request().postData());
    if (!params.job) return route.continue();
    return route.fulfill({
      json: {
        status: 'done',
        progress: { phase: 'Criando imagem do disco', done: 10, total: 10 },
        report: { bytes: 52428800, sha256: 'ab'.repeat(32), md5: '', sha1: '', bad_ranges: [[1024, 1024], [4096, 512]], cancelled: false },
      },
    });
  });
  await page.click('#goImage');
  await page.fill('#dlg input[name="dest"]', path.join(tmp, 'ruim.img'));
  await page.click('#dlg button[value="ok"]');
  const end = await dialogEnd(page);
  assert.equal(end.notice, '2 trecho(s) ilegível(is) foram preenchidos com zeros. Veja o mapa de erros ao lado da imagem.');
  assert.ok(!end.text.includes('Nenhum setor ruim'));
  await page.screenshot({ path: shotPath('image-bad-sectors.png') });
  await page.unroute('**/rpc/status');
  await page.click('#dlg button');
  // An existing name is never opened: the job ends with the writer's text.
  fs.writeFileSync(path.join(tmp, 'existe.img'), 'x');
  await page.click('#goImage');
  await page.fill('#dlg input[name="dest"]', path.join(tmp, 'existe.img'));
  await page.click('#dlg button[value="ok"]');
  await page.waitForFunction(() => document.querySelector('#dlg[open] h2') && document.querySelector('#dlg h2').textContent === 'Algo deu errado');
  const err = await page.textContent('#dlg .notice');
  assert.ok(err.startsWith('não foi possível criar ' + path.join(tmp, 'existe.img')), err);
  assert.equal(fs.readFileSync(path.join(tmp, 'existe.img'), 'utf8'), 'x');
  assert.deepEqual(page.errors, []);
});

test('source hashes: the three digests of the tools, kept for that path only; a stopped job keeps the earlier set', async () => {
  const page = await fresh();
  const img = gptImage();
  await openImage(page, img);
  await page.click('#goHash');
  const end = await dialogEnd(page);
  assert.equal(end.title, 'Pronto');
  assert.deepEqual(end.dd, [sum('md5sum', img), sum('sha1sum', img), sum('sha256sum', img)]);
  assert.deepEqual(end.codes, [img]);
  assert.ok(end.text.includes('Eles serão incluídos nos relatórios gerados nesta sessão.'));
  await page.screenshot({ path: shotPath('hash-done.png') });
  const kept = () => page.evaluate(async () => (await import('/app.js')).S.sourceHashes);
  assert.deepEqual(await kept(), { md5: end.dd[0], sha1: end.dd[1], sha256: end.dd[2], path: img });
  await page.click('#dlg button');

  // Another source whose hashing is stopped: nothing kept, no list, no note.
  const other = path.join(tmp, 'outro.img');
  fs.writeFileSync(other, Buffer.alloc(1 << 20, 7));
  await openImage(page, other);
  await page.route('**/rpc/status', async (route) => {
    const params = JSON.parse(route.request().postData());
    if (!params.job) return route.continue();
    return route.fulfill({ json: { status: 'stopped', progress: { phase: 'Calculando hashes da origem', done: 0, total: 1 }, report: null } });
  });
  await page.click('#goHash');
  const stopped = await dialogEnd(page);
  assert.equal(stopped.title, 'Interrompido');
  assert.deepEqual(stopped.dd, []);
  assert.ok(!stopped.text.includes('relatórios'));
  assert.equal((await kept()).path, img);
  await page.unroute('**/rpc/status');
  assert.deepEqual(page.rpcLog.filter((r) => r.method === 'hash_start').map((r) => r.params), [{ path: img }, { path: other }]);
  assert.deepEqual(page.errors, []);
});

// Two ewfacquire acquisitions of disks of the same size, and the first set
// with its third file taken from the other (zelto-core/tests/ewf).
function acquisitions() {
  const script = path.resolve(GUI_DIR, '..', 'zelto-core/tests/ewf/make_acquisitions.sh');
  const digest = createHash('sha256').update(fs.readFileSync(script)).digest('hex').slice(0, 12);
  return cachedFixture('ewf-acquisitions-' + digest, (dir, out) => execFileSync('sh', [script, out]));
}

test('source hashes of an E01 set: whether the digests it stores match, as ewfverify says', async () => {
  const folder = acquisitions();
  const stored = [sum('md5sum', path.join(folder, 'a.raw')), sum('sha1sum', path.join(folder, 'a.raw'))];
  const page = await fresh();
  for (const [set, verdict, word] of [['whole', 'SUCCESS', 'confere'], ['swapped', 'FAILURE', 'não confere']]) {
    const e01 = path.join(folder, set, 'img.E01');
    let verify = '';
    try {
      verify = execFileSync('ewfverify', ['-q', e01], { stdio: ['ignore', 'pipe', 'pipe'] }).toString();
    } catch (e) {
      verify = e.stdout.toString();
    }
    assert.ok(verify.includes('ewfverify: ' + verdict), verify);
    await openImage(page, e01);
    await page.click('#goHash');
    const end = await dialogEnd(page);
    assert.equal(end.title, 'Pronto');
    assert.ok(end.text.includes('Hashes gravados na imagem: ' + word), end.text);
    assert.deepEqual(end.dd.slice(3), stored);
    assert.equal(end.dd[0] === stored[0], word === 'confere');
    if (set === 'swapped') await page.screenshot({ path: shotPath('hash-stored-mismatch.png') });
    await page.click('#dlg button');
  }
  assert.deepEqual(page.errors, []);
});

// A raw file without partitions: 1500 planted "zeltoword", words with
// pattern characters, and markup.
function searchImage() {
  const file = path.join(tmp, 'busca.img');
  const parts = [];
  for (let i = 0; i < 1500; i++) parts.push(Buffer.alloc(300, 0), Buffer.from('zeltoword'));
  parts.push(Buffer.alloc(300, 0), Buffer.from('custo R&D em a.b e [x] &amp; lt'));
  parts.push(Buffer.alloc(300, 0), Buffer.from('nota ' + HOSTILE[0] + ' fim'));
  parts.push(Buffer.alloc(4096, 0));
  fs.writeFileSync(file, Buffer.concat(parts));
  return file;
}

async function search(page, text) {
  await page.fill('#srchTerms', text);
  await page.click('#goSearch');
  await page.waitForSelector('#shTitle');
  await page.waitForFunction(() => document.querySelector('#shTitle') && document.querySelector('#shTitle').textContent !== 'Procurando…', null, { timeout: 60000 });
  return page.evaluate(() => ({
    title: document.querySelector('#shTitle').textContent,
    terms: [...document.querySelectorAll('#main .page > p code')].map((c) => c.textContent),
    rows: document.querySelectorAll('#hits .hit:not(.head)').length,
    first: [...document.querySelectorAll('#hits .hit:not(.head)')].slice(0, 3).map((r) => ({
      cells: [...r.children].map((c) => c.textContent),
      title: r.firstElementChild.title,
      marks: [...r.querySelectorAll('mark')].map((m) => m.textContent),
    })),
    files: [...document.querySelectorAll('#hits .hit:not(.head)')].map((r) => {
      const b = r.querySelector('.hit-file');
      return b ? b.textContent : null;
    }),
    empty: document.querySelector('#hits .empty') ? document.querySelector('#hits').textContent : null,
    made: document.querySelectorAll('#main img, #main svg').length,
    pwned: window.__pwned === undefined ? null : window.__pwned,
  }));
}

test('text search: terms split at commas, 1500 hits with 1000 rows, "fora", literal marks, markup as text', async () => {
  const page = await fresh();
  const file = searchImage();
  await openImage(page, file);
  // No term: a toast and the focus in the field.
  await page.fill('#srchTerms', ' , ,');
  await page.click('#goSearch');
  await page.waitForSelector('#toast.show');
  assert.equal(await page.textContent('#toast'), 'Digite pelo menos um termo.');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'srchTerms');

  const many = await search(page, ',zeltoword,, nada,');
  assert.deepEqual(page.rpcLog.filter((r) => r.method === 'search_start').map((r) => r.params),
    [{ path: file, terms: ['zeltoword', 'nada'], ignore_case: true, utf16: true }]);
  assert.equal(many.title, '1.500 ocorrências');
  assert.deepEqual(many.terms, ['zeltoword', 'nada']);
  assert.equal(many.rows, 1000);
  assert.equal(many.first[0].cells[0], '300');
  assert.equal(many.first[0].title, '300 bytes (0x12c)');
  assert.equal(many.first[0].cells[1], 'fora');
  assert.equal(many.first[0].cells[2], 'UTF-8');
  assert.deepEqual(many.first[0].marks, ['zeltoword']);
  await page.screenshot({ path: shotPath('search-many.png') });

  await openImage(page, file);
  const literal = await search(page, 'a.b, [x], &, amp');
  const row = literal.first.find((r) => r.cells[3].includes('R&D'));
  assert.ok(row, JSON.stringify(literal.first));
  // "&" marks the ampersands; "amp" marks only the text "amp", never inside an escape.
  assert.deepEqual(row.marks, ['&', 'a.b', '[x]', '&', 'amp']);
  await page.screenshot({ path: shotPath('search-literal.png') });

  await openImage(page, file);
  const hostile = await search(page, 'onerror');
  assert.equal(hostile.title, '1 ocorrência');
  assert.ok(hostile.first[0].cells[3].includes(HOSTILE[0]), hostile.first[0].cells[3]);
  assert.equal(hostile.made, 0);
  assert.equal(hostile.pwned, null);
  await page.screenshot({ path: shotPath('search-hostile.png') });

  // While the job runs: the bar, the count so far and "Parar", which stops the job.
  await openImage(page, file);
  await page.route('**/rpc/status', async (route) => {
    const params = JSON.parse(route.request().postData());
    if (!params.job) return route.continue();
    return route.fulfill({ json: { status: 'running', progress: { phase: 'Procurando texto no disco', done: 37, total: 100 }, report: null } });
  });
  await page.fill('#srchTerms', 'zeltoword');
  await page.click('#goSearch');
  await page.waitForSelector('#shProg [data-stop]');
  await page.waitForFunction(() => document.querySelector('#shProg').textContent.includes('até agora'));
  const running = await page.evaluate(() => ({
    title: document.querySelector('#shTitle').textContent,
    prog: document.querySelector('#shProg').textContent,
    width: document.querySelector('#shProg .bar i').style.width,
  }));
  assert.equal(running.title, 'Procurando…');
  assert.match(running.prog, /^37% · [0-9.]+ até agora Parar$/);
  assert.equal(running.width, '37%');
  await page.screenshot({ path: shotPath('search-running.png') });
  await page.click('#shProg [data-stop]');
  for (const end = Date.now() + 120000; Date.now() < end && !page.rpcLog.some((r) => r.method === 'job_stop'); )
    await new Promise((r) => setTimeout(r, 20));
  const stops = page.rpcLog.filter((r) => r.method === 'job_stop');
  assert.equal(stops.length, 1);
  await page.unroute('**/rpc/status');

  await openImage(page, file);
  const none = await search(page, 'inexistente');
  assert.equal(none.title, '0 ocorrências');
  assert.ok(none.empty.startsWith('Nada encontrado'), none.empty);
  // The back link returns to the device page.
  await page.click('#srchBack');
  await page.waitForSelector('#goImage');
  assert.deepEqual(page.errors, []);
});

test('after a scan, each hit names the found file that holds it and opens the explorer on it', async () => {
  const page = await fresh();
  const disk = photoDisk();
  await openImage(page, disk);
  // A search before any scan of the source names no file.
  const before = await search(page, 'leia-me');
  assert.equal(before.title, '1 ocorrência');
  assert.deepEqual(before.files, [null]);
  await openImage(page, disk);
  const done = await scan(page, disk);
  assert.equal(done.status.status, 'done');
  // The fixture wrote "leia-me" only into leia.txt and "outra nota" only into
  // a/bc/outra.txt, then deleted them: a deleted FAT entry may have lost its
  // first character to the deletion mark.
  const hits = await search(page, 'leia-me, outra nota');
  assert.equal(hits.title, '31 ocorrências');
  const want = { 'leia-me': /^.eia\.txt$/, 'outra nota': /^a\/bc\/.utra\.txt$/ };
  const searchJob = page.rpcLog.filter((r) => r.method === 'search_results').at(-1).params.job;
  const items = await page.evaluate(
    async (job) => (await (await import('/app.js')).rpc('search_results', { job, offset: 0, limit: 1000 })).items,
    searchJob,
  );
  assert.equal(items.length, 31);
  const ids = { 'leia-me': new Set(), 'outra nota': new Set() };
  items.forEach((h, i) => {
    ids[h.term].add(h.file.id);
    assert.equal(h.file.job, done.job);
    assert.match(h.file.path, want[h.term], JSON.stringify(h));
    assert.equal(hits.files[i], h.file.path);
  });
  assert.deepEqual(Object.values(ids).map((set) => set.size), [1, 1]);
  await page.screenshot({ path: shotPath('search-named-files.png') });

  // The link: the scan page of that job, the explorer on the file, its inspector open.
  const leia = items.find((h) => h.term === 'leia-me');
  await page.click(`#hits .hit-file >> text="${leia.file.path}"`);
  await page.waitForSelector('#scanTitle');
  await page.waitForFunction((f) => {
    const cur = document.querySelector('[data-cur="1"]');
    const title = document.querySelector('#xpInsp .xp-ititle b');
    return cur && Number(cur.getAttribute('data-id')) === f.id && title && title.textContent === f.name;
  }, leia.file, { timeout: 60000 });
  assert.equal(await page.evaluate(async () => (await import('/app.js')).S.job), done.job);
  await page.screenshot({ path: shotPath('search-file-in-explorer.png') });

  // A name made of markup shows as text and makes no element.
  await openImage(page, disk);
  await page.route('**/rpc/search_results', (route) =>
    route.fulfill({
      json: {
        total: 1,
        items: [{ offset: 5, term: 'x', encoding: 'UTF-8', context: 'x', partition: null,
          file: { job: done.job, id: 1, name: HOSTILE[0], path: `${HOSTILE[1]}/${HOSTILE[0]}`, folder: HOSTILE[1] } }],
      },
    }));
  const hostile = await search(page, 'leia-me');
  assert.deepEqual(hostile.files, [`${HOSTILE[1]}/${HOSTILE[0]}`]);
  assert.equal(hostile.made, 0);
  assert.equal(hostile.pwned, null);
  await page.unroute('**/rpc/search_results');
  assert.deepEqual(page.errors, []);
});
