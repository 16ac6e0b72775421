// The context menu of a row: what it offers follows the right-clicked row, what it acts on the targets.
import { api } from "../engine/api";
import { withErrorDialog } from "../engine/errorDialog";
import type { Download } from "../engine/types";
import { useTranslation } from "../i18n/useTranslation";
import {
  askRemove,
  copyLinks,
  openDownload,
  pauseDownloads,
  restartDownloads,
  resumeDownloads,
  showDownloadInFolder,
} from "../lib/actions";
import { convertingIds } from "../lib/format";
import { ContextMenu, menuClasses } from "../blocks/menu";
import { uiStore, useUi } from "../store/uiStore";
import { queueDisplayName, rowMenuModel } from "./model";

export async function convertDownload(id: string, to: "mp4" | "compress"): Promise<void> {
  convertingIds.add(id);
  const done = await withErrorDialog(async () => {
    await api.convert(id, to);
    return true;
  });
  if (done === undefined) convertingIds.delete(id);
}

async function eachTarget(targets: readonly string[], record: (id: string) => Parameters<typeof api.update>[0]) {
  for (const id of targets) await withErrorDialog(api.update(record(id)));
}

const Item = ContextMenu.Item;

export function RowMenuContent({ row, targets }: { row: Download; targets: string[] }) {
  const { t } = useTranslation();
  const queues = useUi((s) => s.queues);
  const m = rowMenuModel(row);
  const open = uiStore.getState().open;
  const id = String(row.id);
  const cls = menuClasses.item;
  return (
    <ContextMenu.Portal>
      <ContextMenu.Content className={menuClasses.content}>
        <Item className={cls} disabled={!m.openEnabled} onSelect={() => void openDownload(id)}>
          {t("menu.open")}
        </Item>
        <Item className={cls} onSelect={() => void showDownloadInFolder(id)}>
          {t("menu.openFolder")}
        </Item>
        {m.torrent ? (
          <Item className={cls} onSelect={() => open({ kind: "torrent", id })}>
            {t("torrent.details")}
          </Item>
        ) : null}
        <ContextMenu.Separator className={menuClasses.separator} />
        <Item className={cls} disabled={!m.resumeEnabled} onSelect={() => void resumeDownloads(targets)}>
          {t("menu.resume")}
        </Item>
        <Item className={cls} disabled={!m.pauseEnabled} onSelect={() => void pauseDownloads(targets)}>
          {t("menu.pause")}
        </Item>
        <Item className={cls} disabled={!m.restartEnabled} onSelect={() => void restartDownloads(targets)}>
          {t("menu.restart")}
        </Item>
        <Item className={cls} disabled={!m.refreshLinkEnabled} onSelect={() => open({ kind: "properties", id })}>
          {t("menu.refreshLink")}
        </Item>
        <Item className={cls} onSelect={() => void copyLinks(targets)}>
          {t("menu.copyLink")}
        </Item>
        <ContextMenu.CheckboxItem
          className={cls}
          checked={m.syncTicked}
          disabled={!m.syncEnabled}
          onCheckedChange={(sync) => void eachTarget(targets, (target) => ({ id: target, sync: sync === true }))}
        >
          <span className={menuClasses.check}>
            <ContextMenu.ItemIndicator>✓</ContextMenu.ItemIndicator>
          </span>
          {t("menu.keepInSync")}
        </ContextMenu.CheckboxItem>
        {m.syncNow ? (
          <Item className={cls} onSelect={() => void withErrorDialog(api.syncCheck(targets))}>
            {t("menu.syncNow")}
          </Item>
        ) : null}
        {m.extract ? (
          <Item className={cls} onSelect={() => void withErrorDialog(api.extract(id))}>
            {t("menu.extract")}
          </Item>
        ) : null}
        {m.compress ? <ContextMenu.Separator className={menuClasses.separator} /> : null}
        {m.convertMp4 ? (
          <Item className={cls} onSelect={() => void convertDownload(id, "mp4")}>
            {t("menu.convertMp4")}
          </Item>
        ) : null}
        {m.compress ? (
          <Item className={cls} onSelect={() => void convertDownload(id, "compress")}>
            {t("menu.compress")}
          </Item>
        ) : null}
        <ContextMenu.Separator className={menuClasses.separator} />
        <ContextMenu.Sub>
          <ContextMenu.SubTrigger className={cls}>{t("menu.moveToQueue")}</ContextMenu.SubTrigger>
          <ContextMenu.Portal>
            <ContextMenu.SubContent className={menuClasses.content}>
              {queues.map((q) => (
                <Item key={q.id} className={cls} onSelect={() => void eachTarget(targets, (target) => ({ id: target, queue_id: q.id }))}>
                  {queueDisplayName(q)}
                </Item>
              ))}
            </ContextMenu.SubContent>
          </ContextMenu.Portal>
        </ContextMenu.Sub>
        <ContextMenu.Sub>
          <ContextMenu.SubTrigger className={cls}>{t("menu.priority")}</ContextMenu.SubTrigger>
          <ContextMenu.Portal>
            <ContextMenu.SubContent className={menuClasses.content}>
              <ContextMenu.RadioGroup
                value={String(row.priority ?? 1)}
                onValueChange={(value) =>
                  void eachTarget(targets, (target) => ({ id: target, priority: Number(value) as 0 | 1 | 2 }))
                }
              >
                {(
                  [
                    ["2", "menu.high"],
                    ["1", "menu.normal"],
                    ["0", "menu.low"],
                  ] as const
                ).map(([value, key]) => (
                  <ContextMenu.RadioItem key={value} value={value} className={cls}>
                    {t(key)}
                  </ContextMenu.RadioItem>
                ))}
              </ContextMenu.RadioGroup>
            </ContextMenu.SubContent>
          </ContextMenu.Portal>
        </ContextMenu.Sub>
        <ContextMenu.Separator className={menuClasses.separator} />
        <Item className={cls} onSelect={() => askRemove(targets)}>
          {t("menu.delete")}
        </Item>
        <Item className={menuClasses.danger} onSelect={() => open({ kind: "remove", ids: targets, withFiles: true })}>
          {t("menu.deleteWithFile")}
        </Item>
        <ContextMenu.Separator className={menuClasses.separator} />
        <Item className={cls} onSelect={() => open({ kind: "properties", id })}>
          {t("menu.properties")}
        </Item>
      </ContextMenu.Content>
    </ContextMenu.Portal>
  );
}
