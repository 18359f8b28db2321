// The trampoline core. A class's binding declares its members through
// ClassBuilder (names, parameters and defaults come from each docstring's text
// signature); every member then runs through the same steps: match and convert
// the arguments, check the owner thread, borrow, run the body, release, convert
// the result, and turn a failure into the Python exception.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "py/bind/boundary.hpp"
#include "py/bind/convert.hpp"
#include "py/bind/errors.hpp"
#include "py/bind/interruptible.hpp"
#include "py/bind/object.hpp"
#include "py/bind/signature.hpp"
#include "vrel/files/call_path.hpp"
#include "vrel/files/created_files.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/refusal_notes.hpp"

namespace quenlor::py {

enum class Borrow { Shared, Exclusive };
// Whether an entry of a thread-bound class runs on a forked child's copy of an
// object its parent made, from any thread of the child (check_owner, below).
enum class ForkedCopy { Refuses, Answers };

// The class's type object, made on first use. The infallible form reports a
// failure through the unraisable hook and answers null with the internal-error
// exception set; the fallible form is for the module's initialisation.
template <class C>
[[gnu::always_inline]] inline PyObject* class_type_object();
template <class C>
PyObject* try_class_type_object();

// An instance answered by a body (below).
template <class C>
struct Instance;

// ---- function traits --------------------------------------------------------------
template <class F>
struct FnTraits;
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
  using Ret = R;
  using Args = std::tuple<A...>;
  static constexpr std::size_t arity = sizeof...(A);
};

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<PyResult<T>> : std::true_type {};

template <class T>
struct IsThis : std::false_type {};
template <class C>
struct IsThis<This<C>> : std::true_type {};

// ---- instance arguments --------------------------------------------------------------
template <class C>
struct Arg<Ref<C>> {
  static bool convert(PyObject* o, Ref<C>& out) {
    PyObject* type = class_type_object<C>();
    if (!type) return false;
    if (Py_TYPE(o) != reinterpret_cast<PyTypeObject*>(type)) return wrong_type(o, C::name);
    out.obj = o;
    return true;
  }
};

// True for an argument type whose conversion reads more than the object (the
// clock, a setting): its default is then converted on each call, not once.
template <class T>
struct ConvertDefaultPerCall : std::false_type {};

namespace detail {

// Whether a default of type T may be converted once, ahead of every call: its
// value must be copyable, and an instance parameter's conversion asks for a
// class's type object, which may be the very one being made.
template <class T>
struct NeedsTypeObject : std::false_type {};
template <class C>
struct NeedsTypeObject<Ref<C>> : std::true_type {};
template <class T>
struct NeedsTypeObject<std::optional<T>> : NeedsTypeObject<T> {};
template <class T>
struct NeedsTypeObject<Seq<T>> : NeedsTypeObject<T> {};

// Whether an argument's value can be copied: std::vector answers yes even for
// items that cannot be, so a run asks its items (a run of items that own
// references moves only).
template <class T>
struct Copyable : std::is_copy_constructible<T> {};
template <class T>
struct Copyable<Seq<T>> : Copyable<T> {};
template <class T>
struct Copyable<std::optional<T>> : Copyable<T> {};

// An entry's defaults, converted once when the entry is made, so a call that
// leaves a parameter to its default pays a copy instead of a conversion. A
// default that cannot be converted ahead is converted on each call as before,
// with the same failure. A conversion must depend on the object alone; one
// that reads anything else (the clock, a setting) is kept to each call by
// specialising ConvertDefaultPerCall for its type.
template <class Params>
struct ConvertedDefaults;
template <class... P>
struct ConvertedDefaults<std::tuple<P...>> {
  std::tuple<std::optional<P>...> values;

  void convert(const Signature& sig) {
    [&]<std::size_t... I>(std::index_sequence<I...>) { (convert_one<I>(sig), ...); }(
        std::index_sequence_for<P...>{});
  }

 private:
  template <std::size_t I>
  void convert_one(const Signature& sig) {
    using T = std::tuple_element_t<I, std::tuple<P...>>;
    auto& slot = std::get<I>(values);
    slot.reset();
    PyObject* def = sig.defaults[I];
    if constexpr (Copyable<T>::value) {
      if (!def || ConvertDefaultPerCall<T>::value || (NeedsTypeObject<T>::value && def != Py_None)) return;
      try {
        T v{};
        if (Arg<T>::convert(def, v)) slot.emplace(std::move(v));
        else PyErr_Clear();
      } catch (...) {
        PyErr_Clear();  // left to each call, which reports the failure at the boundary
      }
    }
  }
};

// An argument's conversion refused: the "while processing" note naming it; and
// where a producing run's run was stopped by a signal while it was converted,
// `done` 0 (produced_run.hpp).
[[gnu::cold, gnu::noinline]] void argument_refused(const Signature& sig, std::size_t index);

// Convert argument I into `out`: the object given, or when none was, the
// parameter's default. A failure gains the "while processing" note.
template <std::size_t I, class Params>
[[gnu::always_inline]] inline bool convert_arg(PyObject* given, const Signature& sig,
                                               const ConvertedDefaults<Params>& defaults, Params& out) {
  using T = std::tuple_element_t<I, Params>;
  if (!given) {
    if constexpr (Copyable<T>::value) {
      if (const auto& d = std::get<I>(defaults.values)) [[likely]] {
        std::get<I>(out) = *d;
        return true;
      }
    }
    given = sig.defaults[I];
  }
  if (Arg<T>::convert(given, std::get<I>(out))) [[likely]] return true;
  argument_refused(sig, I);
  return false;
}

// Convert the arguments, in the order of the parameters: given[i] for i below
// `count` (null when left to the default), the default for the rest.
template <class Params, std::size_t... I>
[[gnu::always_inline]] inline bool convert_args(PyObject* const* given, Py_ssize_t count, const Signature& sig,
                  const ConvertedDefaults<Params>& defaults, Params& out, std::index_sequence<I...>) {
  return (convert_arg<I>(static_cast<Py_ssize_t>(I) < count ? given[I] : nullptr, sig, defaults, out) && ...);
}

// The same when every parameter was given, by position: no slot is empty and
// no default is looked at.
template <std::size_t I, class Params>
[[gnu::always_inline]] inline bool convert_given(PyObject* given, const Signature& sig, Params& out) {
  if (Arg<std::tuple_element_t<I, Params>>::convert(given, std::get<I>(out))) [[likely]] return true;
  argument_refused(sig, I);
  return false;
}
template <class Params, std::size_t... I>
[[gnu::always_inline]] inline bool convert_all_given(PyObject* const* given, const Signature& sig, Params& out,
                                                     std::index_sequence<I...>) {
  return (convert_given<I>(given[I], sig, out) && ...);
}

// A conversion that failed with nothing raised even after its items were copied:
// a conversion that broke its own rule. Raises SystemError and answers true, so
// the entry answers its error rather than copying again.
[[gnu::cold]] inline bool refuse_uncopied(bool copied) {
  if (copied) PyErr_SetString(PyExc_SystemError, "an argument conversion failed without raising");
  return copied;
}

// Convert a body's value. An int answer, and an answer whose conversion takes
// the spare answers (bytes), refill the object's spares when the entry has an
// object (`spare`), and are made fresh otherwise.
template <class R>
[[gnu::always_inline]] inline PyObject* answer_value(R&& v, SpareAnswers* spare) {
  using T = std::decay_t<R>;
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    using Wide = std::conditional_t<std::is_unsigned_v<T>, std::uint64_t, std::int64_t>;
    if (spare) return spare->integer(static_cast<Wide>(v));
    return Ret<T>::convert(v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return compat::new_none();
    return answer_value(*std::forward<R>(v), spare);
  } else if constexpr (requires(SpareAnswers& s) { Ret<T>::convert(std::forward<R>(v), s); }) {
    // A conversion that can refill the object's spare bytes.
    if (spare) return Ret<T>::convert(std::forward<R>(v), *spare);
    SpareAnswers none;  // no object: the answer is made fresh, and nothing is kept
    PyObject* made = Ret<T>::convert(std::forward<R>(v), none);
    none.clear();
    return made;
  } else {
    return Ret<T>::convert(std::forward<R>(v));
  }
}

// Raise what a body answered, or convert its value.
template <class R>
[[gnu::always_inline]] inline PyObject* finish(R&& r, SpareAnswers* spare = nullptr) {
  using T = std::decay_t<R>;
  if constexpr (IsResult<T>::value) {
    if (!r) {
      raise(r.error());
      return nullptr;
    }
    using V = typename T::value_type;
    if constexpr (std::is_void_v<V>) {
      Py_RETURN_NONE;
    } else {
      return answer_value(std::move(*r), spare);
    }
  } else {
    return answer_value(std::forward<R>(r), spare);
  }
}

// Run an entry's work; internal assertion failures and allocation failures
// become Python exceptions here, at the boundary, and the entry answers its
// error indicator (null, or -1). An argument refused by a throw (a structure's
// std::invalid_argument, refuse_argument) is a ValueError: a bad argument never
// reaches the internal-error exception. Inline into the entry: a try block costs
// nothing until something is thrown, and a call of its own would.
template <class Body>
[[gnu::always_inline]] inline auto guarded(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const Panic& p) {
    raise_panic(p.message.c_str());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::invalid_argument& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::exception& e) {
    raise_panic(e.what());
  }
  using R = decltype(body());
  if constexpr (std::is_pointer_v<R>) return nullptr;
  else return R(-1);
}

