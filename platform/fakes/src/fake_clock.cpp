/*
 * Runs sleeps on a virtual clock. A sleep parks its coroutine on a timer that does not expire by
 * itself and lists it under its deadline; advance takes the entries in deadline order, moves the
 * clock to each and cancels its timer to wake it. The flags in the waiter tell the resumed
 * coroutine why its timer ended and whether its entry is still in the list.
 */
#include "tovan/platform/fake_clock.hpp"

#include <system_error>

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tovan::platform {

struct VirtualTime::Waiter {
  explicit Waiter(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool woken = false;
  bool listed = true;
};

VirtualTime::VirtualTime(Wall wall_start, std::chrono::seconds utc_offset)
    : mono_(Monotonic{} + std::chrono::hours(1)), wall_(wall_start), offset_(utc_offset) {}

VirtualTime::~VirtualTime() = default;

LocalTime VirtualTime::local_time() const { return civil_time(unix_seconds() + offset_.count()); }

asio::awaitable<void> VirtualTime::sleep(std::chrono::milliseconds d) {
  if (d <= std::chrono::milliseconds::zero()) co_return;
  auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  // Equal deadlines keep their insertion order in a multimap, so such sleepers wake in the order
  // they began.
  auto it = waiters_->emplace(mono_ + d, w);
  // Also runs when the coroutine is destroyed unwoken (its io_context went away).
  struct Forget {
    std::weak_ptr<Waiters> waiters;
    Waiters::iterator pos;
    // A raw pointer is enough: the local w is declared before this guard and so is destroyed after
    // it.
    Waiter* w;
    ~Forget() {
      // Once advance or cancel_pending has taken the entry out, pos no longer belongs to this list
      // and must not be erased from it.
      if (auto list = waiters.lock(); list && w->listed) list->erase(pos);
    }
  } forget{waiters_, it, w.get()};
  std::error_code ec;
  co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // `advance` wakes a sleeper by cancelling its timer; any other abort came
  // from the awaiting operation's cancellation or from cancel_pending and
  // must look like one.
  if (!w->woken) throw std::system_error(asio::error::operation_aborted);
}

void VirtualTime::sleep_for(std::chrono::milliseconds d) {
  blocking_.push_back(d);
  if (d > std::chrono::milliseconds::zero()) move_to(mono_ + d);
}

bool VirtualTime::next_deadline(Monotonic& out) const {
  if (waiters_->empty()) return false;
  out = waiters_->begin()->first;
  return true;
}

void VirtualTime::move_to(Monotonic t) {
  if (t <= mono_) return;
  // The wall clock moves by the same step instead of being recomputed, so an earlier jump_wall or
  // set_wall stays in effect.
  wall_ += std::chrono::duration_cast<Wall::duration>(t - mono_);
  mono_ = t;
}

void VirtualTime::advance(asio::io_context& io, std::chrono::milliseconds d) {
  advance(d, [&io] {
    // An io_context that ran out of work is stopped, and poll would return at once without this.
    io.restart();
    io.poll();
  });
}

void VirtualTime::advance(std::chrono::milliseconds d, const std::function<void()>& settle) {
  const Monotonic target = mono_ + d;
  // Lets coroutines that are ready to run begin their sleeps before the first deadline is looked
  // at.
  settle();
  while (!waiters_->empty() && waiters_->begin()->first <= target) {
    // Taken out before settle, because the coroutines run there may add to or cancel from the
    // list.
    auto node = waiters_->extract(waiters_->begin());
    move_to(node.key());
    node.mapped()->woken = true;
    node.mapped()->listed = false;
    node.mapped()->timer.cancel();
    settle();
  }
  move_to(target);
  settle();
}

std::size_t VirtualTime::cancel_pending() {
  Waiters pending;
  pending.swap(*waiters_);
  for (auto& [at, w] : pending) {
    w->listed = false;
    w->timer.cancel();
  }
  return pending.size();
}

LocalTime civil_time(std::int64_t unix_seconds) {
  std::int64_t days = unix_seconds / 86400;
  std::int64_t secs = unix_seconds % 86400;
  // Division truncates toward zero, so -1 gives day 0 and second -1; this makes it day -1 and
  // second 86399, which is 23:59:59 on 31 December 1969.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  // Days to civil date, after H. Hinnant's algorithm.
  days += 719468;
  // For Unix time 0, days is 719468, giving era 4, doe 135080, yoe 369, doy 306 and mp 10: 1
  // January 1970. Years here begin in March, hence the extra year for January and February below.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
  return {year, month, day, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
          static_cast<int>(secs % 60)};
}

}  // namespace tovan::platform
