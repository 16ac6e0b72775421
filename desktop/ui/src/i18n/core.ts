// Translation tables, plural lookup, language choice and locale facts.
// Kept free of module imports so tests can build instances from small fixtures.

export interface TextTable {
  [name: string]: string | TextTable;
}

export interface TranslateOptions {
  count?: number;
  defaultValue?: string;
  [name: string]: unknown;
}

export interface OfferedLanguage {
  code: string;
  name: string;
}

export type Direction = 'rtl' | 'ltr';

export const FALLBACK_LANGUAGE = 'en';
export const OFFER_THRESHOLD = 0.9;

const PLURAL_SUFFIX = /_(zero|one|two|few|many|other)$/;
const PLACEHOLDER = /\{\{\s*([^{}]*?)\s*\}\}/g;

function own(table: TextTable, name: string): string | TextTable | undefined {
  return Object.prototype.hasOwnProperty.call(table, name) ? table[name] : undefined;
}

/** The text stored under a dotted key, or undefined when the table has none. */
export function lookup(table: TextTable | undefined, key: string): string | undefined {
  if (!table) return undefined;
  const names = key.split('.');
  let node: string | TextTable | undefined = table;
  for (const name of names) {
    if (node === undefined || typeof node === 'string') return undefined;
    node = own(node, name);
  }
  return typeof node === 'string' ? node : undefined;
}

/** Keys of every non-blank text, plural suffixes stripped. */
export function keySet(table: TextTable | undefined): Set<string> {
  const keys = new Set<string>();
  const walk = (node: TextTable, prefix: string) => {
    for (const name of Object.keys(node)) {
      const value = node[name];
      const stripped = name.replace(PLURAL_SUFFIX, '');
      const key = prefix ? `${prefix}.${stripped}` : stripped;
      if (typeof value === 'string') {
        if (value.trim() !== '') keys.add(key);
      } else if (value && typeof value === 'object') {
        walk(value, prefix ? `${prefix}.${name}` : name);
      }
    }
  };
  if (table) walk(table, '');
  return keys;
}

/** Share of the reference's keys that the module has a text for, 0 to 1. */
export function languageCoverage(module: TextTable | undefined, reference: TextTable | undefined): number {
  const ref = keySet(reference);
  if (ref.size === 0) return 0;
  const mine = keySet(module);
  let found = 0;
  for (const key of ref) if (mine.has(key)) found++;
  return found / ref.size;
}

const RTL_LANGUAGES = new Set([
  'ar', 'arc', 'ckb', 'dv', 'fa', 'he', 'iw', 'ji', 'ku-arab', 'mzn', 'nqo', 'pnb', 'prs', 'ps',
  'sd', 'syr', 'ug', 'ur', 'yi', 'sam', 'phn', 'men', 'mde', 'lrc', 'glk', 'bal', 'azb', 'bqi',
]);

function languagePart(code: string): string {
  return code.toLowerCase().split(/[-_]/)[0] ?? '';
}

export function languageDirection(code: string): Direction {
  const tag = String(code ?? '').toLowerCase().replace(/_/g, '-');
  if (RTL_LANGUAGES.has(languagePart(tag))) return 'rtl';
  if (tag.indexOf('-arab', 2) >= 0) return 'rtl';
  return 'ltr';
}

export function firstDayOfWeek(code: string): number {
  try {
    const locale = new Intl.Locale(code) as Intl.Locale & {
      getWeekInfo?: () => { firstDay?: number };
      weekInfo?: { firstDay?: number };
    };
    const info = typeof locale.getWeekInfo === 'function' ? locale.getWeekInfo() : locale.weekInfo;
    const day = info?.firstDay;
    if (typeof day === 'number' && day >= 1 && day <= 7) return day % 7;
  } catch {
    // a tag the platform refuses: use the table below
  }
  const lang = String(code ?? '').split('-')[0]?.toLowerCase();
  if (lang === 'ar' || lang === 'fa') return 6;
  if (lang === 'en') return 0;
  return 1;
}

export function languageName(code: string): string {
  try {
    const name = new Intl.DisplayNames([code], { type: 'language' }).of(code);
    if (name && name !== code) {
      const first = String.fromCodePoint(name.codePointAt(0)!);
      return first.toLocaleUpperCase(code) + name.slice(first.length);
    }
  } catch {
    // the platform cannot name it
  }
  return code;
}

/** Languages worth offering, Arabic first, the others by their own names. */
export function computeOfferedLanguages(
  modules: Record<string, TextTable>,
  order: readonly string[] = Object.keys(modules),
): OfferedLanguage[] {
  const reference = modules[FALLBACK_LANGUAGE];
  const codes = order.filter(
    (code) =>
      code === FALLBACK_LANGUAGE ||
      (modules[code] !== undefined && languageCoverage(modules[code], reference) >= OFFER_THRESHOLD),
  );
  const offered = codes.map((code) => ({ code, name: languageName(code) }));
  const collator = new Intl.Collator();
  return offered.sort((a, b) => {
    if (a.code === 'ar' || b.code === 'ar') return a.code === 'ar' ? (b.code === 'ar' ? 0 : -1) : 1;
    return collator.compare(a.name, b.name);
  });
}

