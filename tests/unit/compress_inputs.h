// Inputs of the compression tests: log-like text or random bytes of a given
// size, and the table row that names one with the level to use.
#pragma once

#include <cstddef>
#include <ostream>
#include <random>
#include <string>

namespace OrxTest {

constexpr size_t MiB = size_t{1} << 20;

// Log-like text: compressible, but not trivially so.
inline std::string MakeText(size_t size, unsigned seed)
{
   static const char* const words[] = {"install", "package", "verify", "checksum", "mount",
                                       "config", "service", "restart", "warning", "done"};
   std::mt19937 rng(seed);
   std::string text;
   text.reserve(size + 128);
   while (text.size() < size) {
      text += "2026-01-" + std::to_string(10 + rng() % 20) + " " + std::to_string(rng() % 100000) +
              " INFO";
      for (unsigned n = 3 + rng() % 6; n > 0; --n) {
         text += ' ';
         text += words[rng() % 10];
      }
      text += '\n';
   }
   text.resize(size);
   return text;
}

inline std::string MakeRandom(size_t size, unsigned seed)
{
   std::mt19937 rng(seed);
   std::string data(size, '\0');
   for (char& c : data) {
      c = static_cast<char>(rng());
   }
   return data;
}

inline std::string MakeInput(size_t size, bool text, unsigned seed)
{
   return text ? MakeText(size, seed) : MakeRandom(size, seed);
}

struct CompressCase {
   const char* name;
   size_t size;
   bool text;
   int level;
};

inline void PrintTo(const CompressCase& c, std::ostream* os) { *os << c.name; }

} // namespace OrxTest
