// The interface's spine in the real main window with the real engine: going live and telling the
// engine, a page that starts after the shell connected, the engine lost and back, a user call
// while it is away, the onboarding offered once, the clipboard helper, and the fonts and requests
// of the app origin.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { By } from 'selenium-webdriver';

import { Session, putAwayOnboarding, sandboxPids, until } from './harness.mjs';

const s = new Session();
let openedAt;

const live = (state) => state.connected && state.loaded;

async function uiReadyAt() {
  const info = await s.invoke('rpc', { method: 'system.info', params: {} });
  assert.ok(!info.error, JSON.stringify(info));
  return info.value.ui_ready_at ?? null;
}

// "system.uiReady" runs on the engine's loop and "system.info" on the client's thread, so the
// mark may land a moment after the page is live.
const readyAfter = (since) => until(`ui_ready_at after ${since}`, async () => {
  const at = await uiReadyAt();
  return at !== null && at > since ? at : null;
});

const onboardings = (state) => state.dialogs.filter((d) => d.kind === 'onboarding').length;

before(async () => {
  await s.desktop();
  await s.engine();
  openedAt = Date.now() - 1;
  await s.open();
});
after(() => s.close());

test('the main window goes live, tells the engine, and offers the onboarding of a fresh data folder once', async () => {
  const state = await s.untilUi(live);
  assert.equal(state.downloads, 0);
  // A fresh data folder has not been through the onboarding.
  assert.equal(state.settings['general.onboarded'], false);
  assert.equal(onboardings(state), 1, JSON.stringify(state.dialogs));
  const at = await readyAfter(openedAt);
  assert.ok(at <= Date.now(), `${at}`);
  // English from the C locale, whatever the page's static root says.
  const root = (await s.page(() => [document.documentElement.lang, document.documentElement.dir])).value;
  assert.deepEqual(root, ['en', 'ltr']);
});

test('a page started after the shell connected goes live through system.info', async () => {
  const before = await readyAfter(openedAt);
  // The shell stays connected: the new page hears no connection event and must ask.
  await s.driver.navigate().refresh();
  const state = await until('the new page', async () => {
    try {
      return await s.untilUi(live);
    } catch {
      return null; // the page was still loading
    }
  });
  assert.equal(state.connected, true);
  await readyAfter(before);
  assert.equal(onboardings(state), 1);
});

