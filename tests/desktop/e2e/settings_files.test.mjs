// Files in and out of the settings through the program's own file chooser, answered with the
// keyboard as a person would: a text list imported with its duplicate shown and skipped, the
// settings exported without the API token or any password, and a plugin installed from a module.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Session, startKeyring, until } from './harness.mjs';
import { answerFileChooser, byText, closeDialogs, element, linked, openDialog, press, rpc, text } from './settings_kit.mjs';

const s = new Session();
let files;

before(async () => {
  await s.desktop();
  await startKeyring(s);
  // Imported links are never fetched: every transfer is a simulated one.
  s.env.ORVANE_TEST_TRANSFER = '1024:1048576';
  files = s.dir('files');
  await s.open();
  await linked(s);
});
after(() => s.close());

// The words of each preview line: its verdict and its link.
const previewLines = async () =>
  (await s.page(() => [...document.querySelectorAll('.io-preview li')].map((li) => [...li.children].map((c) => c.textContent)))).value;

test('a text list of three links and one repeated previews "Duplicate" and imports with "Added 3, skipped 1."', async () => {
  const links = ['https://files.example/a.iso', 'https://files.example/b.iso', 'https://files.example/c.iso'];
  const list = path.join(files, 'links.txt');
  fs.writeFileSync(list, `${links[0]}\n${links[1]}\n${links[0]}\n${links[2]}\n`);
  await closeDialogs(s);
  await openDialog(s, { kind: 'importExport' });
  await press(s, () => byText(s, 'button', 'Choose a file…'));
  await answerFileChooser(s, list);
  await until('the preview', async () => (await previewLines()).length === 4);
  assert.deepEqual(await previewLines(), [
    ['OK', links[0]],
    ['OK', links[1]],
    ['Duplicate', links[0]],
    ['OK', links[2]],
  ]);
  await press(s, () => byText(s, 'button', 'Import 3 links'));
  assert.equal(await text(s, await element(s, '.io-status')), 'Added 3, skipped 1.');
  const listed = (await rpc(s, 'download.list', {})).items.map((d) => d.url).sort();
  assert.deepEqual(listed, links);
  await closeDialogs(s);
});

test('the settings exported hold neither the API token nor any password', async () => {
  const token = 'c0ffee'.repeat(10) + 'beef';
  const password = 'proxy-secret-Xq7';
  await rpc(s, 'settings.set', { values: { 'api.token': token, 'conn.user_agent': 'Exporter/2' } });
  await rpc(s, 'logins.setProxyPassword', { password });
  // Both are kept: what the export leaves out, it leaves out on purpose.
  assert.equal((await rpc(s, 'settings.get', { keys: ['api.token'] }))['api.token'], token);
  const out = path.join(files, 'exported-settings.json');
  await closeDialogs(s);
  await openDialog(s, { kind: 'importExport' });
  await press(s, () => byText(s, 'button', 'Export'));
  await press(s, () => element(s, '#io-what option[value="settings"]'));
  await press(s, () => byText(s, 'button', 'Export…'));
  await answerFileChooser(s, out, { save: true });
  assert.match(await text(s, await element(s, '.io-status')), /^Exported \d+ items\.$/);
  const written = fs.readFileSync(out, 'utf8');
  const document = JSON.parse(written);
  const keys = [];
  const walk = (v) => {
    if (v && typeof v === 'object') {
      for (const [k, inner] of Object.entries(v)) {
        keys.push(k);
        walk(inner);
      }
    }
  };
  walk(document);
  assert.equal(document.settings['conn.user_agent'], 'Exporter/2', `the export holds the settings: ${keys.join(' ')}`);
  assert.deepEqual(keys.filter((k) => k === 'api.token' || /password/i.test(k)), []);
  assert.ok(!written.includes(token) && !written.includes(password), 'a secret reached the file');
  await closeDialogs(s);
});

test('a plugin installed from a module is listed with the hosts it may contact', async () => {
  const manifest = JSON.stringify({
    id: 'clips-finder',
    name: 'Clips finder',
    version: '1.2',
    matches: ['clips.example'],
    hosts: ['api.clips.example', 'cdn.clips.example'],
  });
  // The manifest sits at 0 in the module's memory; "manifest" answers its place and length.
  const wat = path.join(files, 'clips.wat');
  const wasm = path.join(files, 'clips.wasm');
  fs.writeFileSync(
    wat,
    `(module
  (memory (export "memory") 1)
  (data (i32.const 0) ${JSON.stringify(manifest)})
  (data (i32.const 0x8000) "[]")
  (func (export "alloc") (param i32) (result i32) (i32.const 0x10000))
  (func (export "manifest") (result i64) (i64.const ${Buffer.byteLength(manifest)}))
  (func (export "resolve") (param i32 i32) (result i64) (i64.const ${(0x8000 * 2 ** 32) + 2})))
`,
  );
  execFileSync('wat2wasm', [wat, '-o', wasm]);
  await closeDialogs(s);
  await openDialog(s, { kind: 'settings', section: 'plugins' });
  await byText(s, 'p', 'No plugins installed.');
  await press(s, () => byText(s, 'button', 'Install plugin…'));
  await answerFileChooser(s, wasm);
  const block = await element(s, '.plugin-block[aria-label="Clips finder"]');
  const shown = await text(s, block);
  assert.match(shown, /Handles: clips\.example/);
  assert.match(shown, /May contact: api\.clips\.example, cdn\.clips\.example/);
  assert.deepEqual((await rpc(s, 'plugin.list', {})).map((p) => [p.id, p.hosts]), [['clips-finder', ['api.clips.example', 'cdn.clips.example']]]);
  await closeDialogs(s);
});
