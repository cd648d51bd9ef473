// Exceptions of the service-communication layer.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace zn {
namespace com {

// Base of every failure of the communication infrastructure itself.
class Infrastructure_exception : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// The service is known to be down, or its provider answered that it is.
class Service_not_available_exception : public Infrastructure_exception {
public:
    Service_not_available_exception() : Infrastructure_exception("Service not available exception") {}
};

// The answer carried any other error, could not be read, or the
// communication daemon cannot be reached.
class Transport_exception : public Infrastructure_exception {
public:
    Transport_exception() : Infrastructure_exception("Transport exception") {}
};

// An argument that the layer cannot work with (instance id, sample reserve,
// handle, processing mode).
class Invalid_argument_exception : public Infrastructure_exception {
public:
    Invalid_argument_exception() : Infrastructure_exception("Invalid argument exception") {}
    explicit Invalid_argument_exception(const std::string& what) : Infrastructure_exception(what) {}
};

// An error of the service's own application, carried from the skeleton's
// method handler to the caller's future.  Generated interfaces may map the
// code onto exception types of their own.
class Application_error : public std::runtime_error {
public:
    Application_error(std::uint32_t code, const std::string& what) : std::runtime_error(what), m_code(code) {}
    std::uint32_t code() const noexcept { return m_code; }

private:
    std::uint32_t m_code;
};

}  // namespace com
}  // namespace zn
