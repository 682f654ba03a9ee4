import { useRef, useState } from "preact/hooks";
import type { Api } from "./api";
import { LOGO } from "./icons";
import { hashWord } from "./nav";
import { errorText } from "./text";
import { TitleBar } from "./frame";
import { Icon, Toast } from "./widgets";
import "./consent.css";

export const CONSENT_ITEMS = [
  { icon: "globe", title: "用于正常业务访问", text: "仅用于工作、学习等正常的业务访问", warn: false },
  { icon: "book", title: "遵守法律法规", text: "遵守你所在地和服务所在地的法律法规", warn: false },
  { icon: "alert", title: "违规将停止服务", text: "发现违规将停止服务，且不予退款", warn: true },
];

export function ConsentScreen({ api, toast = null }: { api: Api; toast?: string | null }) {
  const [ticked, setTicked] = useState(() => hashWord().startsWith("terms-consent-checked"));
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const [error, setError] = useState<string | null>(null);

  const openFull = () => {
    api.openSite("terms").catch((e) => setError(errorText(e)));
  };
  const accept = () => {
    if (!ticked || busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    // On success the screen stays busy until a view without consent_needed
    // replaces it.
    api.acceptRules().catch((e) => {
      setError(errorText(e));
      busyRef.current = false;
      setBusy(false);
    });
  };

  return (
    <div class="app">
      <TitleBar api={api} />
      <main class="body page-terms">
        <div class="terms" role="dialog" aria-modal="true" aria-labelledby="terms-title">
          <div class="terms-head">
            <img class="brand-mark big" src={LOGO} alt="" aria-hidden="true" draggable={false} />
            <h1 id="terms-title">使用规则</h1>
            <p>使用澜栈前，请阅读并同意以下规则</p>
          </div>
          <section class="card terms-list">
            {CONSENT_ITEMS.map((item) => (
              <div class="terms-row" key={item.icon}>
                <span class={item.warn ? "terms-ic warn" : "terms-ic"}>
                  <Icon name={item.icon} />
                </span>
                <span class="tx">
                  <b>{item.title}</b>
                  <small>{item.text}</small>
                </span>
              </div>
            ))}
          </section>
          <button type="button" class="text-btn terms-full" onClick={openFull}>
            查看完整规则
            <Icon name="external" />
          </button>
          <label class={ticked ? "terms-check on" : "terms-check"}>
            <input
              type="checkbox"
              checked={ticked}
              onChange={(e) => setTicked((e.currentTarget as HTMLInputElement).checked)}
            />
            <span class="box" aria-hidden="true">
              <Icon name="check" />
            </span>
            <span>我已阅读并同意《使用规则》</span>
          </label>
          {error && <p class="err center">{error}</p>}
          <div class="btns terms-btns">
            <button type="button" class="btn" onClick={() => api.quitApp().catch(() => {})}>
              退出
            </button>
            <button type="button" class="btn pri" disabled={!ticked || busy} onClick={accept}>
              {busy ? "请稍候" : "同意并开始使用"}
            </button>
          </div>
        </div>
      </main>
      <Toast text={toast} />
    </div>
  );
}
