// The frame of every dialog: modal, its own focus trap, and the closing rules of the interface.
import * as Dialog from "@radix-ui/react-dialog";
import { X } from "lucide-react";
import { createContext, useContext, useRef, type ReactNode } from "react";
import { useTranslation } from "../i18n/useTranslation";
import { IconButton } from "./controls";
import "./blocks.css";

/** True below the popup window's view: the dialog is the whole window there. */
export const PopupModeContext = createContext(false);

export function usePopupMode(): boolean {
  return useContext(PopupModeContext);
}

export interface DialogFrameProps {
  title: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  onClose: () => void;
  width?: number;
}

/** A press outside that closes: the primary button alone, no Ctrl. */
export function closesOnOutsidePress(event: { button?: number; ctrlKey?: boolean }): boolean {
  return (event.button ?? 0) === 0 && event.ctrlKey !== true;
}

export function DialogFrame({ title, children, footer, onClose, width = 480 }: DialogFrameProps) {
  const { t, dir } = useTranslation();
  const popup = usePopupMode();
  const content = useRef<HTMLDivElement>(null);

  return (
    <Dialog.Root open modal onOpenChange={(open) => (open ? undefined : onClose())}>
      <Dialog.Portal>
        {popup ? null : <Dialog.Overlay className="dialog-backdrop" />}
        <Dialog.Content
          ref={content}
          dir={dir}
          aria-describedby={undefined}
          className={popup ? "dialog-frame dialog-popup" : "dialog-frame"}
          style={popup ? undefined : { width: `min(${width}px, calc(100vw - 32px))` }}
          tabIndex={-1}
          onOpenAutoFocus={(event) => {
            // A control that focused itself keeps the focus; otherwise the frame takes it.
            event.preventDefault();
            const frame = content.current;
            if (frame && !frame.contains(document.activeElement)) frame.focus();
          }}
          onPointerDownOutside={(event) => {
            if (!closesOnOutsidePress(event.detail.originalEvent)) event.preventDefault();
          }}
          onFocusOutside={(event) => event.preventDefault()}
        >
          <div className="dialog-title-row" {...(popup ? { "data-orvane-drag-region": "" } : {})}>
            <Dialog.Title className="dialog-title" {...(popup ? { "data-orvane-drag-region": "" } : {})}>
              {title}
            </Dialog.Title>
            <IconButton label={t("dialog.close")} icon={<X size={16} />} onClick={onClose} className="dialog-close" />
          </div>
          <div className="dialog-body">{children}</div>
          {footer ? <div className="dialog-footer">{footer}</div> : null}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