template <class F, class... A>
PyObject* call_and_finish(F&& f, A&&... a) {
  using R = std::invoke_result_t<F, A...>;
  if constexpr (std::is_void_v<R>) {
    std::forward<F>(f)(std::forward<A>(a)...);
    Py_RETURN_NONE;
  } else {
    return finish(std::forward<F>(f)(std::forward<A>(a)...));
  }
}

// The same for an entry on an object, whose int answers refill its spare.
template <class F, class... A>
[[gnu::always_inline]] inline PyObject* call_and_answer(SpareAnswers& spare, F&& f, A&&... a) {
  using R = std::invoke_result_t<F, A...>;
  if constexpr (std::is_void_v<R>) {
    std::forward<F>(f)(std::forward<A>(a)...);
    Py_RETURN_NONE;
  } else {
    return finish(std::forward<F>(f)(std::forward<A>(a)...), &spare);
  }
}

// Thread binding check: a call from another thread than the owner's is the
// caller's misuse, refused with RuntimeError (an ordinary Exception, which
// `except Exception` catches, as it does a borrow conflict), and the body does
// not run. The comparison is inline in every entry; what follows a mismatch,
// which builds a message, is not.
//
// In a forked child, the copy of an object made before the fork has its owner on
// no thread here, whichever thread of the parent took it: the forking thread goes
// on in the child under an id of its own, since what it took is still its
// parent's (a lane's claim written through from the child would write into the
// parent's lane). Such a copy is never "sent to another thread". The entries declared
// ForkedCopy::Answers (a claim's give-back and `held`, which give nothing back
// from a copy, a link end's calls, which refuse one in their own words) run on it
// from any thread; every other entry refuses it, naming those.
template <class C>
struct ForkedCopyAnswers {
  static inline std::vector<std::string> members;  // "release()", "held": set while the class is made
};
// "release(), __exit__(), and held", as the refusals of arguments list names.
inline std::string listed(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += names.size() == 2 ? " and " : i + 1 == names.size() ? ", and " : ", ";
    text += names[i];
  }
  return text;
}
template <class C>
[[gnu::cold, gnu::noinline]] bool refuse_forked_copy() {
  const std::vector<std::string>& members = ForkedCopyAnswers<C>::members;
  PyErr_Format(PyExc_RuntimeError,
               "_quenlor::%s was made before this process was forked from its parent: a forked child's copy "
               "can %s%s",
               C::name, members.empty() ? "only be dropped" : "be dropped, and answers only ", listed(members).c_str());
  return false;
}
template <class C, ForkedCopy F>
[[gnu::cold, gnu::noinline]] bool not_the_owner(const Object<C>* obj) {
  if (!obj->owner.owner_in_this_process()) {
    if constexpr (F == ForkedCopy::Answers) return true;
    return refuse_forked_copy<C>();
  }
  PyErr_Format(PyExc_RuntimeError, "_quenlor::%s is unsendable, but sent to another thread", C::name);
  return false;
}
// Whether an object dropped on a thread that is not its owner's drops its value. A
// forked child's copy of an object made before the fork drops on any thread: its
// value gives nothing of its parent's back, and closes only what is the child's
// own. Any other would release a hold or pin on the wrong thread: it keeps its
// value (and what it holds) until the process ends, and says so.
template <class C>
[[gnu::cold, gnu::noinline]] bool drops_off_its_thread(const Object<C>* obj, PyTypeObject* type) {
  if (!obj->owner.owner_in_this_process()) return true;
  PyObject* exc = compat::fetch_exception();
  PyErr_Format(PyExc_RuntimeError, "_quenlor::%s is unsendable, but is being dropped on another thread", C::name);
  // The dying object cannot be shown (its repr would revive it): name its type.
  PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(type));
  if (exc) compat::restore_exception(exc);
  return false;
}

template <class C, ForkedCopy F = ForkedCopy::Refuses>
[[gnu::always_inline]] inline bool check_owner(Object<C>* obj) {
  if constexpr (C::thread_bound) {
    if (!obj->owner.is_current()) [[unlikely]] return not_the_owner<C, F>(obj);
  }
  return true;
}

// Whether any entry of class C takes the exclusive borrow: set while the class
// is made, before any instance exists, and never changed after. A shared borrow
// can only fail against an exclusive one, so on a class with no exclusive entry
// it guards nothing, and its entries leave the word alone (under free-threading
// that spares two locked instructions on a line every caller shares).
template <class C>
struct ExclusiveEntries {
  static inline bool declared = false;
};

// Shared or exclusive borrow of an object with a borrow word; a conflict fails
// at once, it never waits. HeldBorrow::take() borrows (false with RuntimeError
// set on a conflict); a HeldBorrow, made once the borrow is held, gives it back
// however the body ends.
template <class C, Borrow B>
class HeldBorrow {
 public:
  [[gnu::always_inline]] static bool take(Object<C>* obj) {
    if constexpr (!C::frozen) {
      if constexpr (B == Borrow::Exclusive) {
        if (obj->borrow.try_exclusive()) [[likely]] return true;
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      } else {
        if (!ExclusiveEntries<C>::declared) return true;
        if (obj->borrow.try_share()) [[likely]] return true;
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      }
      return false;
    } else {
      return true;
    }
  }
  explicit HeldBorrow(Object<C>* held) : obj_(held) {}
  [[gnu::always_inline]] ~HeldBorrow() {
    if constexpr (!C::frozen) {
      if constexpr (B == Borrow::Exclusive) obj_->borrow.unexclusive();
      else if (ExclusiveEntries<C>::declared) obj_->borrow.unshare();
    }
  }
  HeldBorrow(const HeldBorrow&) = delete;
  HeldBorrow& operator=(const HeldBorrow&) = delete;

