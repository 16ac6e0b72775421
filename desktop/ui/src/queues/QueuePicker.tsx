// The select box of the queues, the main queue under its own name.
import { SelectBox } from "../blocks/controls";
import { queueDisplayName } from "../mainwin/model";
import { useUi } from "../store/uiStore";

export interface QueuePickerProps {
  value: number | null | undefined;
  onChange: (id: number) => void;
  id?: string;
  disabled?: boolean;
}

export function pickedQueue(queues: readonly { id: number; builtin: boolean }[], value: number | null | undefined): number | null {
  if (value !== null && value !== undefined && queues.some((q) => q.id === value)) return value;
  return queues.find((q) => q.builtin)?.id ?? null;
}

export function QueuePicker({ value, onChange, id, disabled }: QueuePickerProps) {
  const queues = useUi((s) => s.queues);
  const picked = pickedQueue(queues, value);
  return (
    <SelectBox
      id={id}
      disabled={disabled}
      options={queues.map((q) => ({ value: String(q.id), label: queueDisplayName(q) }))}
      value={picked === null ? "" : String(picked)}
      onChange={(e) => onChange(Number(e.target.value))}
    />
  );
}
