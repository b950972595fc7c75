// A scratch folder for one test, and whole-file writes and reads in it.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace OrxTest {

// A fresh folder under $TMPDIR (or /tmp), removed with all it holds when the
// test ends. Links planted in it are removed, never followed.
class TempDir {
public:
   TempDir()
   {
      const char* base = std::getenv("TMPDIR");
      std::string pattern = std::string(base && *base ? base : "/tmp") + "/orx_unit_XXXXXX";
      std::vector<char> buffer(pattern.begin(), pattern.end());
      buffer.push_back('\0');
      if (!mkdtemp(buffer.data())) {
         ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
         return;
      }
      _path = buffer.data();
   }
   ~TempDir()
   {
      if (!_path.empty()) {
         std::error_code ignored;
         std::filesystem::remove_all(_path, ignored);
      }
   }
   TempDir(const TempDir&) = delete;
   TempDir& operator=(const TempDir&) = delete;

   std::string File(const char* name) const { return _path + "/" + name; }

private:
   std::string _path;
};

inline void WriteFile(const std::string& path, const std::string& data)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out.write(data.data(), static_cast<std::streamsize>(data.size()));
   ASSERT_TRUE(out.good()) << path;
}

inline std::string ReadFile(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace OrxTest
