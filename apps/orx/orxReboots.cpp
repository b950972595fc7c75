// The reboot memory.
#include "orxReboots.h"

#include "orxAudit.h"
#include "orxFile.h"
#include "orxInstallPoll.h"
#include "orxLog.h"
#include "orxMetrics.h"
#include "orxStateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <utility>
#include <vector>

namespace Orx {

using Brindle::Service::LogLevel;

namespace {

constexpr const char* RebootsFile = "reboots";
// Enough history for the guard and for any installation still on the host.
constexpr size_t KeptReboots = 64;
constexpr int64_t Hour = 3600;

struct RebootEntry {
   int64_t time = 0;
   std::string bootId;
   std::string cause;
   std::string detail;
};

// One line each: time, boot id, cause, detail (the installation's key or
// the workspace), separated by tabs.
std::vector<RebootEntry> ReadEntries(const std::string& path)
{
   std::vector<RebootEntry> entries;
   std::string text;
   if (!ReadStateFile(path, text)) {
      return entries;
   }
   std::istringstream lines(text);
   std::string line;
   while (std::getline(lines, line)) {
      std::istringstream fields(line);
      RebootEntry entry;
      std::string time;
      if (std::getline(fields, time, '\t') && std::getline(fields, entry.bootId, '\t') &&
          std::getline(fields, entry.cause, '\t') && std::getline(fields, entry.detail)) {
         entry.time = std::strtoll(time.c_str(), nullptr, 10);
         entries.push_back(std::move(entry));
      }
   }
   return entries;
}

std::string EncodeEntries(const std::vector<RebootEntry>& entries)
{
   std::string text;
   for (const RebootEntry& entry : entries) {
      text += std::to_string(entry.time) + '\t' + entry.bootId + '\t' + entry.cause + '\t' + entry.detail + '\n';
   }
   return text;
}

bool IsAutomatic(RebootCause cause)
{
   return cause != RebootCause::CustomScript;
}

// FNV-1a over the first length bytes of the file; false if it has fewer.
bool DigestPrefix(int fd, uint64_t length, uint64_t& digest)
{
   digest = 1469598103934665603ULL;
   char buffer[65536];
   uint64_t done = 0;
   while (done < length) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, length - done));
      const ssize_t n = pread(fd, buffer, want, static_cast<off_t>(done));
      if (n <= 0) {
         return false;
      }
      for (ssize_t i = 0; i < n; ++i) {
         digest = (digest ^ static_cast<unsigned char>(buffer[i])) * 1099511628211ULL;
      }
      done += static_cast<uint64_t>(n);
   }
   return true;
}

struct LogIdentity {
   uint64_t device = 0;
   uint64_t inode = 0;
   uint64_t size = 0;
   uint64_t digest = 0;
};

bool ParseKey(const std::string& key, LogIdentity& id)
{
   unsigned long long device = 0, inode = 0, size = 0, digest = 0;
   if (std::sscanf(key.c_str(), "%llu:%llu:%llu:%llx", &device, &inode, &size, &digest) != 4) {
      return false;
   }
   id = {device, inode, size, digest};
   return true;
}

} // namespace

const char* RebootCauseName(RebootCause cause)
{
   switch (cause) {
   case RebootCause::InstallCompleted: return "installation completed";
   case RebootCause::InstallAborted: return "installation aborted";
   case RebootCause::CustomScript: return "custom script";
   }
   return "unknown";
}

std::string ReadBootId(const std::string& file)
{
   std::string text;
   if (!ReadStateFile(file, text, 4096) && text.empty()) {
      // /proc files report no size: read them as a stream.
      FILE* stream = std::fopen(file.c_str(), "re");
      if (stream == nullptr) {
         return {};
      }
      char line[128] = {};
      if (std::fgets(line, sizeof line, stream) != nullptr) {
         text = line;
      }
      std::fclose(stream);
   }
   while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
      text.pop_back();
   }
   return text;
}

std::string InstallationKey(const std::string& installerLogPath)
{
   const int fd = open(installerLogPath.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return {};
   }
   FileDescriptor guard(fd);
   struct stat st {};
   uint64_t digest = 0;
   if (fstat(fd, &st) != 0 || !DigestPrefix(fd, static_cast<uint64_t>(st.st_size), digest)) {
      return {};
   }
   char key[96];
   std::snprintf(key, sizeof key, "%" PRIu64 ":%" PRIu64 ":%" PRIu64 ":%016" PRIx64,
                 static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                 static_cast<uint64_t>(st.st_size), digest);
   return key;
}

