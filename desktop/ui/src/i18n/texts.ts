// The window's translation service over the shipped modules, English as the fallback.
import ar from '../../locales/ar.json';
import de from '../../locales/de.json';
import en from '../../locales/en.json';
import fa from '../../locales/fa.json';
import fr from '../../locales/fr.json';
import tr from '../../locales/tr.json';
import {
  createI18n,
  type LanguageListener,
  type OfferedLanguage,
  type TextTable,
  type TranslateOptions,
} from './core';

export type { Direction, LanguageListener, OfferedLanguage, TextTable, TranslateOptions } from './core';
export { firstDayOfWeek, languageDirection, languageCoverage } from './core';

/** The shipped modules, in the order languages are considered for offering. */
export const languageModules: Readonly<Record<string, TextTable>> = Object.freeze({
  ar: ar as TextTable,
  de: de as TextTable,
  en: en as TextTable,
  fa: fa as TextTable,
  fr: fr as TextTable,
  tr: tr as TextTable,
});

const i18n = createI18n({ ...languageModules });

/** The text of `key` in the current language, English when it has none. */
export function translate(key: string, options?: TranslateOptions): string {
  return i18n.translate(key, options);
}
export const t = translate;

/** Makes `code` the window's language and sets `lang` and `dir` on the page root. */
export function changeLanguage(code: string): void {
  i18n.changeLanguage(code);
}

/** An offered language code for a value of `general.language`, else "en". */
export function resolveLanguage(value?: unknown): string {
  return i18n.resolveLanguage(value);
}

export function currentLanguage(): string {
  return i18n.currentLanguage();
}

/** Fixed at page load. */
export const offeredLanguages: readonly OfferedLanguage[] = i18n.offeredLanguages;

/** Share of the English keys a shipped module has a text for, 0 to 1. */
export function coverage(code: string): number {
  return i18n.coverage(code);
}

/** Called with the new code after every change of language; returns the unsubscribe. */
export function onLanguageChanged(listener: LanguageListener): () => void {
  return i18n.onLanguageChanged(listener);
}
