// The hold a timed wait answers (a lock's Hold, a PermitHold), made before the
// wait and armed only once what it stands for was taken. A waiter woken after a
// sleep finds the allocator and the type's lines cold, so making the object
// then would lengthen every hand-off; made first, the waiter arms one pointer
// and returns. A wait that takes nothing drops the hold unarmed, which gives
// nothing back.
//
//   PremadeHold<HoldClass> hold(HoldValue(owner, mode));  // unarmed
//   if (!hold.made()) return already_raised();
//   ... wait; on success:
//   hold.value().arm(lock);
//   return hold.hand_out();
#pragma once

#include <utility>

#include "py/bind/module.hpp"

namespace quenlor::py {

template <class C>
class PremadeHold {
 public:
  // `unarmed` is the class's value in its given-back state. made() is false, with
  // the exception set, when the object could not be made.
  explicit PremadeHold(typename C::Value&& unarmed) : obj_(HeldRef::adopt(make_instance<C>(std::move(unarmed)))) {}

  bool made() const noexcept { return obj_.get() != nullptr; }
  typename C::Value& value() const noexcept { return Object<C>::from(obj_.get())->value(); }
  // The object, for the caller to answer, once value() was armed.
  NewRef hand_out() noexcept { return NewRef{obj_.release()}; }

 private:
  HeldRef obj_;
};

}  // namespace quenlor::py
