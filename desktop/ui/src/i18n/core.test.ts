import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  computeOfferedLanguages,
  createI18n,
  firstDayOfWeek,
  keySet,
  languageCoverage,
  languageDirection,
  type LanguageEnvironment,
  type TextTable,
} from './core';
import { languageModules } from './index';

const FORMS = ['zero', 'one', 'two', 'few', 'many', 'other'] as const;

// Each form's text names its own plural category, so a lookup shows which form it took.
const formsFixture: Record<string, TextTable> = {
  en: { t: { k_one: 'one', k_other: 'other', plain: 'plain' } },
  ar: { t: { ...Object.fromEntries(FORMS.map((f) => [`k_${f}`, f])), plain: 'بسيط' } },
};

// Nine shared keys, so that a module lacking one of ten is still offered.
const filler = (mark: string): TextTable => Object.fromEntries(Array.from({ length: 9 }, (_, i) => [`f${i}`, `${mark}${i}`]));

function fakeRoot() {
  const attributes: Record<string, string> = {};
  return { attributes, setAttribute: (name: string, value: string) => void (attributes[name] = value) };
}

function env(languages: readonly string[] | undefined, root = fakeRoot()): LanguageEnvironment {
  return { preferredLanguages: () => languages, root: () => root };
}

describe('translate: plural forms', () => {
  it.each([
    [0, 'zero'],
    [1, 'one'],
    [2, 'two'],
    [3, 'few'],
    [10, 'few'],
    [11, 'many'],
    [99, 'many'],
    [100, 'other'],
    [102, 'other'],
    [103, 'few'],
    [111, 'many'],
    [1.5, 'other'],
  ])('Arabic count %d takes the %s form', (count, form) => {
    const i18n = createI18n(formsFixture, env(['ar']));
    expect(i18n.currentLanguage()).toBe('ar');
    expect(i18n.translate('t.k', { count })).toBe(form);
  });

  it.each([
    [0, 'other'],
    [1, 'one'],
    [2, 'other'],
    [21, 'other'],
  ])('English count %d takes the %s form (no zero form stored)', (count, form) => {
    const i18n = createI18n(formsFixture, env(['en']));
    expect(i18n.translate('t.k', { count })).toBe(form);
  });

  it.each([
    ['status.active', 0, 'Nothing downloading'],
    ['status.active', 1, '1 downloading'],
    ['status.active', 5, '5 downloading'],
    ['dialog.removeTitle', 0, 'Delete 0 downloads?'],
    ['dialog.removeTitle', 1, 'Delete 1 download?'],
    ['batch.total', 1234, '1234 links'],
  ])('English %s with count %d gives "%s"', (key, count, text) => {
    const i18n = createI18n({ ...languageModules }, env(['en-US']));
    expect(i18n.translate(key, { count })).toBe(text);
  });

  it('writes a count of 1234 without grouping in Arabic too', () => {
    const i18n = createI18n({ ...languageModules }, env(['ar']));
    const text = i18n.translate('batch.total', { count: 1234 });
    expect(text).toContain('1234');
    expect(text).not.toMatch(/1[,.\u066C\u060C]234|[\u0660-\u0669]/);
  });

  it('uses an empty Arabic form as it is, without falling back to English', () => {
    const i18n = createI18n({ ...languageModules }, env(['ar']));
    expect(i18n.translate('batch.more', { count: 0 })).toBe('');
    expect(i18n.translate('batch.failed', { count: 0 })).toBe('');
  });

  it('looks up the zero form in English when the current language has no text for the key', () => {
    const i18n = createI18n(
      { en: { s: { a_zero: 'none', a_one: 'one', a_other: 'many' }, x: filler('e') }, ar: { x: filler('a') } },
      env(['ar']),
    );
    expect(i18n.translate('s.a', { count: 0 })).toBe('none');
  });
});

describe('translate: placeholders', () => {
  const tables: Record<string, TextTable> = {
    en: { p: { one: '{{value}}/s', two: '{{a}} and {{ a }}, {{b}}', count_one: '{{count}} item', count_other: '{{count}} items' } },
  };
  const i18n = createI18n(tables, env(['en']));

  it.each([
    ['p.one', { value: undefined }, '/s'],
    ['p.one', { value: null }, '/s'],
    ['p.one', {}, '{{value}}/s'],
    ['p.one', undefined, '{{value}}/s'],
    ['p.one', { value: 0 }, '0/s'],
    ['p.one', { value: 1234567 }, '1234567/s'],
    ['p.one', { value: '1.2 MB' }, '1.2 MB/s'],
    ['p.one', { value: '<b>' }, '<b>/s'],
    ['p.two', { a: 'x' }, 'x and x, {{b}}'],
    ['p.two', { a: 'x', b: false }, 'x and x, false'],
    ['p.count', { count: 3 }, '3 items'],
  ] as const)('%s with %j gives "%s"', (key, options, text) => {
    expect(i18n.translate(key, options as Record<string, unknown> | undefined)).toBe(text);
  });
});

