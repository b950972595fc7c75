// The agent object.
#include "orxAgent.h"

#include "orxProcess.h"

#include <exception>
#include <unistd.h>
#include <utility>

namespace Orx {

Agent::Agent(const AgentSettings& settings, TrustFiles files)
   : _functions(settings), _trust(new Trust(std::move(files))), _metricsFile(settings.metricsPath)
{
}

void Agent::WriteMetrics()
{
   if (_metricsFile.Path().empty()) {
      return;
   }
   MetricsFacts facts;
   facts.version = AgentVersion;
   // The identity may be missing (HTTP mode needs none): then it is not shown.
   if (access(_trust->Files().agentCert.c_str(), R_OK) == 0) {
      try {
         const std::vector<CertInfo> own = ReadCertInfos(_trust->Files().agentCert, true);
         facts.agentCertNotAfter = own.empty() ? 0 : own.front().notAfter;
      } catch (const std::exception&) {
         // Said at start and reload; the file lacks the series until it is fixed.
      }
   }
   facts.clientCerts = _trust->CertsInUse();
   facts.residentBytes = ResidentBytes();
   _metricsFile.Write(AgentMetrics().Text(facts));
}

Agent::~Agent()
{
   OrxFunc::Release(&_functions);
}

void Agent::Serve()
{
   OrxFunc::Serve(&_functions);
}

} // namespace Orx
