// The report of a load-generator run: for a reader, or as JSON.
#pragma once

#include "ctlBench.h"

#include <string>

namespace OrxCtl {

std::string BenchReportText(const BenchOptions& options, const BenchResult& result);
std::string BenchReportJson(const BenchOptions& options, const BenchResult& result);

} // namespace OrxCtl
