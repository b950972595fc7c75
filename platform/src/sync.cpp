/*
 * Supplies the platform's mutex and system factory, and the locking helpers built on them.
 * MutexImpl wraps a std::mutex with a flag, so IsLocked can say whether any thread holds it,
 * though not which one. LockableObjectImpl gets its own mutex from the process-wide factory.
 * Synchronized locks a Lockable or Mutex for its lifetime and unlocks it in its destructor.
 */
#include "brindle/system.h"

#include "factory.h"

#include <atomic>
#include <mutex>

namespace Brindle::System {

namespace {

class MutexImpl : public ObjectImpl, public Mutex {
public:
   void Lock() override
   {
      _mutex.lock();
      // Set only after the lock is taken and cleared before it is released, so a true IsLocked
      // always means the mutex is held. False may briefly show while it is held.
      _locked.store(true);
   }
   void Unlock() override
   {
      _locked.store(false);
      _mutex.unlock();
   }
   bool IsLocked() const override { return _locked.load(); }

private:
   std::mutex _mutex;
   std::atomic<bool> _locked{false};
};

class SystemFactoryImpl : public SystemFactory {
public:
   void CreateMutex(Ref<Mutex>& mutex) override { mutex = new MutexImpl(); }
   void CreateSysCommand(Ref<SysCommand>& command) override;
   void CreateTCPServerSocket(Ref<TCPServerSocket>& socket) override { Detail::NewTCPServerSocket(socket); }
};

} // namespace

} // namespace Brindle::System

namespace Brindle::System {

void SystemFactoryImpl::CreateSysCommand(Ref<SysCommand>& command)
{
   Detail::NewSysCommand(command);
}

SystemFactory* GetSystemFactory()
{
   // Made on first use, whatever the order of static initialisation, and
   // never destroyed so that destructors of other statics may still use it.
   static SystemFactory* factory = new SystemFactoryImpl();
   return factory;
}

LockableObjectImpl::LockableObjectImpl()
{
   GetSystemFactory()->CreateMutex(_mutex);
}

void LockableObjectImpl::Lock()
{
   _mutex->Lock();
}

void LockableObjectImpl::Unlock()
{
   _mutex->Unlock();
}

bool LockableObjectImpl::IsLocked() const
{
   return _mutex->IsLocked();
}

Synchronized::Synchronized(Lockable* lockable) : _lockable(lockable)
{
   if (_lockable) {
      _lockable->Lock();
   }
}

Synchronized::Synchronized(Mutex* mutex) : _mutex(mutex)
{
   if (_mutex) {
      _mutex->Lock();
   }
}

// Unlocks only what its constructor locked. A null argument took no lock, so none is released.
Synchronized::~Synchronized()
{
   if (_lockable) {
      _lockable->Unlock();
   }
   if (_mutex) {
      _mutex->Unlock();
   }
}

} // namespace Brindle::System