 private:
  Object<C>* obj_;
};

// The same as one object that may or may not hold the borrow:
//   BorrowGuard<C, B> borrow(obj); if (!borrow) return nullptr;
template <class C, Borrow B>
class BorrowGuard {
 public:
  explicit BorrowGuard(Object<C>* obj) : obj_(HeldBorrow<C, B>::take(obj) ? obj : nullptr) {}
  ~BorrowGuard() {
    if (obj_) HeldBorrow<C, B> give_back(obj_);
  }
  explicit operator bool() const { return obj_ != nullptr; }
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;

 private:
  Object<C>* obj_;
};

// What the body's first parameter asks for: the value, or This<C>.
template <class C, class First>
decltype(auto) self_arg(PyObject* self) {
  if constexpr (IsThis<std::decay_t<First>>::value) {
    return This<C>{self, Object<C>::from(self)->value()};
  } else {
    return (Object<C>::from(self)->value());
  }
}

template <class Tuple>
struct Tail;
template <class H, class... T>
struct Tail<std::tuple<H, T...>> {
  using type = std::tuple<std::decay_t<T>...>;
};
template <class Tuple>
struct DecayAll;
template <class... T>
struct DecayAll<std::tuple<T...>> {
  using type = std::tuple<std::decay_t<T>...>;
};

// Process-wide storage of one entry's signature, filled when its class is
// made and read-only afterwards.
template <class Owner, auto Fn, int Kind>
struct EntrySig {
  static inline Signature sig;
};

enum EntryKind { kMethod, kStatic, kCtor, kFunction };

template <class T>
struct AcceptsNone : std::false_type {};
template <class T>
struct AcceptsNone<std::optional<T>> : std::true_type {};
template <>
struct AcceptsNone<AnyObject> : std::true_type {};

template <class T>
struct IsFsPath : std::false_type {};
template <>
struct IsFsPath<FsPath> : std::true_type {};
template <>
struct IsFsPath<FsDirectory> : std::true_type {};
template <class T>
struct IsFsPath<std::optional<T>> : IsFsPath<T> {};
template <class T>
struct IsText : std::bool_constant<std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string>> {};
template <class T>
struct IsText<std::optional<T>> : IsText<T> {};

// A text parameter named as a path ("path", "directory", "..._path") takes what
// the standard library takes for one, a str or any os.PathLike: its body must
// take FsPath, so that no class refuses a pathlib.Path by forgetting it.
inline bool names_a_path(const std::string& name) {
  return name == "path" || name == "directory" ||
         (name.size() > 5 && name.compare(name.size() - 5, 5, "_path") == 0);
}

// The text signature and the body must agree, or the call would fill slots
// the body does not have: one parameter per argument, a None default only
// where the body takes None, and a path where a path is named. Checked once,
// when the entry is made.
template <class Params>
bool check_params(const Signature& sig) {
  constexpr std::size_t n = std::tuple_size_v<Params>;
  if (sig.names.size() != n) {
    PyErr_Format(PyExc_SystemError, "%s: the text signature names %zu parameters, the body takes %zu",
                 sig.full_name.c_str(), sig.names.size(), n);
    return false;
  }
  bool ok = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((ok = ok && (sig.defaults[I] != Py_None || AcceptsNone<std::tuple_element_t<I, Params>>::value ||
                  (PyErr_Format(PyExc_SystemError, "%s: '%s' defaults to None, which the body cannot take",
                                sig.full_name.c_str(), sig.names[I].c_str()),
                   false))),
     ...);
  }(std::make_index_sequence<n>{});
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((ok = ok && (!names_a_path(sig.names[I]) || !IsText<std::tuple_element_t<I, Params>>::value ||
                  (PyErr_Format(PyExc_SystemError, "%s: '%s' names a path, which the body must take as FsPath",
                                sig.full_name.c_str(), sig.names[I].c_str()),
                   false))),
     ...);
  }(std::make_index_sequence<n>{});
  return ok;
}

// Run once when an entry is made: check its declaration, then convert its
// defaults.
template <class Entry>
bool prepare_entry(const Signature& sig) {
  if (!check_params<typename Entry::Params>(sig)) return false;
  Entry::defaults.convert(sig);
  return true;
}
using EntryPrepare = bool (*)(const Signature&);

// ---- the trampolines ------------------------------------------------------------------------
// Every entry with parameters is a fast call with keywords. A call that gives
// every parameter by position (the common shape) is converted straight from
// the interpreter's argument array with no default to look at; one that
// leaves the last ones to their defaults is converted the same way in a copy
// of the body of its own; keywords, too many or too few arguments go through
// the full matching, which also words every refusal, out of line.
inline bool positional_call(const Signature& sig, std::size_t n, Py_ssize_t nargs, PyObject* kwnames) {
  return !kwnames && nargs >= sig.required && (nargs <= static_cast<Py_ssize_t>(n) || sig.var_positional);
}

template <class Params, class Run>
[[gnu::noinline]] PyObject* run_matched(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames, Run&& run) {
  constexpr auto n = static_cast<Py_ssize_t>(std::tuple_size_v<Params>);
  PyObject* slots[n > 0 ? n : 1];
  if (!sig.match(args, nargs, kwnames, slots)) return nullptr;
  return run(static_cast<PyObject* const*>(slots), n);
}

template <class C, auto Fn, Borrow B, ForkedCopy F = ForkedCopy::Refuses>
struct MethodEntry {
  using Traits = FnTraits<decltype(Fn)>;
  using First = std::tuple_element_t<0, typename Traits::Args>;
  using Params = typename Tail<typename Traits::Args>::type;
  static constexpr std::size_t N = std::tuple_size_v<Params>;
  static Signature& sig() { return EntrySig<C, Fn, kMethod>::sig; }
  static inline ConvertedDefaults<Params> defaults;

  // The body on converted parameters.
  [[gnu::always_inline]] static PyObject* call(PyObject* self, Params& params) {
    auto* obj = Object<C>::from(self);
    if (!check_owner<C, F>(obj)) return nullptr;
    if (!HeldBorrow<C, B>::take(obj)) return nullptr;
    HeldBorrow<C, B> borrow(obj);
    return std::apply(
        [&](auto&... p) { return call_and_answer(obj->spare, Fn, self_arg<C, First>(self), std::move(p)...); },
        params);
  }
  [[gnu::always_inline]] static PyObject* run(PyObject* self, PyObject* const* given, Py_ssize_t count,
                                              bool copied = false) {
    Params params;
    if (!convert_args(given, count, sig(), defaults, params, std::make_index_sequence<N>{})) [[unlikely]] {
      return unconverted(self, given, count, copied);
    }
    return call(self, params);
  }
  // A conversion that failed: raised, or stopped at an item to copy first.
  [[gnu::noinline, gnu::cold]] static PyObject* unconverted(PyObject* self, PyObject* const* given,
                                                            Py_ssize_t count, bool copied) {
    if (PyErr_Occurred() || refuse_uncopied(copied)) return nullptr;
    return call_with_item_copies<Params>(given, count, sig().names, [self](PyObject* const* slots, Py_ssize_t n) {
      return run(self, slots, n, true);
    });
  }