test('the engine lost: banner and indicator, a user call shows the error, and its return reloads the store', async () => {
  await s.untilUi(live);
  // The onboarding offered above is modal: put it away so the toolbar takes clicks.
  await putAwayOnboarding(s);
  const [engine] = sandboxPids(s.root, 'orvaned');
  assert.ok(engine);
  // The supervisor starts the engine from the program's folder: without it there the page stays
  // disconnected for as long as the test needs.
  const binary = path.join(s.bin, 'orvaned');
  fs.renameSync(binary, `${binary}.held`);
  const lostAt = Date.now();
  process.kill(engine, 'SIGKILL');
  const down = await s.untilUi((state) => !state.connected);
  assert.equal(down.loaded, true);
  const banner = await s.driver.findElement(By.css('.engine-banner'));
  assert.match(await banner.getText(), /^ORVANE's engine is not running\. Downloads continue once it is back\./);
  assert.equal(await s.driver.findElement(By.css('.status-bar .status-end')).getText(), 'Engine not connected');

  // The main queue's start or stop, whichever the toolbar offers, clicked as a user would.
  const queueButton = await until('an enabled queue button', async () => {
    for (const label of ['Start queue', 'Stop queue']) {
      for (const button of await s.driver.findElements(By.css(`.queue-button > button[aria-label="${label}"]`))) {
        if (await button.isEnabled()) return button;
      }
    }
    return null;
  });
  const dialogsBefore = down.dialogs.length;
  await queueButton.click();
  const failed = await s.untilUi((state, n) => state.dialogs.length > n, dialogsBefore);
  assert.deepEqual(failed.dialogs.at(-1), {
    kind: 'error',
    title: 'Something went wrong',
    message: 'ORVANE could not complete this action.',
    code: 'the ORVANE engine is not connected',
  });

  // A download written into the database while the engine is away shows the reload.
  const db = path.join(s.env.ORVANE_DATA_DIR, 'orvane.db');
  execFileSync('sqlite3', [
    db,
    "INSERT INTO downloads (id, url, filename, dir, state, added_at) VALUES ('0190c3f2-7a1b-7000-8000-00000000beef', 'https://a.test/back.zip', 'back.zip', '/tmp', 'paused', 1760000000000)",
  ]);
  fs.renameSync(`${binary}.held`, binary);
  const back = await s.untilUi((state) => state.connected && state.downloads.size === 1);
  assert.equal(back.loaded, true);
  await readyAfter(lostAt);
  // The reload brings the settings again; the onboarding put away above is not offered a second time.
  assert.equal(back.settings['general.onboarded'], false);
  assert.equal(onboardings(back), 0, JSON.stringify(back.dialogs));
  assert.equal((await s.driver.findElements(By.css('.engine-banner'))).length, 0);
});

test('the clipboard helper reads what another program put on the clipboard', async () => {
  for (const text of ['https://a.test/one.iso', 'two lines\nسطر عربي']) {
    // xclip serves the selection until another owner takes it; it then ends by itself.
    const child = s.spawn('xclip', ['-selection', 'clipboard', '-quiet'], { stdio: ['pipe', 'ignore', 'pipe'] });
    child.stdin.end(text);
    await until('xclip to own the clipboard', () => {
      try {
        return s.x('xclip', ['-selection', 'clipboard', '-o']) === text;
      } catch {
        return false;
      }
    });
    const read = await s.page(() => window.__orvaneTest.readClipboardText());
    assert.deepEqual(read, { value: text });
  }
});

test('the Plex faces load from the bundle and the page names nothing off the app origin', async () => {
  const faces = (await s.page(async () => {
    await document.fonts.ready;
    const plex = [...document.fonts].filter((f) => f.family.replace(/"/g, '').startsWith('IBM Plex Sans'));
    const used = plex.filter((f) => f.status === 'loaded').map((f) => `${f.family.replace(/"/g, '')} ${f.weight}`);
    // Every face the sheet declares must load from the bundle, used yet or not.
    const all = await Promise.all(plex.map((f) => f.load().then(() => f.status, (e) => String(e))));
    return { used, all, count: plex.length };
  })).value;
  assert.ok(faces.used.includes('IBM Plex Sans 400'), JSON.stringify(faces.used));
  assert.ok(faces.count > 0);
  assert.deepEqual([...new Set(faces.all)], ['loaded']);
  const families = (await s.page(() => [...new Set([...document.fonts].map((f) => f.family.replace(/"/g, '')))])).value;
  assert.deepEqual(families.sort(), ['IBM Plex Sans', 'IBM Plex Sans Arabic']);

  // The web view keeps no resource timing for the app's scheme: every address the live document
  // names (its elements, its sheets and the sheets they import, fonts included) is read instead.
  const named = (await s.page(() => {
    const found = [];
    const add = (url, base) => found.push(new URL(url, base).href);
    const urls = /url\("?([^")]+)"?\)/g;
    // What an element fetches by itself; a link to click is no request.
    for (const e of document.querySelectorAll('link[href], script[src], img[src], iframe[src], source[src], video[src], audio[src], embed[src]')) {
      add(e.getAttribute('src') ?? e.getAttribute('href'), document.baseURI);
    }
    for (const e of document.querySelectorAll('[style*="url("]')) for (const m of e.getAttribute('style').matchAll(urls)) add(m[1], document.baseURI);
    const walk = (rules, base) => {
      for (const rule of rules) {
        if (rule.styleSheet) walk(rule.styleSheet.cssRules, rule.styleSheet.href ?? base);
        if (rule.cssRules) walk(rule.cssRules, base);
        for (const m of rule.cssText.matchAll(urls)) add(m[1], base);
      }
    };
    for (const sheet of document.styleSheets) walk(sheet.cssRules, sheet.href ?? document.baseURI);
    return found;
  })).value;
  assert.ok(named.some((url) => url.endsWith('.woff2')), JSON.stringify(named));
  assert.deepEqual(named.filter((url) => !url.startsWith('orvane-ui://localhost/') && !url.startsWith('data:')), []);
});
