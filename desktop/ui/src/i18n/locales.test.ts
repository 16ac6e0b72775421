import { describe, expect, it } from 'vitest';
import type { TextTable } from './core';
import { coverage, languageModules, offeredLanguages } from './index';

const FORMS = ['zero', 'one', 'two', 'few', 'many', 'other'];
const SUFFIX = /_(zero|one|two|few|many|other)$/;

interface Entry {
  name: string; // full stored name, plural suffix included
  key: string; // the key, suffix stripped
  form: string | null;
  text: string;
}

function entries(table: TextTable, prefix = ''): Entry[] {
  const out: Entry[] = [];
  for (const [name, value] of Object.entries(table)) {
    const full = prefix ? `${prefix}.${name}` : name;
    if (typeof value === 'string') {
      const m = SUFFIX.exec(name);
      out.push({ name: full, key: m ? full.slice(0, -m[0].length) : full, form: m ? m[1]! : null, text: value });
    } else {
      out.push(...entries(value, full));
    }
  }
  return out;
}

const en = entries(languageModules.en!);
const ar = entries(languageModules.ar!);
const enKeys = [...new Set(en.map((e) => e.key))];
const pluralKeys = [...new Set(en.filter((e) => e.form).map((e) => e.key))];

// Group sizes of the table, top-level and nested, in table order.
const GROUPS: [string, number][] = [
  ['app', 3], ['units', 6], ['state', 11], ['category', 7], ['queue', 1], ['sidebar', 9], ['toolbar', 17],
  ['columns', 10], ['menu', 20], ['status', 8], ['empty', 4], ['engine', 2], ['details', 17], ['add', 18],
  ['fileinfo', 16], ['progress', 11], ['complete', 6], ['properties', 13], ['queues', 37], ['settings', 161],
  ['onboarding', 17], ['dialog', 12], ['errors', 48], ['notify', 7], ['about', 6], ['video', 37],
  ['playlist', 18], ['batch', 30], ['grabber', 37], ['categories', 28], ['logins', 17], ['io', 23], ['log', 17],
  ['floating', 2], ['clip', 3], ['orphans', 4], ['update', 5], ['stats', 19], ['palette', 36], ['torrent', 29],
];

const PLURAL_KEYS = [
  'status.active', 'details.mirrorsCount', 'add.batchAdded', 'progress.segments', 'queues.countdown',
  'dialog.removeTitle', 'dialog.quitBody', 'video.tabSubs', 'playlist.count', 'playlist.selected',
  'batch.preview', 'batch.more', 'batch.total', 'batch.failed', 'batch.add', 'grabber.pages', 'grabber.files',
  'grabber.picked', 'grabber.add', 'grabber.nothing', 'io.exported', 'io.importN', 'orphans.body', 'stats.shareTip',
];

const EMPTY_AR = ['batch.more_zero', 'batch.failed_zero'];
const LRM = '\u200E';
const RLM = '\u200F';

// "{{name}}" placeholders and the engine's own "{name}" template variables.
function tokens(text: string): string[] {
  const double = [...text.matchAll(/\{\{\s*([^{}]*?)\s*\}\}/g)].map((m) => `{{${m[1]}}}`);
  const single = [...text.replace(/\{\{[^{}]*\}\}/g, '').matchAll(/\{(\w+)\}/g)].map((m) => `{${m[1]}}`);
  return [...double, ...single].sort();
}

