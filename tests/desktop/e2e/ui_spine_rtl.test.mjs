// The page's language in the real window: the desktop's Arabic locale gives an Arabic page right
// to left, and "general.language" changed through the engine turns it at once, without a reload.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { By } from 'selenium-webdriver';

import { Session, until } from './harness.mjs';

const s = new Session();

before(async () => {
  await s.desktop();
  s.env.LANGUAGE = 'ar_EG';
  await s.engine();
  await s.open();
  await s.untilUi((state) => state.connected && state.loaded);
});
after(() => s.close());

const root = async () => (await s.page(() => ({ lang: document.documentElement.lang, dir: document.documentElement.dir }))).value;

// Sets the language through the engine. The page follows its store in the same change that brings
// the setting, so the root has turned by the time the store holds the new value.
async function setLanguage(value) {
  const set = await s.invoke('rpc', { method: 'settings.set', params: { values: { 'general.language': value } } });
  assert.ok(!set.error, JSON.stringify(set));
  await s.untilUi((state, v) => state.settings['general.language'] === v, value);
  return root();
}

test('LANGUAGE=ar_EG gives an Arabic page right to left', async () => {
  assert.deepEqual(await root(), { lang: 'ar', dir: 'rtl' });
  // The texts are Arabic too, not only the root's attributes the page was shipped with.
  const status = await s.driver.findElement(By.css('.status-bar .status-end')).getText();
  assert.match(status, /^[\u0600-\u06ff\s]+$/, status);
  assert.equal(await s.driver.findElement(By.css('.app-root')).getAttribute('dir'), 'rtl');
});

test('general.language set through the engine turns the page at once, and "system" turns it back', async () => {
  for (const [value, want] of [
    ['en', { lang: 'en', dir: 'ltr' }],
    ['system', { lang: 'ar', dir: 'rtl' }],
    ['en', { lang: 'en', dir: 'ltr' }],
  ]) {
    assert.deepEqual(await setLanguage(value), want, value);
    // The view renders the new direction in a task of React's own.
    await until(`the view ${want.dir}`, async () => (await s.driver.findElement(By.css('.app-root')).getAttribute('dir')) === want.dir);
  }
  await until('the English status', async () => (await s.driver.findElement(By.css('.status-bar .status-end')).getText()) === 'Engine connected');
  assert.equal(await s.driver.getCurrentUrl(), 'orvane-ui://localhost/index.html');
});
