// The orxctl command line.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace OrxCtl {

// Runs orxctl with the arguments after the program name; returns the
// process status.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace OrxCtl
