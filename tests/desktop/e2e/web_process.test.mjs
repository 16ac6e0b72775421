// The main window's page when its web process dies: the window loads it again and the new page
// reaches the engine, also when it dies again soon after.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Session, sandboxPids, skipOnboarding, until } from './harness.mjs';

const s = new Session();

before(async () => {
  await s.desktop();
  await s.engine();
  await s.open();
  await until('the engine link', async () => (await s.invoke('rpc', { method: 'system.info', params: {} })).value);
  await skipOnboarding(s);
});
after(() => s.close());

// The session's web processes; only the main window is open, so its page runs in one of them.
const webProcesses = () => sandboxPids(s.root, 'WebKitWebProcess');

// The page's answer, or null while there is no page to answer (its process is gone or loading).
async function pageAnswer(body) {
  try {
    return (await s.page(body)).value ?? null;
  } catch {
    return null;
  }
}

const cases = [
  { name: 'killed once', signal: 'SIGKILL' },
  { name: 'killed again right after it came back', signal: 'SIGKILL' },
  { name: 'ended by a segmentation fault', signal: 'SIGSEGV' },
];

for (const { name, signal } of cases) {
  test(`the page comes back and answers when its web process is ${name}`, async () => {
    // A mark only this page holds: a page loaded again has none.
    assert.equal((await s.page(() => (window.__before = 'this page'))).value, 'this page');
    const gone = webProcesses();
    assert.ok(gone.length > 0, 'no web process found');
    for (const pid of gone) process.kill(pid, signal);
    await until('the old web processes to end', () => gone.every((pid) => !webProcesses().includes(pid)));

    const loaded = await until('a new page with its store loaded', () =>
      pageAnswer(() => (window.__before === undefined && window.__orvaneTest?.state().loaded ? { loaded: true } : null)));
    assert.deepEqual(loaded, { loaded: true });
    // Through the new page's bridge to the engine and back.
    const info = await s.invoke('rpc', { method: 'system.info', params: {} });
    assert.equal(info.error, undefined);
    assert.equal(typeof info.value, 'object');
    const now = webProcesses();
    assert.ok(now.length > 0 && now.every((pid) => !gone.includes(pid)), `web processes ${gone} then ${now}`);
  });
}
