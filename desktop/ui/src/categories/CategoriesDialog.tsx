// The categories: name, extensions, folder and rules of each, new ones and deleting them.
import { ArrowDown, ArrowUp, FolderOpen, Plus, Trash2 } from "lucide-react";
import { useState } from "react";
import { Button, Field, IconButton, SelectBox, TextInput } from "../blocks/controls";
import { DialogFrame } from "../blocks/DialogFrame";
import { registerDialog, type DialogProps } from "../dialogs/kinds";
import { api } from "../engine/api";
import { withErrorDialog } from "../engine/errorDialog";
import type { Category } from "../engine/types";
import { useTranslation } from "../i18n/useTranslation";
import { categoryDisplayName } from "../mainwin/model";
import { shellOps } from "../shell/commands";
import { succeeded } from "../settings/save";
import { uiStore, useUi } from "../store/uiStore";
import { emptyForm, formOf, isSizeRule, ruleKinds, saveBody, sizeShown, sizeStored, type CategoryForm, type Rule } from "./form";
import "./categories.css";

function RuleRow({
  rule,
  first,
  last,
  onChange,
  onMove,
  onRemove,
}: {
  rule: Rule;
  first: boolean;
  last: boolean;
  onChange: (rule: Rule) => void;
  onMove: (by: number) => void;
  onRemove: () => void;
}) {
  const { t } = useTranslation();
  const size = isSizeRule(rule.kind);
  return (
    <div className="rule-row">
      <SelectBox
        aria-label={t("categories.ruleKind")}
        width="11rem"
        options={ruleKinds.map((k) => ({ value: k, label: t(`categories.kind_${k}`) }))}
        value={rule.kind}
        onChange={(e) => onChange({ kind: e.target.value, value: "" })}
      />
      <TextInput
        aria-label={t("categories.ruleValue")}
        dir="ltr"
        className="machine"
        placeholder={t(`categories.placeholder_${rule.kind}`)}
        value={size ? sizeShown(rule.value) : rule.value}
        onChange={(e) => onChange({ kind: rule.kind, value: size ? sizeStored(e.target.value) : e.target.value })}
      />
      <IconButton label={t("categories.up")} icon={<ArrowUp size={14} />} disabled={first} onClick={() => onMove(-1)} />
      <IconButton label={t("categories.down")} icon={<ArrowDown size={14} />} disabled={last} onClick={() => onMove(1)} />
      <IconButton label={t("categories.removeRule")} icon={<Trash2 size={14} />} onClick={onRemove} />
    </div>
  );
}

export function CategoriesDialog({ close }: DialogProps) {
  const { t } = useTranslation();
  const categories = useUi((s) => s.categories);
  const [selected, setSelected] = useState<number | "new">(() => categories[0]?.id ?? "new");
  const [form, setForm] = useState<CategoryForm>(() => (categories[0] ? formOf(categories[0]) : emptyForm()));

  const choose = (c: Category | "new") => {
    setSelected(c === "new" ? "new" : c.id);
    setForm(c === "new" ? emptyForm() : formOf(c));
  };
  const setRules = (rules: Rule[]) => setForm({ ...form, rules });
  const moveRule = (index: number, by: number) => {
    const rules = [...form.rules];
    [rules[index], rules[index + by]] = [rules[index + by]!, rules[index]!];
    setRules(rules);
  };

  const save = async () => {
    const stored = uiStore.getState().categories.find((c) => c.id === form.id);
    const body = saveBody(form, stored);
    if (body.id === undefined) {
      const answer = await withErrorDialog(() => api.categoryCreate(body));
      if (answer && typeof answer.id === "number") {
        setSelected(answer.id);
        setForm({ ...form, id: answer.id });
      }
    } else {
      const id = body.id;
      await withErrorDialog(() => api.categoryUpdate({ ...body, id }));
    }
  };
  const remove = async () => {
    const id = form.id;
    if (id === undefined) return;
    if (!(await succeeded(() => api.categoryDelete(id)))) return;
    const next = uiStore.getState().categories.find((c) => c.id !== id);
    choose(next ?? "new");
  };
  const browse = async () => {
    const chosen = await shellOps
      .openFileDialog(form.dir === "" ? { directory: true } : { directory: true, defaultPath: form.dir })
      .catch(() => null);
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (typeof path === "string" && path !== "") setForm({ ...form, dir: path });
  };

  const shownName = form.builtin ? t(`category.${form.name}`, { defaultValue: form.name }) : form.name;
  return (
    <DialogFrame title={t("categories.title")} onClose={close} width={820}>
      <div className="categories-body">
        <div className="categories-list">
          <ul aria-label={t("categories.title")}>
            {categories.map((c) => (
              <li key={c.id}>
                <button
                  type="button"
                  className="queue-item"
                  aria-current={selected === c.id ? "true" : undefined}
                  onClick={() => choose(c)}
                >
                  {categoryDisplayName(c)}
                </button>
              </li>
            ))}
          </ul>
          <Button onClick={() => choose("new")}>
            <Plus size={14} />
            {t("categories.new")}
          </Button>
        </div>
        <div className="category-form">
          <Field label={t("categories.name")} htmlFor="category-name" hint={form.builtin ? t("categories.builtinHint") : undefined}>
            <TextInput
              id="category-name"
              disabled={form.builtin}
              value={shownName}
              onChange={(e) => setForm({ ...form, name: e.target.value })}
            />
          </Field>
          <Field label={t("categories.extensions")} htmlFor="category-extensions" hint={t("categories.extensionsHint")}>
            <TextInput
              id="category-extensions"
              dir="ltr"
              className="machine"
              value={form.extensions}
              onChange={(e) => setForm({ ...form, extensions: e.target.value })}
            />
          </Field>
          <Field label={t("categories.dir")} htmlFor="category-dir" hint={t("categories.dirHint")}>
            <div className="rule-row">
              <TextInput
                id="category-dir"
                dir="ltr"
                className="machine"
                value={form.dir}
                onChange={(e) => setForm({ ...form, dir: e.target.value })}
              />
              <IconButton label={t("fileinfo.browse")} icon={<FolderOpen size={16} />} onClick={() => void browse()} />
            </div>
          </Field>
          <fieldset className="category-rules">
            <legend className="field-label">{t("categories.rules")}</legend>
            <p className="field-hint">{t("categories.rulesHint")}</p>
            {form.rules.map((rule, i) => (
              <RuleRow
                key={i}
                rule={rule}
                first={i === 0}
                last={i === form.rules.length - 1}
                onChange={(r) => setRules(form.rules.map((old, j) => (j === i ? r : old)))}
                onMove={(by) => moveRule(i, by)}
                onRemove={() => setRules(form.rules.filter((_, j) => j !== i))}
              />
            ))}
            <div>
              <Button onClick={() => setRules([...form.rules, { kind: "domain", value: "" }])}>
                <Plus size={14} />
                {t("categories.addRule")}
              </Button>
            </div>
          </fieldset>
          <div className="category-actions">
            {form.id !== undefined && !form.builtin ? (
              <Button variant="ghost" className="danger-text" onClick={() => void remove()}>
                <Trash2 size={14} />
                {t("categories.delete")}
              </Button>
            ) : (
              <span />
            )}
            <Button variant="primary" disabled={form.name.trim() === ""} onClick={() => void save()}>
              {t("categories.save")}
            </Button>
          </div>
        </div>
      </div>
    </DialogFrame>
  );
}

registerDialog("categories", CategoriesDialog);
