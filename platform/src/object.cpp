#include "brindle/object.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace Brindle {

std::string Object::ToString() const
{
   const char* mangled = typeid(*this).name();
   int status = 0;
   std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                    std::free);
   std::string text = status == 0 && demangled ? demangled.get() : mangled;
   char address[32];
   std::snprintf(address, sizeof address, "@%p", static_cast<const void*>(this));
   return text + address;
}

void ObjectImpl::IncRef()
{
   _refCount.fetch_add(1, std::memory_order_relaxed);
}

void ObjectImpl::DecRef()
{
   // acq_rel: every write made through other references happens before the
   // destructor that runs on the last one.
   if (_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete this;
   }
}

int ObjectImpl::GetRefCount() const
{
   return _refCount.load(std::memory_order_relaxed);
}

} // namespace Brindle
