import type { Api } from "./api";
import { svgUrl } from "./icons";
import { COPY_FAILED, copyText, errorText } from "./text";
import type { ShareRecord } from "./view";
import { Icon, Sheet, SheetHead } from "./widgets";

// The full ID goes to the clipboard only; it is never drawn. The copy
// starts inside the click (see copyText); a failed command is told as such.
export async function copySubId(api: Api, index: number | null, say: (text: string) => void): Promise<void> {
  const id = api.copySubId(index);
  try {
    await copyText(id);
    say("服务 ID 已复制");
  } catch {
    say(await id.then(() => COPY_FAILED, errorText));
  }
}

interface ShareProps {
  api: Api;
  share: ShareRecord;
  close: () => void;
  say: (text: string) => void;
}

export function ShareSheet({ api, share, close, say }: ShareProps) {
  return (
    <Sheet label="在手机上使用" close={close}>
      <SheetHead title="在手机上使用" icon="qr" tone="ok" close={close} />
      <div class="qr">
        <img src={svgUrl(share.svg)} alt="二维码" draggable={false} />
      </div>
      <p class="note center">在手机上打开澜栈，点「添加服务 ID」→「扫码」扫一下</p>
      <div class="link-row">
        <span>服务 ID 尾号 {share.tail}</span>
        <button type="button" class="text-btn" onClick={() => void copySubId(api, null, say)}>
          <Icon name="copy" />
          复制服务 ID
        </button>
      </div>
      <p class="note center">请只给自己或团队的设备扫码</p>
    </Sheet>
  );
}
