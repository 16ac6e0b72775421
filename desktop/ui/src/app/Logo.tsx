// The program's logo; a build made without the program's icon shows none.
import logoUrl from "virtual:orvane-logo";

export function Logo({ size = 64 }: { size?: number }) {
  if (!logoUrl) return null;
  return <img className="logo" src={logoUrl} width={size} height={size} alt="" draggable={false} />;
}
