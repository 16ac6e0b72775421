// The controls every view is built from.
import {
  forwardRef,
  type ButtonHTMLAttributes,
  type InputHTMLAttributes,
  type ReactNode,
  type SelectHTMLAttributes,
} from "react";
import "./blocks.css";

export type ButtonVariant = "primary" | "secondary" | "ghost" | "danger";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = "secondary", className, type = "button", ...rest },
  ref,
) {
  return <button ref={ref} type={type} className={`btn btn-${variant}${className ? ` ${className}` : ""}`} {...rest} />;
});

export interface IconButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "children"> {
  label: string;
  icon: ReactNode;
  shortcut?: string;
  showLabel?: boolean;
  children?: ReactNode;
}

export function iconButtonTooltip(label: string, shortcut?: string): string {
  return shortcut ? `${label} (${shortcut})` : label;
}

export const IconButton = forwardRef<HTMLButtonElement, IconButtonProps>(function IconButton(
  { label, icon, shortcut, showLabel, className, type = "button", children, ...rest },
  ref,
) {
  return (
    <button
      ref={ref}
      type={type}
      aria-label={label}
      title={iconButtonTooltip(label, shortcut)}
      className={`icon-btn${className ? ` ${className}` : ""}`}
      {...rest}
    >
      {icon}
      {showLabel ? <span className="icon-btn-label">{label}</span> : null}
      {children}
    </button>
  );
});

export interface TextInputProps extends InputHTMLAttributes<HTMLInputElement> {
  invalid?: boolean;
}

export const TextInput = forwardRef<HTMLInputElement, TextInputProps>(function TextInput(
  { invalid, className, type = "text", ...rest },
  ref,
) {
  return (
    <input
      ref={ref}
      type={type}
      aria-invalid={invalid ? true : undefined}
      className={`text-input${invalid ? " invalid" : ""}${className ? ` ${className}` : ""}`}
      {...rest}
    />
  );
});

export interface SelectOption {
  value: string;
  label: string;
  disabled?: boolean;
}

export interface SelectBoxProps extends SelectHTMLAttributes<HTMLSelectElement> {
  options: readonly SelectOption[];
  width?: number | string;
}

export const SelectBox = forwardRef<HTMLSelectElement, SelectBoxProps>(function SelectBox(
  { options, width, className, style, ...rest },
  ref,
) {
  return (
    <select
      ref={ref}
      className={`select-box${className ? ` ${className}` : ""}`}
      style={width === undefined ? style : { ...style, width }}
      {...rest}
    >
      {options.map((o) => (
        <option key={o.value} value={o.value} disabled={o.disabled}>
          {o.label}
        </option>
      ))}
    </select>
  );
});

export interface FieldProps {
  label: ReactNode;
  hint?: ReactNode;
  error?: ReactNode;
  htmlFor?: string;
  children: ReactNode;
}

export function Field({ label, hint, error, htmlFor, children }: FieldProps) {
  const hasError = error !== undefined && error !== null && error !== "" && error !== false;
  return (
    <div className="field">
      <label className="field-label" htmlFor={htmlFor}>
        {label}
      </label>
      {children}
      {hasError ? (
        <div className="field-error" role="alert">
          {error}
        </div>
      ) : hint ? (
        <div className="field-hint">{hint}</div>
      ) : null}
    </div>
  );
}

export interface CheckboxProps {
  label: ReactNode;
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
}

export function Checkbox({ label, checked, onChange, disabled }: CheckboxProps) {
  return (
    <label className={`checkbox${disabled ? " disabled" : ""}`}>
      <input type="checkbox" checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      <span>{label}</span>
    </label>
  );
}

/** Width of the fill in percent: a bar without a known total is full only when completed. */
export function progressPercent(value: number, max: number | null | undefined, state: string): number {
  if (typeof max === "number" && max > 0) return Math.max(0, Math.min(100, (value * 100) / max));
  return state === "completed" ? 100 : 0;
}

export interface ProgressBarProps {
  value: number;
  max: number | null | undefined;
  state: string;
  height?: number;
  margin?: string;
}

export function ProgressBar({ value, max, state, height, margin }: ProgressBarProps) {
  const percent = progressPercent(value, max, state);
  return (
    <div
      className={`progress progress-${state}`}
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(percent)}
      style={height === undefined && margin === undefined ? undefined : { height, margin }}
    >
      <div className="progress-fill" style={{ width: `${percent}%` }} />
    </div>
  );
}

export function KeyCap({ children }: { children: ReactNode }) {
  return (
    <kbd className="keycap" dir="ltr">
      {children}
    </kbd>
  );
}
