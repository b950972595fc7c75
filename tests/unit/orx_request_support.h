// Shared set-up of the agent-module tests: a private log directory with the
// agent logger in it, and a reader for the records written during one test.
#pragma once

#include "orx_answers.h"
#include "orx_fresh_agent.h"
#include "orxLog.h"

#include "brindle/service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace OrxTest {

// The directory of the test process's log and scratch files.
inline std::string& TestDir()
{
   static std::string dir;
   return dir;
}

inline std::string LogFilePath()
{
   return TestDir() + "/orx.log";
}

// Creates the application (log in a fresh temporary directory) once per test
// executable, and removes the directory at the end.
class AgentLogEnvironment : public ::testing::Environment {
public:
   void SetUp() override
   {
      char dir[] = "/tmp/orx-unit-XXXXXX";
      ASSERT_NE(mkdtemp(dir), nullptr);
      TestDir() = dir;
      Brindle::Service::InitApp(TestDir() + "/conf.xml", TestDir(), "orx");
      ASSERT_NE(Brindle::Service::GetApp(), nullptr);
      Brindle::Service::GetApp()->GetLogger()->CreateLogger("ORX", Orx::orxLogger);
      ASSERT_TRUE(Orx::orxLogger);
      ASSERT_TRUE(Orx::orxLogger->IsEnabled(Brindle::Service::LogLevel::info));
   }

   void TearDown() override
   {
      std::error_code ignored;
      std::filesystem::remove_all(TestDir(), ignored);
   }
};

inline std::string ReadFile(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   std::ostringstream text;
   text << in.rdbuf();
   return text.str();
}

// The log records written since construction. The platform logger writes
// each record with one write(), so everything logged before a call is in
// the file when the call reads it.
class LogCapture {
public:
   LogCapture() : _start(ReadFile(LogFilePath()).size()) {}

   std::string Text() const
   {
      std::string all = ReadFile(LogFilePath());
      return all.size() > _start ? all.substr(_start) : std::string();
   }

   // Offsets of the records whose message is exactly message, written at
   // level ("error" or "info") by the agent logger. A connection's "conn=N"
   // tag in front of the message is not part of it.
   std::vector<size_t> Find(const std::string& level, const std::string& message) const
   {
      std::vector<size_t> found;
      const std::string text = Text();
      const std::string marker = "] ORX: ";
      for (size_t lineStart = 0; lineStart < text.size();) {
         size_t lineEnd = text.find('\n', lineStart);
         if (lineEnd == std::string::npos) {
            lineEnd = text.size();
         }
         const std::string line = text.substr(lineStart, lineEnd - lineStart);
         const size_t at = line.find(marker);
         if (at != std::string::npos && line.substr(0, at).find(" " + level + " [") != std::string::npos) {
            std::string rest = line.substr(at + marker.size());
            const size_t tagEnd = rest.find(' ');
            if (rest.rfind("conn=", 0) == 0 && tagEnd != std::string::npos &&
                rest.find_first_not_of("0123456789", 5) == tagEnd) {
               rest.erase(0, tagEnd + 1);
            }
            if (rest == message) {
               found.push_back(lineStart + at);
            }
         }
         lineStart = lineEnd + 1;
      }
      return found;
   }

   bool Has(const std::string& level, const std::string& message) const { return !Find(level, message).empty(); }

   size_t Count(const std::string& level, const std::string& message) const { return Find(level, message).size(); }

   // Offset of the first such record, or npos.
   size_t First(const std::string& level, const std::string& message) const
   {
      std::vector<size_t> found = Find(level, message);
      return found.empty() ? std::string::npos : found.front();
   }

private:
   size_t _start;
};

} // namespace OrxTest
