#include "standin/service_control.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <utility>

#include "ara/log/logging.h"
#include "posix/unique_fd.h"
#include "zn/com/exceptions.h"

namespace standin {

namespace {

// Longer command lines are dropped whole.
constexpr std::size_t kMaxLine = 4096;

// A function-local static, built on first use, so say works from any thread without an order of
// static initialisation to respect.
std::mutex& output_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Splits on whatever whitespace the stream skips, so tabs and a trailing carriage return vanish; a
// blank line gives no words.
std::vector<std::string> split_words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string word;
    while (in >> word) {
        words.push_back(word);
    }
    return words;
}

// The text after the first word, without surrounding blanks.
std::string rest_after_first_word(const std::string& line) {
    // Example: "fail  disk full " gives first 0, gap 4, begin 6, end 14, hence "disk full"; a line
    // holding only its first word gives an empty text.
    const auto first = line.find_first_not_of(" \t");
    const auto gap = line.find_first_of(" \t", first);
    if (gap == std::string::npos) {
        return {};
    }
    const auto begin = line.find_first_not_of(" \t", gap);
    if (begin == std::string::npos) {
        return {};
    }
    const auto end = line.find_last_not_of(" \t\r");
    return line.substr(begin, end - begin + 1);
}

// The command FIFO: made when missing; anything else than a FIFO is refused.
posix::UniqueFd open_command_channel(const std::string& path) {
    // Without -c the channel is a close-on-exec copy of standard input; when standard input is
    // closed the copy fails and an invalid handle comes back, which run accepts.
    if (path.empty()) {
        return posix::UniqueFd(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0));
    }
    // An existing FIFO is reused whatever its mode; any other mkfifo failure ends here.
    if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) {
        std::cerr << "cannot make the command FIFO " << path << ": " << std::strerror(errno) << std::endl;
        return {};
    }
    // Opened for reading and writing: the open does not wait for a writer,
    // and the channel never reaches its end when a writer closes.
    posix::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    // O_NOFOLLOW makes the open fail on a symbolic link, and fstat then refuses anything opened
    // that is not a FIFO, such as a regular file of that name.
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISFIFO(status.st_mode)) {
        std::cerr << "cannot use " << path << " as command FIFO" << std::endl;
        return {};
    }
    return fd;
}

// SIGTERM and SIGINT, which end a service in order.
sigset_t stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}

// Offers the service; false when the communication daemon refused the offer,
// which is then logged with the daemon's reason.
bool offer(const Service_definition& service) {
    // Only the daemon's refusal, an Invalid_argument_exception, becomes false; any other exception
    // from the offer goes on to the caller.
    try {
        service.offer();
        return true;
    } catch (const zn::com::Invalid_argument_exception& refusal) {
        log_error(service.name, refusal);
        return false;
    }
}

posix::UniqueFd open_signal_channel() {
    // The signals must already be blocked by block_stop_signals, or they take their default action
    // instead of becoming readable here; a failed signalfd gives an invalid handle, and run then
    // returns 1.
    const sigset_t signals = stop_signals();
    return posix::UniqueFd(::signalfd(-1, &signals, SFD_CLOEXEC));
}

class Command_loop {
public:
    Command_loop(const Service_definition& service, Answer_control& answers) : m_service(service), m_answers(answers) {}

    // False once the service is to end.
    bool handle(const std::string& line) {
        // quit is matched by its first word alone, so "quit now" also ends; "offer" with more
        // words is not an offer and goes on to handle_setting.
        const std::vector<std::string> words = split_words(line);
        if (words.empty()) {
            return true;
        }
        const std::string& command = words[0];
        if (command == "quit") {
            return false;
        }
        if (command == "offer" && words.size() == 1) {
            // A service whose offer the daemon refuses has nothing to do.
            if (!offer(m_service)) {
                // The status is kept for run, which still ends held calls and stops the offer
                // before returning it.
                m_status = 1;
                return false;
            }
            reply("offered");
            return true;
        }
        handle_setting(line, words);
        return true;
    }

