#include "py/bind/boundary.hpp"

#include <pthread.h>

#include <vector>

namespace quenlor::py {

namespace detail {
namespace {
std::mutex g_deferred_mutex;
std::vector<PyObject*> g_deferred;

// A child forked while another thread held the queue's lock would block on its
// first deferred drop: fork only while this thread holds it, and let both sides
// release it afterwards.
const bool g_fork_handlers = [] {
  pthread_atfork([] { g_deferred_mutex.lock(); }, [] { g_deferred_mutex.unlock(); },
                 [] { g_deferred_mutex.unlock(); });
  return true;
}();
}  // namespace

void apply_deferred_decrefs_slow() {
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(g_deferred_mutex);
    batch.swap(g_deferred);
    g_deferred_pending.store(false, std::memory_order_relaxed);
  }
  for (PyObject* obj : batch) Py_DECREF(obj);
}

void queue_decref(PyObject* obj) {
  std::lock_guard lock(g_deferred_mutex);
  g_deferred.push_back(obj);
  g_deferred_pending.store(true, std::memory_order_relaxed);
}
}  // namespace detail

}  // namespace quenlor::py
