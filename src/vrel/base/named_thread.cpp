#include "vrel/base/named_thread.hpp"

#include <pthread.h>

#include <atomic>
#include <memory>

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

}  // namespace quenlor