    // Splits what was read into lines; false once the service is to end.
    bool feed(const char* data, std::size_t size) {
        // Bytes past kMaxLine are not kept but mark the line overlong, and at its newline the
        // whole line is dropped with one reply; a line of exactly 4096 characters still runs. A
        // last line without a newline waits in m_pending for the next read.
        for (std::size_t i = 0; i < size; ++i) {
            const char c = data[i];
            if (c != '\n') {
                if (m_pending.size() < kMaxLine) {
                    m_pending.push_back(c);
                } else {
                    m_overlong = true;
                }
                continue;
            }
            // A moved-from string is left in an unspecified state, hence the clear.
            std::string line = std::move(m_pending);
            m_pending.clear();
            if (std::exchange(m_overlong, false)) {
                reply("command line too long, dropped");
                continue;
            }
            // Lines after a quit in the same read are never handled.
            if (!handle(line)) {
                return false;
            }
        }
        return true;
    }

    // The exit status once the loop has ended: 1 after a refused offer.
    int status() const noexcept { return m_status; }

private:
    // Every other command: the answer modes, stop-offer and the service's own.
    void handle_setting(const std::string& line, const std::vector<std::string>& words) {
        const std::string& command = words[0];
        // Commands without a value must come as one word; with more words they fall through to the
        // service's own commands and, failing those, to unknown.
        if (command == "answer" && words.size() == 1) {
            m_answers.set(Answer_mode::answer);
            reply("answering");
        } else if (command == "fail") {
            const std::string text = rest_after_first_word(line);
            m_answers.set(Answer_mode::fail, {}, text);
            reply(text.empty() ? "failing" : "failing with '" + text + "'");
        } else if (command == "unavailable" && words.size() == 1) {
            m_answers.set(Answer_mode::unavailable);
            reply("answering not available");
        } else if (command == "silent" && words.size() == 1) {
            m_answers.set(Answer_mode::silent);
            reply("silent");
        } else if (command == "delay" && words.size() == 2) {
            // 3600000 ms is one hour; parse_number refuses signs, blanks and anything above it, so
            // "delay soon" and a 20-digit number both get the invalid reply.
            const auto delay = parse_number(words[1], 3600000);
            if (!delay) {
                reply("invalid delay '" + words[1] + "'");
            } else {
                m_answers.set(Answer_mode::delay, std::chrono::milliseconds(*delay));
                reply("answering after " + std::to_string(*delay) + " ms");
            }
        } else if (command == "stop-offer" && words.size() == 1) {
            m_service.stop_offer();
            reply("offer stopped");
        } else if (!m_service.command || !m_service.command(words)) {
            reply("unknown command '" + line + "'");
        }
    }

    void reply(const std::string& text) { say(m_service.name + ": " + text); }

    const Service_definition& m_service;
    Answer_control& m_answers;
    std::string m_pending;
    bool m_overlong = false;
    int m_status = 0;
};

}  // namespace

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(output_mutex());
    std::cout << line << std::endl;
}

Answer_control::Answer_control(std::string service_name) : m_service(std::move(service_name)) {}

// Each wake runs the loop again: a silent call says "call held" only on its first pass, then
// waits, and after set or end re-reads m_ended and m_mode and ends as the new mode says. A delayed
// call's predicate looks only at m_ended, so a mode change during the delay does not cut it short.
// say runs with m_mutex held, so m_mutex is taken before the output mutex.
Answer_control::Verdict Answer_control::await() {
    std::unique_lock<std::mutex> lock(m_mutex);
    bool held = false;
    for (;;) {
        // Checked first on each pass, so end outranks every mode, answer included.
        if (m_ended) {
            throw zn::com::Service_not_available_exception();
        }
        switch (m_mode) {
            case Answer_mode::answer:
                say(m_service + ": call answered");
                return {};
            case Answer_mode::fail:
                say(m_service + ": call failed");
                return {true, m_error_text};
            case Answer_mode::unavailable:
                say(m_service + ": call unavailable");
                throw zn::com::Service_not_available_exception();
            case Answer_mode::silent:
                if (!std::exchange(held, true)) {
                    say(m_service + ": call held");
                }
                m_changed.wait(lock);
                break;
            case Answer_mode::delay: {
                // Example: in "delay 400" a call returns 400 ms after it reached here; m_delay is
                // read under the lock at that moment.
                const auto until = std::chrono::steady_clock::now() + m_delay;
                if (m_changed.wait_until(lock, until, [this] { return m_ended; })) {
                    throw zn::com::Service_not_available_exception();
                }
                say(m_service + ": call answered");
                return {};
            }
        }
    }
}

