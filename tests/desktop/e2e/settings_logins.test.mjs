// Site logins and the API token with a Secret Service on the session's bus: a login saved, listed
// in lower case and deleted; a login for a plain FTP server that is refused until it may travel in
// clear text, its password kept through an edit with the box left empty; and Regenerate giving the
// running API a new token.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Session, freePort, listensOn, startKeyring, startScriptedFtp, until } from './harness.mjs';
import { By, byText, closeDialogs, element, linked, openDialog, press, rpc, state, typeAndLeave } from './settings_kit.mjs';

const s = new Session();
let engine;

before(async () => {
  await s.desktop();
  await startKeyring(s);
  engine = await s.engine();
  await s.open();
  await linked(s);
});
after(() => s.close());

// The rows of the logins table as their site and user.
const rows = async () =>
  (await s.page(() => [...document.querySelectorAll('.logins-table tbody tr')].map((tr) => [...tr.cells].slice(0, 2).map((c) => c.textContent)))).value;

async function saveLogin({ site, user, password, cleartext = false }) {
  await press(s, () => byText(s, 'button', 'Add a login'));
  await typeAndLeave(s, '#login-site', site);
  await typeAndLeave(s, '#login-user', user);
  await typeAndLeave(s, '#login-password', password);
  if (cleartext) await press(s, () => element(s, '.login-form input[type="checkbox"]'));
  await submitLogin();
}

// Save, once the form has taken every box (a disabled button takes the click and does nothing);
// then the list, or the error dialog that came instead.
async function submitLogin() {
  const save = await byText(s, 'button', 'Save');
  await until('Save to be enabled', () => save.isEnabled());
  await press(s, () => Promise.resolve(save));
  const outcome = await until('the saved login or an error', async () => (await s.page(() => {
    if (document.querySelector('.logins-table')) return 'saved';
    const dialogs = document.querySelectorAll('[role="dialog"]');
    return dialogs.length > 1 ? dialogs[dialogs.length - 1].textContent : false;
  })).value);
  assert.equal(outcome, 'saved');
}

async function deleteOnlyLogin() {
  await press(s, () => element(s, '.logins-table button[aria-label="Delete"]'));
  await byText(s, 'p', 'No saved logins yet.');
}

test('a login is saved, listed in lower case and deleted', async () => {
  await closeDialogs(s);
  await openDialog(s, { kind: 'logins' });
  await byText(s, 'p', 'No saved logins yet.');
  await saveLogin({ site: '*.Media-Host.EXAMPLE', user: 'Ann', password: 'first-Pass' });
  await until('the saved row', async () => (await rows()).length === 1);
  assert.deepEqual(await rows(), [['*.media-host.example', 'Ann']]);
  await deleteOnlyLogin();
  assert.deepEqual(await rpc(s, 'logins.list', {}), []);
  await closeDialogs(s);
});

test('a login for a plain ftp server is refused until it may travel in clear text; an edit with an empty box keeps its password', async () => {
  const ftp = await startScriptedFtp(s, ['--no-anonymous', '--user', 'alice:wonder-Land-7']);
  const content = 'served only to alice\n'.repeat(200);
  ftp.put('report.txt', content);
  const folder = s.dir('ftp-downloads');
  // A starting or finished download opens its own dialog over the logins otherwise.
  await rpc(s, 'settings.set', { values: { 'download.show_progress': false, 'download.show_complete': false } });
  await s.untilUi((st) => st.settings['download.show_progress'] === false && st.settings['download.show_complete'] === false);
  await closeDialogs(s);
  await openDialog(s, { kind: 'logins' });
  await saveLogin({ site: '127.0.0.1', user: 'alice', password: 'wonder-Land-7' });
  const [login] = await rpc(s, 'logins.list', {});
  assert.equal(login.cleartext, false);

  const { id } = await rpc(s, 'download.add', { url: ftp.url('/report.txt'), dir: folder });
  await s.untilUi((st, i) => ['failed', 'completed'].includes(st.downloads.get(i)?.state), id);
  const refused = await rpc(s, 'download.get', { id });
  assert.deepEqual([refused.state, refused.error_code], ['failed', 'login_failed']);

  // Edited: the password box starts empty and is left so; the clear-text box is ticked.
  await press(s, () => element(s, '.logins-table button[aria-label="Edit"]'));
  assert.equal(await (await element(s, '#login-password')).getAttribute('value'), '');
  const box = await element(s, '.login-form input[type="checkbox"]');
  assert.equal(await box.isSelected(), false);
  await press(s, () => Promise.resolve(box));
  await submitLogin();
  await until('the edit to be stored', async () => (await rpc(s, 'logins.list', {}))[0]?.cleartext === true);

  await rpc(s, 'download.resume', { ids: [id] });
  await s.untilUi((st, i) => st.downloads.get(i)?.state === 'completed', id);
  const done = await rpc(s, 'download.get', { id });
  assert.equal(fs.readFileSync(path.join(done.dir, done.filename), 'utf8'), content);
  await deleteOnlyLogin();
  await closeDialogs(s);
});

// The REST API on a port free when asked; another process may take it before the engine listens,
// which the engine logs: then another port, a few times, and a loud failure after.
async function enableApi() {
  const tried = [];
  for (let attempt = 1; attempt <= 5; attempt++) {
    const port = await freePort();
    tried.push(port);
    const from = engine.out.length;
    await rpc(s, 'settings.set', { values: { 'api.enabled': true, 'api.port': port } });
    const outcome = await until(`the API to listen on ${port}`, () =>
      listensOn(engine.pid, port) ? 'listening' : engine.out.slice(from).includes('REST API: cannot listen') ? 'taken' : false);
    if (outcome === 'listening') return port;
  }
  throw new Error(`the REST API listened on none of the ports ${tried.join(', ')}: ${engine.out.slice(-2000)}`);
}

const status = async (port, token) =>
  (await fetch(`http://127.0.0.1:${port}/api/v1/queues`, { headers: { Authorization: `Bearer ${token}` } })).status;

test('Regenerate gives the running API a new 64-hex token and the old one is refused', async () => {
  const port = await enableApi();
  const first = await until('the first token', async () => {
    const token = (await state(s)).settings['api.token'];
    return typeof token === 'string' && token !== '' ? token : false;
  });
  assert.match(first, /^[0-9a-f]{64}$/);
  assert.equal(await status(port, first), 200);
  await closeDialogs(s);
  await openDialog(s, { kind: 'settings', section: 'api' });
  await press(s, () => byText(s, 'button', 'Regenerate'));
  const second = await until('a new token', async () => {
    const token = (await state(s)).settings['api.token'];
    return typeof token === 'string' && token !== '' && token !== first ? token : false;
  });
  assert.match(second, /^[0-9a-f]{64}$/);
  // Shown hidden, and as itself once asked for.
  const box = await element(s, '#setting-api-token');
  assert.equal(await box.getAttribute('value'), '\u2022'.repeat(24));
  await press(s, () => s.driver.findElement(By.xpath('//button[normalize-space(.)="Show"]')));
  await until('the token shown', async () => (await box.getAttribute('value')) === second);
  await until('the API to take the new token', async () => (await status(port, second)) === 200);
  assert.equal(await status(port, first), 401);
  await closeDialogs(s);
});
