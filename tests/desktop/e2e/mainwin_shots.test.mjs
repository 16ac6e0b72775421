// The main window as it is drawn, against references that were looked at: a list in several
// states in English and light, the same in Arabic right to left and dark, and the remove dialog.
// The rows come from a fixture database, none of them can start, and the free space (the one
// figure that changes by itself) is hidden in the shot.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Key, By } from 'selenium-webdriver';

import { Session, hideChangingFigures, matchesReference, seedDatabase, seededId, skipOnboarding, until } from './harness.mjs';

const s = new Session();

// Name, size, bytes done, state, error code and message; added a minute apart, the first newest.
const rows = [
  ['harbour-photos-2025.zip', 155189248, 155189248, 'completed', null, null],
  ['lecture-07-recording.mp4', 1288490189, 515396076, 'paused', null, null],
  ['quarterly-report.pdf', null, 0, 'failed', 'http_404', 'HTTP 404'],
  ['field-notes.epub', 2411724, 2411724, 'completed', null, null],
  ['city-map-tiles.tar', 734003200, 550502400, 'paused', null, null],
  ['season-2-trailer.webm', 48234496, 0, 'link_expired', 'link_expired', 'link expired'],
  ['fonts-collection.7z', 20971520, 20971520, 'completed', null, null],
];
const added = Date.UTC(2026, 2, 14, 9, 30);

const quote = (v) => (v === null ? 'NULL' : typeof v === 'number' ? String(v) : `'${String(v).replaceAll("'", "''")}'`);

async function settle() {
  await s.page(() => document.fonts.ready.then(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))));
}

async function settings(values, check) {
  const answer = await s.invoke('rpc', { method: 'settings.set', params: { values } });
  assert.ok(!answer.error, JSON.stringify(answer.error));
  await until('the page to follow the settings', async () => (await s.page(check)).value);
  await settle();
}

async function shot(name) {
  // The pointer (the X one and WebDriver's) over the empty part of the list, so nothing is hovered.
  s.x('xdotool', ['mousemove', '1599', '999']);
  await s.driver.actions().move({ x: 600, y: 600, origin: 'viewport' }).perform();
  await settle();
  const result = await matchesReference(s, name);
  if (result.written) return;
  assert.ok(result.fits, `${name}: ${result.differing} of ${result.pixels} pixels differ; see ${result.shot} and ${result.diff}`);
}

before(async () => {
  await s.desktop();
  s.env.TZ = 'UTC';
  await seedDatabase(
    s,
    `INSERT INTO downloads (id, url, filename, dir, size, downloaded, state, error_code, error_message, resumable, added_at) VALUES\n${rows
      .map(([name, size, done, state, code, message], i) =>
        `(${[seededId(i + 1), `https://files.example/${name}`, name, '/home/user/Downloads', size, done, state, code, message, 1, added - i * 60000]
          .map(quote)
          .join(', ')})`,
      )
      .join(',\n')};\n`,
  );
  await s.engine();
  await s.open();
  await skipOnboarding(s);
  await until('the rows', async () => (await s.page(() => document.querySelectorAll('[role="row"][data-id]').length)).value === rows.length);
  await hideChangingFigures(s);
});
after(() => s.close());

test('the list in English, light', async () => {
  await settings({ 'general.language': 'en', 'general.theme': 'light' }, () =>
    document.documentElement.getAttribute('data-theme') === 'light' && document.querySelector('.app-root')?.dir === 'ltr');
  await shot('mainwin-list-en-light');
});

test('the list in Arabic, right to left and dark', async () => {
  await settings({ 'general.language': 'ar', 'general.theme': 'dark' }, () =>
    document.documentElement.getAttribute('data-theme') === 'dark' && document.querySelector('.app-root')?.dir === 'rtl');
  await shot('mainwin-list-ar-dark');
});

// Last: a row clicked keeps its hover look until the pointer moves over the page again.
test('the remove dialog', async () => {
  await settings({ 'general.language': 'en', 'general.theme': 'light' }, () =>
    document.documentElement.getAttribute('data-theme') === 'light' && document.querySelector('.app-root')?.dir === 'ltr');
  await s.driver.findElement(By.css(`[role="row"][data-id="${seededId(4)}"]`)).click();
  await s.driver.actions().sendKeys(Key.DELETE).perform();
  await until('the dialog', async () => (await s.page(() => document.querySelector('[role="dialog"]') !== null)).value);
  await shot('mainwin-remove-en-light');
});
