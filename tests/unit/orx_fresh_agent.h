// Every agent-module test runs against an agent object of its own, made
// before the test and destroyed after it, so no test sees another's
// workspaces, settings, clock or state directory.
#pragma once

#include "orxAgent.h"
#include "orxServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace OrxTest {

// Settings for a test's agent: its state in a folder of its own (never the
// host's), and custom scripts run under the agent program just built.
inline Orx::AgentSettings TestSettings(const std::string& stateDirectory)
{
   Orx::AgentSettings settings;
   settings.state.directory = stateDirectory;
   settings.wrapperProgram = ORX_AGENT_PROGRAM;
   return settings;
}

class FreshAgentListener : public ::testing::EmptyTestEventListener {
public:
   static Orx::Agent*& Current()
   {
      static Orx::Agent* agent = nullptr;
      return agent;
   }

   void OnTestStart(const ::testing::TestInfo&) override
   {
      char state[] = "/tmp/orx_unit_state_XXXXXX";
      if (mkdtemp(state) == nullptr) {
         ADD_FAILURE() << "cannot make the test agent's state directory";
      }
      _state = state;
      _agent = std::make_unique<Orx::Agent>(TestSettings(_state));
      std::string error;
      if (!_agent->Functions().Runs().Open(error)) {
         ADD_FAILURE() << "the test agent's state directory: " << error;
      }
      _agent->Serve();
      Current() = _agent.get();
   }

   void OnTestEnd(const ::testing::TestInfo&) override
   {
      Current() = nullptr;
      _agent.reset();
      std::error_code ignored;
      std::filesystem::remove_all(_state, ignored);
   }

private:
   std::string _state;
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
