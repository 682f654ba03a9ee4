import type { JSX } from "preact";
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import type { Api } from "./api";
import { hashWord } from "./nav";
import { actionTag, checkRule, dragTarget, formatUpdated, rowOffset, RULE_ACTIONS, type Drag } from "./rules";
import { RowLead } from "./rows";
import { errorText } from "./text";
import type { RuleAction, RuleRow, View } from "./view";
import { Icon, PageTitle, Sheet, Toggle } from "./widgets";

type Say = (text: string) => void;

export interface EditTarget {
  index: number | null;
  value: string;
  action: RuleAction;
}

const NEW_RULE: EditTarget = { index: null, value: "", action: "proxy" };

interface RulesProps {
  api: Api;
  view: View;
  say: Say;
  openBuiltin: () => void;
}

export function RulesScreen({ api, view, say, openBuiltin }: RulesProps) {
  const { custom, smart, updated_at } = view.rules;
  const [edit, setEdit] = useState<EditTarget | null>(() => {
    const first = custom[0];
    return hashWord().startsWith("rules-edit") && first ? { index: 0, value: first.value, action: first.action } : null;
  });
  const [drag, setDrag] = useState<Drag | null>(null);
  const dragRef = useRef<Drag | null>(null);
  const putDrag = (d: Drag | null) => {
    dragRef.current = d;
    setDrag(d);
  };

  const setSmart = (on: boolean) =>
    api.setSmart(on).then(
      () => say(on ? "已开启智能分流" : "已关闭智能分流"),
      (e) => say(errorText(e)),
    );
  const toggle = (i: number, on: boolean) =>
    api.toggleRule(i, on).then(
      () => say(on ? "规则已启用" : "规则已停用"),
      (e) => say(errorText(e)),
    );

  const press = (i: number, e: JSX.TargetedPointerEvent<HTMLButtonElement>) => {
    e.currentTarget.setPointerCapture?.(e.pointerId);
    const row = e.currentTarget.closest(".rule-row");
    const h = row ? row.getBoundingClientRect().height : 52;
    putDrag({ from: i, to: i, dy: 0, h: h || 52, y0: e.clientY });
  };
  const move = (e: PointerEvent) => {
    const d = dragRef.current;
    if (!d) return;
    const dy = e.clientY - d.y0;
    putDrag({ ...d, dy, to: dragTarget(d.from, dy, d.h, custom.length) });
  };
  const release = () => {
    const d = dragRef.current;
    putDrag(null);
    if (!d || d.to === d.from) return;
    api.moveRule(d.from, d.to).then(
      () => say("顺序已调整"),
      (e) => say(errorText(e)),
    );
  };
  // The list re-drawn in its new order may take the moved row out of the
  // document for a moment, and the focus drops to the page: the moved grip
  // gets it back once the list shows the move.
  const list = useRef<HTMLElement>(null);
  const keyMoved = useRef<{ key: string; to: number } | null>(null);
  useLayoutEffect(() => {
    const moved = keyMoved.current;
    if (!moved || custom[moved.to] === undefined || ruleKey(custom[moved.to]) !== moved.key) return;
    keyMoved.current = null;
    const lost = !document.activeElement || document.activeElement === document.body;
    if (lost) list.current?.querySelectorAll<HTMLElement>(".grip")[moved.to]?.focus({ preventScroll: true });
  }, [custom]);
  const key = (i: number, e: KeyboardEvent) => {
    const aim = e.key === "ArrowUp" ? i - 1 : e.key === "ArrowDown" ? i + 1 : null;
    if (aim === null || aim < 0 || aim >= custom.length) return;
    e.preventDefault();
    keyMoved.current = { key: ruleKey(custom[i]), to: aim };
    api.moveRule(i, aim).catch((err) => {
      keyMoved.current = null;
      say(errorText(err));
    });
  };

  const count = custom.length;
  const updated = formatUpdated(updated_at);
  return (
    <>
      <PageTitle title="规则" />
      <section class="card" data-coach="smart">
        <div class="mode">
          <span class="mode-ic">
            <Icon name="split" />
          </span>
          <span class="tx">
            <b>智能分流</b>
            <small>{smart ? "国内网站直接连接，其他经澜栈" : "已关闭：全部经澜栈"}</small>
          </span>
          <Toggle on={smart} label="智能分流" onChange={setSmart} />
        </div>
        <button type="button" class="sub-foot" onClick={openBuiltin}>
          <span>{updated ? `内置分类 4 项 · ${updated}` : "内置分类 4 项"}</span>
          <b>
            查看
            <Icon name="chev" />
          </b>
        </button>
      </section>
      <div class="sec">
        <span>{count > 0 ? `我的规则 · ${count}` : "我的规则"}</span>
        {count > 0 && (
          <button type="button" class="act" onClick={() => setEdit(NEW_RULE)}>
            <Icon name="plus" />
            添加规则
          </button>
        )}
      </div>
      {count > 0 ? (
        <section ref={list} class={drag ? "card list rule-list dragging" : "card list rule-list"}>
          {custom.map((r, i) => (
            <RuleLine
              key={ruleKey(r)}
              rule={r}
              lifted={drag?.from === i}
              offset={rowOffset(i, drag)}
              onEdit={() => setEdit({ index: i, value: r.value, action: r.action })}
              onToggle={(on) => toggle(i, on)}
              grip={{
                onPointerDown: (e) => press(i, e),
                onPointerMove: move,
                onPointerUp: release,
                onPointerCancel: () => putDrag(null),
                onKeyDown: (e) => key(i, e),
              }}
            />
          ))}
        </section>
      ) : (
        <section class="card empty-rules">
          <span class="tx">
            <b>暂无自定义规则</b>
            <small>指定网站或 IP 经澜栈、直连或拦截</small>
          </span>
          <button type="button" class="btn soft" onClick={() => setEdit(NEW_RULE)}>
            <Icon name="plus" />
            添加规则
          </button>
        </section>
      )}
      <p class="foot-note">我的规则优先于智能分流</p>
      {edit && <RuleEditor api={api} edit={edit} rules={custom} close={() => setEdit(null)} say={say} />}
    </>
  );
}

