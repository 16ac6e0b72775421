import { act, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { changeLanguage } from './index';
import { useTranslation } from './useTranslation';

function Label() {
  const { t, language, dir } = useTranslation();
  return <span data-testid="label" lang={language} dir={dir}>{t('state.paused')}</span>;
}

afterEach(() => changeLanguage('en'));

describe('useTranslation', () => {
  it('redraws a view with the new texts and direction when the language changes', () => {
    render(<Label />);
    const label = screen.getByTestId('label');
    expect(label.textContent).toBe('Paused');
    expect(label.getAttribute('dir')).toBe('ltr');

    act(() => changeLanguage('ar'));
    expect(label.textContent).toBe('متوقف مؤقتًا');
    expect(label.getAttribute('dir')).toBe('rtl');
    expect(document.documentElement.getAttribute('lang')).toBe('ar');
    expect(document.documentElement.getAttribute('dir')).toBe('rtl');

    act(() => changeLanguage('en'));
    expect(label.textContent).toBe('Paused');
  });
});
