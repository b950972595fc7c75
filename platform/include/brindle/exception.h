// Exception types raised by the platform.
#pragma once

#include <exception>
#include <string>

namespace Brindle {

class Throwable : public std::exception {};

// Every platform failure; carries a message for the log.
class Exception : public Throwable {
public:
   explicit Exception(std::string message) : _message(std::move(message)) {}
   const char* what() const noexcept override { return _message.c_str(); }
   const std::string& GetMessage() const noexcept { return _message; }
   // True for the peer's orderly end of a stream (EndOfStreamException): the
   // connection's end, not its failure.
   virtual bool IsEndOfStream() const noexcept { return false; }

private:
   std::string _message;
};

// A failed system call or I/O operation.
class SystemException : public Exception {
public:
   using Exception::Exception;
};

// The peer ended the stream in an orderly way: not a failure of the
// connection, only its end.
class EndOfStreamException : public SystemException {
public:
   using SystemException::SystemException;
   bool IsEndOfStream() const noexcept override { return true; }
};

// Something is already taken (a port, a file lock).
class ResourceInUseException : public Exception {
public:
   using Exception::Exception;
};

} // namespace Brindle
