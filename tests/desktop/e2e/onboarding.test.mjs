// The first-run guide in the real window with the real engine: Arabic chosen on the first step turns
// the guide right to left at once (and looks as its reference does), and "Try a test download"
// fetches the 50,000,000-byte test file from the local server standing in for the test host.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Session, hideChangingFigures, matchesReference, startNginx, until } from './harness.mjs';
import { byText, element, press, reachState, rpc, state, text } from './settings_kit.mjs';

const s = new Session();
let nginx;
let dl;

before(async () => {
  await s.desktop();
  s.env.TZ = 'UTC';
  nginx = await startNginx(s);
  await s.engine();
  await s.open();
  await until('the engine link', async () => (await s.invoke('rpc', { method: 'system.info', params: {} })).value);
  await until('the guide', async () => (await state(s))?.dialogs?.some((d) => d.kind === 'onboarding'));
  // The open guide follows the settings as the engine announces them.
  dl = s.dir('dl');
  await rpc(s, 'settings.set', { values: { 'download.dir': dl, 'general.theme': 'light' } });
  await s.untilUi((st, d) => st.settings['download.dir'] === d, dl);
});
after(() => s.close());

const dirs = async () =>
  (await s.page(() => ({ root: document.documentElement.dir, dialog: document.querySelector('[role="dialog"]')?.dir }))).value;

test('choosing Arabic on the first step turns the guide right to left at once', async () => {
  assert.deepEqual(await dirs(), { root: 'ltr', dialog: 'ltr' });
  const arabic = await press(s, () => byText(s, 'button', 'العربية'));
  await until('the guide right to left', async () => {
    const now = await dirs();
    return now.root === 'rtl' && now.dialog === 'rtl';
  });
  await until('the Arabic row marked', async () => (await arabic.getAttribute('aria-pressed')) === 'true');
  const title = await text(s, await element(s, '[role="dialog"] .dialog-title'));
  assert.match(title, /[\u0600-\u06ff]/, title);
  // Still the first step, and no reload: the same page turned.
  assert.equal(await s.driver.getCurrentUrl(), 'orvane-ui://localhost/index.html');
  assert.equal((await state(s)).settings['general.language'], 'ar');

  await hideChangingFigures(s);
  s.x('xdotool', ['mousemove', '1599', '999']);
  await s.driver.actions().move({ x: 2, y: 700, origin: 'viewport' }).perform();
  const shot = await matchesReference(s, 'onboarding-ar');
  if (!shot.written) assert.ok(shot.fits, `${shot.differing} of ${shot.pixels} pixels differ; see ${shot.shot} and ${shot.diff}`);

  await press(s, () => byText(s, 'button', 'English'));
  await until('the guide left to right', async () => (await dirs()).dialog === 'ltr');
});

test('"Try a test download" adds the 50,000,000-byte test file from the local server and it completes', async () => {
  nginx.putSparse('__down', 50_000_000);
  const origin = `http://127.0.0.1:${nginx.port}`;
  await s.page((shell, o) => {
    window.__ORVANE_TEST_DOWNLOAD_ORIGIN__ = o;
    return true;
  }, origin);
  await s.record(['orvane-event']);
  // Each step's "Next" is a new button: a click that reached the one just replaced is lost, and
  // pressing again could then skip a step. Reading the step and clicking in one page script keeps
  // the walk exact.
  for (let step = 2; step <= 5; step++) {
    await until(`step ${step} of the guide`, async () => (await s.page((shell, want) => {
      const dialog = document.querySelector('[role="dialog"]');
      const shown = [...document.querySelectorAll('.sr-only')].map((e) => e.textContent).find((t) => / \/ 5$/.test(t));
      if (shown === want) return true;
      [...(dialog?.querySelectorAll('button') ?? [])].find((b) => b.textContent.trim() === 'Next' && !b.disabled)?.click();
      return false;
    }, `${step} / 5`)).value);
  }
  await byText(s, 'button', 'Start using ORVANE');
  await press(s, () => byText(s, 'button', 'Try a test download'));
  await until('the guide to close', async () => !(await state(s)).dialogs.some((d) => d.kind === 'onboarding'));

  const [added] = await s.waitEvents('orvane-event', { type: 'download.added' });
  const id = added.payload.download.id;
  assert.equal(added.payload.download.url, `${origin}/__down?bytes=50000000`);
  await reachState(s, id, 'completed');
  const row = await rpc(s, 'download.get', { id });
  assert.equal(row.filename, 'orvane-test-50MB.bin');
  assert.equal(row.size, 50_000_000);
  assert.equal(fs.statSync(path.join(row.dir, row.filename)).size, 50_000_000);
  const settings = await rpc(s, 'settings.get', {});
  assert.equal(settings['general.onboarded'], true);
  // One test download, however the guide was left.
  assert.equal((await rpc(s, 'download.list', {})).items.length, 1);
});
