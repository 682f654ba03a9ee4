/*
 * Prepares values for display: JSON text through json::write_compact, a Quota worked out from
 * traffic counters, and labels for a Grade or an Action.
 */
#include "tovan/core/view.hpp"

#include "tovan/core/json.hpp"

namespace tovan {

void write_view(std::string& out, const View& v) { json::write_compact(out, v); }

std::string view_to_json(const View& v) {
  std::string out;
  out.reserve(128);
  write_view(out, v);
  return out;
}

void write_sub_preview(std::string& out, const SubPreview& p) { json::write_compact(out, p); }

Quota quota_of(const UserInfo& info) {
  constexpr std::uint8_t counters = UserInfo::kUploadUnknown | UserInfo::kDownloadUnknown;
  Quota q;
  // A sum past 64 bits is held at the maximum, so it cannot wrap round to a small usage.
  if (__builtin_add_overflow(info.upload, info.download, &q.used)) q.used = UINT64_MAX;
  q.quota_unknown = (info.unknown & (counters | UserInfo::kTotalUnknown)) != 0;
  q.expire_unknown = (info.unknown & UserInfo::kExpireUnknown) != 0;
  if (info.total != 0 && !(info.unknown & UserInfo::kTotalUnknown)) q.total = info.total;
  // Needs a total and both counters to be known. Usage above the total gives 0, where the unsigned
  // subtraction would wrap.
  if (info.total != 0 && !q.quota_unknown) q.remaining = info.total > q.used ? info.total - q.used : 0;
  return q;
}

Grade grade_of(std::optional<std::uint32_t> delay_ms, bool failing) {
  // failing counts only without a delay: 300 ms is Good even when failing is set. The limits are
  // inclusive, so 400 is Good and 401 is Slow.
  if (!delay_ms) return failing ? Grade::Down : Grade::Unknown;
  if (*delay_ms <= 400) return Grade::Good;
  if (*delay_ms <= 1000) return Grade::Slow;
  return Grade::VerySlow;
}

std::string_view grade_label(Grade g) {
  switch (g) {
    case Grade::Good: return "良好";
    case Grade::Slow: return "一般";
    case Grade::VerySlow: return "较慢";
    case Grade::Down: return "优化中";
    case Grade::Unknown: return "检测中";
  }
  return "检测中";
}

std::string_view action_label(Action a) {
  switch (a) {
    case Action::Direct: return "直连";
    case Action::Proxy: return "经澜栈";
    case Action::Reject: return "拦截";
  }
  return "直连";
}

}  // namespace tovan
