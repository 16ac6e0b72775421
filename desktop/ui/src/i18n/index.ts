// The interface's texts: one table per language, English as the fallback.
export * from './texts';
export {
  errorText,
  errorDetailLine,
  failureNotificationBody,
  hasErrorToShow,
  type ErrorPlace,
  type Failure,
} from './errors';
