// The look in the real window: the test build's specimen page (theme colours, both typefaces in
// three weights, an Arabic line holding an address and a file name, the state colours) in English
// light, Arabic dark right to left and with the blue accent, against references a person has looked
// at. A shot that differs is kept with its difference image in <build>/desktop-screens/.
//
// ORVANE_UPDATE_REFERENCES=1 writes the shots as the new references instead; look at them before
// committing them.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { Session, binDir, skipOnboarding, until } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const references = path.join(here, 'references');
const kept = path.resolve(binDir, '..', 'desktop-screens');
const update = process.env.ORVANE_UPDATE_REFERENCES === '1';
// The window's size, so every shot has the size of its reference.
const size = [960, 640];
// Colour distance a pixel may be off (anti-aliasing), and the share of pixels that may be off.
const fuzz = '6%';
const allowedShare = 0.002;

const s = new Session();

before(async () => {
  await s.desktop();
  await s.engine();
  await s.open();
  // A fresh data folder's first-run guide would open over the specimen once the store loads.
  await skipOnboarding(s);
  const id = await until('the main window to map', () => {
    const w = s.windowFor('main');
    return w && s.info(w).mapped ? w : null;
  });
  s.x('xdotool', ['windowsize', id, String(size[0]), String(size[1])]);
  await until('the window size', () => s.info(id).width === size[0] && s.info(id).height === size[1]);
});
after(() => s.close());

// Shows the specimen with `query` and answers its PNG once its fonts are in and a frame is drawn
// at the window's size.
async function shoot(query) {
  await s.driver.get(`orvane-ui://localhost/index.html?${query}#specimen`);
  // The specimen's module comes in after the page's start.
  await until('the specimen', async () => (await s.page(() => document.querySelector('.specimen') !== null)).value);
  const ready = await s.page((shell, width, height) => new Promise((resolve) => {
    const settle = async () => {
      await document.fonts.ready;
      if (innerWidth === 0) return requestAnimationFrame(settle);
      requestAnimationFrame(() => requestAnimationFrame(() => resolve({
        lang: document.documentElement.lang,
        dir: document.documentElement.dir,
        theme: document.documentElement.dataset.theme ?? null,
        accent: document.documentElement.dataset.accent ?? null,
        fonts: [...document.fonts].filter((f) => f.status === 'loaded').map((f) => `${f.family.replace(/"/g, '')} ${f.weight}`),
      })));
    };
    settle();
  }));
  return { page: ready.value, png: Buffer.from(await s.driver.takeScreenshot(), 'base64') };
}

function pngSize(png) {
  return [png.readUInt32BE(16), png.readUInt32BE(20)];
}

// Differing pixels beyond the fuzz, from ImageMagick's absolute-error count; the difference image
// is written beside the shot.
function differingPixels(reference, shot, diff) {
  const run = spawnSync('compare', ['-metric', 'AE', '-fuzz', fuzz, reference, shot, diff], { encoding: 'utf8' });
  if (run.status !== 0 && run.status !== 1) throw new Error(`compare failed: ${run.stderr}`);
  return Number(run.stderr.trim().split(/\s/)[0]);
}

const cases = [
  { name: 'spine-en-light', query: 'lang=en&theme=light', page: { lang: 'en', dir: 'ltr', theme: 'light', accent: null } },
  { name: 'spine-ar-dark', query: 'lang=ar&theme=dark', page: { lang: 'ar', dir: 'rtl', theme: 'dark', accent: null } },
  { name: 'spine-en-blue', query: 'lang=en&theme=light&accent=blue', page: { lang: 'en', dir: 'ltr', theme: 'light', accent: 'blue' } },
];

for (const c of cases) {
  test(`the specimen in ${c.name.slice('spine-'.length)} matches its reference`, async () => {
    const { page, png } = await shoot(c.query);
    const { fonts, ...root } = page;
    assert.deepEqual(root, c.page);
    for (const family of ['IBM Plex Sans', 'IBM Plex Sans Arabic']) {
      for (const weight of ['400', '500', '600']) assert.ok(fonts.includes(`${family} ${weight}`), `${family} ${weight}: ${fonts}`);
    }
    const reference = path.join(references, `${c.name}.png`);
    if (update) {
      fs.writeFileSync(reference, png);
      return;
    }
    fs.mkdirSync(kept, { recursive: true });
    const shot = path.join(kept, `${c.name}.png`);
    const diff = path.join(kept, `${c.name}.diff.png`);
    fs.writeFileSync(shot, png);
    const [width, height] = pngSize(png);
    assert.deepEqual([width, height], pngSize(fs.readFileSync(reference)), `${shot} has another size than ${reference}`);
    const off = differingPixels(reference, shot, diff);
    assert.ok(off <= width * height * allowedShare, `${off} pixels differ: ${shot}, ${diff}`);
    fs.rmSync(shot);
    fs.rmSync(diff);
  });
}
