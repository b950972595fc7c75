// Every agent-module test runs against an agent object of its own, made
// before the test and destroyed after it, so no test sees another's
// workspaces, settings or clock.
#pragma once

#include "orxAgent.h"
#include "orxServer.h"

#include <gtest/gtest.h>

#include <memory>

namespace OrxTest {

class FreshAgentListener : public ::testing::EmptyTestEventListener {
public:
   static Orx::Agent*& Current()
   {
      static Orx::Agent* agent = nullptr;
      return agent;
   }

   void OnTestStart(const ::testing::TestInfo&) override
   {
      _agent = std::make_unique<Orx::Agent>();
      _agent->Serve();
      Current() = _agent.get();
   }

   void OnTestEnd(const ::testing::TestInfo&) override
   {
      Current() = nullptr;
      _agent.reset();
   }

private:
   std::unique_ptr<Orx::Agent> _agent;
};

// The agent of the running test.
inline Orx::Agent& TestAgent()
{
   Orx::Agent* agent = FreshAgentListener::Current();
   if (agent == nullptr) {
      throw std::logic_error("no test is running: the test agent exists only during a test");
   }
   return *agent;
}

// A server whose connections run with the test's agent.
inline Brindle::Ref<Orx::OrxServer> NewServer()
{
   return Brindle::Ref<Orx::OrxServer>(new Orx::OrxServer(TestAgent().Functions(), TestAgent().ClockHandle()));
}

// Installed before any test runs.
inline const bool freshAgentInstalled =
   (::testing::UnitTest::GetInstance()->listeners().Append(new FreshAgentListener), true);

} // namespace OrxTest
