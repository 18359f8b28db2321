#include "vrel/base/named_thread.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace quenlor {

std::string thread_name_cut(std::string_view name) {
  return std::string(name.substr(0, kThreadNameMax));
}

void name_current_thread(std::string_view name) { name_thread(pthread_self(), name); }

void name_thread(std::thread::native_handle_type thread, std::string_view name) {
  pthread_setname_np(thread, thread_name_cut(name).c_str());
}

namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
  // Shared: the spawner may see the flag set and return before the thread's
  // notify_one has finished with it.
  std::shared_ptr<std::atomic<bool>> named;
};

void* thread_entry(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  name_current_thread(start->name);
  start->named->store(true, std::memory_order_release);
  start->named->notify_one();
  start->named.reset();
  start->body();
  return nullptr;
}

}  // namespace

std::expected<void, IoFailure> spawn_detached_thread(std::string_view name, std::function<void()> body) {
  // The spawner returns once the thread carries its name, so whoever looks
  // for it afterwards finds it named.
  auto named = std::make_shared<std::atomic<bool>>(false);
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::string(name), std::move(body), named});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kServiceThreadStack);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, &thread_entry, start.get());
  pthread_attr_destroy(&attr);
  if (err != 0) return std::unexpected(IoFailure::from_errno(err));
  start.release();  // the thread owns it now
  named->wait(false, std::memory_order_acquire);
  return {};
}

struct ReservedThread::Handoff {
  std::mutex lock;
  std::condition_variable handed_cv;
  bool handed = false;  // under lock
  std::function<void()> body;
};

std::expected<ReservedThread, IoFailure> ReservedThread::start(std::string_view name) {
  auto handoff = std::make_shared<Handoff>();
  auto thread = start_thread(name, [handoff] {
    std::function<void()> body;
    {
      std::unique_lock hold(handoff->lock);
      handoff->handed_cv.wait(hold, [&] { return handoff->handed; });
      body = std::move(handoff->body);
    }
    if (body) body();
  });
  if (!thread) return std::unexpected(thread.error());
  return ReservedThread(std::move(handoff), std::move(*thread));
}

void ReservedThread::hand(std::function<void()> body) {
  {
    std::lock_guard hold(handoff_->lock);
    if (handoff_->handed) return;
    handoff_->body = std::move(body);
    handoff_->handed = true;
  }
  handoff_->handed_cv.notify_one();
}

void ReservedThread::run(std::function<void()> body) { hand(std::move(body)); }

void ReservedThread::join() {
  if (!thread_.joinable()) return;  // joined, or moved from
  hand(nullptr);  // a thread still waiting ends unused
  thread_.join();
}

}  // namespace quenlor
