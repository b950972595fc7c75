// Shared set-up of the fuzz targets that drive the agent's request path.
//
// The request path runs host commands and writes under /tmp, /var/log and
// /usr/share. A fuzzer must never reach the machine's real files there, so the
// process first moves into a private mount namespace and puts fresh tmpfs
// mounts over those three directories. Any failing step aborts the process
// before a single input has run.
#pragma once

#include "orx_answers.h"
#include "orxAgent.h"
#include "orxFunc.h"
#include "orxLog.h"
#include "requestProcessor.h"

#include "brindle/service.h"
#include "brindle/xml.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace OrxFuzz {

// The agent log grows with every request; it is cut back once it passes this
// size so that getlog stays fast and the tmpfs never fills.
constexpr off_t MaxAgentLogSize = 1024 * 1024;

// Stand-in for the per-test custom-script workspace inside an input: each
// occurrence becomes the path of a workspace the harness prepared for it.
constexpr const char* WorkspaceToken = "@WS@";
// The script the harness puts into that workspace.
constexpr const char* WorkspaceScript = "run.sh";

// Provided by each target built with fuzz_agent_main.cpp, which calls them
// inside the sandbox: the target's own set-up, once, and the run of one input.
void SetUpTarget();
void FuzzOne(const std::string& input);

[[noreturn]] inline void Die(const char* step)
{
   std::fprintf(stderr, "fuzz sandbox: %s failed: %s; refusing to run without the sandbox\n", step,
                std::strerror(errno));
   std::abort();
}

inline void WriteFileOrDie(const std::string& path, const std::string& text, mode_t mode)
{
   int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
   if (fd < 0) {
      Die(("creating " + path).c_str());
   }
   if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      Die(("writing " + path).c_str());
   }
   close(fd);
   if (chmod(path.c_str(), mode) != 0) {
      Die(("chmod " + path).c_str());
   }
}

inline void MountScratch(const char* dir, const char* options)
{
   if (mount("orx-fuzz", dir, "tmpfs", MS_NOSUID | MS_NODEV, options) != 0) {
      Die((std::string("mounting tmpfs over ") + dir).c_str());
   }
}

// Private mount namespace with scratch /tmp, /var/log and /usr/share, then the
// agent's application frame and logger as main would set them up.
// The agent of the fuzz process: made once, by InitSandboxedAgent, and
// kept for the life of the process, as the daemon keeps its own.
inline Orx::Agent& FuzzAgent()
{
   // Its state lies in the private /tmp; runs are never started by an input.
   static Orx::Agent& agent = *new Orx::Agent([] {
      Orx::AgentSettings settings;
      settings.state.directory = "/tmp/orx-fuzz-state";
      return settings;
   }());
   return agent;
}

inline void InitSandboxedAgent()
{
   if (geteuid() != 0) {
      errno = EPERM;
      Die("running as root (needed for the private mount namespace)");
   }
   if (unshare(CLONE_NEWNS) != 0) {
      Die("unshare(CLONE_NEWNS)");
   }
   if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      Die("making / private");
   }
   // The inode limit bounds the workspaces an input can create: each one stays
   // registered until a script runs in it.
   MountScratch("/tmp", "size=256m,nr_inodes=20000,mode=1777");
   MountScratch("/var/log", "size=256m,mode=755");
   MountScratch("/usr/share", "size=16m,mode=755");
   if (chdir("/tmp") != 0) {
      Die("chdir /tmp");
   }

   // Harmless stand-ins for the scripts the functions run, so the success
   // paths are reached too.
   if (mkdir("/usr/share/orx", 0755) != 0) {
      Die("mkdir /usr/share/orx");
   }
   WriteFileOrDie("/usr/share/orx/getstatus.sh", "#!/bin/sh\necho \"status of $1\"\necho warn >&2\nexit 3\n", 0755);
   WriteFileOrDie("/usr/share/orx/reboot.sh", "#!/bin/sh\nexit 0\n", 0755);
   WriteFileOrDie("/var/log/pallick.log", "installer started\ninstalling <pkg> & more\n", 0644);

   Brindle::Service::InitApp("/nonexistent/conf.xml", "/var/log", "orx");
   if (Brindle::Service::GetApp() == nullptr) {
      errno = EINVAL;
      Die("InitApp");
   }
   Brindle::Service::GetApp()->GetLogger()->CreateLogger("ORX", Orx::orxLogger);
   if (!Orx::orxLogger) {
      errno = EINVAL;
      Die("creating the ORX logger");
   }
   std::string stateError;
   if (!FuzzAgent().Functions().Runs().Open(stateError)) {
      errno = EIO;
      Die(("the state directory: " + stateError).c_str());
   }
   FuzzAgent().Serve();
   Orx::OrxFunc::SetInstallerLogPath("/var/log/pallick.log");
   Orx::OrxFunc::SetRebootAfterInstall(false);
}

