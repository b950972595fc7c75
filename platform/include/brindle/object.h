// Reference-counted objects, counted references and atomics.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <utility>

namespace Brindle {

// Root of every shared platform and agent object. The count is intrusive so
// that a raw pointer handed through a callback can always be turned back into
// an owning Ref.
class Object {
public:
   virtual void IncRef() = 0;
   virtual void DecRef() = 0;
   virtual std::string ToString() const;
   virtual int GetRefCount() const = 0;
   virtual ~Object() = default;
};

// Thread-safe intrusive count. A new object starts at 0; the first Ref takes
// it to 1 and the object deletes itself when the last Ref goes.
class ObjectImpl : public virtual Object {
public:
   ObjectImpl() = default;
   ObjectImpl(const ObjectImpl&) = delete;
   ObjectImpl& operator=(const ObjectImpl&) = delete;

   void IncRef() override;
   void DecRef() override;
   int GetRefCount() const override;

private:
   std::atomic<int> _refCount{0};
};

// Counted reference to an Object (or anything with IncRef/DecRef).
template <class T>
class Ref {
public:
   Ref() noexcept = default;
   Ref(std::nullptr_t) noexcept {}
   Ref(T* p) : _p(p) { if (_p) _p->IncRef(); }
   Ref(const Ref& o) : Ref(o._p) {}
   Ref(Ref&& o) noexcept : _p(std::exchange(o._p, nullptr)) {}
   template <class U>
   Ref(const Ref<U>& o) : Ref(o.Get()) {}
   ~Ref() { if (_p) _p->DecRef(); }

   Ref& operator=(const Ref& o) { Ref(o).Swap(*this); return *this; }
   Ref& operator=(Ref&& o) noexcept { Ref(std::move(o)).Swap(*this); return *this; }
   Ref& operator=(T* p) { Ref(p).Swap(*this); return *this; }
   Ref& operator=(std::nullptr_t) { Ref().Swap(*this); return *this; }

   T* Get() const noexcept { return _p; }
   T* operator->() const noexcept { return _p; }
   T& operator*() const noexcept { return *_p; }
   explicit operator bool() const noexcept { return _p != nullptr; }
   void Clear() { Ref().Swap(*this); }
   void Swap(Ref& o) noexcept { std::swap(_p, o._p); }

   friend bool operator==(const Ref& a, const Ref& b) { return a._p == b._p; }
   friend bool operator==(const Ref& a, std::nullptr_t) { return a._p == nullptr; }

private:
   T* _p = nullptr;
};

// Sequentially consistent atomic value.
template <class T>
class Atomic {
public:
   Atomic(T v = T()) : _v(v) {}
   Atomic(const Atomic&) = delete;
   Atomic& operator=(const Atomic&) = delete;
   T Get() const { return _v.load(); }
   void Set(T v) { _v.store(v); }
   operator T() const { return _v.load(); }
   Atomic& operator=(T v) { _v.store(v); return *this; }
   T Exchange(T v) { return _v.exchange(v); }

private:
   std::atomic<T> _v;
};

} // namespace Brindle
