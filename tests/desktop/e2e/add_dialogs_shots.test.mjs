// The file-information dialog in a popup window of its own, for a download held for confirmation
// whose name hides a program, and the batch dialog previewing a pattern, against references that
// were looked at. Figures that change by themselves (free space) are hidden in the shots.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Session, expectShot, hideChangingFigures, skipOnboarding, until } from './harness.mjs';
import { closeDialogs, openDialog, rpc } from './settings_kit.mjs';

const s = new Session();

async function hideFreeSpace() {
  await s.page(() => {
    const style = document.createElement('style');
    style.textContent = '.fileinfo-grid .field-hint { visibility: hidden; }';
    document.head.append(style);
    return true;
  });
}

// The pointer in a corner of the screen, so nothing is hovered.
async function shot(name, ready) {
  s.x('xdotool', ['mousemove', '1599', '999']);
  await expectShot(s, name, ready);
}

before(async () => {
  await s.desktop();
  await s.engine();
  await s.open();
  await skipOnboarding(s);
  await hideChangingFigures(s);
  await rpc(s, 'settings.set', { values: { 'general.language': 'en', 'general.theme': 'light' } });
  await until('the page in English and light', async () =>
    (await s.page(() => document.documentElement.getAttribute('data-theme') === 'light')).value);
});
after(() => s.close());

test('the file-information dialog in a popup window', async () => {
  const documents = (await rpc(s, 'category.list')).find((c) => c.name === 'documents');
  const held = {
    id: '00000000-0000-4000-8000-000000000099',
    url: 'https://files.example/reports/Q3%20report.pdf.exe',
    filename: 'Q3 report.pdf.exe',
    dir: '/srv/downloads/Documents',
    size: 5452595,
    downloaded: 0,
    state: 'paused',
    category_id: documents.id,
    resumable: true,
  };
  const known = new Set(await s.driver.getAllWindowHandles());
  assert.deepEqual(await s.invoke('open_popup', { dialog: { kind: 'fileinfo', url: held.url, download: held } }), { value: null });
  const handle = await until('the popup window', async () => (await s.driver.getAllWindowHandles()).find((h) => !known.has(h)));
  await s.driver.switchTo().window(handle);
  const label = await until('the popup page', async () => (await s.page((shell) => shell?.label)).value);
  await until('the popup to map', () => {
    const id = s.windowFor(label);
    return id !== null && s.info(id).mapped;
  });
  await s.uiHook();
  await hideFreeSpace();
  await shot('fileinfo-popup-en-light', () =>
    document.querySelector('.fileinfo-warning') !== null &&
    document.querySelector('#fileinfo-category')?.selectedOptions[0]?.textContent === 'Documents');
  await s.driver.switchTo().window(s.mainHandle);
});

test('the batch dialog previewing a pattern', async () => {
  await s.driver.switchTo().window(s.mainHandle);
  await closeDialogs(s);
  await openDialog(s, { kind: 'batch' });
  await s.page(() => {
    [...document.querySelectorAll('.batch-tab')].find((b) => b.textContent === 'Pattern').click();
    return true;
  });
  const box = await s.driver.wait(async () => (await s.driver.findElements({ css: '#batch-pattern' }))[0], 30000);
  await box.sendKeys('https://files.example/photos/img_[001-120].jpg');
  await s.driver.executeScript('arguments[0].blur()', box);
  await shot('batch-pattern-en-light', () =>
    document.querySelector('.batch-preview-head')?.textContent === 'First 20 links' &&
    document.querySelector('.batch-more')?.textContent === '…and 100 more');
  await closeDialogs(s);
});
