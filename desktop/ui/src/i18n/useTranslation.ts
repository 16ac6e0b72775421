// React binding: components that use it redraw when the language changes.
import { useSyncExternalStore } from 'react';
import { currentLanguage, languageDirection, onLanguageChanged, translate } from './index';

export function useLanguage(): string {
  return useSyncExternalStore(onLanguageChanged, currentLanguage, currentLanguage);
}

export function useTranslation() {
  const language = useLanguage();
  return { t: translate, language, dir: languageDirection(language) };
}