describe('translate: missing keys', () => {
  const i18n = createI18n(
    { en: { g: { a: 'A', b: 'B' }, x: filler('e') }, ar: { g: { b: 'ب' }, x: filler('a') } },
    env(['ar']),
  );

  it('runs the fixture in Arabic', () => {
    expect(i18n.currentLanguage()).toBe('ar');
  });

  it.each([
    ['g.a', undefined, 'A'],
    ['g.b', undefined, 'ب'],
    ['g.c', undefined, 'g.c'],
    ['g.c', { defaultValue: 'Fallback {{n}}', n: 2 }, 'Fallback 2'],
    ['g', undefined, 'g'],
    ['g.a.b', undefined, 'g.a.b'],
    ['constructor', undefined, 'constructor'],
    ['g.__proto__', undefined, 'g.__proto__'],
    ['g.toString', { defaultValue: 'd' }, 'd'],
    ['', undefined, ''],
  ])('%s gives "%s"', (key, options, text) => {
    expect(i18n.translate(key, options)).toBe(text);
  });
});

describe('coverage and offered languages', () => {
  const reference: TextTable = {
    g: Object.fromEntries(Array.from({ length: 100 }, (_, i) => [`k${i}`, `text ${i}`])),
  };
  const partial = (n: number): TextTable => ({
    g: Object.fromEntries(Array.from({ length: n }, (_, i) => [`k${i}`, `texte ${i}`])),
  });

  it.each([
    [89, false],
    [90, true],
    [100, true],
    [0, false],
  ])('a module with %d of 100 keys offered: %s', (n, offered) => {
    const codes = computeOfferedLanguages({ en: reference, fr: partial(n) }).map((l) => l.code);
    expect(codes.includes('fr')).toBe(offered);
    expect(languageCoverage(partial(n), reference)).toBeCloseTo(n / 100, 10);
  });

  it.each([
    [694, false],
    [695, true],
  ])('against the shipped English, %d keys offered: %s', (n, offered) => {
    const enKeys = [...keySet(languageModules.en)];
    const fr: TextTable = {};
    for (const key of enKeys.slice(0, n)) {
      const names = key.split('.');
      let node = fr;
      for (const name of names.slice(0, -1)) node = (node[name] ??= {}) as TextTable;
      node[names[names.length - 1]!] = `fr:${key}`;
    }
    const i18n = createI18n({ en: languageModules.en!, fr }, env(['fr-FR']));
    expect(i18n.offeredLanguages.some((l) => l.code === 'fr')).toBe(offered);
    if (offered) {
      expect(i18n.currentLanguage()).toBe('fr');
      expect(i18n.translate(enKeys[0]!)).toBe(`fr:${enKeys[0]}`);
      // a key the module lacks shows in English
      const missing = enKeys[n]!;
      expect(i18n.translate(missing, { count: 2 })).not.toMatch(/^fr:/);
      expect(i18n.translate(missing, { count: 2 })).not.toBe(missing);
    }
  });

  it('strips plural suffixes and ignores blank texts when collecting keys', () => {
    const keys = keySet({ a: { b_one: 'x', b_other: 'y', c: '  ', d_zero: '', e: { f_few: 'z' } }, top: 't', not_a_plural: 'n' });
    expect([...keys].sort()).toEqual(['a.b', 'a.e.f', 'not_a_plural', 'top']);
  });

  it('is 0 against an empty reference', () => {
    expect(languageCoverage({ a: 'x' }, {})).toBe(0);
  });

  it('offers Arabic first, English always and the rest by their own names', () => {
    const full = { g: { a: 'x' } };
    const list = computeOfferedLanguages({ tr: full, ar: full, fr: full, de: full, en: full, fa: {} });
    expect(list.map((l) => l.code)).toEqual(['ar', 'de', 'en', 'fr', 'tr']);
    expect(list.map((l) => l.name)).toEqual(['العربية', 'Deutsch', 'English', 'Français', 'Türkçe']);
  });

  it('keeps English even when its module is empty', () => {
    expect(computeOfferedLanguages({ en: {}, de: { a: 'x' } }).map((l) => l.code)).toEqual(['en']);
  });

  it('names a language the platform cannot name by its code', () => {
    expect(computeOfferedLanguages({ en: { a: 'x' }, qaa: { a: 'y' } }).map((l) => l.name)).toContain('qaa');
  });
});