  // The entry only chooses, before any frame is set up, which of two calls
  // takes the arguments: each holds the body inline with its own conversion,
  // and the choice jumps to it. One body reached from both conversions would
  // keep the converted parameters in memory between them.
  static PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs == static_cast<Py_ssize_t>(N) && !kwnames) [[likely]] return fastcall_all_given(self, args);
    return fastcall_other(self, args, nargs, kwnames);
  }
  [[gnu::noinline]] static PyObject* fastcall_all_given(PyObject* self, PyObject* const* args) {
    enter_boundary();
    return guarded([&]() __attribute__((always_inline)) -> PyObject* {
      Params params;
      if (!convert_all_given(args, sig(), params, std::make_index_sequence<N>{})) [[unlikely]] {
        return unconverted(self, args, static_cast<Py_ssize_t>(N), false);
      }
      return call(self, params);
    });
  }
  [[gnu::noinline]] static PyObject* fastcall_other(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                    PyObject* kwnames) {
    enter_boundary();
    if (positional_call(sig(), N, nargs, kwnames)) [[likely]] {
      return guarded([&]() __attribute__((always_inline)) { return run(self, args, nargs); });
    }
    return fastcall_matched(self, args, nargs, kwnames);
  }
  [[gnu::noinline]] static PyObject* fastcall_matched(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                      PyObject* kwnames) {
    // `self` by value: a reference would keep it in memory on the usual path too.
    return guarded([&] {
      return run_matched<Params>(sig(), args, nargs, kwnames,
                                 [self](PyObject* const* given, Py_ssize_t count) { return run(self, given, count); });
    });
  }
  // A method without parameters is a fast call without keywords rather than a
  // no-argument call: the interpreter then calls a bound one (`take = w.take`)
  // straight from its loop instead of through the generic call. It refuses
  // keywords itself, and a positional is refused here with the interpreter's
  // own no-argument words.
  static PyObject* fastcall_noargs(PyObject* self, PyObject* const*, Py_ssize_t nargs) {
    enter_boundary();
    if (nargs != 0) [[unlikely]] {
      PyErr_Format(PyExc_TypeError, "%s takes no arguments (%zd given)", sig().full_name.c_str(), nargs);
      return nullptr;
    }
    return guarded([&]() __attribute__((always_inline)) { return run(self, nullptr, 0); });
  }
};

template <class Params>
struct TakesPath;
template <class... P>
struct TakesPath<std::tuple<P...>> : std::bool_constant<(IsFsPath<P>::value || ...)> {};

inline const FsPath* path_given(const FsPath& p) { return &p; }
inline const FsPath* path_given(const FsDirectory& p) { return &p; }
inline const FsPath* path_given(const std::optional<FsPath>& p) { return p ? &*p : nullptr; }
template <class T>
const FsPath* path_given(const T&) { return nullptr; }

// Whether a call names the directory its object keeps its files in.
template <class Params>
struct NamesDirectory;
template <class... P>
struct NamesDirectory<std::tuple<P...>> : std::bool_constant<(std::is_same_v<P, FsDirectory> || ...)> {};

// The text of the first path a call was given.
template <class Params>
std::string first_path(const Params& params) {
  const FsPath* found = nullptr;
  std::apply([&](const auto&... p) { ((found = found ? found : path_given(p)), ...); }, params);
  return found ? found->text : std::string{};
}

// An OSError of a call that named a path names it in a note, with the words of
// what the call found there where it refused a file (RefusalNotes). A failure of
// arguments refused by their values alone says first (after the path) which they
// were and the rule they break: "capacity must be 1 to 1073741807 slots; given
// capacity=0".
// A call whose interrupt raised answers that (what the body answered is dropped: a
// structure told to stop has refused, or made nothing that stays).
template <class R>
R unless_raised(const AttachedInterrupt& signals, R&& answer) {
  if constexpr (IsResult<std::decay_t<R>>::value) {
    if (signals.raised()) [[unlikely]] return already_raised();
  }
  return std::forward<R>(answer);
}

template <class R>
R with_path_note(R&& answer, const std::string& path, const RefusalNotes& found) {
  if constexpr (IsResult<std::decay_t<R>>::value) {
    if (!answer) [[unlikely]] {
      note_refused_sizes(answer.error(), found);
      if (answer.error().kind == Exc::OSError && !path.empty()) {
        note_path(answer.error(), path, found.text(), found.file());
      }
    }
  }
  return std::forward<R>(answer);
}

// The call a pickling refusal names to open an object of class C again in another
// process ("Channel.open(path, capacity=8)"): the class's static attach, or its
// constructor where that attaches. Set when the class is made, read-only after.
template <class C>
struct ReopenCall {
  static inline std::string head;  // "Channel.open", "Region"
  static inline Signature sig;     // its parameters; the first names the path
  static bool known() { return !sig.names.empty(); }
  // Parameters read from a getter of another name ("value_bytes" from "value_size").
  static inline std::vector<std::pair<std::string, std::string>> getters;
};

// Keeps, on an object just made by a call of class C, the literal arguments of that
// call which ReopenCall<C> names (a path-like one as its text): what its pickling
// refusal shows. Best effort: nothing is kept when that fails.
[[gnu::cold]] void keep_made_with(PyObject*& kept, const Signature& made_by, const Signature& reopen,
                                  PyObject* const* given, Py_ssize_t count);
// "{head}(path, capacity=8, ...)": each parameter after the path with the argument the
// object was made with (`made_with`, may be null), else its getter's answer (under its
// own name, or the getter `getters` names for it), else the parameter's default; a
// parameter none of these answers with a literal stays a bare name to fill in.
std::string reopen_call_text(PyObject* self, PyObject* made_with, const std::string& head, const Signature& reopen,
                             const std::vector<std::pair<std::string, std::string>>& getters);

template <class Owner, auto Fn, int Kind>
struct FreeEntry {  // static methods, constructors and module functions
  using Traits = FnTraits<decltype(Fn)>;
  using Params = typename DecayAll<typename Traits::Args>::type;
  static constexpr std::size_t N = std::tuple_size_v<Params>;
  static Signature& sig() { return EntrySig<Owner, Fn, Kind>::sig; }
  static inline ConvertedDefaults<Params> defaults;
  // A constructor, or a static method answering an instance of its own class (an
  // `open`): what it makes keeps the arguments it was made with.
  static constexpr bool MakesOwner = [] {
    if constexpr (Kind == kFunction) {
      return false;
    } else if constexpr (Owner::thread_bound) {
      return false;
    } else if constexpr (Kind == kCtor) {
      return true;
    } else {
      using R = typename Traits::Ret;
      return std::is_same_v<R, PyResult<Instance<Owner>>> || std::is_same_v<R, Instance<Owner>>;
    }
  }();

