// The video and playlist dialogs in the real window with the real engine, the system's yt-dlp and
// ffmpeg, and pages served by nginx: a page whose video comes in two sizes becomes a file of the
// size chosen in the dialog, and a page of five videos with a typed range adds one media download
// per chosen entry, in playlist order.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';

import { By } from 'selenium-webdriver';

import { Session, skipOnboarding, startNginx, until } from './harness.mjs';
import { byText, closeDialogs, openDialog, press, reachState, rpc, state, typeAndLeave } from './settings_kit.mjs';

const s = new Session();
let nginx;
let dl;

// ffmpeg run in the served folder.
const make = (args) => execFileSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', ...args], { cwd: nginx.www, stdio: ['ignore', 'ignore', 'pipe'] });

before(async () => {
  await s.desktop();
  nginx = await startNginx(s);
  await s.engine();
  await s.open();
  await skipOnboarding(s);
  await closeDialogs(s);
  dl = s.dir('dl');
  await rpc(s, 'settings.set', {
    values: {
      'media.ytdlp_path': '/usr/bin/yt-dlp',
      'media.ffmpeg_path': '/usr/bin/ffmpeg',
      'media.auto_update_ytdlp': false,
      'download.dir': dl,
      'download.subdir_by_category': false,
      // A download that starts or finishes would open a dialog of its own.
      'download.show_complete': false,
      'download.show_progress': false,
    },
  });
  await s.record(['orvane-event']);
});
after(() => s.close());
beforeEach(() => closeDialogs(s));

const probe = (file) =>
  execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'stream=height', '-of', 'csv=p=0', file], { encoding: 'utf8' });

// The dialog has gone after its add; an error dialog in its place fails with the engine's words.
async function closed(kind) {
  const now = await until(`the ${kind} dialog to close`, async () => {
    const { dialogs } = await state(s);
    return dialogs.some((d) => d.kind === kind) && !dialogs.some((d) => d.kind === 'error') ? false : dialogs;
  }, 240000);
  assert.deepEqual(now, []);
}

async function added(from, count) {
  return (await s.waitEvents('orvane-event', { from, count, type: 'download.added' })).map((e) => e.payload.download);
}

test('a page with two sizes goes through the video dialog to a file of the chosen height', async () => {
  // One HLS master, each variant with its own audio: 240 and 120 lines high.
  make(['-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=10:duration=3', '-f', 'lavfi', '-i', 'sine=duration=3',
    '-map', '0:v', '-map', '0:v', '-map', '1:a', '-map', '1:a', '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '10',
    '-s:v:0', '320x240', '-s:v:1', '160x120', '-c:a', 'aac', '-b:a', '32k', '-f', 'hls', '-hls_time', '1',
    '-hls_list_size', '0', '-hls_playlist_type', 'vod', '-var_stream_map', 'v:0,a:0 v:1,a:1',
    '-master_pl_name', 'master.m3u8', '-hls_segment_filename', 'v%v/s%d.ts', 'v%v/index.m3u8']);
  nginx.put('two.html', '<html><head><title>Two sizes</title></head><body><video src="/master.m3u8"></video></body></html>');

  const from = (await s.seen()).length;
  await openDialog(s, { kind: 'video', src: { url: nginx.url('/two.html') } });
  // "ask" picks the highest; the lower one is chosen here.
  // The engine runs the extractor on the page first, slowly on a loaded machine.
  const radios = await until('the qualities', async () => {
    const found = await s.driver.findElements(By.css('[role="dialog"] input[type="radio"][name="video-quality"]'));
    return found.length === 2 && found;
  }, 240000);
  const high = radios[0];
  await until('the highest quality chosen', () => high.isSelected());
  const low = await press(s, () =>
    s.driver.findElement(By.xpath('//label[contains(@class,"media-row")][.//span[normalize-space(.)="120p"]]//input')));
  assert.equal(await low.isSelected(), true);
  await press(s, () => byText(s, 'button', 'Download'));
  await closed('video');

  const [row] = await added(from, 1);
  assert.equal(row.kind, 'media');
  await reachState(s, row.id, 'completed');
  const done = await rpc(s, 'download.get', { id: row.id });
  const file = path.join(done.dir, done.filename);
  assert.ok(fs.existsSync(file), file);
  // ffprobe may name the stream once per program it sits in.
  const out = probe(file);
  assert.deepEqual([...new Set(out.split(/\s+/).filter(Boolean))], ['120'], `${file}: ${out}`);
});

test('a playlist page with a typed range adds one media download per chosen entry, in order', async () => {
  let page = '<html><head><title>Five clips</title></head><body>';
  for (let i = 1; i <= 5; i++) {
    make(['-f', 'lavfi', '-i', 'testsrc=d=1:s=64x48:r=5', '-c:v', 'libx264', '-preset', 'ultrafast', `c${i}.mp4`]);
    page += `<video src="/c${i}.mp4"></video>`;
  }
  nginx.put('five.html', `${page}</body></html>`);

  const from = (await s.seen()).length;
  await openDialog(s, { kind: 'playlist', src: { url: nginx.url('/five.html') } });
  await until('the playlist', async () => (await s.driver.findElements(By.xpath('//span[normalize-space(.)="5 selected"]'))).length === 1, 240000);
  await typeAndLeave(s, '[role="dialog"] input[aria-label="Range"]', '4-5, 2');
  await press(s, () => byText(s, 'button', 'Select'));
  await byText(s, 'span', '3 selected');
  await press(s, () => byText(s, 'button', 'Download later'));
  await closed('playlist');

  const rows = await added(from, 3);
  assert.deepEqual(rows.map((r) => r.filename), ['02 - Five clips (2).mp4', '04 - Five clips (4).mp4', '05 - Five clips (5).mp4']);
  for (const r of rows) {
    assert.equal(r.kind, 'media');
    assert.equal(r.dir, path.join(dl, 'Five clips'));
  }
  // Exactly those three: nothing else arrived with them.
  assert.equal((await rpc(s, 'download.list', {})).items.filter((d) => d.dir === path.join(dl, 'Five clips')).length, 3);
});