// Cuts the agent log back when it has grown too large. The logger appends, so
// truncating under it is safe.
inline void BoundAgentLog()
{
   struct stat st;
   if (stat("/var/log/orx.log", &st) == 0 && st.st_size > MaxAgentLogSize) {
      if (truncate("/var/log/orx.log", 0) != 0) {
         Die("truncating /var/log/orx.log");
      }
   }
}

// The workspace the harness keeps for inputs with the token; it lasts until a
// script has run in it (which removes it), then a new one is prepared.
inline std::string& HarnessWorkspace()
{
   static std::string dir;
   return dir;
}

// Replaces every workspace token in text by the path of a workspace with a
// runnable script in it. Leaves text alone when it has no token or when no
// workspace can be made (the scratch /tmp is out of inodes).
inline std::string SubstituteWorkspace(std::string text)
{
   if (text.find(WorkspaceToken) == std::string::npos) {
      return text;
   }
   std::string& dir = HarnessWorkspace();
   struct stat st;
   if (dir.empty() || stat(dir.c_str(), &st) != 0) {
      dir.clear();
      if (Orx::OrxFunc::PrepareToRunCustomScript(dir) != 0 || dir.empty()) {
         dir.clear();
         return text;
      }
   }
   const std::string script = dir + "/" + WorkspaceScript;
   int fd = open(script.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
   if (fd >= 0) {
      const char body[] = "#!/bin/sh\necho \"ran $#: $*\"\n";
      ssize_t ignored = write(fd, body, sizeof body - 1);
      (void)ignored;
      close(fd);
   }
   const std::string token = WorkspaceToken;
   for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + dir.size())) {
      text.replace(at, token.size(), dir);
   }
   return text;
}

// Workspaces made by inputs stay until a script runs in them. When the scratch
// /tmp runs low on inodes, their directories (not the harness's own) are
// removed so that preparing a workspace keeps succeeding; the agent's registry
// keeps their names, which only makes later runs in them fail as for any
// vanished directory.
inline void BoundWorkspaces()
{
   static unsigned calls = 0;
   if (++calls % 256 != 0) {
      return;
   }
   struct statvfs vfs;
   if (statvfs("/tmp", &vfs) != 0 || vfs.f_ffree > 4000) {
      return;
   }
   std::error_code ignored;
   for (const auto& entry : std::filesystem::directory_iterator("/tmp", ignored)) {
      const std::string path = entry.path().string();
      if (path.rfind("/tmp/orxScript-", 0) == 0 && path != HarnessWorkspace()) {
         std::filesystem::remove_all(entry.path(), ignored);
      }
   }
}

// Keeps the scratch files of a long run bounded; call before each input.
inline void BoundScratch()
{
   BoundAgentLog();
   BoundWorkspaces();
}

[[noreturn]] inline void Fail(const std::string& what, const std::string& input)
{
   std::fprintf(stderr, "\nINVARIANT BROKEN: %s\ninput (%zu bytes): %.400s\n", what.c_str(), input.size(),
                input.c_str());
   std::abort();
}

// The request as the dispatcher will see it: function name and arguments, or
// false when it does not parse (malformed, or refused by the XML facility).
inline bool ParseForModel(const std::string& request, std::string& function, std::vector<std::string>& args)
{
   try {
      Orx::RequestProcessor::ParseXmlRequest(request, function, args);
      return true;
   } catch (...) {
      return false;
   }
}

// A response document as a client reads it back.
struct ResponseView {
   long exitCode = 0;
   bool hasResult = false;
   std::string result;
   bool hasErr = false;
   std::string err;
};

inline std::string TextOf(const Brindle::Xml::ElementNode* element)
{
   Brindle::Ref<Brindle::Xml::Node> child = element->GetFirstChild();
   auto* text = dynamic_cast<Brindle::Xml::TextNode*>(child.Get());
   return text != nullptr ? text->GetValue() : std::string();
}

