// The settings dialog and its neighbours, each registering its kind.
import "./SettingsDialog";
import "../queues/QueuesDialog";
import "../queues/CountdownDialog";
import "../categories/CategoriesDialog";
import "../exchange/ImportExportDialog";
import "../logins/LoginsDialog";
