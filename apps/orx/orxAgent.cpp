// The agent object.
#include "orxAgent.h"

#include "orxProcess.h"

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
   // The trust holds the agent's own certificate beside the allowed ones
   // (TLS mode only: HTTP mode presents none).
   for (CertInfo& cert : _trust->CertsInUse()) {
      if (cert.file == _trust->Files().agentCert) {
         facts.agentCertNotAfter = cert.notAfter;
      } else {
         facts.clientCerts.push_back(std::move(cert));
      }
   }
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
