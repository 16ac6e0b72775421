// Adding downloads in the real window with the real engine and nginx: Ctrl+N through the
// file-information dialog to a finished file, a download held for confirmation in a popup of its
// own, a pattern of three links, a size check that leaves out a missing file, and a batch refused
// halfway that is continued without adding anything twice.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Session, skipOnboarding, startNginx, until } from './harness.mjs';
import { By, Key, byText, closeDialogs, element, openDialog, press, rpc, typeAndLeave } from './settings_kit.mjs';

const s = new Session();
let web;
let folder;

const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
const downloads = async () => (await rpc(s, 'download.list')).items;
const withUrl = async (url) => (await downloads()).filter((d) => d.url === url);

// The title of the one dialog drawn, or null.
const dialogTitle = async () =>
  (await s.page(() => {
    const frames = document.querySelectorAll('[role="dialog"]');
    return frames.length === 1 ? frames[0].querySelector('.dialog-title')?.textContent ?? null : null;
  })).value;

const dialogButton = (label) => byText(s, 'button', label);

before(async () => {
  await s.desktop();
  web = await startNginx(s);
  web.put('file.bin', crypto.randomBytes(3 << 20));
  for (const n of ['001', '002', '003']) web.put(`file_${n}.bin`, Buffer.alloc(4096, n.charCodeAt(2)));
  for (const n of ['a', 'b', 'c', 'one', 'two']) web.put(`${n}.bin`, Buffer.alloc(2048, n.charCodeAt(0)));
  await s.engine();
  await s.open();
  await skipOnboarding(s);
  folder = s.dir('downloads');
  // A starting or finished download would open its own dialog over the ones tested here.
  await rpc(s, 'settings.set', {
    values: { 'download.show_progress': false, 'download.show_complete': false, 'download.dir': folder },
  });
  await s.untilUi((st, dir) => st.settings['download.dir'] === dir && st.settings['download.show_progress'] === false, folder);
});
after(() => s.close());

test('Ctrl+N, a link and Continue show the probe; Start download finishes the same bytes as the server has', async () => {
  await s.driver.switchTo().window(s.mainHandle);
  const link = web.url('/file.bin');
  // The keys go to the page itself, not to a control that has the focus.
  await s.page(() => {
    document.activeElement?.blur?.();
    return true;
  });
  await s.driver.actions().keyDown(Key.CONTROL).sendKeys('n').keyUp(Key.CONTROL).perform();
  await until('the add dialog', async () => (await dialogTitle()) === 'Add URL');
  const box = await element(s, '#add-url');
  await box.sendKeys(link);
  await press(s, () => dialogButton('Continue'));
  await until('the file-information dialog with the probe', async () =>
    (await s.page(() => {
      const frame = document.querySelector('[role="dialog"]');
      return frame?.querySelector('.dialog-title')?.textContent === 'Download file' &&
        frame.querySelector('.fileinfo-size')?.textContent === 'Size: 3 MB' &&
        frame.querySelector('.fileinfo-facts .good')?.textContent === 'Resume supported';
    })).value);
  await press(s, () => dialogButton('Start download'));
  const [done] = await until('the download to complete', async () => {
    const found = await withUrl(link);
    return found.length === 1 && found[0].state === 'completed' ? found : null;
  });
  assert.equal(sha256(path.join(done.dir, done.filename)), sha256(path.join(web.www, 'file.bin')));
  await until('the dialog to close', async () => (await s.page(() => document.querySelector('[role="dialog"]') === null)).value);
});

// Waits for a popup window the engine's confirmation opened; answers its handle and label.
async function confirmationPopup(known) {
  const handle = await until('the popup window', async () =>
    (await s.driver.getAllWindowHandles()).find((h) => !known.has(h)));
  await s.driver.switchTo().window(handle);
  const label = await until('the popup page', async () => {
    const l = (await s.page((shell) => shell?.label)).value;
    return typeof l === 'string' && l.startsWith('popup-') ? l : null;
  });
  await until('the popup to map', () => {
    const id = s.windowFor(label);
    return id !== null && s.info(id).mapped;
  });
  return { handle, label };
}

