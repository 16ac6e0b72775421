// The main window with the real engine and nginx: the list's state texts, a failed download's
// details and notice, Space, Delete with and without the file, a pasted sentence of links, and the
// status bar's free space and limit.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { By, Key } from 'selenium-webdriver';

import { Session, skipOnboarding, startNginx, until, watchNotifications } from './harness.mjs';

const s = new Session();
let web;
let notices;
let folder;

async function rpc(method, params = {}) {
  const answer = await s.invoke('rpc', { method, params });
  assert.ok(!answer.error, `${method}: ${JSON.stringify(answer.error)}`);
  return answer.value;
}

const engineState = async (id) => (await rpc('download.get', { id })).state;

// What the row of a download shows in its status column, or null while it has no row.
const statusText = async (id) =>
  (await s.page((_, i) => document.querySelector(`[role="row"][data-id="${i}"] .cell-status`)?.textContent ?? null, String(id))).value;

const row = (id) => s.driver.findElement(By.css(`[role="row"][data-id="${id}"]`));

// The page's dialog stack as the store holds it.
const dialogs = async () => (await s.page(() => window.__orvaneTest.state().dialogs)).value;

// The one dialog drawn: its title, its checkbox and its buttons.
async function shownDialog() {
  return (
    await s.page(() => {
      const frames = document.querySelectorAll('[role="dialog"]');
      if (frames.length !== 1) return null;
      const box = frames[0].querySelector('input[type="checkbox"]');
      return {
        title: frames[0].querySelector('.dialog-title')?.textContent,
        ticked: box ? box.checked : null,
        buttons: [...frames[0].querySelectorAll('.dialog-footer button')].map((b) => b.textContent),
      };
    })
  ).value;
}

async function add(params) {
  return String((await rpc('download.add', { dir: folder, ...params })).id);
}

before(async () => {
  await s.desktop();
  notices = await watchNotifications(s);
  web = await startNginx(s);
  web.put('done.bin', Buffer.alloc(64 << 10, 7));
  web.put('gone.bin', Buffer.alloc(32 << 10, 3));
  web.putSparse('slow.bin', 64 << 20);
  await s.engine();
  await s.open();
  await until('the engine link', async () => (await s.invoke('rpc', { method: 'system.info', params: {} })).value);
  await skipOnboarding(s);
  // A download that starts or completes would open its dialog, which takes the keys and the paste.
  await rpc('settings.set', { values: { 'download.show_progress': false, 'download.show_complete': false } });
  await until('the page to have the settings', async () =>
    (await s.page(() => {
      const { settings } = window.__orvaneTest.state();
      return settings['download.show_progress'] === false && settings['download.show_complete'] === false;
    })).value);
  folder = s.dir('downloads');
});
after(() => s.close());

test('added downloads appear in the list with their state texts', async () => {
  const running = await add({ url: web.url('/slow.bin'), filename: 'running.bin', speed_limit: 16384 });
  const paused = await add({ url: web.url('/slow.bin'), filename: 'paused.bin', speed_limit: 16384 });
  const queued = await add({ url: web.url('/slow.bin'), filename: 'queued.bin', start: false });
  const done = await add({ url: web.url('/done.bin') });
  await until('the second download to run', async () => (await engineState(paused)) === 'downloading');
  await rpc('download.pause', { ids: [paused] });
  const cases = [
    [running, 'Downloading'],
    [paused, 'Paused'],
    [queued, 'In queue'],
    [done, 'Completed'],
  ];
  for (const [id, text] of cases) {
    await until(`the row of ${id} to read "${text}"`, async () => (await statusText(id)) === text);
  }
  await rpc('download.pause', { ids: [running] });
});

test('a 404 fails: the details pane and the desktop notice give the reason', async () => {
  const id = await add({ url: web.url('/missing.bin') });
  await until('the row to read "Failed"', async () => (await statusText(id)) === 'Failed');
  assert.equal(await engineState(id), 'failed');
  await row(id).click();
  const details = await until('the details pane', async () =>
    (await s.page(() => document.querySelector('.details-pane')?.textContent ?? null)).value);
  assert.match(details, /Problem\s*The file was not found on the server\./);
  const notice = await notices.waitFor('the failure notice', (n) => n.summary === 'Download failed');
  assert.deepEqual(notice, { app: 'ORVANE', summary: 'Download failed', body: 'missing.bin — The file was not found on the server.' });
  await rpc('download.remove', { ids: [id] });
});

test('Space pauses the selection and Space again resumes it, as the engine reports', async () => {
  const id = await add({ url: web.url('/slow.bin'), filename: 'toggled.bin', speed_limit: 16384 });
  await until('the download to run', async () => (await statusText(id)) === 'Downloading');
  await row(id).click();
  // Keys go to the list only while no dialog is open.
  assert.deepEqual(await dialogs(), []);
  for (const [want, text] of [['paused', 'Paused'], ['downloading', 'Downloading']]) {
    await s.driver.actions().sendKeys(Key.SPACE).perform();
    await until(`the engine to report ${want}`, async () => (await engineState(id)) === want);
    await until(`the row to read "${text}"`, async () => (await statusText(id)) === text);
  }
  await rpc('download.pause', { ids: [id] });
});

