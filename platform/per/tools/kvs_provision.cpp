// kvs-provision: creates key-value storages and sets, reads and removes
// their entries, outside the programs that read them.  Usage: see kUsage.
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "ara/per/per_error.h"
#include "ara/per/provisioning.h"
#include "ara/per/storage_file.h"

namespace {

namespace provisioning = ara::per::provisioning;
using ara::per::KvsType;

// The defaults come from compile definitions. The static_assert stops the build when the value
// needs more than 32 bits, so the conversion to uint32_t below cannot cut it short.
constexpr const char kDefaultStorage[] = KVS_PROVISION_DEFAULT_STORAGE;
constexpr const char kDefaultKey[] = KVS_PROVISION_DEFAULT_KEY;
static_assert(KVS_PROVISION_DEFAULT_VALUE <= 0xFFFFFFFFULL, "the default value is an unsigned 32-bit number");
constexpr std::uint32_t kDefaultValue = KVS_PROVISION_DEFAULT_VALUE;

// The exit statuses listed in the usage text; success is 0.
constexpr int kFailed = 1;
constexpr int kUsageError = 2;

// --help prints this to stdout with status 0; every refusal prints it to stderr. The cast to
// unsigned matches %u, whatever type uint32_t is.
void PrintUsage(std::FILE* out) {
    std::fprintf(out,
                 "usage: kvs-provision [-d <directory>] <command>\n"
                 "commands:\n"
                 "  create <storage>                    create an empty storage (an existing one is kept)\n"
                 "  set <storage> <key> <type> <value>  store a value; creates the storage when missing\n"
                 "                                      types: uint32, int32, bool (true/false), string\n"
                 "  get <storage> <key>                 print the value\n"
                 "  remove <storage> <key>              remove the entry\n"
                 "  list <storage>                      print every entry as \"<key> <type> <value>\"\n"
                 "  delete <storage>                    remove the storage\n"
                 "  default                             set %s %s uint32 %u (the entry halvane checks)\n"
                 "storage directory: -d <directory>, else $%s, else %s\n"
                 "exit status: 0 done, 1 the operation failed, 2 wrong usage\n",
                 kDefaultStorage, kDefaultKey, static_cast<unsigned>(kDefaultValue),
                 ara::per::kStorageDirectoryVariable, ara::per::kDefaultStorageDirectory);
}

// Wrong command line: a message and the usage, exit status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Accepts the text only if it starts with a digit (or '-' for a signed type) and from_chars
// consumes all of it without error. "12abc" parses 12 but stops at 'a', "4294967296" is out of
// range for uint32, and "-1" fails the first-character check for uint32.
template <typename Number>
Number ParseNumber(const std::string& text, const char* type) {
    // value stays zero-initialised when from_chars fails; it is never returned in that case.
    Number value{};
    // Digits only (a minus sign for int32): no blanks, no '+', no hex.
    const bool digits = !text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) ||
                                          (text[0] == '-' && std::is_signed<Number>::value));
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (!digits || error != std::errc() || end != text.data() + text.size()) {
        throw UsageError("not a value of type " + std::string(type) + ": '" + text + "'");
    }
    return value;
}

// Maps the type name through TypeFromName and converts the text to that type; an unknown name is a
// usage error. string and kNotSet both break to the return that keeps the text unchanged.
KvsType ParseValue(const std::string& typeName, const std::string& text) {
    KvsType::Type type = KvsType::Type::kNotSet;
    if (!ara::per::TypeFromName(typeName, type)) {
        throw UsageError("unknown type '" + typeName + "' (uint32, int32, bool, string)");
    }
    switch (type) {
        case KvsType::Type::kUInt32:
            return KvsType(ParseNumber<std::uint32_t>(text, "uint32"));
        case KvsType::Type::kSInt32:
            return KvsType(ParseNumber<std::int32_t>(text, "int32"));
        case KvsType::Type::kBool:
            // Only the exact lowercase words are accepted, so "1" or "True" is refused.
            if (text != "true" && text != "false") {
                throw UsageError("not a value of type bool (true or false): '" + text + "'");
            }
            return KvsType(text == "true");
        case KvsType::Type::kString:
        case KvsType::Type::kNotSet:
            break;
    }
    return KvsType(text);
}