function interpolate(text: string, options: TranslateOptions | undefined): string {
  if (!options || text.indexOf('{{') < 0) return text;
  return text.replace(PLACEHOLDER, (whole, name: string) => {
    if (!Object.prototype.hasOwnProperty.call(options, name)) return whole;
    const value = options[name];
    if (value === null || value === undefined) return '';
    return typeof value === 'number' ? numberText(value) : String(value);
  });
}

// Plain decimal, Latin digits, no grouping.
function numberText(n: number): string {
  return String(n);
}

export interface LanguageEnvironment {
  /** The web view's preferred language tags, most preferred first. */
  preferredLanguages?: () => readonly string[] | undefined;
  /** The element that carries `lang` and `dir`. */
  root?: () => { setAttribute(name: string, value: string): void } | null | undefined;
}

export type LanguageListener = (code: string) => void;

export interface I18n {
  translate(key: string, options?: TranslateOptions): string;
  changeLanguage(code: string): void;
  resolveLanguage(value?: unknown): string;
  currentLanguage(): string;
  offeredLanguages: readonly OfferedLanguage[];
  coverage(code: string): number;
  onLanguageChanged(listener: LanguageListener): () => void;
}

function browserEnvironment(): LanguageEnvironment {
  return {
    preferredLanguages: () => {
      if (typeof navigator === 'undefined') return undefined;
      if (navigator.languages && navigator.languages.length > 0) return navigator.languages;
      return navigator.language ? [navigator.language] : undefined;
    },
    root: () => (typeof document === 'undefined' ? null : document.documentElement),
  };
}

export function createI18n(
  modules: Record<string, TextTable>,
  env: LanguageEnvironment = browserEnvironment(),
): I18n {
  const offered = Object.freeze(computeOfferedLanguages(modules));
  const offeredCodes = new Set(offered.map((l) => l.code));
  const coverages = new Map<string, number>();
  for (const code of Object.keys(modules)) {
    coverages.set(code, languageCoverage(modules[code], modules[FALLBACK_LANGUAGE]));
  }
  const pluralRules = new Map<string, Intl.PluralRules>();
  const listeners = new Set<LanguageListener>();

  const rulesFor = (code: string) => {
    let rules = pluralRules.get(code);
    if (!rules) {
      try {
        rules = new Intl.PluralRules(code);
      } catch {
        rules = new Intl.PluralRules(FALLBACK_LANGUAGE);
      }
      pluralRules.set(code, rules);
    }
    return rules;
  };

  const resolveLanguage = (value?: unknown): string => {
    if (typeof value === 'string' && value !== 'system' && offeredCodes.has(value)) return value;
    const tag = (env.preferredLanguages?.()?.[0] || FALLBACK_LANGUAGE).toLowerCase().replace(/_/g, '-');
    if (offeredCodes.has(tag)) return tag;
    const lang = tag.split('-')[0] ?? '';
    if (offeredCodes.has(lang)) return lang;
    return FALLBACK_LANGUAGE;
  };

  let current = resolveLanguage('system');

  const applyToRoot = (code: string) => {
    const root = env.root?.();
    if (!root) return;
    root.setAttribute('lang', code);
    root.setAttribute('dir', languageDirection(code));
  };

  const findText = (code: string, key: string, count: number | undefined): string | undefined => {
    const table = modules[code];
    if (!table) return undefined;
    if (count !== undefined) {
      if (count === 0) {
        const zero = lookup(table, `${key}_zero`);
        if (zero !== undefined) return zero;
      }
      const form = lookup(table, `${key}_${rulesFor(code).select(count)}`);
      if (form !== undefined) return form;
    }
    return lookup(table, key);
  };

  const translate = (key: string, options?: TranslateOptions): string => {
    const count = typeof options?.count === 'number' ? options.count : undefined;
    const chain = current === FALLBACK_LANGUAGE ? [current] : [current, FALLBACK_LANGUAGE];
    for (const code of chain) {
      const text = findText(code, key, count);
      if (text !== undefined) return interpolate(text, options);
    }
    if (typeof options?.defaultValue === 'string') return interpolate(options.defaultValue, options);
    return key;
  };

  const changeLanguage = (code: string) => {
    const next = offeredCodes.has(code) ? code : FALLBACK_LANGUAGE;
    const changed = next !== current;
    current = next;
    applyToRoot(next);
    if (changed) for (const listener of [...listeners]) listener(next);
  };

  applyToRoot(current);

  return {
    translate,
    changeLanguage,
    resolveLanguage,
    currentLanguage: () => current,
    offeredLanguages: offered,
    coverage: (code) => coverages.get(code) ?? 0,
    onLanguageChanged: (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}
