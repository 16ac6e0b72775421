// The user's text for an engine failure code, and what each place shows when there is none.
import { translate } from './texts';

/** Every place that reports a failure; each has its own fallback. */
export type ErrorPlace =
  | 'dialog' // error dialog of a user action
  | 'details' // details pane, "Problem" row
  | 'progress' // progress dialog, error line
  | 'notification' // failure notification (text after the file name)
  | 'fileinfo' // file-information dialog, failed probe
  | 'media' // video and playlist dialogs' media panel
  | 'torrent' // torrent details that fail to load
  | 'stats'; // statistics that fail to load

/** A failed call (reason, message) or a failed download (error_code, error_message). */
export interface Failure {
  code?: string | null;
  message?: string | null;
}

function codeText(code: string | null | undefined, fallback: string): string {
  if (typeof code !== 'string' || code === '') return fallback;
  return translate(`errors.${code}`, { defaultValue: fallback });
}

/**
 * The text a place shows for a failure. For the details pane and the progress
 * dialog, an empty `message` means no row at all: callers check that first.
 */
export function errorText(place: ErrorPlace, failure: Failure): string {
  const code = failure.code;
  const message = failure.message ?? '';
  switch (place) {
    case 'dialog':
      return code ? codeText(code, message) : translate('errors.generic');
    case 'details':
    case 'progress':
    case 'notification':
    case 'fileinfo':
      return codeText(code, message);
    case 'media': {
      const fallback = translate('video.unsupported');
      if (code === 'drm') return translate('video.drm');
      if (code === 'helper_missing') return translate('video.helperMissing');
      return codeText(code, fallback);
    }
    case 'torrent':
    case 'stats':
      return translate('errors.generic');
  }
}

/** The error dialog's copyable detail line: "reason · message", or the message alone. */
export function errorDetailLine(failure: Failure): string {
  const message = failure.message ?? '';
  return failure.code ? `${failure.code} · ${message}` : message;
}

/** Whether the details pane and the progress dialog show an error at all. */
export function hasErrorToShow(download: { error_message?: string | null }): boolean {
  return typeof download.error_message === 'string' && download.error_message !== '';
}

/** Body of a failure notification: the file name, " — " and the text. */
export function failureNotificationBody(
  fileName: string,
  download: { error_code?: string | null; error_message?: string | null },
): string {
  const text = errorText('notification', { code: download.error_code, message: download.error_message });
  return `${fileName} \u2014 ${text}`;
}
