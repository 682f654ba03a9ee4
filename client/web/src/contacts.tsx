import { useEffect, useRef, useState } from "preact/hooks";
import type { Api } from "./api";
import { svgUrl } from "./icons";
import { CONTACT_TEAM, COPY_FAILED, copyText, errorText } from "./text";
import type { ShowcaseCard, View } from "./view";
import { Icon, Sheet, SheetHead } from "./widgets";
import "./contacts.css";

export type Purpose = "renew" | "consult";

export function contactLead(purpose: Purpose, showcase: ShowcaseCard | null | undefined): string | null {
  if (showcase) return `咨询：${showcase.name}`;
  return purpose === "renew" ? "续用请通过 WhatsApp 或邮箱联系团队" : null;
}

const SOON = "即将开放";

interface ContactsProps {
  api: Api;
  view: View;
  say: (text: string) => void;
  purpose: Purpose;
  showcase?: ShowcaseCard | null;
  close: () => void;
}

export function ContactsSheet({ api, view, say, purpose, showcase, close }: ContactsProps) {
  const { email, whatsapp, whatsapp_text: chatText } = view.contacts;
  const id = showcase?.id ?? null;
  // undefined: not loaded yet; null: no code.
  const [qr, setQr] = useState<string | null | undefined>(undefined);
  const run = useRef(0);
  useEffect(() => {
    const mine = ++run.current;
    if (!whatsapp) {
      setQr(null);
      return;
    }
    api.contactQr(id).then(
      (svg) => mine === run.current && setQr(svg || null),
      () => mine === run.current && setQr(null),
    );
  }, [whatsapp, chatText, id]);

  const copy = (text: string, word: string) => {
    copyText(text).then(
      () => say(`${word}已复制`),
      () => say(COPY_FAILED),
    );
  };
  const open = (kind: "whatsapp" | "email") => {
    api.openContact(kind, purpose, id).catch((e) => say(errorText(e)));
  };
  const lead = contactLead(purpose, showcase);

  return (
    <Sheet label={CONTACT_TEAM} close={close}>
      <SheetHead title={CONTACT_TEAM} icon="headset" close={close} />
      {lead && <p class="note lead">{lead}</p>}
      <section class="contact">
        <div class="contact-head">
          <span class="ic-chip">
            <Icon name="chat" />
          </span>
          <span class="tx">
            <small>WhatsApp</small>
            <b>{whatsapp || SOON}</b>
          </span>
        </div>
        {whatsapp && (
          <div class="contact-body">
            {qr === undefined ? (
              <div class="sk sk-qr" aria-label="正在生成二维码" />
            ) : (
              qr && (
                <div class="qr small" role="img" aria-label="WhatsApp 二维码">
                  <img src={svgUrl(qr)} alt="" draggable={false} />
                </div>
              )
            )}
            <div class="contact-acts">
              <button type="button" class="btn pri" onClick={() => open("whatsapp")}>
                打开 WhatsApp
              </button>
              <button type="button" class="btn" onClick={() => copy(whatsapp, "号码")}>
                复制号码
              </button>
            </div>
          </div>
        )}
      </section>
      <section class="contact">
        <div class="contact-head">
          <span class="ic-chip">
            <Icon name="mail" />
          </span>
          <span class="tx">
            <small>邮箱</small>
            <b>{email || SOON}</b>
          </span>
        </div>
        {email && (
          <>
            <div class="btns">
              <button type="button" class="btn" onClick={() => copy(email, "邮箱")}>
                复制邮箱
              </button>
              <button type="button" class="btn pri" onClick={() => open("email")}>
                发邮件
              </button>
            </div>
            <div class="mail-guide">
              <b>请按下列格式来信：</b>
              <dl>
                <dt>邮件标题</dt>
                <dd>【澜栈】问题类型 ＋ 简要说明（例：【澜栈】无法连接）</dd>
                <dt>正文请写明</dt>
                <dd>服务 ID 后 4 位；电脑系统与澜栈版本；问题现象与出现时间；已尝试的操作</dd>
                <dt>附件</dt>
                <dd>如有提示窗口，可附上截图</dd>
              </dl>
              <small>点「发邮件」会自动填好标题和正文模板</small>
            </div>
          </>
        )}
      </section>
      {!whatsapp && !email && (
        <div class="contact-empty">
          <p>联系方式即将开放</p>
          <button type="button" class="text-btn" onClick={() => api.openSite().catch((e) => say(errorText(e)))}>
            打开官网
            <Icon name="external" />
          </button>
        </div>
      )}
    </Sheet>
  );
}
