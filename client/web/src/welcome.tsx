import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import { version as APP_VERSION } from "../package.json";
import { DRAG } from "./frame";
import { hashWord } from "./nav";
import { moveSlide, SLIDE_COUNT, startSlide } from "./onboarding";
import { CONTACT_TEAM } from "./text";
import { Icon } from "./widgets";
import "./welcome.css";

export const SLIDES = [
  { art: "intro", title: "认识澜栈", text: "跨境办公，一键就好：海外业务网站和应用经澜栈，国内网站直接连接，一个开关覆盖全部应用" },
  { art: "import", title: "导入服务 ID", text: "服务 ID 由团队提供，导入前会先显示它的状态" },
  { art: "connect", title: "一键连接", text: "点圆形开关连接或断开。第一次连接时 Windows 会确认一次澜栈后台服务" },
  { art: "smart", title: "智能分流", text: "国内网站直接连接，其他经澜栈。可在规则页关闭" },
  { art: "rules", title: "规则页", text: "我的规则可指定某个网站经澜栈、直连或拦截，优先于智能分流" },
  { art: "phone", title: "在手机上使用", text: "点标题栏的二维码按钮，手机扫码导入同一个服务 ID，仅限本人设备使用" },
  { art: "renew", title: "有效期与续用", text: "账户页显示剩余用量和有效期。续用请到设置 › 联系团队，续用后自动恢复" },
  {
    art: "terms",
    title: "使用规则",
    text: "仅用于正常的业务访问，遵守法律法规；违规将停止服务，且不予退款。完整规则在 设置 › 使用规则",
  },
  {
    art: "contact",
    title: "联系团队",
    text: "有问题、想续用或增加用量，都可以联系团队：WhatsApp 或邮箱。在设置第一项，不连接也能查看",
  },
  { art: "more", title: "更多服务", text: "设置 › 更多服务：团队的其他业务，点「咨询」直接联系团队" },
  { art: "update", title: "自动更新", text: "澜栈会自动检查更新，安装前先询问" },
];

interface WelcomeProps {
  first: boolean;
  finish: () => void;
  openContacts: () => void;
}

export function WelcomeSlides({ first, finish, openContacts }: WelcomeProps) {
  const [index, setIndex] = useState(() => startSlide(hashWord()));
  const [dir, setDir] = useState<1 | -1>(1);
  const move = (by: 1 | -1) => {
    setDir(by);
    setIndex((i) => moveSlide(i, by));
  };
  const slide = SLIDES[index];
  const last = index === SLIDE_COUNT - 1;
  const n = index + 1;
  return (
    <div class="guide-flow">
      <div class={dir > 0 ? "g-step g-fwd" : "g-step g-rev"} key={index}>
        <div class="g-art" aria-hidden="true" {...DRAG}>
          <WelcomeArt kind={slide.art} />
        </div>
        <h1>{slide.title}</h1>
        <p>{slide.text}</p>
        {slide.art === "import" && (
          <button type="button" class="link-btn" onClick={openContacts}>
            没有服务 ID：{CONTACT_TEAM}
          </button>
        )}
        {slide.art === "contact" && (
          <button type="button" class="link-btn" onClick={openContacts}>
            现在查看联系方式
          </button>
        )}
      </div>
      <div
        class="steps"
        role="progressbar"
        aria-valuemin={1}
        aria-valuemax={SLIDE_COUNT}
        aria-valuenow={n}
        aria-label={`第 ${n} 步，共 ${SLIDE_COUNT} 步`}
      >
        {SLIDES.map((_, i) => (
          <i key={i} class={i === index ? "on" : i < index ? "done" : undefined} />
        ))}
      </div>
      <div class="btns">
        <button type="button" class="btn" disabled={index === 0} onClick={() => move(-1)}>
          上一步
        </button>
        <button type="button" class="btn pri" onClick={last ? finish : () => move(1)}>
          {last ? "开始使用" : "下一步"}
        </button>
      </div>
      {last && <p class="note center">{first ? "下一步：输入服务 ID" : "设置 › 使用指南 可随时重新查看"}</p>}
    </div>
  );
}

type Mark = { tag: "p" | "d" | "r" } | { pill: "ok" } | { small: true };

