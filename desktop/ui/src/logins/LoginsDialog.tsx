// Site logins: the pattern and user name in the engine's database, the password in the keychain.
import { Eye, EyeOff, KeyRound, Pencil, Plus, Trash2 } from "lucide-react";
import { useEffect, useState } from "react";
import { Button, Checkbox, Field, IconButton, TextInput } from "../blocks/controls";
import { DialogFrame } from "../blocks/DialogFrame";
import { registerDialog, type DialogProps } from "../dialogs/kinds";
import { api } from "../engine/api";
import { useTranslation } from "../i18n/useTranslation";
import { succeeded } from "../settings/save";
import "./logins.css";

export interface Login {
  id: number;
  pattern: string;
  username: string;
  cleartext?: boolean;
}

interface LoginForm {
  id?: number;
  pattern: string;
  username: string;
  password: string;
  cleartext: boolean;
}

export function canSave(form: LoginForm): boolean {
  return form.pattern.trim() !== "" && form.username.trim() !== "" && (form.id !== undefined || form.password !== "");
}

export function LoginsDialog({ close }: DialogProps) {
  const { t } = useTranslation();
  const [logins, setLogins] = useState<Login[]>([]);
  const [form, setForm] = useState<LoginForm | null>(null);
  const [showPassword, setShowPassword] = useState(false);
  const reload = () =>
    api.logins().then(
      (list) => Array.isArray(list) && setLogins(list as Login[]),
      () => {},
    );
  useEffect(() => {
    void reload();
  }, []);

  const save = async () => {
    if (!form) return;
    const sent = form;
    const ok = await succeeded(() =>
      api.loginSet({
        ...(sent.id !== undefined ? { id: sent.id } : {}),
        pattern: sent.pattern,
        username: sent.username,
        password: sent.password,
        cleartext: sent.cleartext,
      }),
    );
    if (ok) {
      setForm(null);
      await reload();
    }
  };
  const remove = async (id: number) => {
    if (await succeeded(() => api.loginDelete(id))) await reload();
  };

  const footer = form ? (
    <>
      <Button onClick={() => setForm(null)}>{t("dialog.cancel")}</Button>
      <Button variant="primary" disabled={!canSave(form)} onClick={() => void save()}>
        {t("logins.save")}
      </Button>
    </>
  ) : (
    <>
      <Button
        className="footer-start"
        onClick={() => setForm({ pattern: "", username: "", password: "", cleartext: false })}
      >
        <Plus size={14} />
        {t("logins.add")}
      </Button>
      <Button onClick={close}>{t("dialog.close")}</Button>
    </>
  );

  return (
    <DialogFrame title={t("logins.title")} onClose={close} width={640} footer={footer}>
      <p className="logins-note">
        <KeyRound size={14} aria-hidden />
        {t("logins.keychain")}
      </p>
      {form ? (
        <div className="login-form">
          <Field label={t("logins.site")} htmlFor="login-site" hint={t("logins.siteHint")}>
            <TextInput
              id="login-site"
              autoFocus
              dir="ltr"
              className="machine"
              placeholder="*.example.com"
              value={form.pattern}
              onChange={(e) => setForm({ ...form, pattern: e.target.value })}
            />
          </Field>
          <Field label={t("logins.user")} htmlFor="login-user">
            <TextInput
              id="login-user"
              dir="ltr"
              className="machine"
              autoComplete="off"
              value={form.username}
              onChange={(e) => setForm({ ...form, username: e.target.value })}
            />
          </Field>
          <Field
            label={t("logins.password")}
            htmlFor="login-password"
            hint={form.id !== undefined ? t("logins.keepHint") : undefined}
          >
            <div className="login-row">
              <TextInput
                id="login-password"
                type={showPassword ? "text" : "password"}
                dir="ltr"
                autoComplete="new-password"
                value={form.password}
                onChange={(e) => setForm({ ...form, password: e.target.value })}
              />
              <IconButton
                label={t(showPassword ? "logins.hide" : "logins.show")}
                icon={showPassword ? <EyeOff size={16} /> : <Eye size={16} />}
                onClick={() => setShowPassword(!showPassword)}
              />
            </div>
          </Field>
          <div>
            <Checkbox
              label={t("logins.cleartext")}
              checked={form.cleartext}
              onChange={(cleartext) => setForm({ ...form, cleartext })}
            />
            <p className="field-hint">{t("logins.cleartextHint")}</p>
          </div>
        </div>
      ) : logins.length === 0 ? (
        <p className="logins-empty">{t("logins.empty")}</p>
      ) : (
        <table className="logins-table">
          <thead>
            <tr>
              <th>{t("logins.site")}</th>
              <th>{t("logins.user")}</th>
              <th>{t("logins.password")}</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {logins.map((l) => (
              <tr key={l.id}>
                <td className="machine" dir="ltr">
                  {l.pattern}
                </td>
                <td className="machine" dir="ltr">
                  {l.username}
                </td>
                <td>
                  <span aria-label={t("logins.stored")}>{"\u2022".repeat(8)}</span>
                </td>
                <td className="login-actions">
                  <IconButton
                    label={t("logins.edit")}
                    icon={<Pencil size={14} />}
                    onClick={() =>
                      setForm({ id: l.id, pattern: l.pattern, username: l.username, password: "", cleartext: l.cleartext === true })
                    }
                  />
                  <IconButton label={t("logins.delete")} icon={<Trash2 size={14} />} onClick={() => void remove(l.id)} />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </DialogFrame>
  );
}

registerDialog("logins", LoginsDialog);
