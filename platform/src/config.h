// The platform's configuration file.
#pragma once

#include <map>
#include <string>

namespace Brindle::Detail {

// Element text by path below the document element ("authd/port").
class Config {
public:
   // A missing file leaves the configuration empty. An unreadable or
   // malformed file raises Exception naming the file, the line and the reason.
   void Load(const std::string& path);
   std::string Get(const std::string& path, const std::string& dflt) const;

private:
   std::map<std::string, std::string> _values;
};

} // namespace Brindle::Detail
