// The media dialogs on the window's dialog table.
import { registerDialog } from "../dialogs/kinds";
import { PlaylistDialog } from "./PlaylistDialog";
import { VideoDialog } from "./VideoDialog";

registerDialog("video", VideoDialog);
registerDialog("playlist", PlaylistDialog);
