// The files of the state directory: small records of named fields, written
// so that a kill at any instant leaves the old file or the new one whole.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace Orx {

// Fields of a record, one "name=value" line each; a value's line breaks,
// backslashes and control bytes are escaped, so any text survives.
using StateRecord = std::map<std::string, std::string>;

std::string EncodeStateRecord(const StateRecord& record);
StateRecord DecodeStateRecord(const std::string& text);

// Records are small; a larger file is not one of ours and is not read.
constexpr size_t MaxStateRecordSize = 1024 * 1024;

// Replaces dir/name with content: a temporary file, synced, renamed over
// the name, then the directory synced. On failure returns false with the
// reason (strerror) in error; the old file, if any, stays. mode: the new
// file's.
bool WriteStateFile(const std::string& dir, const std::string& name, const std::string& content,
                    std::string& error, unsigned mode = 0600);

// Creates dir/name with content only if no file has that name: the file
// appears whole or not at all. False with error "exists" when it was there
// already, else with the reason. durable false: not synced to disk, for a
// record that matters only while the host stays up.
bool CreateStateFile(const std::string& dir, const std::string& name, const std::string& content,
                     std::string& error, bool durable = true);

// The whole file (up to limit bytes) into text; false if it cannot be read
// or is larger. Links are not followed.
bool ReadStateFile(const std::string& path, std::string& text, size_t limit = MaxStateRecordSize);

// Reads and decodes a record; empty when it cannot be read.
StateRecord ReadStateRecord(const std::string& path);

bool StateFileExists(const std::string& path);

// Makes dir (mode 0700) if it is missing; false with the reason otherwise.
bool MakeStateDirectory(const std::string& dir, std::string& error);

// Removes dir and the plain files in it (a record's directory holds no
// more). False with the reason when something stays.
bool RemoveStateDirectory(const std::string& dir, std::string& error);

} // namespace Orx
