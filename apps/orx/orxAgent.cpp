// The agent object.
#include "orxAgent.h"

#include <utility>

namespace Orx {

Agent::Agent(const AgentSettings& settings, TrustFiles files)
   : _functions(settings), _trust(new Trust(std::move(files)))
{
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