describe('the shipped tables', () => {
  it('English has 772 keys in 797 texts, 24 of the keys plural', () => {
    expect(enKeys).toHaveLength(772);
    expect(en).toHaveLength(797);
    expect(pluralKeys.sort()).toEqual([...PLURAL_KEYS].sort());
  });

  it('English stores one and other for each plural key, and zero only for status.active', () => {
    for (const key of PLURAL_KEYS) {
      const forms = en.filter((e) => e.key === key).map((e) => e.form).sort();
      expect(forms, key).toEqual(key === 'status.active' ? ['one', 'other', 'zero'] : ['one', 'other']);
    }
  });

  it('has the groups of the table with their sizes and in their order', () => {
    expect(Object.keys(languageModules.en!)).toEqual(GROUPS.map(([g]) => g));
    for (const [group, size] of GROUPS) {
      expect(enKeys.filter((k) => k.split('.')[0] === group), group).toHaveLength(size);
    }
    const nested = Object.entries(languageModules.en!).flatMap(([g, v]) =>
      Object.entries(v as TextTable).filter(([, w]) => typeof w === 'object').map(([n]) => `${g}.${n}`),
    );
    expect(nested.sort()).toEqual(
      ['batch.errors', 'palette.keywords', 'queues.action', 'queues.tab', 'settings.sections', 'torrent.states', 'torrent.tab'].sort(),
    );
  });

  it('Arabic has 892 texts: every English key, and all six forms of each plural key', () => {
    expect(ar).toHaveLength(892);
    expect(new Set(ar.map((e) => e.key))).toEqual(new Set(enKeys));
    for (const key of PLURAL_KEYS) {
      expect(ar.filter((e) => e.key === key).map((e) => e.form).sort(), key).toEqual([...FORMS].sort());
    }
    expect(ar.filter((e) => !PLURAL_KEYS.includes(e.key)).every((e) => e.form === null)).toBe(true);
  });

  it('no English text is blank, and Arabic has exactly the two empty forms', () => {
    expect(en.filter((e) => e.text.trim() === '').map((e) => e.name)).toEqual([]);
    expect(ar.filter((e) => e.text.trim() === '').map((e) => e.name).sort()).toEqual([...EMPTY_AR].sort());
    expect(ar.filter((e) => EMPTY_AR.includes(e.name)).every((e) => e.text === '')).toBe(true);
  });

  it('every Arabic text holds the placeholders of its English text', () => {
    const faults: string[] = [];
    const enText = new Map(en.map((e) => [e.name, e.text]));
    for (const e of ar) {
      if (EMPTY_AR.includes(e.name)) continue;
      if (e.form === null) {
        const want = tokens(enText.get(e.name)!);
        if (tokens(e.text).join() !== want.join()) faults.push(`${e.name}: ${tokens(e.text)} vs ${want}`);
        continue;
      }
      // Plural forms compare with the English "other" form; zero, one and two may leave the count out.
      const want = tokens(enText.get(`${e.key}_other`)!);
      const have = tokens(e.text);
      const countOptional = ['zero', 'one', 'two'].includes(e.form);
      const strip = (list: string[]) => (countOptional ? list.filter((t) => t !== '{{count}}') : list);
      if (strip(have).join() !== strip(want).join()) faults.push(`${e.name}: ${have} vs ${want}`);
    }
    expect(faults).toEqual([]);
  });

  it('the English one form of a plural key holds the same placeholders as its other form', () => {
    const byName = new Map(en.map((e) => [e.name, e.text]));
    const faults = PLURAL_KEYS.filter(
      (k) => k !== 'batch.preview' && tokens(byName.get(`${k}_one`)!).join() !== tokens(byName.get(`${k}_other`)!).join(),
    );
    expect(faults).toEqual([]);
  });

  it('carries the direction marks in exactly four Arabic texts', () => {
    expect(ar.filter((e) => e.text.includes(LRM)).map((e) => e.name).sort()).toEqual(
      ['batch.importTxt', 'settings.apiEnabled', 'settings.blocklist'],
    );
    expect(ar.filter((e) => e.text.includes(RLM)).map((e) => e.name)).toEqual(['io.importHint']);
    expect(en.filter((e) => e.text.includes(LRM) || e.text.includes(RLM))).toEqual([]);
  });

  it('writes every Arabic text in Arabic, apart from names, units and examples kept as they are', () => {
    const latinOnly = ar.filter((e) => e.text !== '' && !/[\u0600-\u06FF]/.test(e.text)).map((e) => e.name);
    expect(latinOnly.sort()).toEqual(
      [
        'app.name',
        'categories.placeholder_domain',
        'categories.placeholder_max_size',
        'categories.placeholder_mime',
        'categories.placeholder_min_size',
        'categories.placeholder_name_regex',
        'video.approx',
      ].sort(),
    );
  });

  // The bundled Arabic face paints a word with a mark below its letters a line too low in the
  // web view, outside the text's box (kasratan in "downloading" fell onto the next row). Texts are
  // written without the optional marks below; the marks above render where they belong.
  it.each([
    ['kasra', '\u0650'],
    ['kasratan', '\u064d'],
  ])('writes no Arabic text with the mark below its letter, %s', (_name, mark) => {
    expect(ar.filter((e) => e.text.includes(mark)).map((e) => e.name)).toEqual([]);
  });

  it('ships de, fa, fr and tr empty, so only Arabic and English are offered', () => {
    for (const code of ['de', 'fa', 'fr', 'tr']) {
      expect(languageModules[code], code).toEqual({});
      expect(coverage(code)).toBe(0);
    }
    expect(coverage('ar')).toBe(1);
    expect(coverage('en')).toBe(1);
    expect(offeredLanguages).toEqual([
      { code: 'ar', name: 'العربية' },
      { code: 'en', name: 'English' },
    ]);
  });
});