test('Delete asks with the box unticked; "Delete with file" asks ticked and the file goes to the Trash', async () => {
  const id = await add({ url: web.url('/gone.bin') });
  await until('the download to complete', async () => (await statusText(id)) === 'Completed');
  const file = path.join(folder, 'gone.bin');
  assert.ok(fs.existsSync(file));
  await row(id).click();
  await s.driver.actions().sendKeys(Key.DELETE).perform();
  assert.deepEqual(await until('the remove dialog', shownDialog), { title: 'Delete 1 download?', ticked: false, buttons: ['Cancel', 'Delete'] });
  // Given again until taken, as "Delete" below; and gone from the page too, since one still on its
  // way out holds a second "Delete" button.
  await until('the dialog to close', async () => {
    if ((await dialogs()).length === 0) return (await s.page(() => document.querySelector('[role="dialog"]') === null)).value;
    try {
      await s.driver.findElement(By.xpath('//div[@role="dialog"]//button[.="Cancel"]')).click();
    } catch {
      // gone or not yet taking clicks
    }
    return false;
  });

  await s.driver.actions().contextClick(row(id)).perform();
  await s.driver.findElement(By.xpath('//div[@role="menuitem"][.="Delete with file"]')).click();
  assert.deepEqual(await until('the remove dialog', shownDialog), { title: 'Delete 1 download?', ticked: true, buttons: ['Cancel', 'Delete'] });
  // The dialog closes once the engine has done it; a refusal would stand in its place. A click
  // while the menu it came from is still leaving the page lands on nothing, so it is given again
  // until one is taken (a taken one disables the button until the engine answers).
  await until('the remove dialog to close', async () => {
    if (!(await dialogs()).some((d) => d.kind === 'remove')) return true;
    try {
      await s.driver.findElement(By.xpath('//div[@role="dialog"]//button[.="Delete"]')).click();
    } catch {
      // gone or not yet taking clicks
    }
    return false;
  });
  assert.deepEqual(await dialogs(), []);
  await until('the row to go', async () => (await statusText(id)) === null);
  const trashed = path.join(s.env.XDG_DATA_HOME, 'Trash', 'files', 'gone.bin');
  await until('the file in the Trash', () => fs.existsSync(trashed));
  assert.deepEqual(fs.readFileSync(trashed), Buffer.alloc(32 << 10, 3));
  assert.equal(fs.existsSync(file), false);
});

test('a pasted sentence with an https and an ftp link opens the batch dialog with both, one a line', async () => {
  const sentence = 'Please fetch https://files.test/a/report.pdf and ftp://mirror.test/pub/disc.iso before noon';
  const owner = s.spawn('xclip', ['-selection', 'clipboard', '-quiet'], { stdio: ['pipe', 'ignore', 'pipe'] });
  owner.stdin.end(sentence);
  await until('the clipboard to hold the sentence', () => {
    try {
      return s.x('xclip', ['-selection', 'clipboard', '-o']) === sentence;
    } catch {
      return false;
    }
  });
  await s.driver.findElement(By.css('.toolbar-title')).click();
  await s.driver.actions().keyDown(Key.CONTROL).sendKeys('v').keyUp(Key.CONTROL).perform();
  const [batch] = await until('the batch dialog', async () => {
    const open = await dialogs();
    return open.length > 0 ? open : null;
  });
  assert.deepEqual(batch, { kind: 'batch', text: 'https://files.test/a/report.pdf\nftp://mirror.test/pub/disc.iso' });
  await s.page(() => window.__orvaneTest.store.getState().close());
});

// A figure as formatBytes writes it (1024 steps; two decimals under 10, else one): its value and
// half a step of its last digit.
function parseBytes(text) {
  const [, n, unit] = /^([\d.,]+) (B|KB|MB|GB|TB)$/.exec(text);
  const scale = 1024 ** ['B', 'KB', 'MB', 'GB', 'TB'].indexOf(unit);
  const value = Number(n.replace(/,/g, ''));
  const digits = scale === 1 ? 0 : value < 10 ? 2 : 1;
  return { bytes: value * scale, half: (0.5 * scale) / 10 ** digits };
}

test('the status bar gives the free space of the download folder, then the global limit', async () => {
  const dir = (await rpc('settings.get', {}))['download.dir'];
  assert.ok(dir, 'download.dir');
  // Made by the first download into it; statvfs needs it now.
  fs.mkdirSync(dir, { recursive: true });
  const free = () => {
    const st = fs.statfsSync(dir);
    return st.bavail * st.bsize;
  };
  // A fresh page asks once at its start: the figure it shows was measured between two reads here.
  // Other programs write to the same disk, so a figure that moved meanwhile is asked for again; a
  // wrong one (another field, another unit) never lands between the reads.
  const seen = [];
  let fits = false;
  for (let attempt = 0; attempt < 5 && !fits; attempt += 1) {
    const before = free();
    await s.driver.navigate().refresh();
    const text = await until('the free space', async () => {
      const shown = (await s.page(() => document.querySelector('.status-bar')?.textContent ?? '')).value;
      return /([\d.,]+ [KMGT]?B) free/.exec(shown)?.[1];
    });
    const afterFree = free();
    const { bytes, half } = parseBytes(text);
    seen.push(`${text} for ${before}…${afterFree}`);
    fits = bytes >= Math.min(before, afterFree) - half && bytes <= Math.max(before, afterFree) + half;
  }
  assert.ok(fits, seen.join('; '));

  await rpc('speed.setGlobal', { bytes_per_sec: 300000 });
  await until('the limit in the status bar', async () =>
    (await s.page(() => document.querySelector('.status-bar')?.textContent ?? '')).value.includes('Limited to 293 KB/s'));
});