describe('resolveLanguage', () => {
  it.each([
    ['system', ['ar-EG'], 'ar'],
    ['system', ['de-DE'], 'en'],
    ['system', ['en-GB'], 'en'],
    ['system', ['AR'], 'ar'],
    ['system', ['ar_EG'], 'ar'],
    ['system', ['de-DE', 'ar'], 'en'],
    ['system', [], 'en'],
    ['system', undefined, 'en'],
    [undefined, ['ar'], 'ar'],
    ['en', ['ar-EG'], 'en'],
    ['ar', ['en-US'], 'ar'],
    ['fr', ['ar-EG'], 'ar'],
    ['fr', ['en'], 'en'],
    ['AR', ['en'], 'en'],
    [42, ['ar'], 'ar'],
    [null, ['ar'], 'ar'],
    [{ code: 'ar' }, ['en'], 'en'],
  ])('setting %j on a system preferring %j gives %s', (value, languages, code) => {
    const i18n = createI18n({ ...languageModules }, env(languages));
    expect(i18n.resolveLanguage(value)).toBe(code);
  });
});

describe('changeLanguage', () => {
  it('sets lang and dir at start and on each change, and tells listeners about real changes', () => {
    const root = fakeRoot();
    const i18n = createI18n({ ...languageModules }, env(['ar-EG'], root));
    expect(root.attributes).toEqual({ lang: 'ar', dir: 'rtl' });
    const heard: string[] = [];
    const stop = i18n.onLanguageChanged((code) => heard.push(code));

    i18n.changeLanguage('en');
    expect(root.attributes).toEqual({ lang: 'en', dir: 'ltr' });
    expect(i18n.translate('state.paused')).toBe('Paused');
    i18n.changeLanguage('en');
    i18n.changeLanguage('ar');
    expect(root.attributes).toEqual({ lang: 'ar', dir: 'rtl' });
    stop();
    i18n.changeLanguage('en');
    expect(heard).toEqual(['en', 'ar']);
  });

  it('falls back to English for a language that is not offered', () => {
    const root = fakeRoot();
    const i18n = createI18n({ ...languageModules }, env(['ar'], root));
    i18n.changeLanguage('fr');
    expect(i18n.currentLanguage()).toBe('en');
    expect(root.attributes.dir).toBe('ltr');
  });
});

describe('languageDirection', () => {
  it.each([
    ['ar', 'rtl'],
    ['ar-EG', 'rtl'],
    ['ar_SA', 'rtl'],
    ['AR', 'rtl'],
    ['fa', 'rtl'],
    ['fa-IR', 'rtl'],
    ['he', 'rtl'],
    ['ur', 'rtl'],
    ['ps', 'rtl'],
    ['ug', 'rtl'],
    ['yi', 'rtl'],
    ['dv', 'rtl'],
    ['ckb', 'rtl'],
    ['pa-Arab', 'rtl'],
    ['az-arab-IR', 'rtl'],
    ['arn', 'ltr'],
    ['en', 'ltr'],
    ['de', 'ltr'],
    ['fr', 'ltr'],
    ['tr', 'ltr'],
    ['ku', 'ltr'],
    ['', 'ltr'],
  ])('%s is %s', (code, dir) => {
    expect(languageDirection(code)).toBe(dir);
  });
});

describe('firstDayOfWeek', () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ['ar', 6],
    ['en', 0],
    ['en-US', 0],
    ['en-GB', 1],
    ['tr', 1],
    ['de', 1],
    ['ar-', 6],
    ['en-', 0],
    ['!', 1],
  ])('%s starts the week on day %d', (code, day) => {
    expect(firstDayOfWeek(code)).toBe(day);
  });

  it.each([
    ['ar-EG', 6],
    ['fa', 6],
    ['en-GB', 0],
    ['tr', 1],
    ['he', 1],
  ])('without week data %s starts on day %d', (code, day) => {
    const Real = Intl.Locale;
    class NoWeek extends Real {
      get weekInfo() {
        return undefined;
      }
      get getWeekInfo() {
        return undefined;
      }
    }
    vi.stubGlobal('Intl', { ...Intl, Locale: NoWeek });
    expect(firstDayOfWeek(code)).toBe(day);
  });
});
