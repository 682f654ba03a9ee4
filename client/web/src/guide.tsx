import { useEffect, useState } from "preact/hooks";
import { LinkRow } from "./rows";
import { CONTACT_TEAM } from "./text";
import { Icon, PageTitle } from "./widgets";
import "./guide.css";

// A line that names a button quotes that button's own text.
export const GUIDE_PAGES = [
  {
    title: "导入服务 ID 并连接",
    sub: "服务 ID、后台服务授权、开关",
    parts: [
      ["输入服务 ID", "服务 ID 由团队提供。导入前会先显示它的状态，确认后才保存"],
      ["允许安装后台服务", "第一次连接时，Windows 会弹出一次确认窗口，选择「是」。之后不再询问"],
      ["一键连接", "点首页的圆形开关即可连接或断开，全部应用都会生效"],
    ],
  },
  {
    title: "智能分流与我的规则",
    sub: "哪些网站直连，哪些经澜栈",
    parts: [
      ["智能分流", "国内网站与应用直接连接，其他经澜栈。名单每天自动更新"],
      ["我的规则", "在规则页添加网站或 IP，指定经澜栈、直连或拦截。我的规则优先于智能分流"],
      ["广告与跟踪拦截", "在内置分类中开启，默认关闭"],
    ],
  },
  {
    title: "在手机上使用",
    sub: "扫码导入同一个服务 ID",
    parts: [
      ["打开二维码", "点标题栏右上角的二维码按钮，或在账户页点当前服务 ID 旁的二维码"],
      ["扫码导入", "用手机客户端扫码，即可导入同一个服务 ID"],
      ["注意", "二维码包含完整服务 ID，仅限本人设备使用，请勿转发"],
    ],
  },
  {
    title: "有效期与续用",
    sub: "有效期提醒、续用后自动恢复",
    parts: [
      ["查看剩余", "账户页显示剩余用量、有效期和剩余天数"],
      ["有效期已结束或用量已用完", `澜栈会停止连接并显示原因。点「${CONTACT_TEAM}」续用`],
      ["续用后", "无需重新导入，澜栈会自动恢复连接"],
    ],
  },
  {
    title: "连接异常排查",
    sub: "常见提示的含义与处理",
    parts: [
      ["正在优化线路", "当前线路较慢或中断，澜栈正在自动切换，通常几秒内恢复"],
      ["本机网络不可用", "这台电脑没有连上网络。检查 Wi-Fi 或网线，网络恢复后自动连接"],
      ["正在启动后台服务", "后台服务启动中，稍等即可，无需操作"],
      ["需要安装后台服务", "点「允许并连接」，在 Windows 确认窗口中选择「是」"],
      ["连接组件启动失败", "5 分钟内失败 3 次后会停止自动重试。点「重试」，仍不行就联系团队"],
      ["系统代理被其他软件修改", "其他代理软件修改了系统设置。关闭那个软件后点「恢复系统代理」"],
      ["线路暂时无法更新", "暂时连不上服务器，澜栈继续使用上次的线路，稍后自动重试"],
      ["其他问题", `在设置 › ${CONTACT_TEAM}，通过 WhatsApp 或邮箱说明出现的提示和时间`],
    ],
  },
];

export const QUICK_TIPS = [
  { icon: "power", title: "点按就能连接", text: "中间的圆形按钮开始或停止。连接后会自动测速，挑一条更快的线路。" },
  { icon: "user", title: "用量都在这里", text: "剩余用量、有效期和服务 ID 都在账户页。" },
  { icon: "rules", title: "需要时再调整", text: "一般用智能分流就好。某个网站要直连或经澜栈，可以加一条自己的规则。" },
  { icon: "settings", title: "更新由你决定", text: "在设置里检查更新。下载和安装都要你点头，不会偷偷安装。" },
  { icon: "book", title: "就这些", text: "想再看一遍，点按重播。" },
];

export const TIP_MS = 2600;
const PLAYED = QUICK_TIPS.length - 1;

interface ListProps {
  back: () => void;
  open: (page: number) => void;
  replay: () => void;
  coach: () => void;
}

export function GuideList({ back, open, replay, coach }: ListProps) {
  return (
    <>
      <PageTitle title="使用指南" back={back} />
      <QuickTips />
      <section class="card list">
        {GUIDE_PAGES.map((p, i) => (
          <LinkRow key={p.title} icon="" title={p.title} onClick={() => open(i)}>
            <span class="num">{i + 1}</span>
            <span class="tx">
              <b>{p.title}</b>
              <small>{p.sub}</small>
            </span>
          </LinkRow>
        ))}
      </section>
      <section class="card list">
        <LinkRow icon="target" title="功能引导" sub="在真实界面上逐项介绍" onClick={coach} />
        <LinkRow icon="sparkle" title="重新查看引导" onClick={replay} />
      </section>
    </>
  );
}

export function QuickTips() {
  const [played, setPlayed] = useState(0);
  const [run, setRun] = useState(0);
  useEffect(() => {
    setPlayed(0);
    const timers = [1, 2, 3, 4].map((n) => setTimeout(() => setPlayed(n), n * TIP_MS));
    return () => timers.forEach(clearTimeout);
  }, [run]);
  return (
    <section class="card play" style={{ "--gd": `${TIP_MS}ms` }}>
      <div class="play-prog" aria-hidden="true" key={run}>
        {[0, 1, 2, 3].map((i) => (
          <i key={i}>
            <b class={i < played ? "done" : i === played ? "run" : undefined} />
          </i>
        ))}
      </div>
      <div class="play-cards" aria-live="polite">
        {QUICK_TIPS.map((t, i) => (
          <div class={i === played ? "play-st on" : "play-st"} key={t.title} aria-hidden={i === played ? undefined : true}>
            <span class="play-ic">
              <Icon name={t.icon} />
            </span>
            <b>{t.title}</b>
            <p>{t.text}</p>
          </div>
        ))}
      </div>
      <div class="btns one">
        <button type="button" class="btn" disabled={played < PLAYED} onClick={() => setRun((r) => r + 1)}>
          重播
        </button>
      </div>
    </section>
  );
}

interface PageProps {
  index: number;
  back: () => void;
  openContacts: () => void;
}

export function GuidePage({ index, back, openContacts }: PageProps) {
  const page = GUIDE_PAGES[index] ?? GUIDE_PAGES[0];
  return (
    <>
      <PageTitle title={page.title} back={back} />
      <section class="card guide">
        {page.parts.map(([h, t]) => (
          <div key={h}>
            <b>{h}</b>
            <p>{t}</p>
          </div>
        ))}
      </section>
      <button type="button" class="link-btn" onClick={openContacts}>
        仍有问题：{CONTACT_TEAM}
      </button>
    </>
  );
}