  // Convert the arguments and call the body; `finish` turns its answer into
  // the entry's result. An OSError of a call that names a path names it in a
  // note (the body takes the path, so its text is kept aside first).
  template <class Finish>
  static PyObject* run(PyObject* const* given, Py_ssize_t count, Finish&& finish, bool copied = false) {
    Params params;
    if (!convert_args(given, count, sig(), defaults, params, std::make_index_sequence<N>{})) {
      if (PyErr_Occurred() || refuse_uncopied(copied)) return nullptr;
      return call_with_item_copies<Params>(given, count, sig().names, [&](PyObject* const* slots, Py_ssize_t n) {
        return run(slots, n, finish, true);
      });
    }
    if constexpr (TakesPath<Params>::value) {
      const std::string path = first_path(params);
      // A directory where the call's files are named from refuses every one of them.
      CallPath named(NamesDirectory<Params>::value ? std::string_view() : std::string_view(path));
      RefusalNotes found;
      // A refused call leaves no file it made (a pool's rings up to a full file
      // system); a constructor's own guard hands its files on to this one.
      CreatedFiles created;
      // Its long steps (a large file's bytes reserved, another process's creator
      // waited out) stop on Ctrl-C, and let the process's other threads run (a
      // constructor's entry sets the same interrupt itself, around this).
      AttachedInterrupt signals(AttachedInterrupt::Others::Run);
      std::optional<AmbientInterrupt> ambient;
      if constexpr (Kind != kCtor) ambient.emplace(signals.interrupt());
      PyObject* made = std::apply(
          [&](auto&... p) {
            return finish([&] { return unless_raised(signals, with_path_note(Fn(std::move(p)...), path, found)); });
          },
          params);
      if constexpr (MakesOwner) {
        if (made && ReopenCall<Owner>::known()) {
          keep_made_with(Object<Owner>::from(made)->made_with.args, sig(), ReopenCall<Owner>::sig, given, count);
        }
      }
      if (made != nullptr) created.keep();
      return made;
    } else {
      return std::apply([&](auto&... p) { return finish([&] { return Fn(std::move(p)...); }); }, params);
    }
  }
  static PyObject* run(PyObject* const* given, Py_ssize_t count) {
    return run(given, count, [](auto&& body) { return call_and_finish(body); });
  }
  static PyObject* fastcall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    enter_boundary();
    if (positional_call(sig(), N, nargs, kwnames)) [[likely]] return guarded([&] { return run(args, nargs); });
    return guarded([&] {
      return run_matched<Params>(sig(), args, nargs, kwnames,
                                 [](PyObject* const* given, Py_ssize_t count) { return run(given, count); });
    });
  }
  static PyObject* noargs(PyObject*, PyObject*) {
    enter_boundary();
    return guarded([&] { return run(nullptr, 0); });
  }
};

}  // namespace detail

namespace detail {
// The memory of one dropped instance of class C, kept for the next instance: a
// class made and dropped call by call (a permit taken and given back) then
// spares the allocator both ways, as the interpreter's own free lists do. The
// memory holds no value and no reference, and nothing else can reach it. Only
// where the interpreter lock serialises every make and drop: under
// free-threading each instance is allocated afresh.
template <class C>
struct KeptInstance {
#if !defined(Py_GIL_DISABLED)
  static inline PyObject* memory = nullptr;
#endif
};
}  // namespace detail

// Make an instance of class C whose value is made in place from `args`; the
// current thread owns it. Answers a new reference, or null with an exception
// set (the value is then made and dropped at once, so what it holds is let go:
// its files closed and unmapped, a permit given back).
template <class C, class... Args>
[[gnu::always_inline]] inline PyObject* emplace_instance(Args&&... args) {
  using Value = typename C::Value;
  auto* type = reinterpret_cast<PyTypeObject*>(class_type_object<C>());
  PyObject* self = nullptr;
  if (type) [[likely]] {
#if !defined(Py_GIL_DISABLED)
    // A count of one and a reference to the type, as tp_alloc gives; every field
    // past the header is made below.
    if (PyObject* kept = std::exchange(detail::KeptInstance<C>::memory, nullptr)) self = PyObject_Init(kept, type);
#endif
    if (!self) self = type->tp_alloc(type, 0);
  }
  if (!self) [[unlikely]] {
    Value dropped(std::forward<Args>(args)...);
    return nullptr;
  }
  auto* obj = Object<C>::from(self);
  if constexpr (!C::frozen) new (&obj->borrow) BorrowWord();
  if constexpr (C::thread_bound) new (&obj->owner) ThreadOwner();
  if constexpr (!C::thread_bound) obj->made_with.args = nullptr;
  new (&obj->spare) SpareAnswers();
  new (obj->storage) Value(std::forward<Args>(args)...);
  return self;
}

// The same around a value made already.
template <class C>
[[gnu::always_inline]] inline PyObject* make_instance(typename C::Value&& value) {
  return emplace_instance<C>(std::move(value));
}

// An instance answered by a body: converted by making the object.
template <class C>
struct Instance {
  typename C::Value value;
};
template <class C>
struct Ret<Instance<C>> {
  [[gnu::always_inline]] static PyObject* convert(Instance<C>&& v) { return make_instance<C>(std::move(v.value)); }
};
// An instance or None (a hold an attempt did not get).
template <class C>
struct Ret<std::optional<Instance<C>>> {
  [[gnu::always_inline]] static PyObject* convert(std::optional<Instance<C>>&& v) {
    return v ? make_instance<C>(std::move(v->value)) : compat::new_none();
  }
};

// An instance answered as the arguments its value is made from (instance_of<C>): the
// value is made in place in the new object. An Instance is moved there, and the value
// moved from dropped, which for a hold or a claim taken from Python is a twentieth of
// the call. The arguments are kept by value: std::ref passes a reference.
template <class C, class... Args>
struct InstanceOf {
  std::tuple<Args...> args;
};
template <class C, class... Args>
[[gnu::always_inline]] inline InstanceOf<C, std::decay_t<Args>...> instance_of(Args&&... args) {
  return {{std::forward<Args>(args)...}};
}
template <class C, class... Args>
[[gnu::always_inline]] inline PyObject* emplace_from(InstanceOf<C, Args...>& made_from) {
  return std::apply([](Args&... a) __attribute__((always_inline)) { return emplace_instance<C>(std::move(a)...); },
                    made_from.args);
}
template <class C, class... Args>
struct Ret<InstanceOf<C, Args...>> {
  [[gnu::always_inline]] static PyObject* convert(InstanceOf<C, Args...>&& v) { return emplace_from(v); }
};
template <class C, class... Args>
struct Ret<std::optional<InstanceOf<C, Args...>>> {
  [[gnu::always_inline]] static PyObject* convert(std::optional<InstanceOf<C, Args...>>&& v) {
    return v ? emplace_from(*v) : compat::new_none();
  }
};

// ---- the builder ----------------------------------------------------------------------------
struct ClassAttr {
  const char* name;
  long value;
};

template <class C>
class ClassBuilder {
 public:
  using Value = typename C::Value;

  void doc(const char* text) { doc_ = text; }

  // Constructor: body(args...) -> PyResult<Value> (or Value).
  template <auto Fn>
  void constructor() {
    has_ctor_ = true;
    ctor_sig_ = &detail::EntrySig<C, Fn, detail::kCtor>::sig;
    ctor_prepare_ = &detail::prepare_entry<detail::FreeEntry<C, Fn, detail::kCtor>>;
    add_slot(Py_tp_new, reinterpret_cast<void*>(&ctor_new<Fn>));
  }