function Row({ label, mark, text }: { label?: string; mark?: Mark; text: string }) {
  const end = !mark ? null : "tag" in mark ? (
    <span class={`tag ${mark.tag}`}>{text}</span>
  ) : "pill" in mark ? (
    <span class={`pill ${mark.pill}`}>{text}</span>
  ) : (
    <span class="g-small">{text}</span>
  );
  return (
    <div class="g-row">
      {label !== undefined && <span>{label}</span>}
      {end}
    </div>
  );
}

const Card = ({ col, children }: { col?: boolean; children: ComponentChildren }) => (
  <div class={col ? "g-card col" : "g-card"}>{children}</div>
);

const Orb = () => (
  <span class="mini-orb on">
    <Icon name="power" />
  </span>
);

const Field = ({ icon, text }: { icon: string; text: string }) => (
  <div class="g-field">
    <Icon name={icon} />
    {text}
  </div>
);

const P = { tag: "p" } as const;
const D = { tag: "d" } as const;
const R = { tag: "r" } as const;
const SMALL = { small: true } as const;
const OK = { pill: "ok" } as const;

const CONNECT_ROWS = [
  ["ok", "已连接", "可以正常使用"],
  ["mut", "连接中", "正在准备线路"],
  ["mut", "未连接", "点开关即可连接"],
];


export function WelcomeArt({ kind }: { kind: string }) {
  switch (kind) {
    case "intro":
      return (
        <Card>
          <Orb />
          <div class="g-rows">
            <Row label="海外业务网站与应用" mark={P} text="经澜栈" />
            <Row label="国内网站" mark={D} text="直连" />
          </div>
        </Card>
      );
    case "import":
      return (
        <Card col>
          <Field icon="key" text="服务 ID" />
          <div class="g-btn">下一步</div>
        </Card>
      );
    case "connect":
      return (
        <Card>
          <Orb />
          <div class="g-rows">
            {CONNECT_ROWS.map(([pill, state, small]) => (
              <div class="g-row" key={state}>
                <span class={`pill ${pill}`}>{state}</span>
                <span class="g-small">{small}</span>
              </div>
            ))}
          </div>
        </Card>
      );
    case "smart":
      return (
        <Card col>
          <div class="g-mode">
            <span class="mode-ic">
              <Icon name="split" />
            </span>
            <b>智能分流</b>
            <span class="toggle on" aria-hidden="true">
              <i />
            </span>
          </div>
          <Row label="国内网站与应用" mark={D} text="直连" />
          <Row label="其他网站和应用" mark={P} text="经澜栈" />
        </Card>
      );
    case "rules":
      return (
        <Card col>
          <div class="g-cap">我的规则 · 优先于智能分流</div>
          <Row label="网站 A" mark={P} text="经澜栈" />
          <Row label="网站 B" mark={D} text="直连" />
          <Row label="网站 C" mark={R} text="拦截" />
        </Card>
      );
    case "phone":
      return (
        <Card>
          <div class="g-bar">
            澜栈
            <span class="g-chip">
              <Icon name="qr" />
            </span>
          </div>
          <span class="g-arrow">
            <Icon name="chev" />
          </span>
          <span class="g-phone">
            <Icon name="phone" />
          </span>
        </Card>
      );
    case "renew":
      return (
        <Card col>
          <Row label="剩余用量" mark={OK} text="有效" />
          <div class="meter">
            <i style={{ width: "62%" }} />
          </div>
          <Row label="有效期至" mark={SMALL} text="续用后自动恢复" />
        </Card>
      );
    case "terms":
      return (
        <Card col>
          <div class="g-cap">使用规则</div>
          <Row label="正常业务访问" mark={D} text="可以" />
          <Row label="违法违规用途" mark={R} text="禁止" />
          <Row mark={SMALL} text="违规将停止服务，且不予退款" />
        </Card>
      );
    case "contact":
      return (
        <Card col>
          <Field icon="chat" text="WhatsApp" />
          <Field icon="mail" text="邮箱" />
          <Row mark={SMALL} text="不连接也能查看" />
        </Card>
      );
    case "more":
      return (
        <Card col>
          <div class="g-cap">更多服务 · 团队的其他业务</div>
          <Row label="业务 A" mark={P} text="咨询" />
          <Row label="业务 B" mark={P} text="咨询" />
        </Card>
      );
    default:
      return (
        <Card>
          <span class="g-big-ic">
            <Icon name="sync" />
          </span>
          <div class="g-rows">
            <div class="g-row">当前版本 {APP_VERSION}</div>
            <Row mark={SMALL} text="有新版本时先询问再安装" />
          </div>
        </Card>
      );
  }
}
