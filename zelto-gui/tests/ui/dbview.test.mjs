// The database viewer against a real `zelto serve`: a SQLite file made with
// the sqlite3 command line is copied to a FAT32 disk and deleted there; after
// a quick scan, db_info and db_rows answer what sqlite3 reads from the
// original, and the viewer (mounted directly in a host element) shows the
// summary, pages of rows, deleted records, the schema, timestamp badges,
// cut texts and blob labels, with hostile names and values as plain text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { HOSTILE, cachedFixture, launch, openPage, shotPath, startServe, started } from './support.mjs';

const run = (cmd, args, input) => execFileSync(cmd, args, { input, stdio: ['pipe', 'pipe', 'pipe'] });
const q = (s) => "'" + s.replace(/'/g, "''") + "'";
const qi = (s) => '"' + s.replace(/"/g, '""') + '"';

function makeDb(out) {
  const sql = [
    'PRAGMA page_size=4096;',
    `CREATE TABLE pessoas(id INTEGER PRIMARY KEY, nome TEXT, ${qi(HOSTILE[0])} TEXT, foto BLOB);`,
    'WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<250)',
    `  INSERT INTO pessoas SELECT i, 'Pessoa ' || i, ${q(HOSTILE[0])}, NULL FROM n;`,
    "UPDATE pessoas SET foto = x'ffd8ffe000104a464946' WHERE id = 1;",
    "UPDATE pessoas SET nome = printf('%.1000c', 'y') WHERE id = 2;",
    'CREATE TABLE tempos(n INTEGER, r REAL);',
    'INSERT INTO tempos VALUES(1700000000, 1700000000.0), (940000000, 0), (940000001, 0), (700000000, 0), (13350000000000000, 0);',
    `CREATE TABLE ${qi(HOSTILE[1])}(a TEXT, b TEXT);`,
    `INSERT INTO ${qi(HOSTILE[1])} VALUES(${q(HOSTILE[1])}, 'x');`,
    'CREATE TABLE apagados(id INTEGER PRIMARY KEY, nome TEXT, idade INTEGER);',
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<40) INSERT INTO apagados SELECT i, 'Contato ' || i, 20 + i FROM n;",
    'PRAGMA secure_delete=0; DELETE FROM apagados WHERE id % 8 = 0;',
  ];
  for (let k = 0; k < 8; k++) sql.push(`CREATE TABLE extra${k}(a, b); INSERT INTO extra${k} VALUES(${k}, 'e');`);
  sql.push('CREATE VIEW v AS SELECT nome FROM pessoas; CREATE INDEX ix ON pessoas(nome);');
  run('sqlite3', [out], sql.join('\n'));
}

const agendaDb = () => cachedFixture('agenda.db', (dir, out) => makeDb(out));

// One FAT32 partition at 1 MiB that held the database, deleted.
function fat32Disk() {
  const db = agendaDb();
  return cachedFixture('fat32-deleted-db.img', (dir, out) => {
    fs.writeFileSync(out, Buffer.alloc(0));
    fs.truncateSync(out, 48 * 1024 * 1024);
    execFileSync('sfdisk', ['-q', out], { input: 'start=2048, type=c\n' });
    run('mkfs.fat', ['-F', '32', '-s', '1', '-S', '512', '--offset', '2048', out, '40960']);
    const vol = out + '@@1M';
    run('mcopy', ['-i', vol, db, '::/agenda.db']);
    run('mdel', ['-i', vol, '::/agenda.db']);
  });
}

let browser;
let serve;
before(async () => {
  browser = await launch();
  serve = await startServe();
});
after(async () => {
  await browser.close();
  serve.stop();
});

async function scanned(page, disk, size) {
  return page.evaluate(
    async ([diskPath, size]) => {
      const m = await import('/app.js');
      const { job } = await m.rpc('scan_start', { path: diskPath, options: { mode: 'quick' } });
      for (let i = 0; i < 600; i++) {
        const st = await m.rpc('status', { job });
        if (st.status !== 'running') break;
        await new Promise((r) => setTimeout(r, 100));
      }
      const listed = await m.rpc('results', { job, query: { limit: 100 } });
      const row = listed.items.find((r) => r.size === size);
      window.__db = { job, row };
      return { job, id: row && row.id };
    },
    [disk, size],
  );
}

test('db_info and db_rows of a database deleted from FAT32 answer what sqlite3 reads', async () => {
  const disk = fat32Disk();
  const original = agendaDb();
  const page = await openPage(browser);
  await page.goto(serve.url);
  await started(page);
  const { job, id } = await scanned(page, disk, fs.statSync(original).size);
  assert.ok(id !== undefined, 'the deleted database is found');
  const got = await page.evaluate(
    async ([job, id]) => {
      const m = await import('/app.js');
      const info = await m.rpc('db_info', { job, id });
      const all = [];
      for (let offset = 0; offset < 250; offset += 100)
        all.push(...(await m.rpc('db_rows', { job, id, table: 'pessoas', offset, limit: 100 })).rows);
      const tempos = await m.rpc('db_rows', { job, id, table: 'tempos' });
      const del = await m.rpc('db_rows', { job, id, table: 'apagados', deleted: true });
      return { info, all, tempos, del };
    },
    [job, id],
  );
  const tables = JSON.parse(run('sqlite3', ['-json', original, "SELECT name FROM sqlite_master WHERE type='table'"]));
  assert.deepEqual(got.info.tables.map((t) => t.name), tables.map((t) => t.name));
  assert.equal(got.info.tables.length, 12);
  assert.deepEqual(got.info.views, ['v']);
  assert.deepEqual(got.info.indexes, ['ix']);
  const want = JSON.parse(run('sqlite3', ['-json', original, 'SELECT id, nome, hex(foto) AS foto FROM pessoas ORDER BY id']));
  assert.equal(got.all.length, want.length);
  got.all.forEach((r, i) => {
    assert.equal(r.rowid, want[i].id);
    assert.deepEqual(r.cells[0], { t: 'int', v: want[i].id });
    assert.deepEqual(r.cells[1], { t: 'text', v: want[i].nome });
    assert.equal(r.cells[2].v, HOSTILE[0]);
    if (want[i].foto) assert.equal(r.cells[3].v.head, want[i].foto.toLowerCase());
    else assert.deepEqual(r.cells[3], { t: 'null' });
  });
  assert.deepEqual(got.tempos.rows[0].cells, [{ t: 'int', v: 1700000000 }, { t: 'real', v: 1700000000 }]);
  const names = new Set(got.del.rows.map((r) => r.cells[1] && r.cells[1].v));
  for (let i = 8; i <= 40; i += 8) assert.ok(names.has('Contato ' + i), `deleted row ${i} back`);
  await page.context().close();
});

test('the viewer: summary, paging, deleted, schema, badges and hostile text, light and dark', async () => {
  const disk = fat32Disk();
  const page = await openPage(browser, { viewport: { width: 1200, height: 800 } });
  await page.goto(serve.url);
  await started(page);
  const { id } = await scanned(page, disk, fs.statSync(agendaDb()).size);
  assert.ok(id !== undefined);
  const hints = await page.evaluate(async () => {
    const { tsHint } = await import('/pages/dbview.js');
    return [1.7e9, 9.4e8, 9.4e8 + 1, 7e8, 1.335e16, 1.7e9 + 0.5, 5].map((v) => tsHint(v));
  });
  assert.deepEqual(hints, [
    { kind: 'Unix (s)', text: '2023-11-14 22:13:20 UTC' },
    null,
    { kind: 'Unix (s)', text: '1999-10-15 15:06:41 UTC' },
    { kind: 'macOS/CoreData', text: '2023-03-08 20:26:40 UTC' },
    { kind: 'Chrome/WebKit', text: '2024-01-17 21:20:00 UTC' },
    null,
    null,
  ]);

  // The small preview.
  await page.evaluate(async () => {
    const { renderDatabase, dbAccess } = await import('/pages/dbview.js');
    const m = await import('/app.js');
    const host = document.createElement('div');
    host.className = 'viewer';
    host.id = 'dbsmall';
    host.style.cssText = 'position:fixed;inset:20px auto auto 20px;width:360px;z-index:99;background:var(--surface-2)';
    document.body.append(host);
    window.__opened = 0;
    await renderDatabase(host, window.__db.row, { db: dbAccess(m.rpc, window.__db.job, window.__db.row.id), onOpen: () => window.__opened++ });
  });
  const small = page.locator('#dbsmall');
  assert.match(await small.innerText(), /12 tabela\(s\) · 299 linhas · páginas de 4\.096/);
  assert.equal(await small.locator('.db-list li').count(), 10);
  assert.match(await small.innerText(), /e mais 2…/);
  assert.ok((await small.innerText()).includes(HOSTILE[1]));
  await small.locator('[data-pv="open"]').click();
  assert.equal(await page.evaluate(() => window.__opened), 1);
  await small.screenshot({ path: shotPath('dbview-summary-light.png') });
  await page.evaluate(async () => (await import('/app.js')).applyTheme('dark'));
  await small.screenshot({ path: shotPath('dbview-summary-dark.png') });
  await page.evaluate(async () => (await import('/app.js')).applyTheme('light'));

  // The lightbox viewer.
  await page.evaluate(async () => {
    const { renderDatabase, dbAccess } = await import('/pages/dbview.js');
    const m = await import('/app.js');
    document.getElementById('dbsmall').remove();
    const host = document.createElement('div');
    host.className = 'viewer large';
    host.id = 'dblarge';
    host.style.cssText = 'position:fixed;inset:20px;z-index:99;background:var(--surface-2);display:flex';
    document.body.append(host);
    await renderDatabase(host, window.__db.row, { db: dbAccess(m.rpc, window.__db.job, window.__db.row.id), large: true });
  });
  const v = page.locator('#dblarge');
  const foot = v.locator('.db-foot span').first();
  assert.equal(await v.locator('.db-t[aria-pressed="true"]').getAttribute('data-t'), 'pessoas');
  assert.equal(await foot.innerText(), '1 a 100 de 250');
  assert.ok(await v.locator('#dbprev').isDisabled());
  const second = v.locator('.db-table tbody tr').nth(1).locator('td').nth(1);
  assert.equal((await second.innerText()).length, 241);
  assert.match(await second.innerText(), /…$/);
  assert.equal(await v.locator('.db-blob').first().innerText(), 'BLOB image/jpeg 10 B');
  await page.screenshot({ path: shotPath('dbview-rows-light.png') });
  await v.locator('#dbnext').click();
  await page.waitForFunction(() => document.querySelector('#dblarge .db-foot span')?.textContent === '101 a 200 de 250');
  await v.locator('#dbnext').click();
  await page.waitForFunction(() => document.querySelector('#dblarge .db-foot span')?.textContent === '201 a 250 de 250');
  assert.ok(await v.locator('#dbnext').isDisabled());
  await v.locator('#dbq').fill('pessoa 245');
  await page.waitForFunction(() => document.querySelectorAll('#dblarge .db-table tbody tr').length === 1);
  await v.locator('#dbq').fill('nada disso');
  await page.waitForFunction(() => /Nenhuma linha\./.test(document.querySelector('#dblarge .db-grid').textContent));

  await v.locator('.db-t[data-t="tempos"]').click();
  await page.waitForSelector('#dblarge .db-ts');
  const badge = v.locator('.db-ts').first();
  assert.equal(await badge.innerText(), '2023-11-14');
  assert.equal(await badge.getAttribute('title'), 'Unix (s): 2023-11-14 22:13:20 UTC');
  assert.equal(await v.locator('.db-table tbody tr').first().locator('td').nth(1).locator('.db-ts').count(), 0);

  await v.locator('.db-t[data-t="apagados"]').click();
  await page.waitForSelector('#dblarge .db-table');
  await v.locator('#dbdel').check();
  await page.waitForSelector('#dblarge tr.del');
  assert.match(await foot.innerText(), /registro\(s\) provável\(is\) apagado\(s\)/);
  assert.equal(await v.locator('tr.del th').first().innerText(), 'apagado');
  await page.screenshot({ path: shotPath('dbview-deleted-light.png') });

  await v.locator('.db-t[data-t="extra0"]').click();
  await page.waitForSelector('#dblarge .db-table');
  await v.locator('#dbdel').check();
  await page.waitForFunction(() => /Nenhum registro apagado/.test(document.querySelector('#dblarge .db-grid').textContent));
  assert.equal(await foot.innerText(), '0 registro(s) provável(is) apagado(s)');

  await v.locator('.db-t').filter({ hasText: HOSTILE[1] }).click();
  await page.waitForSelector('#dblarge .db-table');
  assert.equal(await v.locator('.db-table tbody td').first().innerText(), HOSTILE[1]);
  await v.locator('#dbsch').click();
  await page.waitForSelector('#dblarge .pv-text');
  assert.match(await v.locator('.pv-text').innerText(), /^CREATE TABLE/);
  await v.locator('.db-t[data-t="pessoas"]').click();
  await page.waitForSelector('#dblarge .db-table');
  assert.equal(await v.locator('.db-table thead th').nth(3).innerText(), HOSTILE[0]);
  await page.evaluate(async () => (await import('/app.js')).applyTheme('dark'));
  await page.screenshot({ path: shotPath('dbview-rows-dark.png') });
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
