// The dialogs that add downloads: a link, a file's details before it starts, and many links.
import "./AddDialog";
import "../fileinfo/FileInfoDialog";
import "../batch/BatchDialog";