// Keys the views put together from values at run time.
const FAMILIES: [string, string[]][] = [
  ['state.', ['pending', 'probing', 'queued', 'downloading', 'paused', 'retrying', 'merging', 'verifying', 'completed', 'failed', 'link_expired']],
  ['category.', ['video', 'music', 'documents', 'programs', 'compressed', 'images', 'other']],
  ['units.', ['B', 'KB', 'MB', 'GB', 'TB']],
  ['sidebar.', ['all', 'active', 'completed', 'unfinished', 'failed']],
  ['columns.', ['name', 'size', 'progress', 'status', 'speed', 'eta', 'added']],
  ['menu.', ['high', 'normal', 'low']],
  ['settings.sections.', ['general', 'downloads', 'connection', 'speed', 'browser', 'queues', 'notifications', 'security', 'torrent', 'video', 'network', 'quota', 'windows', 'api', 'updates', 'plugins', 'advanced']],
  ['queues.tab.', ['schedule', 'files', 'options']],
  ['queues.action.', ['none', 'quit', 'sleep', 'hibernate', 'shutdown', 'command']],
  ['onboarding.', ['language', 'theme', 'folder', 'extension', 'ready']],
  ['batch.errors.', ['noVariable', 'range', 'step', 'tooMany', 'badUrl']],
  ['video.audio_', ['m4a', 'mp3', 'opus', 'flac']],
  ['grabber.preset_', ['images', 'video', 'site']],
  ['categories.kind_', ['domain', 'name_regex', 'min_size', 'max_size', 'mime']],
  ['categories.placeholder_', ['domain', 'name_regex', 'min_size', 'max_size', 'mime']],
  ['io.reason_', ['invalid', 'duplicate', 'completed']],
  ['log.level_', ['error', 'warn', 'info', 'debug']],
  ['stats.', ['daily', 'weekly', 'monthly']],
  ['palette.', ['commands', 'downloads', 'settings']],
  ['palette.keywords.', ['add', 'pauseAll', 'resumeAll', 'unlimited', 'dark', 'light', 'systemTheme', 'stats', 'log', 'update', 'quit', 'queues', 'io', 'logins', 'settings']],
  ['torrent.tab.', ['general', 'files', 'peers', 'trackers']],
  ['torrent.states.', ['downloading', 'seeding', 'stopped']],
];

describe('keys built from values', () => {
  it.each(FAMILIES)('%s has a text for each value in both languages', (prefix, values) => {
    const arKeys = new Set(ar.map((e) => e.key));
    const missing = values.map((v) => prefix + v).filter((k) => !enKeys.includes(k) || !arKeys.has(k));
    expect(missing).toEqual([]);
  });
});
