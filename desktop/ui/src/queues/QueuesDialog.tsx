// The queues: create, rename, delete, start and stop them, their schedule, their files in order
// and their options.
import { ArrowDown, ArrowUp, Plus, Trash2 } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { Button, Checkbox, Field, IconButton, SelectBox, TextInput } from "../blocks/controls";
import { DialogFrame } from "../blocks/DialogFrame";
import { registerDialog, type DialogProps } from "../dialogs/kinds";
import { api } from "../engine/api";
import { withErrorDialog } from "../engine/errorDialog";
import type { Download, Queue } from "../engine/types";
import { firstDayOfWeek } from "../i18n";
import { useTranslation } from "../i18n/useTranslation";
import { formatBytes, formatPercent, isActive } from "../lib/format";
import { queueDisplayName } from "../mainwin/model";
import { succeeded } from "../settings/save";
import { useUi } from "../store/uiStore";
import {
  concurrencyToSend,
  dayOrder,
  endActions,
  localDate,
  queueFilesAfter,
  scheduleFrom,
  speedLimitShown,
  speedLimitToSend,
  toggleDay,
  weekdayNames,
  type Schedule,
} from "./model";
import { VirtualTable } from "./VirtualTable";
import "./queues.css";

const tabs = ["schedule", "files", "options"] as const;
type Tab = (typeof tabs)[number];

function TimeRow({
  label,
  value,
  first,
  onChange,
}: {
  label: string;
  value: string | null;
  first: string;
  onChange: (value: string | null) => void;
}) {
  return (
    <div className="schedule-row">
      <Checkbox label={label} checked={value !== null} onChange={(on) => onChange(on ? first : null)} />
      <TextInput
        aria-label={label}
        dir="ltr"
        className="machine"
        placeholder="HH:MM"
        disabled={value === null}
        value={value ?? ""}
        onChange={(e) => onChange(e.target.value)}
      />
    </div>
  );
}