// Turns a value into the text that get and list print: numbers in decimal, bools as true or false,
// strings as they are. kNotSet gives an empty string.
std::string FormatValue(const KvsType& value) {
    switch (value.GetType()) {
        case KvsType::Type::kUInt32:
            return std::to_string(value.GetUInt());
        case KvsType::Type::kSInt32:
            return std::to_string(value.GetSInt());
        case KvsType::Type::kBool:
            return value.GetBool() ? "true" : "false";
        case KvsType::Type::kString:
            return value.GetString();
        case KvsType::Type::kNotSet:
            break;
    }
    return {};
}

// count includes the command name, so the message gives one less: 'set' needs 5 elements and
// reports 4 arguments. args[0] always exists, because main refuses an empty command line.
void ExpectArguments(const std::vector<std::string>& args, std::size_t count) {
    if (args.size() != count) {
        throw UsageError("'" + args[0] + "' takes " + std::to_string(count - 1) + " argument(s)");
    }
}

// Dispatches on args[0]. directory is empty unless -d was given. Library failures and refused
// values are not caught here but are thrown to main, which chooses the exit status.
int Run(const std::vector<std::string>& args, const std::string& directory) {
    const std::string& command = args[0];
    if (command == "create") {
        ExpectArguments(args, 2);
        if (!provisioning::CreateStorage(args[1], directory)) {
            // An existing storage is not a failure: this message goes to stdout and the status
            // stays 0.
            std::cout << "storage " << args[1] << " exists already\n";
        }
    } else if (command == "set") {
        ExpectArguments(args, 5);
        provisioning::SetEntry(args[1], args[2], ParseValue(args[3], args[4]), directory);
    } else if (command == "get") {
        ExpectArguments(args, 3);
        std::cout << FormatValue(provisioning::GetEntry(args[1], args[2], directory)) << '\n';
    } else if (command == "remove") {
        ExpectArguments(args, 3);
        provisioning::RemoveEntry(args[1], args[2], directory);
    } else if (command == "list") {
        ExpectArguments(args, 2);
        for (const auto& [key, value] : provisioning::ReadEntries(args[1], directory)) {
            std::cout << key << ' ' << ara::per::TypeName(value.GetType()) << ' ' << FormatValue(value) << '\n';
        }
    } else if (command == "delete") {
        ExpectArguments(args, 2);
        provisioning::RemoveStorage(args[1], directory);
    } else if (command == "default") {
        ExpectArguments(args, 1);
        provisioning::SetEntry(kDefaultStorage, kDefaultKey, KvsType(kDefaultValue), directory);
    } else {
        throw UsageError("unknown command '" + command + "'");
    }
    return 0;
}

// A wrong command line or an invalid value: the message, the usage, status 2.
int RefuseUsage(const std::string& message) {
    std::fprintf(stderr, "kvs-provision: %s\n", message.c_str());
    PrintUsage(stderr);
    return kUsageError;
}

}  // namespace

// --help is recognised only as the first argument, and -d only before the command; anything else
// is read as the command. Refusals and invalid values exit with 2, with the usage text; other
// failures exit with 1 and only a message. All three specific catches come before std::exception,
// so none of them is swallowed by it.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string directory;
    if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
        PrintUsage(stdout);
        return 0;
    }
    if (!args.empty() && args[0] == "-d") {
        // Covers both "-d" as the last argument and "-d" followed by an empty string.
        if (args.size() < 2 || args[1].empty()) {
            return RefuseUsage("-d needs a directory");
        }
        directory = args[1];
        // Drops -d and its value so that args[0] is the command for Run.
        args.erase(args.begin(), args.begin() + 2);
    }
    // With no command there is nothing to name in a message, so only the usage text is printed.
    if (args.empty()) {
        PrintUsage(stderr);
        return kUsageError;
    }
    try {
        return Run(args, directory);
    } catch (const UsageError& error) {
        return RefuseUsage(error.what());
    } catch (const std::invalid_argument& error) {
        return RefuseUsage(std::string("invalid value: ") + error.what());
    } catch (const std::exception& error) {
        // A storage name that is no file name is a wrong argument too.
        const auto* per = dynamic_cast<const ara::per::PerException*>(&error);
        if (per != nullptr && per->code() == ara::per::PerErrc::kInvalidStorageName) {
            return RefuseUsage(error.what());
        }
        // Every other failure is an operation that failed: a message without the usage text, and
        // status 1.
        std::fprintf(stderr, "kvs-provision: %s\n", error.what());
        return kFailed;
    }
}
