// What a page can and cannot do through the window: the token, the origin, navigation, the
// content policy, message boxes, notifications, languages, and storage kept across starts.

import assert from 'node:assert/strict';
import http from 'node:http';
import { once } from 'node:events';
import { after, before, test } from 'node:test';

import { Session, sandboxPids, until } from './harness.mjs';

const s = new Session();
let server;
let requests = 0;

before(async () => {
  server = http.createServer((req, res) => {
    requests += 1;
    res.setHeader('Access-Control-Allow-Origin', '*');
    res.end('reached');
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  await s.desktop();
  await s.engine();
  await s.open();
});
after(async () => {
  await s.close();
  server.close();
});

test('a message without the window token is refused, also from a subframe of our own origin', async () => {
  const got = await s.page(async () => {
    const post = (w, text) => w.webkit.messageHandlers.orvane.postMessage(text).then((t) => JSON.parse(t));
    const frame = document.createElement('iframe');
    frame.src = '/index.html?frame';
    const loaded = new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
    document.body.append(frame);
    await loaded;
    return {
      top: await post(window, 'not-the-token\nwayland\n{}'),
      frame: await post(frame.contentWindow, 'not-the-token\nwayland\n{}'),
      frameShell: typeof frame.contentWindow.__ORVANE__,
      ownShell: await window.__ORVANE__.invoke('wayland'),
    };
  });
  assert.deepEqual(got.value, {
    top: { err: "the message does not come from this window's page" },
    frame: { err: "the message does not come from this window's page" },
    frameShell: 'undefined',
    ownShell: false,
  });
});

test('a page cannot leave the app origin by assigning location', async () => {
  await s.page(() => {
    window.location.href = 'https://navigation.invalid/';
  });
  // The policy answer comes before the bridge answers this later message.
  assert.deepEqual(await s.invoke('wayland'), { value: false });
  assert.equal((await s.page(() => location.href)).value, 'orvane-ui://localhost/index.html');
  assert.equal(await s.driver.getCurrentUrl(), 'orvane-ui://localhost/index.html');
});

test('the content policy refuses an inline script and a fetch to a local server', async () => {
  const port = server.address().port;
  const before = requests;
  const got = await s.page(async (shell, url) => {
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
    const blocked = new Promise((resolve) => document.addEventListener('securitypolicyviolation', resolve, { once: true }));
    const script = document.createElement('script');
    script.textContent = 'window.__inlineRan = true;';
    document.head.append(script);
    await blocked;
    let fetched;
    try {
      await fetch(url);
      fetched = 'reached';
    } catch (e) {
      fetched = e.name;
    }
    return { inlineRan: window.__inlineRan === true, fetched, violations, secure: isSecureContext };
  }, `http://127.0.0.1:${port}/`);
  assert.equal(got.value.inlineRan, false);
  assert.equal(got.value.fetched, 'TypeError');
  assert.equal(got.value.secure, true);
  assert.ok(got.value.violations.some((d) => d.startsWith('script-src')), JSON.stringify(got.value));
  assert.ok(got.value.violations.some((d) => d.startsWith('connect-src')), JSON.stringify(got.value));
  assert.equal(requests, before);
});

test('alert and confirm show nothing and confirm answers no; notifications start granted in main', async () => {
  const got = await s.page(() => {
    window.alert('refused');
    return { confirmed: window.confirm('refused?'), permission: Notification.permission };
  });
  assert.deepEqual(got.value, { confirmed: false, permission: 'granted' });
});

test('the page gets the locale as language tags, never "C"', async () => {
  const got = await s.page(() => navigator.languages);
  assert.ok(got.value.length > 0 && !got.value.includes('C'), JSON.stringify(got.value));
  assert.deepEqual(got.value, ['en']);
});

test('localStorage written in one start is read in the next', async () => {
  await s.page(() => localStorage.setItem('orvane-e2e', 'kept'));
  const [first] = sandboxPids(s.root, 'orvane-desktop');
  await s.driver.quit();
  s.driver = null;
  // The end of the session ends the program, which writes its storage on the way out.
  await until('the first program to end', () => !sandboxPids(s.root, 'orvane-desktop').includes(first));
  await s.open();
  assert.deepEqual(await s.page(() => localStorage.getItem('orvane-e2e')), { value: 'kept' });
});