const ruleKey = (r: RuleRow) => `${r.value}-${r.action}`;

interface RuleLineProps {
  rule: RuleRow;
  lifted: boolean;
  offset: number;
  onEdit: () => void;
  onToggle: (on: boolean) => Promise<unknown>;
  grip: JSX.HTMLAttributes<HTMLButtonElement>;
}

function RuleLine({ rule, lifted, offset, onEdit, onToggle, grip }: RuleLineProps) {
  const v = rule.value;
  const cls = ["row", "rule-row", rule.enabled ? "" : "off", lifted ? "lifted" : ""].filter(Boolean).join(" ");
  return (
    <div class={cls} style={{ transform: `translateY(${offset}px)` }}>
      <button type="button" class="grip" aria-label={`调整顺序：${v}（上下方向键移动）`} {...grip}>
        <Icon name="grip" />
      </button>
      <button type="button" class="rule-main" aria-label={`编辑 ${v}`} onClick={onEdit}>
        <b class="mono">{v}</b>
        <small>
          {rule.kind === "domain" ? "含子域名" : "IP 网段"}
          {rule.enabled ? "" : " · 已停用"}
        </small>
      </button>
      <span class={`tag ${actionTag(rule.action)}`}>{rule.action_label}</span>
      <Toggle on={rule.enabled} label={rule.enabled ? `停用 ${v}` : `启用 ${v}`} onChange={onToggle} />
    </div>
  );
}

interface EditorProps {
  api: Api;
  edit: EditTarget;
  // the list as drawn, to refuse what the command would refuse
  rules: RuleRow[];
  close: () => void;
  say: Say;
}