test('a download held for confirmation opens Download file in a popup; Cancel removes it, Start download resumes it', async () => {
  for (const [name, choice] of [['one.bin', 'Cancel'], ['two.bin', 'Start download']]) {
    await s.driver.switchTo().window(s.mainHandle);
    const known = new Set(await s.driver.getAllWindowHandles());
    const link = web.url(`/${name}`);
    // As the browser bridge adds a captured download while confirmations are on.
    const { id } = await rpc(s, 'download.add', { url: link, confirm: true });
    const { handle, label } = await confirmationPopup(known);
    assert.match(label, /^popup-\d+$/);
    const { width, height } = s.info(s.windowFor(label));
    assert.deepEqual([width, height], [640, 580], label);
    await until(`${label} to show the dialog`, async () => (await dialogTitle()) === 'Download file');
    await press(s, () => dialogButton(choice));
    // Watched through WebDriver: the X window tree is being torn down meanwhile.
    await until(`${label} to close`, async () => !(await s.driver.getAllWindowHandles()).includes(handle));
    await s.driver.switchTo().window(s.mainHandle);
    if (choice === 'Cancel') {
      await until('the download to be removed', async () => (await withUrl(link)).length === 0);
    } else {
      await until('the download to complete', async () => (await rpc(s, 'download.get', { id })).state === 'completed');
    }
  }
});

// The rows of the list, as the user sees their state.
const rowStates = (ids) =>
  s.page((_, list) => list.map((i) => document.querySelector(`[role="row"][data-id="${i}"] .cell-status`)?.textContent ?? null), ids);

test('the pattern file_[001-003].bin adds three downloads waiting in the queue', async () => {
  await s.driver.switchTo().window(s.mainHandle);
  await closeDialogs(s);
  await openDialog(s, { kind: 'batch' });
  await press(s, () => dialogButton('Pattern'));
  const pattern = await element(s, '#batch-pattern');
  await pattern.sendKeys(`${web.url('/file_')}[001-003].bin`);
  await until('the preview', async () => (await s.page(() => document.querySelector('.batch-preview-head')?.textContent)).value === 'First 3 links');
  await press(s, () => dialogButton('Add 3 links'));
  const urls = ['001', '002', '003'].map((n) => web.url(`/file_${n}.bin`));
  const ids = await until('three queued downloads', async () => {
    const all = await downloads();
    const found = urls.map((u) => all.filter((d) => d.url === u));
    return found.every((f) => f.length === 1 && f[0].state === 'queued') ? found.map((f) => f[0].id) : null;
  });
  await until('the rows to read "In queue"', async () => (await rowStates(ids)).value.every((t) => t === 'In queue'));
});

test('with Check sizes before adding, a 404 link turns red and is left out of the add', async () => {
  await s.driver.switchTo().window(s.mainHandle);
  await closeDialogs(s);
  const missing = web.url('/missing.bin');
  const good = [web.url('/a.bin'), web.url('/b.bin')];
  await openDialog(s, { kind: 'batch', text: [good[0], missing, good[1]].join('\n') });
  await press(s, () => byText(s, 'label', 'Check sizes before adding'));
  await press(s, () => dialogButton('Check sizes'));
  await until('the missing link to turn red', async () =>
    (await s.page((_, m) => [...document.querySelectorAll('.batch-preview .failed')].map((e) => e.textContent).join() === m, missing)).value);
  await until('the total', async () =>
    (await s.page(() => document.querySelector('[role="dialog"]').textContent.includes('Total size 4 KB'))).value);
  await press(s, () => dialogButton('Add 2 links'));
  await until('the two answering links added', async () => {
    const all = await downloads();
    return good.every((u) => all.filter((d) => d.url === u).length === 1);
  });
  assert.equal((await withUrl(missing)).length, 0);
});

test('a batch refused halfway and continued again leaves no download twice', async () => {
  await s.driver.switchTo().window(s.mainHandle);
  await closeDialogs(s);
  const [a, b, c] = ['/c.bin', '/one.bin', '/two.bin'].map((p) => web.url(p));
  const before = await downloads();
  const count = (all, u) => all.filter((d) => d.url === u).length;
  // The engine takes the first two and refuses the third, an address it cannot read.
  await openDialog(s, { kind: 'batch', text: [a, b, 'http://[broken', c].join('\n') });
  await press(s, () => dialogButton('Add 4 links'));
  await until('the error dialog', async () =>
    (await s.page(() => window.__orvaneTest.state().dialogs.map((d) => d.kind).join())).value === 'batch,error');
  await press(s, () => dialogButton('OK'));
  // The user drops the broken line and continues.
  await typeAndLeave(s, '#batch-links', [a, b, c].join(' '));
  await press(s, () => dialogButton('Add 1 link'));
  await until('the dialog to close', async () => (await s.page(() => window.__orvaneTest.state().dialogs.length)).value === 0);
  const after = await until('the third link added', async () => {
    const all = await downloads();
    return count(all, c) > count(before, c) ? all : null;
  });
  for (const u of [a, b, c]) assert.equal(count(after, u) - count(before, u), 1, u);
});
