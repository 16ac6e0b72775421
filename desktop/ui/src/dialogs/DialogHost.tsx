// Turns each descriptor of the window's stack into its dialog, the last one on top.
import type { DialogDescriptor } from "../engine/types";
import { dialogIdOf, uiStore, useUi } from "../store/uiStore";
import { dialogComponent, dialogPropsOf } from "./kinds";
import "./all";

export interface DialogViewProps {
  descriptor: DialogDescriptor;
  close: () => void;
}

export function DialogView({ descriptor, close }: DialogViewProps) {
  const Component = dialogComponent(descriptor.kind);
  if (!Component) return null;
  return <Component {...dialogPropsOf(descriptor)} close={close} />;
}

export function DialogHost() {
  const dialogs = useUi((s) => s.dialogs);
  return (
    <>
      {dialogs.map((descriptor) => {
        const id = dialogIdOf(descriptor);
        return <DialogView key={id} descriptor={descriptor} close={() => uiStore.getState().close(id)} />;
      })}
    </>
  );
}