// Every set replaces all three values, so "answer" also clears a failure text and zeroes the
// delay; notifying after unlocking lets woken calls take m_mutex at once.
void Answer_control::set(Answer_mode mode, std::chrono::milliseconds delay, std::string error_text) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_mode = mode;
        m_delay = delay;
        m_error_text = std::move(error_text);
    }
    m_changed.notify_all();
}

// m_ended is never cleared, so from now on every call, held or new, throws
// Service_not_available_exception.
void Answer_control::end() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ended = true;
    }
    m_changed.notify_all();
}

std::optional<Options> parse_options(int argc, char** argv, const std::string& default_instance,
                                     const std::string& usage) {
    Options options;
    options.instance = default_instance;
    // Example: "-c f -i x nav:1.0" gives command_path "f", instance "x" and operands {"nav:1.0"};
    // option parsing stops at "--" or at the first word not starting with '-'.
    int i = 1;
    for (; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "-c" && i + 1 < argc && argv[i + 1][0] != '\0') {
            // An empty path names no FIFO (standard input is the channel
            // without -c): it is refused as -c without a value is.
            options.command_path = argv[++i];
        } else if (argument == "-i" && i + 1 < argc) {
            // -i takes any value here, even an empty one; the check after the loop refuses it.
            options.instance = argv[++i];
        } else if (argument == "--") {
            ++i;
            break;
        } else if (!argument.empty() && argument[0] == '-') {
            std::cerr << usage << std::endl;
            return std::nullopt;
        } else {
            break;
        }
    }
    // A skeleton offers one instance: no empty id, and "*" means any
    // instance only in a search.
    if (options.instance.empty() || options.instance == "*") {
        std::cerr << usage << std::endl;
        return std::nullopt;
    }
    // i points past the last option and past any "--", so every remaining argument is an operand.
    options.operands.assign(argv + i, argv + argc);
    return options;
}

void block_stop_signals() {
    // pthread_sigmask changes only the calling thread's mask, which threads created afterwards
    // inherit.
    const sigset_t signals = stop_signals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

// Both channels are opened before the offer, so a start that cannot be steered or stopped never
// offers the service.
int run(const Service_definition& service, Answer_control& answers, const std::string& command_path) {
    posix::UniqueFd commands = open_command_channel(command_path);
    posix::UniqueFd signals = open_signal_channel();
    // Without a FIFO, a missing standard input leaves only the signals.
    if (!signals || (!commands && !command_path.empty())) {
        return 1;
    }
    if (!offer(service)) {
        return 1;
    }
    say(service.name + ": offered");
    say(service.name + ": ready");

    Command_loop loop(service, answers);
    bool running = true;
    while (running) {
        // With count 1, poll looks only at the signalfd and ignores the second entry.
        struct pollfd fds[2] = {{signals.get(), POLLIN, 0}, {commands.get(), POLLIN, 0}};
        // Standard input that has ended is not watched any more.
        const nfds_t count = commands ? 2 : 1;
        // Any poll failure but EINTR leaves the loop and takes the normal end below, with the
        // loop's status.
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[0].revents & POLLIN) {
            struct signalfd_siginfo info {};
            // A short read leaves the loop running; a whole signalfd_siginfo ends it without
            // reading more commands.
            if (::read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                say(service.name + ": caught signal " + std::to_string(info.ssi_signo));
                break;
            }
        }
        // POLLHUP and POLLERR also lead to a read, whose 0 or error result drops the channel. The
        // FIFO, open for writing too, never reads 0; standard input reads 0 at its end and is then
        // no longer watched, and EAGAIN just polls again.
        if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buffer[1024];
            const ssize_t got = ::read(commands.get(), buffer, sizeof buffer);
            if (got > 0) {
                running = loop.feed(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                commands.reset();
            }
        }
    }
    // end comes first, so held calls are answered not available before the offer is withdrawn; the
    // status is 1 only after a refused offer command.
    answers.end();
    service.stop_offer();
    say(service.name + ": ended");
    return loop.status();
}

void log_error(const std::string& service, const std::exception& error) {
    ara::log::LogError() << service.c_str() << ": " << error.what();
}

std::optional<std::uint64_t> parse_number(const std::string& text, std::uint64_t max) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    // from_chars takes no sign, blank or base prefix; ptr != end refuses trailing text such as
    // "400ms", and values beyond uint64 set ec.
    if (text.empty() || result.ec != std::errc() || result.ptr != end || value > max) {
        return std::nullopt;
    }
    return value;
}

}  // namespace standin
