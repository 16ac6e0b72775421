// The seconds before a finished queue's end action: closing early cancels the action.
import { useEffect, useRef, useState } from "react";
import { Button } from "../blocks/controls";
import { DialogFrame } from "../blocks/DialogFrame";
import { registerDialog, type DialogProps } from "../dialogs/kinds";
import { api } from "../engine/api";
import { useTranslation } from "../i18n/useTranslation";

export function CountdownDialog({ close, action, seconds }: DialogProps) {
  const { t } = useTranslation();
  const [count, setCount] = useState(() => Math.max(0, Math.floor(Number(seconds) || 0)));
  const ended = useRef(false);
  useEffect(() => {
    const timer = setInterval(() => setCount((c) => Math.max(0, c - 1)), 1000);
    return () => clearInterval(timer);
  }, []);
  useEffect(() => {
    // At 0 the engine acts; the dialog only goes away.
    if (count === 0 && !ended.current) {
      ended.current = true;
      close();
    }
  }, [count, close]);
  const cancel = () => {
    if (ended.current) return;
    ended.current = true;
    void api.cancelAction().catch(() => {});
    close();
  };
  return (
    <DialogFrame
      title={t("queues.countdownTitle")}
      onClose={cancel}
      width={420}
      footer={
        <Button variant="primary" autoFocus onClick={cancel}>
          {t("dialog.cancel")}
        </Button>
      }
    >
      <p className="dialog-text" role="status">
        {t("queues.countdown", { action: t(`queues.action.${String(action)}`), count })}
      </p>
    </DialogFrame>
  );
}

registerDialog("countdown", CountdownDialog);
