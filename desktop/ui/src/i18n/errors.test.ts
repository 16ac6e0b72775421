import { afterEach, describe, expect, it } from 'vitest';
import { changeLanguage, translate } from './index';
import { errorDetailLine, errorText, failureNotificationBody, hasErrorToShow, type ErrorPlace, type Failure } from './errors';

const GENERIC = 'ORVANE could not complete this action.';
const TIMEOUT = 'The server took too long to answer.';
const NOT_FOUND_404 = 'The file was not found on the server.';
const UNSUPPORTED = 'This site is not supported, or the video is private.';

// The codes that have a text of their own.
const CODES = [
  'network', 'timeout', 'connect', 'tls_failed', 'http_401', 'http_403', 'http_404', 'http_410', 'http_429',
  'http_500', 'http_502', 'http_503', 'changed_on_server', 'link_expired', 'form_rejected', 'ftp_error',
  'login_failed', 'host_key_changed', 'disk', 'disk_full', 'not_found', 'checksum_mismatch', 'virus_found',
  'live_stream', 'drm_protected', 'helper_missing', 'bot_check', 'video_unavailable', 'extract_failed',
  'unsupported_site', 'private_video', 'geo_blocked', 'login_required', 'mux_failed', 'torrent_failed',
  'plugin_failed', 'invalid', 'category_builtin', 'category_exists', 'invalid_rule', 'import_format',
  'import_too_large', 'keychain_failed', 'policy_locked',
];

afterEach(() => changeLanguage('en'));

describe('errorText: each place and its fallback', () => {
  it.each<[ErrorPlace, Failure, string]>([
    ['dialog', { code: 'timeout', message: 'read timed out after 30 s' }, TIMEOUT],
    ['dialog', { code: 'invalid', message: 'speed.global_limit must be at least 0' }, 'That request was not valid.'],
    ['dialog', { code: null, message: 'the ORVANE engine is not connected' }, GENERIC],
    ['dialog', { message: 'Command x not allowed by ACL' }, GENERIC],
    ['dialog', { code: '', message: 'shell said no' }, GENERIC],
    ['dialog', { code: 'truncated', message: 'the body ended early' }, 'the body ended early'],
    ['dialog', { code: 'database', message: 'database is locked' }, 'database is locked'],
    ['dialog', { code: 'http_418', message: "HTTP 418 I'm a teapot" }, "HTTP 418 I'm a teapot"],
    ['dialog', { code: 'constructor', message: 'odd code' }, 'odd code'],
    ['dialog', { code: '__proto__', message: 'odd code' }, 'odd code'],
    ['details', { code: 'http_404', message: 'HTTP 404' }, NOT_FOUND_404],
    ['details', { code: 'truncated', message: 'connection closed at 10 of 20 bytes' }, 'connection closed at 10 of 20 bytes'],
    ['details', { code: 'http_418', message: 'HTTP 418' }, 'HTTP 418'],
    ['details', { code: null, message: 'no code given' }, 'no code given'],
    ['progress', { code: 'http_404', message: 'HTTP 404' }, NOT_FOUND_404],
    ['progress', { code: 'range_ignored', message: 'the server ignored the range' }, 'the server ignored the range'],
    ['notification', { code: 'timeout', message: 'x' }, TIMEOUT],
    ['notification', { code: 'truncated', message: null }, ''],
    ['fileinfo', { code: 'timeout', message: 'probe timed out' }, TIMEOUT],
    ['fileinfo', { code: null, message: 'invalid URL' }, 'invalid URL'],
    ['fileinfo', { code: 'http_599', message: 'HTTP 599' }, 'HTTP 599'],
    ['media', { code: 'drm', message: 'x' }, 'This content is protected and cannot be downloaded.'],
    ['media', { code: 'helper_missing', message: 'x' }, 'The video tools could not be installed. Check your connection.'],
    ['media', { code: 'drm_protected', message: 'x' }, 'This video is protected by DRM and cannot be downloaded.'],
    ['media', { code: 'private_video', message: 'x' }, 'This video is private.'],
    ['media', { code: 'no_such_code', message: 'x' }, UNSUPPORTED],
    ['media', { code: null, message: 'x' }, UNSUPPORTED],
    ['torrent', { code: 'timeout', message: 'x' }, GENERIC],
    ['stats', { code: null, message: 'x' }, GENERIC],
  ])('%s with %j shows "%s"', (place, failure, text) => {
    expect(errorText(place, failure)).toBe(text);
  });
});

describe('the error dialog detail line', () => {
  it.each<[Failure, string]>([
    [{ code: 'timeout', message: 'read timed out' }, 'timeout \u00B7 read timed out'],
    [{ code: 'http_418', message: 'HTTP 418' }, 'http_418 \u00B7 HTTP 418'],
    [{ code: null, message: 'the ORVANE engine is not connected' }, 'the ORVANE engine is not connected'],
    [{ message: 'rejected' }, 'rejected'],
  ])('%j gives "%s"', (failure, line) => {
    expect(errorDetailLine(failure)).toBe(line);
  });
});

describe('failure notifications and error rows', () => {
  it.each([
    [{ error_code: 'http_404', error_message: 'HTTP 404' }, `movie.mkv \u2014 ${NOT_FOUND_404}`],
    [{ error_code: 'truncated', error_message: 'ended early' }, 'movie.mkv \u2014 ended early'],
    [{ error_code: 'truncated', error_message: null }, 'movie.mkv \u2014 '],
    [{ error_code: null }, 'movie.mkv \u2014 '],
  ])('%j gives "%s"', (download, body) => {
    expect(failureNotificationBody('movie.mkv', download)).toBe(body);
  });

  it.each([
    [{ error_message: 'HTTP 404' }, true],
    [{ error_message: '' }, false],
    [{ error_message: null }, false],
    [{}, false],
  ])('%j shows an error row: %s', (download, shown) => {
    expect(hasErrorToShow(download)).toBe(shown);
  });
});

describe('error texts in Arabic', () => {
  it('every code with a text shows its Arabic text, never the English one or the fallback', () => {
    const english = new Map(CODES.map((c) => [c, errorText('details', { code: c, message: 'ENGINE' })]));
    changeLanguage('ar');
    const faults = CODES.filter((c) => {
      const text = errorText('details', { code: c, message: 'ENGINE' });
      return text === 'ENGINE' || text === english.get(c) || !/[\u0600-\u06FF]/.test(text);
    });
    expect(faults).toEqual([]);
    expect(errorText('dialog', { code: null, message: 'x' })).toBe(translate('errors.generic'));
    expect(errorText('dialog', { code: null, message: 'x' })).not.toBe(GENERIC);
  });

  it('lists every error key', () => {
    const keys = [...CODES, 'generic', 'crashTitle', 'crashBody', 'crashReload'];
    expect(keys).toHaveLength(48);
    expect(keys.filter((k) => translate(`errors.${k}`) === `errors.${k}`)).toEqual([]);
  });
});