bool SameInstallation(const std::string& key, const std::string& installerLogPath)
{
   LogIdentity recorded;
   if (!ParseKey(key, recorded)) {
      return false;
   }
   const int fd = open(installerLogPath.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   FileDescriptor guard(fd);
   struct stat st {};
   uint64_t digest = 0;
   return fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_dev) == recorded.device &&
          static_cast<uint64_t>(st.st_ino) == recorded.inode &&
          static_cast<uint64_t>(st.st_size) >= recorded.size && DigestPrefix(fd, recorded.size, digest) &&
          digest == recorded.digest;
}

RebootMemory::RebootMemory(const CommandRunner& commands, std::string stateDirectory, int maxAutomaticPerHour,
                           std::string bootIdFile, std::string rebootScript)
   : _commands(commands), _directory(std::move(stateDirectory)), _maxAutomaticPerHour(maxAutomaticPerHour),
     _bootIdFile(std::move(bootIdFile)), _rebootScript(std::move(rebootScript))
{
}

bool RebootMemory::RebootedInEarlierBoot(RebootCause cause, const std::string& installerLogPath)
{
   std::scoped_lock guard(_lock);
   const std::string bootId = ReadBootId(_bootIdFile);
   for (const RebootEntry& entry : ReadEntries(_directory + "/" + RebootsFile)) {
      if (entry.cause == RebootCauseName(cause) && entry.bootId != bootId &&
          SameInstallation(entry.detail, installerLogPath)) {
         if (!_saidActedOn) {
            _saidActedOn = true;
            char when[32] = "?";
            const std::time_t time = static_cast<std::time_t>(entry.time);
            std::tm utc {};
            if (gmtime_r(&time, &utc) != nullptr) {
               std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
            }
            LogLine(LogLevel::info,
                    "Not rebooting: the host was already rebooted for this %1 at %2 (installer log %3 unchanged "
                    "since); a new installation is acted on again",
                    RebootCauseName(cause), when, LogExcerpt(installerLogPath));
            AuditRecord(AuditEvent::Reboot)
               .Field("result", "skipped")
               .Field("cause", RebootCauseName(cause))
               .Field("reason", "rebooted for this installation in an earlier boot")
               .Write();
         }
         return true;
      }
   }
   return false;
}

bool RebootMemory::Remembers(RebootCause cause, const std::string& detail)
{
   std::scoped_lock guard(_lock);
   for (const RebootEntry& entry : ReadEntries(_directory + "/" + RebootsFile)) {
      if (entry.cause == RebootCauseName(cause) && entry.detail == detail) {
         return true;
      }
   }
   return false;
}

bool RebootMemory::Reboot(RebootCause cause, const std::string& detail)
{
   {
      std::scoped_lock guard(_lock);
      const std::string path = _directory + "/" + RebootsFile;
      std::vector<RebootEntry> entries = ReadEntries(path);
      const int64_t now = static_cast<int64_t>(std::time(nullptr));
      if (IsAutomatic(cause)) {
         int recent = 0;
         for (const RebootEntry& entry : entries) {
            if (entry.cause != RebootCauseName(RebootCause::CustomScript) && now - entry.time < Hour) {
               ++recent;
            }
         }
         if (recent >= _maxAutomaticPerHour) {
            LogLine(LogLevel::error,
                    "Not rebooting (%1): the agent asked for %2 reboots of its own within the last hour, the "
                    "bound of reboots/maxPerHour; check the installer log and the reboot script, or raise the "
                    "bound",
                    RebootCauseName(cause), recent);
            AuditRecord(AuditEvent::Reboot)
               .Field("result", "refused")
               .Field("cause", RebootCauseName(cause))
               .Field("reason", "reboots/maxPerHour reached")
               .Write();
            AgentMetrics().CountReboot(cause, true);
            return false;
         }
      }
      // Remembered before the reboot starts: once it runs there may be no later.
      entries.push_back({now, ReadBootId(_bootIdFile), RebootCauseName(cause), detail});
      if (entries.size() > KeptReboots) {
         entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(KeptReboots));
      }
      std::string error;
      if (!WriteStateFile(_directory, RebootsFile, EncodeEntries(entries), error)) {
         LogLine(LogLevel::error, "Cannot record the reboot in %1: %2; rebooting all the same", _directory,
                 error);
      }
   }
   AuditRecord(AuditEvent::Reboot).Field("result", "asked").Field("cause", RebootCauseName(cause)).Write();
   AgentMetrics().CountReboot(cause, false);
   CleanAndReboot(_commands, _rebootScript);
   return true;
}

} // namespace Orx
