// Callables that keep their target object alive.
#pragma once

#include "brindle/object.h"

#include <functional>
#include <utility>

namespace Brindle {

// A copyable callable. Made by MakeFunctor over an object's member, it holds a
// counted reference to the object until the last copy is destroyed, so an
// object outlives every pending operation that will call back into it.
template <class R, class... Args>
class Functor {
public:
   Functor() = default;
   explicit Functor(std::function<R(Args...)> fn) : _fn(std::move(fn)) {}

   R operator()(Args... args) const { return _fn(std::forward<Args>(args)...); }
   explicit operator bool() const noexcept { return static_cast<bool>(_fn); }

private:
   std::function<R(Args...)> _fn;
};

template <class T, class C, class R, class... Args>
Functor<R, Args...> MakeFunctor(T* object, R (C::*member)(Args...))
{
   Ref<C> keep(object);
   return Functor<R, Args...>([keep, member](Args... args) -> R {
      return ((*keep).*member)(std::forward<Args>(args)...);
   });
}

template <class R, class... Args>
Functor<R, Args...> MakeFunctor(R (*fn)(Args...))
{
   return Functor<R, Args...>(fn);
}

} // namespace Brindle
