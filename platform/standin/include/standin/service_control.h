// The common part of the stand-in platform services (ucm_service,
// dm_service): how their calls are answered, and the command channel through
// which an operator or a test steers them while they run.
//
// Command channel: one command per line, from the FIFO given with -c (made
// with mode 0600 when it does not exist), or from standard input.  Every
// command is acknowledged with one line "<service>: <what now holds>" on
// standard output.  Commands of every stand-in:
//   answer            answer every call (the default)
//   fail [<text>]     answer with the service's application error
//   unavailable       answer "service not available"
//   silent            hold every call: it is not answered until the mode
//                     changes (then it is answered as the new mode says)
//   delay <ms>        answer each call <ms> milliseconds after it came
//   stop-offer        stop offering the service
//   offer             offer it again
//   quit              stop offering and end (as do SIGTERM and SIGINT)
// Each served call is reported as "<service>: call answered", "... call
// failed", "... call unavailable" or "... call held" when it is held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zn/com/exceptions.h"

namespace standin {

enum class Answer_mode { answer, fail, unavailable, silent, delay };

// Writes one line to standard output at once; safe from any thread.
void say(const std::string& line);

// The answer mode, shared by the command loop and the calls.
class Answer_control {
public:
    explicit Answer_control(std::string service_name);

    // How the current call is to end: with the service's value, or with its
    // application error carrying `error_text`.
    struct Verdict {
        bool fail = false;
        std::string error_text;
    };

    // Runs on the platform thread of a call and waits as the mode says
    // (silent: until the mode changes; delay: the delay).  Throws
    // zn::com::Service_not_available_exception in the mode unavailable and
    // for calls still held when the service ends.
    Verdict await();

    void set(Answer_mode mode, std::chrono::milliseconds delay = {}, std::string error_text = {});
    // Ends every held call; later calls are answered "not available".
    void end();

private:
    const std::string m_service;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Answer_mode m_mode = Answer_mode::answer;
    std::chrono::milliseconds m_delay{0};
    std::string m_error_text;
    bool m_ended = false;
};

// What one stand-in adds to the common part.
struct Service_definition {
    std::string name;  // "ucm_service"
    std::function<void()> offer;
    std::function<void()> stop_offer;
    // A command of this service; false when the words are none of its own.
    std::function<bool(const std::vector<std::string>& words)> command;
};

struct Options {
    std::string command_path;           // -c; empty: standard input
    std::string instance;               // -i
    std::vector<std::string> operands;  // after the options
};

// Reads "-c <fifo>", "-i <instance>" and the operands; nothing on "-h", an
// unknown option, an option without its value, an empty FIFO path, or an
// instance id that no service can offer (empty or "*"); the usage is then
// printed to standard error.
std::optional<Options> parse_options(int argc, char** argv, const std::string& default_instance,
                                     const std::string& usage);

// Blocks SIGTERM and SIGINT for the calling thread and every thread started
// later, so that the command loop receives them; call first in main.
void block_stop_signals();

// Offers the service, serves the command channel until "quit", SIGTERM or
// SIGINT, then stops offering and ends held calls.  Returns the exit status:
// 0, or 1 when the command channel cannot be opened or the communication
// daemon refuses the offer (at the start or at the command "offer"; logged
// at error level as "<service>: <the daemon's refusal>").
int run(const Service_definition& service, Answer_control& answers, const std::string& command_path);

// Logs "<service>: <what>" at error level.
void log_error(const std::string& service, const std::exception& error);

// Makes the service's skeleton of the instance; nothing when the
// communication layer cannot offer that instance (logged with log_error).
template <typename Skeleton>
std::unique_ptr<Skeleton> make_skeleton(const std::string& service, const std::string& instance) {
    try {
        return std::make_unique<Skeleton>(instance);
    } catch (const zn::com::Invalid_argument_exception& error) {
        log_error(service, error);
        return nullptr;
    }
}

// Parses a whole decimal number of at most `max`.
std::optional<std::uint64_t> parse_number(const std::string& text, std::uint64_t max);

}  // namespace standin