  // Instance method: body(Value& or This<C>, args...) -> R or PyResult<R>.
  template <auto Fn, Borrow B = Borrow::Shared, ForkedCopy F = ForkedCopy::Refuses>
  void method(const char* doc) {
    using E = detail::MethodEntry<C, Fn, B, F>;
    if constexpr (B == Borrow::Exclusive) detail::ExclusiveEntries<C>::declared = true;
    if (!parse(doc, E::sig(), &detail::prepare_entry<E>)) return;
    if constexpr (F == ForkedCopy::Answers) answers_forked_copy(signature_name(doc) + "()");
    if constexpr (E::N == 0) {
      if (!E::sig().var_positional) {
        add_method(doc, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&E::fastcall_noargs)),
                   METH_FASTCALL);
        return;
      }
    }
    add_method(doc, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&E::fastcall)),
               METH_FASTCALL | METH_KEYWORDS);
  }

  // A producing run's method (send_many, insert_many...): a method whose body
  // says how far its run got when a signal stops it (produced_run.hpp), and whose
  // run stopped while it is converted says it did none (`done` 0).
  template <auto Fn, Borrow B = Borrow::Shared, ForkedCopy F = ForkedCopy::Refuses>
  void producing_run(const char* doc) {
    method<Fn, B, F>(doc);
    detail::MethodEntry<C, Fn, B, F>::sig().producing_run = true;
  }

  // Static method: body(args...) -> R or PyResult<R>.
  template <auto Fn>
  void static_method(const char* doc) {
    using E = detail::FreeEntry<C, Fn, detail::kStatic>;
    if (!parse(doc, E::sig(), &detail::prepare_entry<E>)) return;
    if constexpr (E::N == 0) {
      add_method(doc, reinterpret_cast<PyCFunction>(&E::noargs), METH_NOARGS | METH_STATIC);
    } else {
      add_method(doc, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&E::fastcall)),
                 METH_FASTCALL | METH_KEYWORDS | METH_STATIC);
    }
  }

  // Getter (shared borrow): body(Value&) -> R or PyResult<R>. Every attribute
  // says in its docstring what it answers.
  template <auto Get, ForkedCopy F = ForkedCopy::Refuses>
  void getter(const char* name, const char* doc) {
    if constexpr (F == ForkedCopy::Answers) answers_forked_copy(name);
    getset_.push_back({name, &get_entry<Get, F>, nullptr, doc, nullptr});
  }
  // Getter with setter: set(Value&, T) -> void or PyResult<void>.
  template <auto Get, auto Set>
  void property(const char* name, const char* doc) {
    getset_.push_back({name, &get_entry<Get>, &set_entry<Set>, doc, nullptr});
  }

  void class_attr(const char* name, long value) { attrs_.push_back({name, value}); }

  // Slots.
  template <auto Fn>
  void repr() { add_slot(Py_tp_repr, reinterpret_cast<void*>(&unary_entry<Fn>)); }
  template <auto Fn>
  void len() { add_slot(Py_mp_length, reinterpret_cast<void*>(&len_entry<Fn>)); }
  template <auto Fn>
  void contains() { add_slot(Py_sq_contains, reinterpret_cast<void*>(&contains_entry<Fn>)); }
  template <auto Fn>
  void getitem() { add_slot(Py_mp_subscript, reinterpret_cast<void*>(&binary_entry<Fn>)); }
  template <auto Fn>
  void richcompare() { add_slot(Py_tp_richcompare, reinterpret_cast<void*>(&richcompare_entry<Fn>)); }
  template <auto Fn>
  void hash() { add_slot(Py_tp_hash, reinterpret_cast<void*>(&hash_entry<Fn>)); }
  // A hash the body computes itself, answered as it is: body(Value&) -> std::int64_t,
  // never -1. (hash() above answers the hash of a Python object instead.)
  template <auto Fn>
  void hash_value() { add_slot(Py_tp_hash, reinterpret_cast<void*>(&hash_value_entry<Fn>)); }
  // Buffer protocol: fill(Value&, Py_buffer*, flags) -> PyResult<void>; release(Value&, Py_buffer*).
  template <auto Fill, auto Release>
  void buffer() {
    detail::ExclusiveEntries<C>::declared = true;  // a buffer is filled and released under the exclusive borrow
    add_slot(Py_bf_getbuffer, reinterpret_cast<void*>(&getbuffer_entry<Fill>));
    add_slot(Py_bf_releasebuffer, reinterpret_cast<void*>(&releasebuffer_entry<Release>));
  }

  // Shared members.
  static constexpr const char* kFlushDoc =
      "flush($self)\n--\n\nWrite the whole mapping back to its file and wait until the system has done it.";
  static constexpr const char* kFlushAsyncDoc =
      "flush_async($self)\n--\n\nStart writing the whole mapping back to its file, and return at once.";

  void enter() {
    method<&enter_body>(
        "__enter__($self)\n--\n\nAnswer the same object, so a `with` block can give it a name.");
  }

  // The waiting flush alone, for a class that offers no flush_async.
  void flush_member(const char* doc = kFlushDoc) { method<&flush_body<FlushMode::Sync>>(doc); }

  // The shared flush and flush_async of a class whose value keeps one mapped
  // file: the value answers it through `const MappedFile& mapping() const`. A
  // class whose texts are its own gives both docstrings, signatures included.
  // The call a pickling refusal names reads its parameter `param` from the getter
  // `getter`, where the two are named apart.
  void reopen_argument_from(const char* param, const char* getter) {
    detail::ReopenCall<C>::getters.emplace_back(param, getter);
  }

  void flush_members(const char* flush_doc = kFlushDoc, const char* flush_async_doc = kFlushAsyncDoc) {
    flush_member(flush_doc);
    method<&flush_body<FlushMode::Async>>(flush_async_doc);
  }

  // Make the type from what was declared. Answers a new reference or null with
  // an exception set.
  PyObject* make() {
    if (failed_) return nullptr;
    if (has_ctor_ && !parse(doc_, *ctor_sig_, ctor_prepare_, "__new__")) return nullptr;
    refuse_pickling();
    if (failed_) return nullptr;
    methods_.push_back({nullptr, nullptr, 0, nullptr});
    getset_.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    add_slot(Py_tp_dealloc, reinterpret_cast<void*>(&dealloc));
    add_slot(Py_tp_doc, const_cast<char*>(doc_));
    if (methods_.size() > 1) add_slot(Py_tp_methods, methods_.data());
    if (getset_.size() > 1) add_slot(Py_tp_getset, getset_.data());
    slots_.push_back({0, nullptr});

    name_ = std::string("quenlor.") + C::name;
    spec_.name = name_.c_str();
    spec_.basicsize = static_cast<int>(sizeof(Object<C>));
    spec_.itemsize = 0;
    spec_.flags = Py_TPFLAGS_DEFAULT | (has_ctor_ ? 0 : Py_TPFLAGS_DISALLOW_INSTANTIATION);
    spec_.slots = slots_.data();
    PyObject* type = PyType_FromSpec(&spec_);
    if (!type) return nullptr;
    for (const ClassAttr& a : attrs_) {
      PyObject* v = PyLong_FromLong(a.value);
      if (!v || PyObject_SetAttrString(type, a.name, v) < 0) {
        Py_XDECREF(v);
        Py_DECREF(type);
        attr_failed_ = true;
        return nullptr;
      }
      Py_DECREF(v);
    }
    return type;
  }
  bool attr_failed() const { return attr_failed_; }

 private:
  bool parse(const char* doc, Signature& sig, detail::EntryPrepare prepare, const char* name_override = nullptr) {
    if (failed_) return false;
    // One body has one signature: binding it twice would give both entries
    // the names and messages of the last.
    for (const Signature* seen : parsed_) {
      if (seen == &sig) {
        PyErr_Format(PyExc_SystemError, "%s binds one body twice (%s); wrap it", C::name, doc);
        failed_ = true;
        return false;
      }
    }
    parsed_.push_back(&sig);
    if (!parse_signature(doc, C::name, sig)) {
      failed_ = true;
      return false;
    }
    if (name_override) sig.full_name = std::string(C::name) + "." + name_override + "()";
    if (!prepare(sig)) {
      failed_ = true;
      return false;
    }
    return true;
  }
  void add_method(const char* doc, PyCFunction fn, int flags) {
    names_.push_back(signature_name(doc));
    methods_.push_back({names_.back().c_str(), fn, flags, doc});
  }
  void add_slot(int id, void* fn) { slots_.push_back({id, fn}); }
  // Names a member a forked child's copy answers, for the refusal of the others.
  static void answers_forked_copy(std::string member) {
    static_assert(C::thread_bound, "only a thread-bound class tells a forked child's copy apart");
    std::vector<std::string>& members = detail::ForkedCopyAnswers<C>::members;
    if (std::find(members.begin(), members.end(), member) == members.end()) members.push_back(std::move(member));
  }

  // No object of the module can be pickled (for a multiprocessing child, say):
  // it is a handle on mappings, descriptors and threads of this process. Its
  // __reduce__ refuses with the interpreter's words and what to do instead,
  // worded from what the class offers: a static attach (`open`, or a thief's),
  // a constructor that takes a path, or neither; the call it names carries the
  // arguments the object was made with, so that it opens this very object.
  static inline std::string pickle_refusal;  // the words before the call, or all of them
  static inline std::string pickle_tail;     // the words after the call
  void refuse_pickling() {
    using Reopen = detail::ReopenCall<C>;
    std::string_view attach_doc;
    for (const char* name : {"open", "open_as_thief", "steal_from"}) {
      for (const PyMethodDef& m : methods_) {
        if (attach_doc.empty() && std::strcmp(m.ml_name, name) == 0 && (m.ml_flags & METH_STATIC)) {
          attach_doc = m.ml_doc;
        }
      }
    }
    const bool ctor_takes_path = has_ctor_ && !ctor_sig_->names.empty() && detail::names_a_path(ctor_sig_->names[0]);
    std::string text = std::string("cannot pickle 'quenlor.") + C::name + "' object: ";
    if (!attach_doc.empty() || ctor_takes_path) {
      const char* doc = attach_doc.empty() ? doc_ : attach_doc.data();
      if (!parse_signature(doc, C::name, Reopen::sig)) {
        failed_ = true;
        return;
      }
      Reopen::head = std::string(C::name) + (attach_doc.empty() ? "" : "." + Reopen::sig.name);
      text += std::string("it is this process's handle on shared files; pass the path to the child and ") +
              (attach_doc.empty() ? "make" : "open") + " it there with ";
      if (attach_doc.empty()) pickle_tail = ", which attaches to the files at the path";
    } else if (has_ctor_) {
      text += "it lives in this process's memory; make a new one in the child";
    } else {
      text += "it is handed out by another object of this process; open that object by its path in the child and "
              "take a new one there";
    }
    pickle_refusal = std::move(text);
    methods_.push_back({"__reduce__", &reduce_refused, METH_NOARGS,
                        "__reduce__($self)\n--\n\nRefuse to pickle: the object cannot leave its process."});
  }
  static PyObject* reduce_refused(PyObject* self, PyObject*) {
    using Reopen = detail::ReopenCall<C>;
    if (!Reopen::known()) {
      PyErr_SetString(PyExc_TypeError, pickle_refusal.c_str());
      return nullptr;
    }
    PyObject* made_with = nullptr;
    if constexpr (!C::thread_bound) made_with = Object<C>::from(self)->made_with.args;
    const std::string text =
        pickle_refusal + detail::reopen_call_text(self, made_with, Reopen::head, Reopen::sig, Reopen::getters) +
        pickle_tail;
    PyErr_SetString(PyExc_TypeError, text.c_str());
    return nullptr;
  }

  static NewRef enter_body(This<C> self) { return NewRef{Py_NewRef(self.obj)}; }

  template <FlushMode Mode>
  static PyResult<void> flush_body(Value& value) {
    std::expected<void, IoFailure> done;
    {
      Detached detached;  // writing back may take as long as the disk does
      done = value.mapping().flush(Mode);
    }
    if (!done) return os_error("flushing", done.error());
    return {};
  }

  template <auto Fn>
  static PyObject* ctor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    enter_boundary();
    (void)type;
    return detail::guarded([&]() -> PyObject* {
      using E = detail::FreeEntry<C, Fn, detail::kCtor>;
      PyObject* slots[E::N > 0 ? E::N : 1];
      if (!E::sig().match_tuple(args, kwargs, slots)) return nullptr;
      return E::run(slots, E::N, [](auto&& body) -> PyObject* {
        // A refused constructor leaves no file behind: what it made before it failed
        // goes again (declared first, so the value's mappings are released first).
        CreatedFiles created;
        // A constructor's long steps (reserving a large file, waiting out another
        // process's creator) stop on Ctrl-C, and let the process's other threads run.
        AttachedInterrupt signals(AttachedInterrupt::Others::Run);
        AmbientInterrupt ambient(signals.interrupt());
        auto made = body();
        if (signals.raised()) return nullptr;
        PyObject* instance;
        if constexpr (IsResult<decltype(made)>::value) {
          if (!made) {
            raise(made.error());
            return nullptr;
          }
          instance = make_instance<C>(std::move(*made));
        } else {
          instance = make_instance<C>(std::move(made));
        }
        if (instance != nullptr) created.keep();
        return instance;
      });
    });
  }

  static void dealloc(PyObject* self) {
    enter_boundary();
    auto* obj = Object<C>::from(self);
    PyTypeObject* type = Py_TYPE(self);
    bool drop = true;
    if constexpr (C::thread_bound) {
      if (!obj->owner.is_current()) [[unlikely]] drop = detail::drops_off_its_thread<C>(obj, type);
    }
    if (drop) {
      try {
        obj->value().~Value();
      } catch (...) {
        // Destructors do not throw; nothing else to do here.
      }
    }
    obj->spare.clear();
    if constexpr (!C::thread_bound) Py_CLEAR(obj->made_with.args);
#if !defined(Py_GIL_DISABLED)
    // The classes cannot be subclassed: every instance has C's exact layout.
    if (drop && !detail::KeptInstance<C>::memory) {
      detail::KeptInstance<C>::memory = self;
      Py_DECREF(type);
      return;
    }
#endif
    type->tp_free(self);
    Py_DECREF(type);
  }

  template <auto Fn, ForkedCopy F = ForkedCopy::Refuses>
  static PyObject* get_entry(PyObject* self, void*) {
    enter_boundary();
    return detail::guarded([&]() -> PyObject* {
      auto* obj = Object<C>::from(self);
      if (!detail::check_owner<C, F>(obj)) return nullptr;
      if (!detail::HeldBorrow<C, Borrow::Shared>::take(obj)) return nullptr;
      detail::HeldBorrow<C, Borrow::Shared> borrow(obj);
      return detail::call_and_answer(obj->spare, Fn, obj->value());
    });
  }

  template <auto Fn>
  static int set_entry(PyObject* self, PyObject* value, void*) {
    enter_boundary();
    if (!value) {
      PyErr_SetString(PyExc_AttributeError, "property has no deleter");
      return -1;
    }
    return detail::guarded([&]() -> int {
      using T = std::decay_t<std::tuple_element_t<1, typename FnTraits<decltype(Fn)>::Args>>;
      static_assert(!ReadsItemInPlace<T>::value, "a setter takes no item");
      T converted{};
      if (!Arg<T>::convert(value, converted)) return -1;
      auto* obj = Object<C>::from(self);
      if (!detail::check_owner(obj)) return -1;
      if (!detail::HeldBorrow<C, Borrow::Shared>::take(obj)) return -1;
      detail::HeldBorrow<C, Borrow::Shared> borrow(obj);
      PyObject* r = detail::call_and_finish(Fn, obj->value(), std::move(converted));
      if (!r) return -1;
      Py_DECREF(r);
      return 0;
    });
  }

  template <auto Fn>
  static PyObject* unary_entry(PyObject* self) {
    return get_entry<Fn>(self, nullptr);
  }

  template <auto Fn>
  static Py_ssize_t len_entry(PyObject* self) {
    PyObject* r = get_entry<Fn>(self, nullptr);
    if (!r) return -1;
    Py_ssize_t n = PyLong_AsSsize_t(r);
    Py_DECREF(r);
    if (n == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      PyErr_SetNone(PyExc_OverflowError);
    }
    return n;
  }

  template <auto Fn>
  static PyObject* binary_entry(PyObject* self, PyObject* arg) {
    enter_boundary();
    return detail::guarded([&]() -> PyObject* {
      using T = std::decay_t<std::tuple_element_t<1, typename FnTraits<decltype(Fn)>::Args>>;
      T converted{};
      if (!Arg<T>::convert(arg, converted)) [[unlikely]] {
        if (PyErr_Occurred()) return nullptr;
        // An item to copy first (an item is the one argument that fails so).
        HeldRef copy = HeldRef::adopt(bytes_copy_of_item(arg));
        return copy.get() ? binary_entry<Fn>(self, copy.get()) : nullptr;
      }
      auto* obj = Object<C>::from(self);
      if (!detail::check_owner(obj)) return nullptr;
      if (!detail::HeldBorrow<C, Borrow::Shared>::take(obj)) return nullptr;
      detail::HeldBorrow<C, Borrow::Shared> borrow(obj);
      return detail::call_and_answer(obj->spare, Fn, obj->value(), std::move(converted));
    });
  }

  template <auto Fn>
  static int contains_entry(PyObject* self, PyObject* arg) {
    PyObject* r = binary_entry<Fn>(self, arg);
    if (!r) return -1;
    int truth = PyObject_IsTrue(r);
    Py_DECREF(r);
    return truth;
  }

  // body(Value&, Value& other, int op) -> bool
  template <auto Fn>
  static PyObject* richcompare_entry(PyObject* self, PyObject* other, int op) {
    enter_boundary();
    if (Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
    return detail::guarded([&]() -> PyObject* {
      auto* a = Object<C>::from(self);
      auto* b = Object<C>::from(other);
      if (!detail::check_owner(a) || !detail::check_owner(b)) return nullptr;
      if (!detail::HeldBorrow<C, Borrow::Shared>::take(a)) return nullptr;
      detail::HeldBorrow<C, Borrow::Shared> ga(a);
      if (!detail::HeldBorrow<C, Borrow::Shared>::take(b)) return nullptr;
      detail::HeldBorrow<C, Borrow::Shared> gb(b);
      return detail::call_and_finish(Fn, a->value(), b->value(), op);
    });
  }

  template <auto Fn>
  static Py_hash_t hash_entry(PyObject* self) {
    PyObject* r = get_entry<Fn>(self, nullptr);
    if (!r) return -1;
    Py_hash_t h = PyObject_Hash(r);
    Py_DECREF(r);
    return h;
  }

  template <auto Fn>
  static Py_hash_t hash_value_entry(PyObject* self) {
    enter_boundary();
    return detail::guarded([&]() -> Py_hash_t {
      auto* obj = Object<C>::from(self);
      if (!detail::check_owner(obj)) return -1;
      if (!detail::HeldBorrow<C, Borrow::Shared>::take(obj)) return -1;
      detail::HeldBorrow<C, Borrow::Shared> borrow(obj);
      return static_cast<Py_hash_t>(Fn(obj->value()));
    });
  }

  template <auto Fill>
  static int getbuffer_entry(PyObject* self, Py_buffer* view, int flags) {
    enter_boundary();
    if (!view) {
      PyErr_SetString(PyExc_ValueError, "a buffer request with no view");
      return -1;
    }
    return detail::guarded([&]() -> int {
      auto* obj = Object<C>::from(self);
      if (!detail::check_owner(obj)) return -1;
      if (!detail::HeldBorrow<C, Borrow::Exclusive>::take(obj)) return -1;
      detail::HeldBorrow<C, Borrow::Exclusive> borrow(obj);
      PyObject* r = detail::call_and_finish(Fill, This<C>{self, obj->value()}, view, flags);
      if (!r) return -1;
      Py_DECREF(r);
      return 0;
    });
  }

  template <auto Release>
  static void releasebuffer_entry(PyObject* self, Py_buffer* view) {
    enter_boundary();
    auto* obj = Object<C>::from(self);
    // No exception can propagate from here: a conflict goes to the unraisable
    // hook, and whatever was already raised on this thread is kept.
    PyObject* pending = compat::fetch_exception();
    {
      if (detail::HeldBorrow<C, Borrow::Exclusive>::take(obj)) {
        detail::HeldBorrow<C, Borrow::Exclusive> borrow(obj);
        Release(obj->value(), view);
      } else {
        PyErr_WriteUnraisable(self);
      }
    }
    if (pending) compat::restore_exception(pending);
  }

  const char* doc_ = "";
  bool has_ctor_ = false;
  bool failed_ = false;
  bool attr_failed_ = false;
  Signature* ctor_sig_ = nullptr;
  detail::EntryPrepare ctor_prepare_ = nullptr;
  std::vector<const Signature*> parsed_;
  std::deque<std::string> names_;
  std::vector<PyMethodDef> methods_;
  std::vector<PyGetSetDef> getset_;
  std::vector<PyType_Slot> slots_;
  std::vector<ClassAttr> attrs_;
  std::string name_;
  PyType_Spec spec_{};
};