// Reads a non-empty response back with the XML facility and checks its shape:
// <output> holding <exitCode> with a decimal number, then at most a non-empty
// <result> and a non-empty <err>, in that order, and nothing else.
inline ResponseView ReadResponse(const std::string& response, const std::string& input)
{
   using namespace Brindle::Xml;
   ResponseView view;
   Brindle::Ref<XMLHandler> handler;
   CreateXMLDocumentHandler(handler);
   Brindle::Ref<XMLParser> parser;
   CreateXMLParser(handler.Get(), parser);
   Brindle::Ref<Brindle::StringReader> reader;
   Brindle::CreateStringReader(response, reader);
   Brindle::Ref<Brindle::Object> parsed;
   try {
      parser->Parse(reader.Get(), parsed);
   } catch (const std::exception& e) {
      Fail(std::string("response is not well-formed XML (") + e.what() + "): " + response, input);
   }
   auto* document = dynamic_cast<Document*>(parsed.Get());
   if (document == nullptr) {
      Fail("response parsed to no document: " + response, input);
   }
   Brindle::Ref<ElementNode> root = document->GetDocumentElement();
   if (!root || root->GetName() != "output") {
      Fail("response root is not <output>: " + response, input);
   }
   Brindle::Ref<Node> node = root->GetFirstChild();
   auto* code = dynamic_cast<ElementNode*>(node.Get());
   if (code == nullptr || code->GetName() != "exitCode") {
      Fail("response does not start with <exitCode>: " + response, input);
   }
   const std::string codeText = TextOf(code);
   char* end = nullptr;
   errno = 0;
   view.exitCode = std::strtol(codeText.c_str(), &end, 10);
   if (codeText.empty() || *end != '\0' || errno != 0 || view.exitCode < INT32_MIN || view.exitCode > INT32_MAX) {
      Fail("exit code is not a 32-bit decimal number: " + response, input);
   }
   node = node->GetNextSibling();
   // <result> and <err> may follow, in this order, each with some text.
   auto optionalText = [&](const std::string& name, bool& present, std::string& text) {
      auto* element = dynamic_cast<ElementNode*>(node.Get());
      if (element == nullptr || element->GetName() != name) {
         return;
      }
      present = true;
      text = TextOf(element);
      if (text.empty()) {
         Fail("empty <" + name + "> element: " + response, input);
      }
      node = node->GetNextSibling();
   };
   optionalText("result", view.hasResult, view.result);
   optionalText("err", view.hasErr, view.err);
   if (node) {
      Fail("unexpected content after the known response elements: " + response, input);
   }
   return view;
}

// The exact answer of a call that ran nothing and refused nothing.
inline const std::string& EmptySuccess()
{
   static const std::string text = "<output><exitCode>0</exitCode></output>";
   return text;
}

inline const std::string& NotAuthorized()
{
   static const std::string text = "<output><exitCode>1005</exitCode></output>";
   return text;
}

inline bool IsKnownFunction(const std::string& name)
{
   static const char* const names[] = {"ping", "getstatus", "preparetoruncustomscript", "setcustomscriptoption",
                                       "runcustomscript", "getlog", "login"};
   for (const char* known : names) {
      if (name == known) {
         return true;
      }
   }
   return false;
}

// Checks what the dispatcher answered for a request that ran with every
// function allowed. response may be empty only where a failure is allowed to
// leave it so.
inline void CheckDispatchedAnswer(const std::string& request, const std::string& response, const std::string& input)
{
   std::string function;
   std::vector<std::string> args;
   if (!ParseForModel(request, function, args)) {
      if (!response.empty()) {
         Fail("a request that does not parse got an answer: " + response, input);
      }
      return;
   }
   if (!IsKnownFunction(function) || function == "login") {
      if (response != EmptySuccess()) {
         Fail("call of '" + function + "' must answer exit code 0 and nothing else, got: " + response, input);
      }
      return;
   }
   if (function == "ping") {
      if (response.empty()) {
         Fail("ping got no answer", input);
      }
      ResponseView view = ReadResponse(response, input);
      // An argument is text the parser accepted, so every character of it is
      // one XML can carry: it comes back exactly, carriage returns included.
      const std::string expected = args.empty() ? std::string() : args[0];
      if (view.exitCode != 0 || view.hasErr || view.result != expected) {
         Fail("ping did not echo its first argument '" + expected + "': " + response, input);
      }
      return;
   }
   if (!response.empty()) {
      ReadResponse(response, input);
   }
}

} // namespace OrxFuzz
