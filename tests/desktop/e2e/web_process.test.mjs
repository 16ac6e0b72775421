// The main window's page when its web process dies: the window loads it again, and the new page
// hears the engine and acts on it, also when it dies again soon after. WebDriver ends its session
// with the crash, so the page is watched from outside: the engine is driven through the command
// line, and the new page shows itself alive by telling of a failed download on the desktop bus.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { Session, binDir, sandboxPids, skipOnboarding, startNginx, until, watchNotifications } from './harness.mjs';

const s = new Session();
let web;
let notices;

before(async () => {
  await s.desktop();
  notices = await watchNotifications(s);
  web = await startNginx(s);
  await s.engine();
  await s.open();
  await until('the engine link', async () => (await s.invoke('rpc', { method: 'system.info', params: {} })).value);
  await skipOnboarding(s);
});
after(() => s.close());

// The session's web processes; only the main window is open, so its page runs in one of them.
const webProcesses = () => sandboxPids(s.root, 'WebKitWebProcess');

const addFromTheCommandLine = (url) =>
  promisify(execFile)(path.join(binDir, 'orvane'), ['add', url, '-d', s.dir('downloads')], { env: s.env });

// A page that is not loaded (yet) misses the first additions: add another missing file until the
// page tells of one, and answer which one it was.
async function pageTellsOfAFailure(tag) {
  const told = notices.waitFor(`a failure notice of ${tag}`, (n) => n.summary === 'Download failed' && n.body.startsWith(`${tag}-`), 200000);
  let added = 0;
  let notice = null;
  told.then((n) => {
    notice = n;
  }, () => {});
  await until(`the page to tell of a failure of ${tag}`, async () => {
    if (notice) return true;
    added += 1;
    await addFromTheCommandLine(web.url(`/missing/${tag}-${added}.bin`));
    await Promise.race([told, new Promise((resolve) => setTimeout(resolve, 1000))]).catch(() => {});
    return notice !== null;
  }, 200000).catch((error) => {
    // What the program said of its page's ends, for the failure's report.
    const said = s.children.map((c) => c.log ?? '').join('').split('\n').filter((l) => l.startsWith('ORVANE: '));
    throw new Error(`${error.message} after ${added} additions; the program said: ${JSON.stringify(said)}`);
  });
  return notice;
}

const cases = [
  { name: 'killed', signal: 'SIGKILL', tag: 'first' },
  { name: 'killed again right after it came back', signal: 'SIGKILL', tag: 'second' },
];

for (const { name, signal, tag } of cases) {
  test(`the page comes back and hears the engine when its web process is ${name}`, async () => {
    const gone = webProcesses();
    assert.ok(gone.length > 0, 'no web process found');
    for (const pid of gone) process.kill(pid, signal);
    await until('the old web processes to end', () => gone.every((pid) => !webProcesses().includes(pid)));

    const notice = await pageTellsOfAFailure(tag);
    assert.deepEqual(notice, { app: 'ORVANE', summary: 'Download failed', body: `${notice.body.split(' — ')[0]} — The file was not found on the server.` });
    assert.match(notice.body, new RegExp(`^${tag}-\\d+\\.bin — `));
    const now = webProcesses();
    assert.ok(now.length > 0 && now.every((pid) => !gone.includes(pid)), `web processes ${gone} then ${now}`);
  });
}