export function ScheduleTab({ queue }: { queue: Queue }) {
  const { t, language } = useTranslation();
  const [schedule, setSchedule] = useState<Schedule | null>(null);
  const [saved, setSaved] = useState(false);
  useEffect(() => {
    let live = true;
    api.scheduleGet(queue.id).then(
      (answer) => live && setSchedule(scheduleFrom(queue.id, answer)),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [queue.id]);
  const names = useMemo(() => weekdayNames(language), [language]);
  if (!schedule) return null;
  const edit = (change: Partial<Schedule>) => {
    setSchedule({ ...schedule, ...change });
    setSaved(false);
  };
  const apply = async () => {
    if (await succeeded(() => api.scheduleSet({ ...schedule }))) setSaved(true);
  };
  const radio = `schedule-kind-${queue.id}`;
  return (
    <div className="queue-options">
      <TimeRow label={t("queues.startAt")} value={schedule.start_time} first="02:00" onChange={(v) => edit({ start_time: v })} />
      <fieldset className="schedule-group" disabled={schedule.start_time === null}>
        <label className="checkbox">
          <input type="radio" name={radio} checked={schedule.once_date === null} onChange={() => edit({ once_date: null })} />
          <span>{t("queues.weekly")}</span>
        </label>
        <div className="day-buttons">
          {dayOrder(firstDayOfWeek(language)).map((day) => (
            <button
              key={day}
              type="button"
              className="day-button"
              aria-pressed={(schedule.days_mask & (1 << day)) !== 0}
              disabled={schedule.start_time === null || schedule.once_date !== null}
              onClick={() => edit({ days_mask: toggleDay(schedule.days_mask, day) })}
            >
              {names[day]}
            </button>
          ))}
        </div>
        <div className="schedule-row">
          <label className="checkbox">
            <input
              type="radio"
              name={radio}
              checked={schedule.once_date !== null}
              onChange={() => edit({ once_date: localDate(new Date()) })}
            />
            <span>{t("queues.once")}</span>
          </label>
          <TextInput
            aria-label={t("queues.once")}
            dir="ltr"
            className="machine"
            placeholder="YYYY-MM-DD"
            disabled={schedule.start_time === null || schedule.once_date === null}
            value={schedule.once_date ?? ""}
            onChange={(e) => edit({ once_date: e.target.value })}
          />
        </div>
      </fieldset>
      <TimeRow label={t("queues.stopAt")} value={schedule.stop_time} first="08:00" onChange={(v) => edit({ stop_time: v })} />
      <p className="field-hint">{t("queues.keepRunning")}</p>
      <div className="schedule-foot">
        {saved ? <span className="saved-text">{t("queues.saved")}</span> : null}
        <Button variant="primary" onClick={() => void apply()}>
          {t("queues.apply")}
        </Button>
      </div>
    </div>
  );
}

export function FilesTab({ queue }: { queue: Queue }) {
  const { t } = useTranslation();
  const downloads = useUi((s) => s.downloads);
  // The list of the last change: a progress event keeps its order (see queueFilesAfter).
  const last = useRef<{ queue: number; rows: Download[] } | null>(null);
  const rows = useMemo(() => {
    const next = queueFilesAfter(downloads, queue.id, last.current?.queue === queue.id ? last.current.rows : null);
    last.current = { queue: queue.id, rows: next };
    return next;
  }, [downloads, queue.id]);
  if (rows.length === 0) return <p className="muted">{t("queues.empty")}</p>;
  const move = (index: number, by: number) =>
    void withErrorDialog(() => api.move([rows[index]!.id], queue.id, Math.max(0, index + by)));
  return (
    <VirtualTable
      count={rows.length}
      rowHeight={32}
      height={352}
      label={t("queues.tab.files")}
      cols="2.5rem minmax(0, 1fr) 6rem 6rem 4.5rem"
      header={["#", t("columns.name"), t("columns.status"), t("columns.size"), ""]}
      row={(index) => {
        const d = rows[index]!;
        return [
          <span className="muted-cell figures">{index + 1}</span>,
          <span title={d.filename}>{d.filename}</span>,
          isActive(d) ? formatPercent(d.downloaded, d.size) : t(`state.${d.state}`),
          <span className="figures">{formatBytes(d.size)}</span>,
          <span>
            <IconButton label={t("queues.up")} icon={<ArrowUp size={14} />} disabled={index === 0} onClick={() => move(index, -1)} />
            <IconButton
              label={t("queues.down")}
              icon={<ArrowDown size={14} />}
              disabled={index === rows.length - 1}
              onClick={() => move(index, 1)}
            />
          </span>,
        ];
      }}
    />
  );
}

export function OptionsTab({ queue }: { queue: Queue }) {
  const { t } = useTranslation();
  const [concurrency, setConcurrency] = useState(() => String(queue.concurrency));
  const [limit, setLimit] = useState(() => speedLimitShown(queue));
  // The queue's record does not carry its command: the box starts empty and is sent only once edited,
  // so passing through it keeps the stored command.
  const [command, setCommand] = useState("");
  const [commandEdited, setCommandEdited] = useState(false);
  const update = (change: Parameters<typeof api.queueUpdate>[0]) => void withErrorDialog(() => api.queueUpdate(change));
  const id = `queue-${queue.id}`;
  return (
    <div className="queue-options">
      <Field label={t("queues.concurrency")} htmlFor={`${id}-concurrency`}>
        <TextInput
          id={`${id}-concurrency`}
          type="number"
          min={1}
          max={32}
          value={concurrency}
          onChange={(e) => setConcurrency(e.target.value)}
          onBlur={() => {
            const value = concurrencyToSend(concurrency, queue.concurrency);
            if (value !== null) update({ id: queue.id, concurrency: value });
          }}
        />
      </Field>
      <Field label={t("queues.speedLimit")} htmlFor={`${id}-limit`}>
        <TextInput
          id={`${id}-limit`}
          type="number"
          min={0}
          value={limit}
          onChange={(e) => setLimit(e.target.value)}
          onBlur={() => update({ id: queue.id, speed_limit: speedLimitToSend(limit) })}
        />
      </Field>
      <Field label={t("queues.onFinish")} htmlFor={`${id}-finish`} hint={t("queues.onFinishHint")}>
        <SelectBox
          id={`${id}-finish`}
          options={endActions.map((a) => ({ value: a, label: t(`queues.action.${a}`) }))}
          value={queue.on_finish}
          onChange={(e) => update({ id: queue.id, on_finish: e.target.value })}
        />
      </Field>
      {queue.on_finish === "command" ? (
        <Field label={t("queues.command")} htmlFor={`${id}-command`} hint={t("queues.commandHint")}>
          <TextInput
            id={`${id}-command`}
            dir="ltr"
            className="machine"
            value={command}
            onChange={(e) => {
              setCommand(e.target.value);
              setCommandEdited(true);
            }}
            onBlur={() => {
              if (commandEdited) update({ id: queue.id, on_finish_cmd: command });
            }}
          />
        </Field>
      ) : null}
    </div>
  );
}

function QueueHeader({ queue }: { queue: Queue }) {
  const { t } = useTranslation();
  const [name, setName] = useState(queue.name);
  useEffect(() => setName(queue.name), [queue.name]);
  return (
    <div className="queue-head">
      {queue.builtin ? (
        <h3>{queueDisplayName(queue)}</h3>
      ) : (
        <TextInput
          aria-label={t("queues.name")}
          value={name}
          onChange={(e) => setName(e.target.value)}
          onBlur={() => {
            if (name.trim() !== "" && name !== queue.name) void withErrorDialog(() => api.queueUpdate({ id: queue.id, name }));
          }}
        />
      )}
      {queue.running ? (
        <Button onClick={() => void withErrorDialog(() => api.queueStop(queue.id))}>{t("queues.stop")}</Button>
      ) : (
        <Button variant="primary" onClick={() => void withErrorDialog(() => api.queueStart(queue.id))}>
          {t("queues.start")}
        </Button>
      )}
    </div>
  );
}

export function QueuesDialog({ close }: DialogProps) {
  const { t } = useTranslation();
  const queues = useUi((s) => s.queues);
  const [selected, setSelected] = useState<number | null>(() => queues[0]?.id ?? null);
  const [tab, setTab] = useState<Tab>("schedule");
  const current = queues.find((q) => q.id === selected) ?? queues[0];

  const create = async () => {
    const answer = await withErrorDialog(() => api.queueCreate(t("queues.newName", { n: queues.length })));
    if (answer && typeof answer.id === "number") setSelected(answer.id);
  };
  const remove = async () => {
    if (!current) return;
    await withErrorDialog(() => api.queueDelete(current.id));
    setSelected(null);
  };

  return (
    <DialogFrame title={t("queues.title")} onClose={close} width={780}>
      <div className="queues-body">
        <div className="queues-list">
          <ul aria-label={t("queues.title")}>
            {queues.map((q) => (
              <li key={q.id}>
                <button
                  type="button"
                  className="queue-item"
                  aria-current={current?.id === q.id ? "true" : undefined}
                  onClick={() => setSelected(q.id)}
                >
                  <span className="queue-name">{queueDisplayName(q)}</span>
                  <span
                    className={`queue-dot${q.running ? " running" : ""}`}
                    role="img"
                    aria-label={t(q.running ? "queues.running" : "queues.stopped")}
                  />
                </button>
              </li>
            ))}
          </ul>
          <div className="queues-tools">
            <IconButton label={t("queues.create")} icon={<Plus size={16} />} onClick={() => void create()} />
            <IconButton
              label={t("queues.delete")}
              icon={<Trash2 size={16} />}
              disabled={!current || current.builtin}
              onClick={() => void remove()}
            />
          </div>
        </div>
        {current ? (
          <div className="queue-pane" key={current.id}>
            <QueueHeader queue={current} />
            <div className="queue-tabs" role="tablist">
              {tabs.map((name) => (
                <button
                  key={name}
                  type="button"
                  role="tab"
                  className="queue-tab"
                  aria-selected={tab === name}
                  onClick={() => setTab(name)}
                >
                  {t(`queues.tab.${name}`)}
                </button>
              ))}
            </div>
            <div role="tabpanel">
              {tab === "schedule" ? (
                <ScheduleTab queue={current} />
              ) : tab === "files" ? (
                <FilesTab queue={current} />
              ) : (
                <OptionsTab queue={current} />
              )}
            </div>
          </div>
        ) : null}
      </div>
    </DialogFrame>
  );
}

registerDialog("queues", QueuesDialog);