export function RuleEditor({ api, edit, rules, close, say }: EditorProps) {
  const [text, setText] = useState(edit.value);
  const [action, setAction] = useState<RuleAction>(edit.action);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const input = useRef<HTMLInputElement>(null);
  // after the sheet has taken the focus for itself
  useLayoutEffect(() => input.current?.focus({ preventScroll: true }), []);
  const adding = edit.index === null;
  const title = adding ? "添加规则" : "编辑规则";

  const submit = (e: Event) => {
    e.preventDefault();
    if (busyRef.current || text.trim() === "") return;
    setError(null);
    const checked = checkRule(text, rules, edit.index);
    if (!checked.ok) {
      setError(checked.error);
      return;
    }
    busyRef.current = true;
    setBusy(true);
    const call = adding ? api.addRule(text, action) : api.updateRule(edit.index!, text, action);
    call
      .then(
        () => {
          say(adding ? "规则已添加" : "规则已保存");
          close();
        },
        (err) => setError(errorText(err)),
      )
      .finally(() => {
        busyRef.current = false;
        setBusy(false);
      });
  };
  const remove = () => {
    api.removeRule(edit.index!).then(
      () => {
        say("规则已删除");
        close();
      },
      (err) => setError(errorText(err)),
    );
  };

  return (
    <Sheet label={title} close={close} as="form" onSubmit={submit}>
      <div class="sh-head">
        <b>{title}</b>
        <span class="sh-sub">优先于智能分流</span>
      </div>
      <label class="label" for="rule-input">
        网站或 IP
      </label>
      <input
        id="rule-input"
        class={error ? "text-input mono bad" : "text-input mono"}
        spellcheck={false}
        autocomplete="off"
        ref={input}
        placeholder="例如 example.com"
        value={text}
        onInput={(e) => setText(e.currentTarget.value)}
      />
      {error ? <p class="err">{error}</p> : <p class="note tight">网站会同时包含它的子域名；IP 可以写单个地址或网段</p>}
      <span class="label">处理方式</span>
      <div class="segs" role="radiogroup" aria-label="处理方式">
        {RULE_ACTIONS.map((a) => (
          <button
            type="button"
            role="radio"
            key={a.id}
            aria-checked={a.id === action}
            class={a.id === action ? "on" : undefined}
            onClick={() => setAction(a.id)}
          >
            {a.text}
          </button>
        ))}
      </div>
      <div class={adding ? "btns one" : "btns"}>
        {!adding && (
          <button type="button" class="btn danger" onClick={remove}>
            删除
          </button>
        )}
        <button type="submit" class="btn pri" disabled={busy || text.trim() === ""}>
          {adding ? "添加" : "保存"}
        </button>
      </div>
    </Sheet>
  );
}

interface BuiltinProps {
  api: Api;
  view: View;
  say: Say;
  back: () => void;
}

export function BuiltinRulesPage({ api, view, say, back }: BuiltinProps) {
  const { smart, block_ads, updated_at } = view.rules;
  const setAds = (on: boolean) =>
    api.setBlockAds(on).then(
      () => say(on ? "已开启广告拦截" : "已关闭广告拦截"),
      (e) => say(errorText(e)),
    );
  const updated = formatUpdated(updated_at).replace(/ 更新$/, "");
  const direct = <span class="tag d">直连</span>;
  return (
    <>
      <PageTitle title="内置分类" back={back} />
      {!smart && <p class="page-note">智能分流已关闭：除局域网和广告拦截外，全部经澜栈</p>}
      <section class="card list">
        <BuiltinRow icon="home" title="局域网直连" sub="路由器、打印机等本地设备" end={direct} />
        <BuiltinRow
          icon="shield"
          title="广告与跟踪拦截"
          sub="常见广告和统计域名"
          end={<Toggle on={block_ads} label="广告与跟踪拦截" onChange={setAds} />}
        />
        <BuiltinRow
          icon="globe"
          title="国内网站与应用"
          sub={smart ? "国内常用域名与国内 IP 段" : "智能分流关闭时不生效"}
          end={direct}
          off={!smart}
        />
        <BuiltinRow icon="zap" title="其他网站和应用" sub="以上都未命中的连接" end={<span class="tag p">经澜栈</span>} />
      </section>
      <p class="foot-note left">
        {updated ? `名单每天自动更新 · ${updated}` : "名单每天自动更新"}
        <br />
        数据来源 MetaCubeX、Quillmere、v2fly
      </p>
    </>
  );
}

interface BuiltinRowProps {
  icon: string;
  title: string;
  sub: string;
  end: JSX.Element;
  off?: boolean;
}

function BuiltinRow({ icon, title, sub, end, off }: BuiltinRowProps) {
  return (
    <div class={off ? "row off-row" : "row"}>
      <RowLead icon={icon} title={title} sub={sub} />
      {end}
    </div>
  );
}
