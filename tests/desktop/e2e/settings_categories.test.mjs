// The categories dialog in the real window with the real engine: the engine's refusals in the
// error dialog, and a built-in category edited without losing its icon in the sidebar.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Session, until } from './harness.mjs';
import { By, byText, closeDialogs, element, events, loaded, openDialog, press, state } from './settings_kit.mjs';

const s = new Session();

before(async () => {
  await s.desktop();
  await s.engine();
  await s.open();
  await s.record(['orvane-event']);
  await until('the engine link', async () => (await s.invoke('rpc', { method: 'system.info', params: {} })).value);
  await loaded(s);
});
after(() => s.close());

async function fill(css, text) {
  const el = await press(s, () => element(s, css));
  await el.clear();
  await el.sendKeys(text);
}

test('a folder that is not absolute and a name taken in another case open the engine\'s refusals', async () => {
  const cases = [
    { name: 'Reports', dir: 'relative/x', message: 'That request was not valid.', code: 'invalid · the category folder must be an absolute path' },
    { name: 'VIDEO', dir: '', message: 'A category with this name already exists.' },
  ];
  for (const c of cases) {
    await closeDialogs(s);
    await openDialog(s, { kind: 'categories' });
    await press(s, () => byText(s, 'button', 'New category'));
    await fill('#category-name', c.name);
    if (c.dir) await fill('#category-dir', c.dir);
    await press(s, () => byText(s, 'button', 'Save'));
    const error = await until('the error dialog', async () => (await state(s)).dialogs.find((d) => d.kind === 'error'));
    assert.equal(error.message, c.message);
    if (c.code) assert.equal(error.code, c.code);
    await until('the error dialog to show its text', async () => (await s.driver.findElement(By.css('body')).getText()).includes(c.message));
    // The form stays as typed under the error.
    assert.equal(await (await element(s, '#category-name')).getAttribute('value'), c.name);
  }
  await closeDialogs(s);
});

test('editing the built-in Video category keeps its film icon in the sidebar', async () => {
  await closeDialogs(s);
  const from = (await s.seen()).length;
  await openDialog(s, { kind: 'categories' });
  await press(s, () => s.driver.findElement(By.xpath("//*[contains(@class,'categories-list')]//button[normalize-space(.)='Video']")));
  const extensions = await element(s, '#category-extensions');
  await extensions.sendKeys(' webm2');
  await press(s, () => byText(s, 'button', 'Save'));
  const [changed] = await s.waitEvents('orvane-event', { from, type: 'category.changed' });
  const video = changed.payload.categories.find((c) => c.builtin && c.name === 'video');
  assert.match(video.extensions, /webm2/);
  assert.equal(video.icon, 'film');
  await closeDialogs(s);
  const entry = await s.driver.findElement(By.xpath("//button[contains(@class,'filter-entry')][.//span[normalize-space(.)='Video']]"));
  await until('the sidebar to draw the new list', async () => (await events(s, 'category.changed', from)).length === 1);
  assert.equal((await entry.findElements(By.css('svg.lucide-film'))).length, 1);
});