namespace detail {
template <class C>
struct TypeCell {
  static inline OnceObject cell;
  // The builder's tables must outlive the type: one per class, kept for ever.
  static inline ClassBuilder<C>* builder = nullptr;
};

template <class C>
PyObject* make_type() {
  auto* b = new (std::nothrow) ClassBuilder<C>();
  if (!b) return PyErr_NoMemory();
  PyObject* type = guarded([&] {
    C::define(*b);
    return b->make();
  });
  if (!type) {
    PyObject* cause = compat::fetch_exception();
    if (b->attr_failed()) {
      PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing `%s.__dict__`", C::name);
    } else {
      PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s", C::name);
    }
    if (cause) {
      PyObject* exc = compat::fetch_exception();
      PyException_SetCause(exc, cause);  // steals cause
      compat::restore_exception(exc);
    }
    // A type that was made before its attributes failed may linger until the
    // collector finds it, and it points into the builder's tables.
    if (!b->attr_failed()) delete b;
    return nullptr;
  }
  TypeCell<C>::builder = b;
  return type;
}
}  // namespace detail

template <class C>
PyObject* try_class_type_object() {
  return detail::TypeCell<C>::cell.get([] { return detail::make_type<C>(); });
}

namespace detail {
template <class C>
[[gnu::noinline]] PyObject* first_class_type_object() {
  PyObject* t = try_class_type_object<C>();
  if (!t) {
    PyErr_WriteUnraisable(nullptr);
    raise_panic(("failed to create type object for `" + std::string(C::name) + "`").c_str());
  }
  return t;
}
}  // namespace detail

// Inline where the type is made already, as it is after the module's start.
template <class C>
[[gnu::always_inline]] inline PyObject* class_type_object() {
  if (PyObject* t = detail::TypeCell<C>::cell.peek()) [[likely]] return t;
  return detail::first_class_type_object<C>();
}

}  // namespace quenlor::py
